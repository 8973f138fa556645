/*
 * Keeps a sorted registry that maps a four-character block signature to a header format class, and
 * implements the two formats, "NX!1" and "NX!2", on top of a shared base that reads or writes
 * block 0. CreateFactory looks up a format either by the signature a caller passes for a new file
 * or by the first four bytes of an existing block 0. It then builds that format's object, whose
 * constructor formats a fresh block 0 or checks and loads the fields of an existing one into the
 * TnxBaseFile. The format object then checks later blocks with VerifyID and ValidateBlock, and
 * PrepareChecksum must run after construction, once the file's encryption engine is set.
 * nxFileHeaderStartup must run before any lookup, because FindFactory raises on an empty registry.
 */
#include "storage/file_header.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "dictionary/data_dictionary.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/code_page.h"
#include "platform/rtl/endian.h"
#include "storage/encryption_engine.h"

namespace revurov {

namespace {

using platform::LoadU16;
using platform::LoadU32;
using platform::StoreU16;
using platform::StoreU32;

// One registry entry: the signature text and the static class object that serves it, which
// outlives the entry.
struct TRegistered {
  std::string signature;
  const TnxFileHeaderAccessFactoryClass* cls;
};
// Sorted by signature; written only at start-up and shut-down.
std::vector<TRegistered> gFactories;

// Binary search over gFactories. It raises when nothing is registered at all, but returns nullptr
// for a signature that is merely unknown, so callers choose their own error.
const TnxFileHeaderAccessFactoryClass* FindFactory(std::string_view aSignature) {
  if (gFactories.empty()) throw EnxFileHeaderAccessException(nxeNoFileHeaderAccessFactories);
  const auto it = std::lower_bound(gFactories.begin(), gFactories.end(), aSignature,
                                   [](const TRegistered& r, std::string_view s) { return r.signature < s; });
  return it != gFactories.end() && it->signature == aSignature ? it->cls : nullptr;
}

// The first four bytes of any block, taken as raw text with no terminator; blocks are compared by
// this against "NX!2", "FBMH" or "CHOF".
std::string_view SignatureText(const uint8_t* aBlock) { return {reinterpret_cast<const char*>(aBlock), 4}; }
// The same four bytes converted for error messages, since a corrupt block may hold any bytes.
std::u16string SignatureText16(const uint8_t* aBlock) {
  return platform::CodePageToUnicode(SignatureText(aBlock), platform::SystemAnsiCodePage());
}

// An all-zero signature is the flag meaning "open an existing file" rather than "create one".
bool AllZero(const TnxBlockSignature& aSignature) {
  return std::all_of(aSignature.begin(), aSignature.end(), [](char c) { return c == 0; });
}

int32_t FileHeaderLoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }

// The damage found in block 0, named with the file.
[[noreturn]] void RaiseCorrupt(const TnxBaseFile& aFile, std::u16string_view aWhat) {
  throw EnxFileHeaderAccessException(nxeCorruptFile, u"The header of file \"%s\" is corrupt: %s",
                                     {aFile.fiName, aWhat});
}

// Names are stored as a length byte followed by that many bytes. The constructor checks the length
// against 31 before calling this, so the read stays inside the 32-byte field.
std::u16string LoadName(const uint8_t* aField) {
  return platform::CodePageToUnicode(std::string_view(reinterpret_cast<const char*>(aField) + 1, aField[0]),
                                     platform::SystemAnsiCodePage());
}

// Names longer than 31 bytes after conversion are cut to 31, so a long engine name is stored
// truncated. Bytes after the name are not cleared here; the create path zeroes the block first.
void StoreName(uint8_t* aField, std::u16string_view aName) {
  std::string bytes = platform::UnicodeToCodePageLossy(aName, platform::SystemAnsiCodePage());
  if (bytes.size() > nxhMaxEngineName) bytes.resize(nxhMaxEngineName);
  aField[0] = static_cast<uint8_t>(bytes.size());
  std::memcpy(aField + 1, bytes.data(), bytes.size());
}

}  // namespace

