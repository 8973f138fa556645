/*
 * Builds the fixed-size login block. The user name and the password each go in as a length byte
 * followed by a UTF-8 prefix that is cut only on a character boundary. The time-out and the client
 * version follow as u32 values. Bytes that no field uses stay zero because the block is
 * value-initialized.
 */
#include "transport/login_block.h"

#include <algorithm>

#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"

namespace revurov {

std::string nxUtf8Prefix(std::u16string_view aText, size_t aMax) {
  std::string bytes = platform::Utf16ToUtf8(aText);
  if (bytes.size() <= aMax) return bytes;
  // Example: aMax 3 and the text "abé" give the bytes 61 62 C3 A9. Index 3 holds A9, a
  // continuation byte, so the cut moves back to 2 and the result is "ab".
  size_t cut = aMax;
  // The byte at the cut belongs to the character being cut when it
  // continues a sequence; leave that character out whole.
  while (cut > 0 && (static_cast<uint8_t>(bytes[cut]) & 0xC0) == 0x80) --cut;
  bytes.resize(cut);
  return bytes;
}

namespace {

void StoreText(uint8_t* aField, std::u16string_view aText) {
  const std::string bytes = nxUtf8Prefix(aText, nxLoginTextMax);
  // The count is a single byte, so it is the length of the UTF-8 bytes after the cut, not the
  // number of characters.
  aField[0] = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), aField + 1);
}

}  // namespace

TnxLoginBlock nxBuildLoginBlock(std::u16string_view aUserName, std::u16string_view aPassword, int32_t aTimeout,
                                int32_t aClientVersion) {
  TnxLoginBlock block{};
  StoreText(block.data() + nxLoginNameOffset, aUserName);
  StoreText(block.data() + nxLoginPasswordOffset, aPassword);
  platform::StoreU32(block.data() + nxLoginTimeoutOffset, static_cast<uint32_t>(aTimeout));
  platform::StoreU32(block.data() + nxLoginClientVersionOffset, static_cast<uint32_t>(aClientVersion));
  return block;
}

}  // namespace revurov
