/*
 * Sends the requests that several remote objects share, addressed by a TnxRemoteRequestTarget.
 * Writer-based requests come from nxRemoteCreateRequest, whose send callback forwards to the
 * session's ProcessRequest with the target's source, priority and timeout. The raw requests build
 * a byte payload that starts with the 4-byte ID. The option functions put fixed offsets on the
 * class's base message ID.
 */
#include "engine/remote/remote_object_requests.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "transport/heap_block.h"

namespace revurov {

// The lambda copies the target, so the writer does not depend on the caller's target living on
// after this call.
std::unique_ptr<TnxRequestWriter> nxRemoteCreateRequest(const TnxRemoteRequestTarget& aTarget, bool aIDFirst) {
  auto writer = std::make_unique<TnxRequestWriter>(
      [aTarget](TnxMsgID aMsgID, TnxMemoryStream* aRequest, TnxMemoryStream** aReply, bool aCanSkip) -> uint32_t {
        // ProcessRequest expects the address of a TStream pointer, so the reply stream is copied
        // into a local variable of that type.
        platform::TStream* reply = aReply ? *aReply : nullptr;
        return aTarget.rrtSession->ProcessRequest(aTarget.rrtSource, aTarget.rrtPriority, aMsgID, aTarget.rrtTimeout,
                                                  aRequest ? aRequest->Memory() : nullptr,
                                                  aRequest ? static_cast<int32_t>(aRequest->GetSize()) : 0,
                                                  aReply ? &reply : nullptr, nullptr, nmdStream, aCanSkip, nullptr);
      });
  // The writer encodes the ID as an Integer value. The raw requests below store it as a plain u32
  // instead.
  if (aIDFirst) writer->WriteInteger(static_cast<int32_t>(aTarget.rrtID));
  return writer;
}

uint32_t nxRemoteRawRequest(const TnxRemoteRequestTarget& aTarget, TnxMsgID aMsgID, std::span<const uint8_t> aExtra,
                            std::vector<uint8_t>* aReply, bool aCanSkipCantSkip) noexcept {
  try {
    // The payload is the ID plus the extra bytes. For example, two extra bytes give a 6-byte
    // payload.
    std::vector<uint8_t> payload(4 + aExtra.size());
    platform::StoreU32(payload.data(), aTarget.rrtID);
    std::copy(aExtra.begin(), aExtra.end(), payload.begin() + 4);
    void* block = nullptr;
    int32_t length = 0;
    const uint32_t result = aTarget.rrtSession->ProcessRequest(
        aTarget.rrtSource, aTarget.rrtPriority, aMsgID, aTarget.rrtTimeout, payload.data(),
        static_cast<int32_t>(payload.size()), aReply ? &block : nullptr, aReply ? &length : nullptr, nmdByteArray,
        aCanSkipCantSkip, nullptr);
    // The wrapper holds the transport's block for the rest of the scope, whether or not a reply
    // vector was given.
    const TnxHeapBlock reply(static_cast<uint8_t*>(block));
    if (aReply) {
      aReply->clear();
      // Bytes are copied only on success with data present; any other outcome leaves aReply empty.
      if (result == 0 && block && length > 0) aReply->assign(reply.get(), reply.get() + length);
    }
    return result;
  } catch (const std::bad_alloc&) {
    // An allocation failure of the payload or of the copy is reported as a code.
    return nxeOutOfMemory;
  }
}

uint32_t nxRemoteRawStreamRequest(const TnxRemoteRequestTarget& aTarget, TnxMsgID aMsgID, TnxMemoryStream& aReply,
                                  std::span<const uint8_t> aExtra) noexcept {
  // The widest raw payload here: the ID and two flags.
  uint8_t payload[16];
  // At most 12 extra bytes fit after the ID. For example, 12 gives the full 16, while 13 returns
  // nxeInvalidParameter before anything is sent.
  if (aExtra.size() > sizeof(payload) - 4) return nxeInvalidParameter;
  platform::StoreU32(payload, aTarget.rrtID);
  std::copy(aExtra.begin(), aExtra.end(), payload + 4);
  try {
    // The stream is emptied before sending, so a failure leaves aReply empty.
    aReply.SetSize(0);
    aReply.SetPosition(0);
  } catch (const std::bad_alloc&) {
    return nxeOutOfMemory;
  }
  platform::TStream* variable = &aReply;
  return aTarget.rrtSession->ProcessRequest(aTarget.rrtSource, aTarget.rrtPriority, aMsgID, aTarget.rrtTimeout,
                                            payload, static_cast<int32_t>(4 + aExtra.size()), &variable, nullptr,
                                            nmdStream, false, nullptr);
}

uint32_t nxRemoteOptionClear(const TnxRemoteRequestTarget& aTarget, TnxMsgID aBase, std::u16string_view aName) {
  const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(aTarget);
  writer->WriteString(aName);
  // The offset is added to the class base: clear is aBase + 3.
  return writer->RequestNoReply(aBase + nxnmOptionClearOffset);
}

uint32_t nxRemoteOptionSet(const TnxRemoteRequestTarget& aTarget, TnxMsgID aBase, std::u16string_view aName,
                           std::u16string_view aValue) {
  const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(aTarget);
  writer->WriteString(aName);
  writer->WriteString(aValue);
  return writer->RequestNoReply(aBase + nxnmOptionSetOffset);
}

uint32_t nxRemoteOptionGet(const TnxRemoteRequestTarget& aTarget, TnxMsgID aBase, bool aEffective,
                           std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(aTarget);
  writer->WriteString(aName);
  uint32_t result = 0;
  // The reader belongs to the writer and is used only while the writer lives.
  TnxReplyReader* reader =
      writer->Request(aBase + (aEffective ? nxnmOptionGetEffectiveOffset : nxnmOptionGetOffset), result);
  // aValue is read only on success; it was cleared first, so a failure leaves it empty.
  if (result == 0) aValue = reader->ReadString();
  return result;
}

uint32_t nxRemoteOptionList(const TnxRemoteRequestTarget& aTarget, TnxMsgID aBase, bool aEffective,
                            platform::TStringList& aList) {
  const std::unique_ptr<TnxRequestWriter> writer = nxRemoteCreateRequest(aTarget);
  uint32_t result = 0;
  TnxReplyReader* reader =
      writer->Request(aBase + (aEffective ? nxnmOptionListEffectiveOffset : nxnmOptionListOffset), result);
  // The server's strings are appended to aList. On failure aList is left untouched.
  if (result == 0) reader->ReadStrings(aList);
  return result;
}

}  // namespace revurov