// lower_bound gives both the duplicate check and the insert position that keeps gFactories sorted
// for FindFactory.
void TnxFileHeaderAccessFactoryClass::Register(std::string_view aSignature) const {
  const auto it = std::lower_bound(gFactories.begin(), gFactories.end(), aSignature,
                                   [](const TRegistered& r, std::string_view s) { return r.signature < s; });
  if (it != gFactories.end() && it->signature == aSignature)
    throw EnxFileHeaderAccessException(u"Header format \"%s\" is already registered",
                                       {platform::CodePageToUnicode(aSignature, platform::SystemAnsiCodePage())});
  gFactories.insert(it, TRegistered{std::string(aSignature), this});
}

// Drops every entry pointing at this class, whatever its signature, and releases the storage once
// the registry is empty.
void TnxFileHeaderAccessFactoryClass::UnRegister() const {
  std::erase_if(gFactories, [this](const TRegistered& r) { return r.cls == this; });
  if (gFactories.empty()) gFactories.shrink_to_fit();
}

// When aSignature is all zero, the key comes from aHeader, so an unreadable signature ends in the
// nxeCannotOpenFile error that names the file.
TnxFileHeaderAccessFactoryPtr TnxBaseFileHeaderAccessFactory::CreateFactory(const TnxBlockSignature& aSignature,
                                                                            uint8_t* aHeader, TnxBaseFile& aFile) {
  const std::string_view key =
      AllZero(aSignature) ? SignatureText(aHeader) : std::string_view(aSignature.data(), aSignature.size());
  const TnxFileHeaderAccessFactoryClass* cls = FindFactory(key);
  if (!cls)
    throw EnxFileHeaderAccessException(nxeCannotOpenFile,
                                       u"\"%s\" is not a RevurOV formatted file, or its file header is corrupt",
                                       {aFile.fiName});
  return cls->Create(aSignature, aFile, aHeader);
}

// Returns the reserve F of the registered format: 0 for "NX!1" and 4 for "NX!2", taken from
// k1xClass and k2xClass.
int32_t TnxBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(std::string_view aSignature) {
  const TnxFileHeaderAccessFactoryClass* cls = FindFactory(aSignature);
  if (!cls)
    throw EnxFileHeaderAccessException(nxeFileHeaderAccessNotSupported,
                                       u"Specified file header access is not supported");
  return cls->GetAdditionalReservedSpace();
}

// Delegates to the format's optional check. "NX!2" has none and accepts every dictionary, while
// "NX!1" refuses builds.
void TnxBaseFileHeaderAccessFactory::CheckValid(const TnxDataDictionary& aDataDictionary, bool aForBuild) {
  const TnxBlockSignature& signature = aDataDictionary.HeaderSignature();
  const TnxFileHeaderAccessFactoryClass* cls = FindFactory(std::string_view(signature.data(), signature.size()));
  if (!cls)
    throw EnxFileHeaderAccessException(nxeFileHeaderAccessNotSupported,
                                       u"Specified file header access is not supported");
  cls->CheckValidForDictionary(aDataDictionary, aForBuild);
}

// Bytes 4..7 must hold aBlockNum. The one exception is own number 0 when aID is also 0: for
// example, block 7 with own number 0 passes when aID is 0 and raises when aID is 5.
void TnxBaseFileHeaderAccessFactory::VerifyID(const uint8_t* aBlock, TnxBlockNumber aBlockNum, int32_t aID) const {
  const uint32_t own = LoadU32(aBlock + 4);
  if (own == aBlockNum || (own == 0 && aID == 0)) return;
  throw EnxFileHeaderAccessException(nxeCorruptFile,
                                     u"Block %d is identified as block %d in the block header in file \"%s\"",
                                     {aBlockNum, own, bfhafFile->fiName});
}

