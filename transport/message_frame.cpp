/*
 * Builds whole messages for sending and takes received ones apart. nxBuildMessage takes the
 * error-text segment from the thread's last converted exception. It compresses the payload into
 * the frame behind the header and the segment, then writes the header and the segment, and clears
 * the record only after every length check has passed. On receipt, nxCheckMessage validates the
 * header, the length, the version and the segment. nxTakeMessage then moves the text into the
 * thread's record and decompresses the payload.
 */
#include "transport/message_frame.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "transport/transport_exception.h"

namespace revurov {

namespace {

// Raises the error with the offending length and the limit, for both the payload check and the
// final frame check.
[[noreturn]] void RaiseTooLong(uint64_t aLength) {
  throw EnxTransportException(nullptr, nxeCapabilityNotSupported,
                              u"Message of %d bytes exceeds the maximum message size of %u bytes",
                              {aLength, nxMaxMessageSize});
}

// Fills every header field except bhLength and bhUncompressedSize, which the caller sets once they
// are known. The flags come from the segment alone, and the result code is cut to its low 16 bits.
TnxBaseHeader HeaderOf(const TnxMessageFields& aFields, const TnxErrorTextSegment& aSegment) {
  TnxBaseHeader header;
  header.bhTransportID = aFields.mfTransportID;
  header.bhSessionID = aFields.mfSessionID;
  header.bhVersion = aFields.mfVersion;
  header.bhThreadPriority = aFields.mfThreadPriority;
  header.bhFlags = aSegment.Flags();
  header.bhMsgID = aFields.mfMsgID;
  header.bhParts = aFields.mfParts;
  header.bhErrorCode = static_cast<uint16_t>(aFields.mfResultCode);
  header.bhMsgType = aFields.mfMsgType;
  header.bhCompressType = aFields.mfCompressType;
  return header;
}

}  // namespace

TnxMessageFields nxMessageFields(TnxTransportID aTransportID, TnxSessionID aSessionID,
                                 TnxThreadPriority aThreadPriority, TnxMsgID aMsgID, uint8_t aMsgType,
                                 uint32_t aResultCode, uint8_t aCompressType) noexcept {
  // The version is the client's own and the part count is 0. The compression limit is the default.
  return {aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aResultCode, nxClientMessageVersion, 0,
          aCompressType, nxDefaultCompressLimit};
}

void nxBuildMessage(const TnxMessageFields& aFields, std::span<const uint8_t> aPayload,
                    TnxHeapBuffer& aFrame) {
  const TnxErrorTextSegment segment = TnxErrorTextSegment::ForSending(aFields.mfResultCode, aFields.mfVersion);
  // Header plus segment, in 64 bits. Example: with no error text this is the header size alone.
  const uint64_t front = uint64_t{nxHeaderSize} + segment.Size();
  // The receiver could not take it; refused before anything is allocated
  // (bhUncompressedSize has the same limit, so compression cannot save it).
  if (aPayload.size() > nxMaxMessageSize) RaiseTooLong(front + aPayload.size());
  // The frame gets room for whichever is larger, the raw payload or the compressor's scratch
  // output, so that the compressor can write straight behind the segment.
  aFrame.Resize(static_cast<size_t>(front) + std::max(aPayload.size(), nxCompressScratchSize(aPayload.size())));

  TnxBaseHeader header = HeaderOf(aFields, segment);
  // The compressor sets bhUncompressedSize itself and returns the bytes it actually wrote at the
  // payload's place.
  const size_t payloadSize = nxCompressPayload(aFields.mfCompressType, aFields.mfCompressLimit, aPayload,
                                               aFrame.Data() + front, header.bhUncompressedSize);
  const uint64_t length = front + payloadSize;
  // Checked again because the segment and the compressor's output can push a payload that passed
  // the first check over the limit.
  if (length > nxMaxMessageSize) RaiseTooLong(length);
  header.bhLength = static_cast<uint32_t>(length);
  // The frame shrinks to the exact length before the header is written, since bhLength is only
  // known after compression.
  aFrame.Resize(static_cast<size_t>(length));
  nxStoreHeader(header, aFrame.Data());
  segment.Write(aFrame.Data() + nxHeaderSize);
  // When either check raises, this is never reached and the thread's record keeps its text.
  segment.Sent();
}

void nxBuildFrameHead(const TnxMessageFields& aFields, uint32_t aUncompressedSize, size_t aPayloadSize,
                      TnxHeapBuffer& aHead, size_t aRoom) {
  const TnxErrorTextSegment segment = TnxErrorTextSegment::ForSending(aFields.mfResultCode, aFields.mfVersion);
  const uint64_t length = uint64_t{nxHeaderSize} + segment.Size() + aPayloadSize;
  // Both the frame and the sender's uncompressed size must stay within the limit the receiver
  // accepts.
  if (length > nxMaxMessageSize || aUncompressedSize > nxMaxMessageSize) RaiseTooLong(length);
  TnxBaseHeader header = HeaderOf(aFields, segment);
  header.bhUncompressedSize = aUncompressedSize;
  header.bhLength = static_cast<uint32_t>(length);
  // The payload is not copied here. The header's bhLength still counts aPayloadSize, so the caller
  // must send exactly that many bytes after the head.
  aHead.Resize(nxHeaderSize + segment.Size() + aRoom);
  nxStoreHeader(header, aHead.Data());
  segment.Write(aHead.Data() + nxHeaderSize);
  segment.Sent();
}

void nxBuildFrame(const TnxMessageFields& aFields, uint32_t aUncompressedSize, std::span<const uint8_t> aPayload,
                  TnxHeapBuffer& aFrame) {
  nxBuildFrameHead(aFields, aUncompressedSize, aPayload.size(), aFrame, aPayload.size());
  // The payload lands in the aRoom tail, directly behind the header and the segment.
  if (!aPayload.empty()) std::copy(aPayload.begin(), aPayload.end(), aFrame.Data() + aFrame.Size() - aPayload.size());
}

TnxCheckedMessage nxCheckMessage(const TnxBaseHeader& aHeader, std::span<const uint8_t> aBody,
                                 TnxReceiver aReceiver) noexcept {
  TnxCheckedMessage checked;
  // The subtraction is done in 64 bits, so a bhLength below the header size wraps to a huge value
  // and never matches. Any mismatch means the stream position is lost, so the connection is
  // dropped.
  if (nxCheckHeader(aHeader) != 0 || aBody.size() != aHeader.bhLength - uint64_t{nxHeaderSize}) {
    checked.cmError = nxeLostConnection;
    checked.cmDropConnection = true;
    return checked;
  }
  // Clients do not test the version: a server answers in the client's own.
  if (aReceiver == TnxReceiver::rcServer && aHeader.bhVersion >= nxFirstUnknownMessageVersion) {
    checked.cmError = nxeIncompatibleVersion;
    return checked;
  }
  std::span<const uint8_t> rest = aBody;
  // Version 0 messages carry no segment, whatever the flag says.
  if (aHeader.bhVersion != 0 && (aHeader.bhFlags & mhfErrorMessage)) {
    // A count past the end makes the whole message broken, not a cut text.
    if (!nxFindErrorText(rest, aHeader.bhFlags & mhfErrorMessageIsUnicode, checked.cmErrorText)) {
      checked.cmError = nxeLostConnection;
      return checked;
    }
    checked.cmHasErrorText = true;
    // The payload starts right after the segment's count and characters.
    rest = rest.subspan(checked.cmErrorText.etsSize);
  }
  checked.cmPayload = rest;
  return checked;
}

bool nxBodyIsPayload(const TnxBaseHeader& aHeader) noexcept {
  // Mirrors the checks below: a segment is read only outside version 0, and decompression happens
  // only when both the uncompressed size and the compression type are non-zero.
  return (aHeader.bhVersion == 0 || !(aHeader.bhFlags & mhfErrorMessage)) &&
         (aHeader.bhUncompressedSize == 0 || aHeader.bhCompressType == 0);
}

TnxReceivedMessage nxTakeMessage(const TnxBaseHeader& aHeader, std::span<const uint8_t> aBody,
                                 TnxReceiver aReceiver, TnxHeapBuffer& aDecompressed) {
  TnxReceivedMessage received;
  const TnxCheckedMessage checked = nxCheckMessage(aHeader, aBody, aReceiver);
  received.rmError = checked.cmError;
  received.rmDropConnection = checked.cmDropConnection;
  if (checked.cmError) return received;

  // The record takes the header's 16-bit code. A client keeps any earlier record when no text
  // came, while a server clears it.
  if (checked.cmHasErrorText)
    EnxBaseException::SetLastConvertedException(aHeader.bhErrorCode, nxErrorTextOf(checked.cmErrorText));
  else if (aReceiver == TnxReceiver::rcServer)
    EnxBaseException::SetLastConvertedException(0, u"");

  // If either value is 0, the received bytes are used as they are.
  if (aHeader.bhUncompressedSize != 0 && aHeader.bhCompressType != 0) {
    // Even an empty compressed payload goes through the compressor: it
    // cannot decode to a non-empty size and is then broken.
    if (!nxDecompressPayload(aHeader.bhCompressType, checked.cmPayload, aHeader.bhUncompressedSize,
                             aDecompressed)) {
      received.rmError = nxeLostConnection;
      return received;
    }
    received.rmPayload = {aDecompressed.Data(), aDecompressed.Size()};
    // Reports the size on the wire, separately from the decompressed payload size.
    received.rmCompressedSize = static_cast<uint32_t>(checked.cmPayload.size());
  } else {
    received.rmPayload = checked.cmPayload;
  }
  return received;
}

}  // namespace revurov