// The strict form of VerifyID, with no exception for own number 0.
void TnxBaseFileHeaderAccessFactory::ValidateBlock(const uint8_t* aBlock, TnxBlockNumber aBlockNum) const {
  const uint32_t own = LoadU32(aBlock + 4);
  if (own != aBlockNum)
    throw EnxFileHeaderAccessException(nxeCorruptFile,
                                       u"Block %d is identified as block %d in the block header in file \"%s\"",
                                       {aBlockNum, own, bfhafFile->fiName});
}

uint32_t TnxCommonFileHeaderAccessFactory::GetUsedBlocks(const uint8_t* aHeader) const {
  return LoadU32(aHeader + nxhUsedBlocks);
}

// Both paths leave fiBlockSize, fiBlockSizeBytes (U) and fiUsedBlocks set on aFile; derived
// formats read U after this constructor returns.
TnxCommonFileHeaderAccessFactory::TnxCommonFileHeaderAccessFactory(const TnxBlockSignature& aNewSignature,
                                                                   TnxBaseFile& aFile, uint8_t* aHeader,
                                                                   int32_t aReserve)
    : TnxBaseFileHeaderAccessFactory(aFile) {
  TnxBaseFile& file = aFile;
  if (!AllZero(aNewSignature)) {
    // Create path. The whole block is zeroed so that unwritten fields and name tails read as zero.
    // U is the block size minus the engine's per-block reserve minus the format reserve: a
    // 4096-byte "NX!2" block with no encryption gets U = 4096 - 4 = 4092.
    const uint32_t bytes = file.BlockBytes();
    std::memset(aHeader, 0, bytes);
    std::memcpy(aHeader, aNewSignature.data(), 4);
    aHeader[nxhBlockSize] = static_cast<uint8_t>(file.fiBlockSize);
    uint32_t usable = bytes;
    if (!file.fiEncryptionEngineName.empty())
      usable -= TnxBaseEncryptionEngine::ReservedSpacePerBlock(file.fiEncryptionEngineName, false, file.fiBlockSize);
    usable -= static_cast<uint32_t>(aReserve);
    file.fiBlockSizeBytes = usable;
    StoreU32(aHeader + nxhUsableSize, usable);
    StoreName(aHeader + nxhEncryptionEngineName, file.fiEncryptionEngineName);
    StoreName(aHeader + nxhStreamEngineName, file.fiStreamEngineName);
    // Block 0 itself is the one used block, and the free list starts empty.
    StoreU32(aHeader + nxhUsedBlocks, 1);
    file.fiUsedBlocks = 1;
    StoreU32(aHeader + nxhFreeCount, 0);
    StoreU32(aHeader + nxhFreeHead, nxNoBlock);
    StoreU32(aHeader + nxhVersion, static_cast<uint32_t>(file.fiZirezVersion));
    return;
  }
  // Nothing below reads past the first 4096 bytes or trusts a field unchecked.
  const uint8_t ordinal = aHeader[nxhBlockSize];
  // The ordinal must be checked before the shift below, and the name lengths before LoadName reads
  // them.
  if (ordinal > nxbs64k) RaiseCorrupt(file, u"block size");
  if (aHeader[nxhEncryptionEngineName] > nxhMaxEngineName || aHeader[nxhStreamEngineName] > nxhMaxEngineName)
    RaiseCorrupt(file, u"engine name");
  // Ordinal 0 gives 4096 bytes; ordinal 4 gives 65536.
  const uint32_t bytes = uint32_t{4096} << ordinal;
  const uint32_t usable = LoadU32(aHeader + nxhUsableSize);
  const std::u16string encryption = LoadName(aHeader + nxhEncryptionEngineName);
  uint32_t expected = bytes - static_cast<uint32_t>(aReserve);
  bool exact = encryption.empty();
  // With no engine, or an engine this process knows, U must match exactly; for example, ordinal 0
  // and "NX!2" with no engine require U = 4092.
  if (!exact && TnxBaseEncryptionEngine::HasEngine(encryption, false)) {
    expected -= TnxBaseEncryptionEngine::ReservedSpacePerBlock(encryption, false, static_cast<TnxBlockSize>(ordinal));
    exact = true;
  }
  // An engine this process lacks fails later with its own code; until then
  // U only has to leave the header's own fields inside the block.
  if (exact ? usable != expected : usable > expected || usable < 2 * nxhSectionTop) RaiseCorrupt(file, u"usable size");
  // Used blocks of 0 would deny block 0 itself.
  if (LoadU32(aHeader + nxhUsedBlocks) < 1) RaiseCorrupt(file, u"used blocks");
  // Fields are copied into the file only after every check has passed, so a corrupt header leaves
  // aFile's fields as they were.
  file.fiBlockSize = static_cast<TnxBlockSize>(ordinal);
  file.fiBlockSizeBytes = usable;
  file.fiUsedBlocks = LoadU32(aHeader + nxhUsedBlocks);
  file.fiEncryptionEngineName = encryption;
  file.fiStreamEngineName = LoadName(aHeader + nxhStreamEngineName);
  file.fiZirezVersion = FileHeaderLoadI32(aHeader + nxhVersion);
}

// "NX!1" ------------------------------------------------------------------

namespace {

// Adapters with the TCreate signature that the class objects store as plain function pointers.
TnxFileHeaderAccessFactoryPtr Create1x(const TnxBlockSignature& aNewSignature, TnxBaseFile& aFile, uint8_t* aHeader) {
  return std::make_unique<Tnx1xFileHeaderAccessFactory>(aNewSignature, aFile, aHeader);
}
TnxFileHeaderAccessFactoryPtr Create2x(const TnxBlockSignature& aNewSignature, TnxBaseFile& aFile, uint8_t* aHeader) {
  return std::make_unique<Tnx2xFileHeaderAccessFactory>(aNewSignature, aFile, aHeader);
}

// The old format is read, never written.
void Refuse1xBuild(const TnxDataDictionary&, bool aForBuild) {
  if (aForBuild)
    throw Enx1xFileHeaderAccessException(nxeCapabilityNotSupported, u"Can't create new files with v1 header");
}

// Static class objects holding each format's name, reserve F, creator and optional dictionary
// check; Register stores pointers to them.
constexpr TnxFileHeaderAccessFactoryClass k1xClass(u"Tnx1xFileHeaderAccessFactory", 0, &Create1x, &Refuse1xBuild);
constexpr TnxFileHeaderAccessFactoryClass k2xClass(u"Tnx2xFileHeaderAccessFactory", 4, &Create2x);

// Runs as the base constructor's argument, so a create request for "NX!1" raises before anything
// is written to aHeader. An all-zero signature passes through unchanged.
const TnxBlockSignature& Refuse1xCreate(const TnxBlockSignature& aNewSignature) {
  if (!AllZero(aNewSignature))
    throw Enx1xFileHeaderAccessException(nxeCapabilityNotSupported, u"Can't create new files with v1 header");
  return aNewSignature;
}

}  // namespace

const TnxFileHeaderAccessFactoryClass& Tnx1xFileHeaderAccessFactory::ClassInfo() noexcept { return k1xClass; }

Tnx1xFileHeaderAccessFactory::Tnx1xFileHeaderAccessFactory(const TnxBlockSignature& aNewSignature, TnxBaseFile& aFile,
                                                           uint8_t* aHeader)
    : TnxCommonFileHeaderAccessFactory(Refuse1xCreate(aNewSignature), aFile, aHeader, 0) {}

// "NX!2" ------------------------------------------------------------------

const TnxFileHeaderAccessFactoryClass& Tnx2xFileHeaderAccessFactory::ClassInfo() noexcept { return k2xClass; }

// Reserve 4 leaves the four bytes at U..U+3 of every block for the owner ID read by GetID.
Tnx2xFileHeaderAccessFactory::Tnx2xFileHeaderAccessFactory(const TnxBlockSignature& aNewSignature, TnxBaseFile& aFile,
                                                           uint8_t* aHeader)
    : TnxCommonFileHeaderAccessFactory(aNewSignature, aFile, aHeader, 4) {
  // U as set by the base constructor on either path.
  const uint32_t usable = aFile.fiBlockSizeBytes;
  if (!AllZero(aNewSignature)) {
    fhEncryptionHeaderSize = aFile.fiEncryptionEngineName.empty()
                                 ? 0
                                 : TnxBaseEncryptionEngine::ReservedHeaderSpace(aFile.fiEncryptionEngineName,
                                                                                aFile.fiForServer);
    // The engine area occupies U-E-1 up to U-2, so the section top starts just below it: with U =
    // 4092 and E = 0, the top is 4091. A zero byte at 258 marks an empty section directory.
    StoreU16(aHeader + nxhEncryptionHeaderSize, static_cast<uint16_t>(fhEncryptionHeaderSize));
    StoreU16(aHeader + nxhSectionTop, static_cast<uint16_t>(usable - fhEncryptionHeaderSize - 1));
    aHeader[nxhSectionDirectory] = 0;
    return;
  }
  // Open path.
  fhEncryptionHeaderSize = LoadU16(aHeader + nxhEncryptionHeaderSize);
  // The engine reads its whole area: E must be what it asks for.
  const std::u16string& engine = aFile.fiEncryptionEngineName;
  const bool known = engine.empty() || TnxBaseEncryptionEngine::HasEngine(engine, aFile.fiForServer);
  if (known && fhEncryptionHeaderSize != TnxBaseEncryptionEngine::ReservedHeaderSpace(engine, aFile.fiForServer))
    RaiseCorrupt(aFile, u"encryption header size");
  // The directory's terminator at 258 and one byte below the sections.
  if (fhEncryptionHeaderSize + nxhSectionDirectory + 2 > usable) RaiseCorrupt(aFile, u"encryption header size");
  // The top must lie above the directory start and no higher than the byte below the engine area.
  const uint32_t top = LoadU16(aHeader + nxhSectionTop);
  if (top <= nxhSectionDirectory || top > usable - fhEncryptionHeaderSize - 1) RaiseCorrupt(aFile, u"section top");
  // The cache at 104..183 is 80 bytes, room for 20 four-byte block numbers, so a larger count
  // would read past it.
  if (LoadU32(aHeader + nxhFreeCount) > 20) RaiseCorrupt(aFile, u"free block count");
}

// Sets the checksum size C from the engine's class, or 0 without an engine, and always clears the
// stored checksum first so no value from an earlier file survives.
void Tnx2xFileHeaderAccessFactory::PrepareChecksum(uint8_t* aHeader, bool aCreating) {
  TnxBaseFile& file = *bfhafFile;
  file.fiCheckSumSize = file.fiEncryptionEngine ? file.fiEncryptionEngine->ClassType().beeChecksumSize() : 0;
  file.fiChecksum.clear();
  if (file.fiCheckSumSize == 0) return;
  // The checksum is the last C bytes of the engine area, so C must not exceed E; GetTableChecksum
  // relies on this.
  if (file.fiCheckSumSize > fhEncryptionHeaderSize) RaiseCorrupt(file, u"table checksum");
  // A new file gets a zeroed checksum area; an opened file's checksum is copied into fiChecksum.
  uint8_t* area = GetTableChecksum(aHeader);
  if (aCreating)
    std::memset(area, 0, file.fiCheckSumSize);
  else
    file.fiChecksum.assign(area, area + file.fiCheckSumSize);
}

// The base check runs first, then the owner ID at U is compared. An aID of 0 skips the owner
// comparison.
void Tnx2xFileHeaderAccessFactory::VerifyID(const uint8_t* aBlock, TnxBlockNumber aBlockNum, int32_t aID) const {
  TnxBaseFileHeaderAccessFactory::VerifyID(aBlock, aBlockNum, aID);
  const int32_t found = GetID(aBlock);
  if (aID != 0 && found != aID)
    throw Enx2xFileHeaderAccessException(nxeCorruptFile,
                                         u"Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
                                         {aID, found, bfhafFile->fiName, LoadU32(aBlock + 4)});
}

// Block 0 needs only the "NX!2" signature. Other blocks are checked by owner ID: the two reserved
// IDs demand the matching signature, and any other ID must lie in 0..fiMaxID.
void Tnx2xFileHeaderAccessFactory::ValidateBlock(const uint8_t* aBlock, TnxBlockNumber aBlockNum) const {
  TnxBaseFileHeaderAccessFactory::ValidateBlock(aBlock, aBlockNum);
  const std::string_view signature = SignatureText(aBlock);
  if (aBlockNum == 0) {
    if (signature != "NX!2")
      throw Enx2xFileHeaderAccessException(nxeCorruptFile, u"Block 0 has not the correct signature");
    return;
  }
  const int32_t owner = GetID(aBlock);
  if (owner == nxFreeBlockMapOwnerID) {
    if (signature != "FBMH")
      throw Enx2xFileHeaderAccessException(
          nxeCorruptFile,
          u"Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"%s\"",
          {aBlockNum, bfhafFile->fiName, SignatureText16(aBlock)});
  } else if (owner == nxSubHeaderOverflowOwnerID) {
    if (signature != "CHOF")
      throw Enx2xFileHeaderAccessException(nxeCorruptFile,
                                           u"Block %d in file \"%s\" has the BlockOwnerID of a child header overflow "
                                           u"block but has a signature of \"%s\"",
                                           {aBlockNum, bfhafFile->fiName, SignatureText16(aBlock)});
  } else if (owner < 0 || owner > bfhafFile->fiMaxID) {
    throw Enx2xFileHeaderAccessException(
        nxeCorruptFile,
        u"Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The header "
        u"signature is \"%s\"",
        {bfhafFile->fiMaxID, owner, bfhafFile->fiName, aBlockNum, SignatureText16(aBlock)});
  }
}

// Reads the signed owner ID from the format reserve at offset U; the maximum value and the one
// below it are the reserved IDs.
int32_t Tnx2xFileHeaderAccessFactory::GetID(const uint8_t* aBlock) const {
  return FileHeaderLoadI32(aBlock + bfhafFile->fiBlockSizeBytes);
}

// Offset U-E-1, matching where the constructor placed the section top; returns nullptr when the
// file has no engine area.
uint8_t* Tnx2xFileHeaderAccessFactory::GetEncryptionEngineHeader(uint8_t* aHeader) const {
  if (fhEncryptionHeaderSize == 0) return nullptr;
  return aHeader + bfhafFile->fiBlockSizeBytes - fhEncryptionHeaderSize - 1;
}

// Offset U-C-1, which lies inside the engine area because PrepareChecksum ensures C <= E.
uint8_t* Tnx2xFileHeaderAccessFactory::GetTableChecksum(uint8_t* aHeader) const {
  if (bfhafFile->fiCheckSumSize == 0) return nullptr;
  return aHeader + bfhafFile->fiBlockSizeBytes - bfhafFile->fiCheckSumSize - 1;
}

// Must run before any file is opened or created; registering a signature a second time raises.
void nxFileHeaderStartup() {
  k1xClass.Register("NX!1");
  k2xClass.Register("NX!2");
}

// Removes the formats in reverse order of registration, which leaves an empty registry whose
// storage has been released.
void nxFileHeaderShutdown() {
  k2xClass.UnRegister();
  k1xClass.UnRegister();
}

}  // namespace revurov
