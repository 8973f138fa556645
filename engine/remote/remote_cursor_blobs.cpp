// TnxRemoteCursor: blobs. The cursor has no local cache yet, so every blob
// operation is a request (or a loop of chunked requests) to the server.
// The server's replies are checked before a byte of them reaches the
// caller's stream: a chunk either lands whole or leaves the stream as it
// was.
#include <algorithm>
#include <cstring>
#include <span>

#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/abstract_database.h"
#include "engine/batch_stream.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "transport/heap_block.h"

namespace revurov {

namespace {

// The place a stream is put back to when a chunk fails.
class TStreamMark {
public:
  // Records the position and size as they stand now, so the mark must be taken before the first
  // byte of the chunk is written; a later Restore returns the stream to exactly this point.
  explicit TStreamMark(platform::TStream& aStream) : smStream(aStream) {
    smPosition = aStream.Position();
    smSize = aStream.GetSize();
  }
  // The size is set back before the position, so bytes written past the old end are cut off and
  // the position then lands where it stood at the mark.
  void Restore() {
    smStream.SetSize(smSize);
    smStream.SetPosition(smPosition);
  }
  // On the way out of a raise: the raise is what the caller hears.
  void RestoreQuietly() noexcept {
    // Used only inside a catch block just before a rethrow: any exception from Restore itself is
    // swallowed so the exception already in flight is the one that leaves.
    try {
      Restore();
    } catch (...) {
    }
  }
  // The bytes written since the mark.
  int64_t Advanced() { return smStream.Position() - smPosition; }
  // The position as marked, not the stream's current one; rcBlobReadOuter adds the remaining byte
  // count to it to size a memory stream's capacity.
  int64_t Position() const noexcept { return smPosition; }

private:
  // Held by reference: a mark lives only inside the call that owns the stream and must not outlive
  // it.
  platform::TStream& smStream;
  int64_t smPosition = 0;
  int64_t smSize = 0;
};

// A chunk lands whole or not at all: a stream that takes part of it and
// then refuses the rest is put back before the refusal goes on.
void WriteChunk(platform::TStream& aStream, std::span<const uint8_t> aBytes) {
  // An empty chunk writes nothing and takes no mark, so a zero-count reply leaves the stream
  // untouched without a Restore.
  if (aBytes.empty()) return;
  // The mark is taken before WriteBuffer, so a stream that accepts some bytes and then raises is
  // cut back to its old size and position before the exception goes on.
  TStreamMark mark(aStream);
  try {
    aStream.WriteBuffer(aBytes.data(), static_cast<int64_t>(aBytes.size()));
  } catch (...) {
    mark.RestoreQuietly();
    throw;
  }
}

// After any of these three states, no further snapshotted read is accepted: both snapshotted entry
// points and the chunk loop answer nxeInvalidParameter instead of sending a request.
bool SnapshotDead(TnxBlobReadSnapshotState aState) noexcept {
  return aState == brssFailedToStart || aState == brssFailedToClose || aState == brssClosed;
}

// Writes the reference number and then the insert LSN as two 64-bit integers; every record-form
// request appends them after its own fields, so the server reads them last.
void WriteRecID(TnxWriter& aWriter, const TnxRecID& aRecID) {
  aWriter.WriteInteger(int64_t{aRecID.ridRefNr});
  aWriter.WriteInteger(int64_t{aRecID.ridInsertLSN});
}

// Where a renumbered blob is followed: each number once per call.
class TBlobNrTrail {
public:
  // The first number is seeded into the seen list, so a reply that points back to the caller's own
  // number is never followed.
  explicit TBlobNrTrail(TnxBlobNr aFirst) : btCurrent(aFirst), btSeen{aFirst} {}
  TnxBlobNr Current() const noexcept { return btCurrent; }
  // True when the 13058 in aResult names a number not yet tried, which
  // becomes the current one.
  bool Follow(uint32_t aResult, const TnxNewBlobNr& aReported) {
    // Only a nxeBlobModified result that carries a reported number can redirect the read; every
    // other code, or a modified result without a number, ends the retry loop.
    if (aResult != nxeBlobModified || !aReported.nbnSet) return false;
    // Each number is tried once. Example: the caller asks for 5, the server reports 7, and 7 is
    // followed; if 7 then reports 5 again, 5 is already seen, so Follow returns false and the loop
    // stops with the error code.
    if (std::find(btSeen.begin(), btSeen.end(), aReported.nbnBlobNr) != btSeen.end()) return false;
    btCurrent = aReported.nbnBlobNr;
    btSeen.push_back(btCurrent);
    return true;
  }
  // A number a successful reply reports.
  void Take(const TnxNewBlobNr& aReported) {
    // A successful reply that names a different number moves the trail on, so the next chunk is
    // requested under the new number.
    if (!aReported.nbnSet || aReported.nbnBlobNr == btCurrent) return;
    btCurrent = aReported.nbnBlobNr;
    btSeen.push_back(btCurrent);
  }
  // The caller's record at the end: the final number, set when it moved.
  void Report(TnxNewBlobNr* aNewBlobNr, TnxBlobNr aCallers, const TnxNewBlobNr& aLast) const {
    // A null pointer means the caller asked for no report, and nothing is written.
    if (!aNewBlobNr) return;
    // A 13058 whose number was seen before still tells the caller of it.
    const TnxBlobNr final = aLast.nbnSet ? aLast.nbnBlobNr : btCurrent;
    *aNewBlobNr = {final, final != aCallers};
  }

private:
  // The number the next request is sent under.
  TnxBlobNr btCurrent;
  // Every number already requested in this call, the first included; Follow searches it linearly.
  std::vector<TnxBlobNr> btSeen;
};

// A raw reply as the request path hands it over: a library-heap block,
// read in place (a chunk is not copied again).
struct TBlobReply {
  // Owns the reply block. len counts only when block is non-null, because size() reports 0 for an
  // empty block whatever len holds.
  TnxRecordBufferPtr block;
  int32_t len = 0;
  const uint8_t* data() const noexcept { return block.get(); }
  size_t size() const noexcept { return block ? static_cast<size_t>(len) : 0; }
  bool empty() const noexcept { return size() == 0; }
  // Unchecked index: callers compare size() against the offset first, as rcBlobGetLengthInner does
  // before it reads byte 4.
  uint8_t operator[](size_t aIndex) const noexcept { return block.get()[aIndex]; }
};

}  // namespace

// Returns a writer whose send goes through rcRequest. The cursor ID is written as the first field,
// so every body built on this writer starts with it, and callers append their own fields after it.
std::unique_ptr<TnxRequestWriter> TnxRemoteCursor::rcCreateRequest() {
  auto writer = std::make_unique<TnxRequestWriter>(
      [this](TnxMsgID aMsgID, TnxMemoryStream* aRequest, TnxMemoryStream** aReply, bool aCanSkip) -> uint32_t {
        // A writer with no request body sends a null buffer of length 0, and the reply stream
        // pointer is handed through unchanged.
        return rcRequest(aMsgID, aRequest ? aRequest->Memory() : nullptr,
                         aRequest ? static_cast<int32_t>(aRequest->GetSize()) : 0, aReply ? *aReply : nullptr,
                         aCanSkip);
      });
  writer->WriteInteger(static_cast<int32_t>(rcCursorID));
  return writer;
}

// Like rcCreateRequest, but the send skips rcRequest and goes straight to the session with the
// cursor's remote thread priority and Timeout(). The can-skip flag is ignored.
std::unique_ptr<TnxRequestWriter> TnxRemoteCursor::rcCreateRequestDirect() {
  auto writer = std::make_unique<TnxRequestWriter>(
      [this](TnxMsgID aMsgID, TnxMemoryStream* aRequest, TnxMemoryStream** aReply, bool) -> uint32_t {
        // Kept in a local so that its address can be passed as the reply out-parameter.
        platform::TStream* reply = aReply ? *aReply : nullptr;
        return rcSession.ProcessRequestDirect(rcRemoteThreadPriority, aMsgID, Timeout(),
                                              aRequest ? aRequest->Memory() : nullptr,
                                              aRequest ? static_cast<int32_t>(aRequest->GetSize()) : 0,
                                              reply ? &reply : nullptr, nullptr, nmdStream);
      });
  writer->WriteInteger(static_cast<int32_t>(rcCursorID));
  return writer;
}

bool TnxRemoteCursor::rcBlobRecordForm(const TnxRecID& aRecID) const noexcept {
  // The record form, which adds the nxnmCursorBlobRecordForm offset to the message ID and appends
  // the RecID, is used only for servers above nxDelayedBookmarkMinServer and for a record with a
  // nonzero reference number.
  return rcServerVersion > nxDelayedBookmarkMinServer && aRecID.ridRefNr != 0;
}

uint32_t TnxRemoteCursor::rcBlobRequest(TnxMsgID aMsgID, const std::vector<uint8_t>& aPayload,
                                        TnxRecordBufferPtr* aReply, int32_t* aReplyLen, size_t aMinReply) {
  // Sends an already-built payload. When the caller wants a reply, aReplyLen receives its length,
  // or 0 when no block came back.
  int32_t len = 0;
  const uint32_t result = rcRequestBlock(aMsgID, aPayload.data(), static_cast<int32_t>(aPayload.size()), aReply,
                                         aReply ? &len : nullptr, false);
  if (aReplyLen) *aReplyLen = aReply && *aReply ? len : 0;
  // A success whose reply is shorter than aMinReply becomes nxeMessageUnrecognized, so callers can
  // read aMinReply bytes without further checks. Example: create asks for 8; a 4-byte reply fails,
  // and aBlobNr stays 0. Replies that carry an error code are not measured here.
  if (aReply && result == 0 && size_t(aReplyLen ? *aReplyLen : 0) < aMinReply) return nxeMessageUnrecognized;
  return result;
}

uint32_t TnxRemoteCursor::rcCacheBlob(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                      TnxNewBlobNr* aNewBlobNr) {
  // Only a cursor with a local cache table keeps blobs, and only those of
  // a record it can name.
  if (!HasCache() || !nxRecIDIsAssigned(aRecID) || aFieldNo < 0 || aBlobNr == 0) return nxeOperationNotApplicable;
  try {
    TnxMemoryStream whole(-1);
    // Starting from brssRequestStart asks the server to open a snapshot. The outer read closes a
    // snapshot only when it entered with brssRequestClose, so the close here is this method's job
    // on both the normal and the exception paths.
    TnxBlobReadSnapshotState state = brssRequestStart;
    uint32_t length = 0;
    uint32_t result = 0;
    try {
      // A length of 0xFFFFFFFF means read to the end: the outer loop clamps it to the blob length
      // reported on the first chunk and stops at a short chunk.
      result = rcBlobReadSnapshotedOuter(aRecID, aFieldNo, aBlobNr, 0, 0xFFFFFFFF, whole, false, state, &length,
                                         aNewBlobNr);
    } catch (...) {
      rcBlobSnapshotClose(state);
      throw;
    }
    rcBlobSnapshotClose(state);
    // A failed fetch, nxeBlobModified included, is returned before anything is added to the cache.
    if (result != 0) return result;
    // HasCache is tested again after the round trip, before rcCacheCursorSAI is dereferenced; a
    // cursor that has no cache by then gets nxeOperationNotApplicable.
    if (!HasCache()) return nxeOperationNotApplicable;
    return rcCacheCursorSAI->BlobAddToCache(aRecID, aFieldNo, aBlobNr, static_cast<uint32_t>(whole.GetSize()),
                                         whole.Memory());
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::rcCachedBlobRead(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                           uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                           TnxNewBlobNr* aNewBlobNr) {
  // Reads from the cache table. On a miss it fetches the whole blob into the cache and tries once
  // more, so a blob is fetched from the server at most once per call.
  if (!HasCache() || !nxRecIDIsAssigned(aRecID) || aFieldNo < 0) return nxeOperationNotApplicable;
  // A failed read leaves the caller's stream as it was.
  TStreamMark mark(aStream);
  const auto read = [&]() -> uint32_t {
    uint32_t result = 0;
    try {
      // An exception from the cache read is turned into nxeBlobError rather than passed on, so the
      // fetch-and-retry path is still taken.
      result = rcCacheCursorSAI->BlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, false, nullptr);
    } catch (...) {
      result = nxeBlobError;
    }
    // Every failed attempt puts the stream back to the mark, so the second attempt writes from the
    // same place as the first.
    if (result != 0) mark.Restore();
    return result;
  };
  if (read() == 0) return 0;
  const uint32_t cached = rcCacheBlob(aRecID, aFieldNo, aBlobNr, aNewBlobNr);
  // nxeBlobModified goes back to the caller so it learns of the renumbering. Every other failure
  // becomes nxeOperationNotApplicable, which sbcBlobRead and BlobReadSnapshoted treat as a cue to
  // go to the server.
  if (cached == nxeBlobModified) return cached;
  if (cached == 0 && HasCache() && read() == 0) return 0;
  return nxeOperationNotApplicable;
}

// ---- create, delete, free, truncate ----

uint32_t TnxRemoteCursor::rcBlobCreate(const TnxRecID& aRecID, int32_t aFieldNo, const std::u16string* aFileName,
                                       TnxBlobNr& aBlobNr) {
  // Zeroed first, so every failure, an exception included, leaves the caller with 0.
  aBlobNr = 0;
  try {
    const bool recordForm = rcBlobRecordForm(aRecID);
    // The payload is the field number, then the file name when one is given, then the RecID in the
    // record form.
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(aFieldNo);
      if (aFileName) w.WriteString(*aFileName);
      if (recordForm) WriteRecID(w, aRecID);
    });
    // The message ID is the file or plain create ID, plus the record-form offset when that form is
    // used.
    const TnxMsgID id = (aFileName ? nxnmCursorBlobCreateFile : nxnmCursorBlobCreate) +
                        (recordForm ? nxnmCursorBlobRecordForm : 0);
    TBlobReply reply;
    const uint32_t result = rcBlobRequest(id, payload, &reply.block, &reply.len, 8);
    // Safe to read 8 bytes here, because rcBlobRequest has already turned any shorter successful
    // reply into an error.
    if (result == 0) aBlobNr = platform::LoadLE<int64_t>(reply.data());
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// With a cache, changes stay in the cache table until the record's
// change carries them to the server.

uint32_t TnxRemoteCursor::BlobCreate(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr) {
  // A cursor with a cache makes every change in the cache table; the server sees it only when
  // rcFlushCachedBlobs sends it with the record.
  if (HasCache()) return rcCacheCursorSAI->BlobCreate(aRecID, aFieldNo, aBlobNr);
  return rcBlobCreate(aRecID, aFieldNo, nullptr, aBlobNr);
}

uint32_t TnxRemoteCursor::BlobCreateFile(const TnxRecID& aRecID, int32_t aFieldNo, std::u16string_view aFileName,
                                         TnxBlobNr& aBlobNr) {
  if (HasCache()) return rcCacheCursorSAI->BlobCreateFile(aRecID, aFieldNo, aFileName, aBlobNr);
  // The view is copied into a string because rcBlobCreate takes a pointer, where null means no
  // file.
  const std::u16string name(aFileName);
  return rcBlobCreate(aRecID, aFieldNo, &name, aBlobNr);
}

uint32_t TnxRemoteCursor::BlobDelete(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  if (HasCache()) return rcCacheCursorSAI->BlobDelete(aRecID, aFieldNo, aBlobNr);
  return rcBlobDelete(aRecID, aFieldNo, aBlobNr);
}

uint32_t TnxRemoteCursor::BlobFree(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  if (HasCache()) return rcCacheCursorSAI->BlobFree(aRecID, aFieldNo, aBlobNr);
  return rcBlobFree(aRecID, aFieldNo, aBlobNr);
}

uint32_t TnxRemoteCursor::BlobTruncate(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                       uint32_t aBlobLength) {
  if (HasCache()) return rcCacheCursorSAI->BlobTruncate(aRecID, aFieldNo, aBlobNr, aBlobLength);
  return rcBlobTruncate(aRecID, aFieldNo, aBlobNr, aBlobLength);
}

uint32_t TnxRemoteCursor::BlobWrite(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr, uint32_t aOffset,
                                    uint32_t aLen, const void* aBlob) {
  // A null buffer is rejected only when bytes are expected; a zero-length write with a null buffer
  // goes on.
  if (aLen != 0 && !aBlob) return nxeInvalidParameter;
  if (HasCache()) return rcCacheCursorSAI->BlobWrite(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aBlob);
  return rcBlobWriteOuter(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aBlob);
}

uint32_t TnxRemoteCursor::BlobReplace(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr, uint32_t aLen,
                                      const void* aBlob) {
  if (aLen != 0 && !aBlob) return nxeInvalidParameter;
  if (HasCache()) return rcCacheCursorSAI->BlobReplace(aRecID, aFieldNo, aBlobNr, aLen, aBlob);
  return rcBlobReplaceOuter(aRecID, aFieldNo, aBlobNr, aLen, aBlob);
}

// Sends the field and blob number, plus the RecID in the record form. No reply body is asked for,
// so only the result code counts.
uint32_t TnxRemoteCursor::rcBlobDelete(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  try {
    const bool recordForm = rcBlobRecordForm(aRecID);
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(aFieldNo);
      w.WriteInteger(int64_t{aBlobNr});
      if (recordForm) WriteRecID(w, aRecID);
    });
    const TnxMsgID id = nxnmCursorBlobDelete + (recordForm ? nxnmCursorBlobRecordForm : 0);
    return rcBlobRequest(id, payload, nullptr, nullptr, 0);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::rcBlobFree(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr) {
  try {
    const bool recordForm = rcBlobRecordForm(aRecID);
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(aFieldNo);
      w.WriteInteger(int64_t{aBlobNr});
      if (recordForm) WriteRecID(w, aRecID);
    });
    const TnxMsgID id = nxnmCursorBlobFree + (recordForm ? nxnmCursorBlobRecordForm : 0);
    return rcBlobRequest(id, payload, nullptr, nullptr, 0);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// The new length travels as a 64-bit integer, after the field and blob number.
uint32_t TnxRemoteCursor::rcBlobTruncate(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                         uint32_t aBlobLength) {
  try {
    const bool recordForm = rcBlobRecordForm(aRecID);
    const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
      w.WriteInteger(aFieldNo);
      w.WriteInteger(int64_t{aBlobNr});
      w.WriteInteger(int64_t{aBlobLength});
      if (recordForm) WriteRecID(w, aRecID);
    });
    const TnxMsgID id = nxnmCursorBlobTruncate + (recordForm ? nxnmCursorBlobRecordForm : 0);
    return rcBlobRequest(id, payload, nullptr, nullptr, 0);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- writes ----

uint32_t TnxRemoteCursor::rcBlobWriteInner(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                           uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  // Sends one chunk in a single request. The length goes into the header and the bytes follow it
  // raw. There is no splitting here, so callers keep aLen within nxRemoteBlobChunkSize.
  const bool recordForm = rcBlobRecordForm(aRecID);
  std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
    w.WriteInteger(aFieldNo);
    w.WriteInteger(int64_t{aBlobNr});
    w.WriteInteger(int64_t{aOffset});
    w.WriteInteger(int64_t{aLen});
    if (recordForm) WriteRecID(w, aRecID);
  });
  const size_t header = payload.size();
  payload.resize(header + aLen);
  // memcpy is skipped for an empty chunk, so a null aBlob is never read when aLen is 0.
  if (aLen) std::memcpy(payload.data() + header, aBlob, aLen);
  return rcBlobRequest(nxnmCursorBlobWrite + (recordForm ? nxnmCursorBlobRecordForm : 0), payload, nullptr, nullptr, 0);
}

// Splits a write into requests of at most nxRemoteBlobChunkSize, each at aOffset plus the bytes
// already sent. Example: chunk size C and aLen 2.5C give writes of C, C and 0.5C at aOffset,
// aOffset+C and aOffset+2C. aLen 0 sends nothing and returns 0.
uint32_t TnxRemoteCursor::rcBlobWriteOuter(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                           uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  try {
    const auto* data = static_cast<const uint8_t*>(aBlob);
    uint32_t done = 0;
    while (done < aLen) {
      const uint32_t chunk = std::min(aLen - done, nxRemoteBlobChunkSize);
      // The first failing chunk ends the loop, and chunks already sent stay written on the server.
      if (uint32_t result = rcBlobWriteInner(aRecID, aFieldNo, aBlobNr, aOffset + done, chunk, data + done))
        return result;
      done += chunk;
    }
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::rcBlobReplaceOuter(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr& aBlobNr,
                                             uint32_t aLen, const void* aBlob) {
  // Older servers, or clients without message reduction, get a truncate or create followed by
  // chunked writes, each a separate round trip.
  if (rcServerVersion <= nxDelayedBookmarkMinServer || !nxClientFeatureOn(cfMessageReduction)) {
    // Truncate or create, then write: on the server even with a cache.
    if (aLen == 0) return aBlobNr != 0 ? rcBlobTruncate(aRecID, aFieldNo, aBlobNr, 0) : 0;
    // Create stores the new number in aBlobNr before the write uses it; the write then starts at
    // offset 0.
    uint32_t result = aBlobNr == 0 ? rcBlobCreate(aRecID, aFieldNo, nullptr, aBlobNr)
                                   : rcBlobTruncate(aRecID, aFieldNo, aBlobNr, 0);
    if (result == 0) result = rcBlobWriteOuter(aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob);
    return result;
  }
  try {
    const auto* data = static_cast<const uint8_t*>(aBlob);
    // The replace message itself carries the first chunk, and any rest follows as plain writes.
    // Example: aLen 2.5C sends C in the replace, then writes C at offset C and 0.5C at offset 2C.
    const uint32_t first = std::min(aLen, nxRemoteBlobChunkSize);
    {
      // The reader is used only inside this block, which ends the writer before the follow-up
      // writes are sent.
      const std::unique_ptr<TnxRequestWriter> writer = rcCreateRequest();
      writer->WriteInteger(aFieldNo);
      writer->WriteInteger(int64_t{aBlobNr});
      writer->WriteInteger(int64_t{first});
      // The RecID is always written here, because this path is taken only for servers above
      // nxDelayedBookmarkMinServer.
      WriteRecID(*writer, aRecID);
      if (first) writer->Write(data, first);
      uint32_t result = 0;
      TnxReplyReader* reader = writer->Request(nxnmCursorBlobReplace, result);
      // The number comes whatever the code; without one the caller's stays.
      if (reader && reader->GetSize() > 0) aBlobNr = reader->ReadInt64();
      if (result != 0) return result;
    }
    // The remaining chunks go under the number the replace reported, at offsets counted from 0,
    // because a replace rewrites the whole blob.
    for (uint32_t done = first; done < aLen;) {
      const uint32_t chunk = std::min(aLen - done, nxRemoteBlobChunkSize);
      if (uint32_t result = rcBlobWriteInner(aRecID, aFieldNo, aBlobNr, done, chunk, data + done)) return result;
      done += chunk;
    }
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- reads ----

uint32_t TnxRemoteCursor::rcBlobReadInner(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                          uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                          bool aReadOriginal, TnxNewBlobNr* aNewBlobNr) {
  // The default report is the caller's own number, not set; only a record-form reply with its flag
  // raised replaces it.
  if (aNewBlobNr) *aNewBlobNr = {aBlobNr, false};
  const bool recordForm = rcBlobRecordForm(aRecID);
  const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
    w.WriteInteger(aFieldNo);
    w.WriteInteger(int64_t{aBlobNr});
    w.WriteInteger(int64_t{aOffset});
    w.WriteInteger(int64_t{aLen});
    w.WriteBoolean(aReadOriginal);
    if (recordForm) {
      WriteRecID(w, aRecID);
      // This flag asks the server to report a renumbered blob in the reply header.
      w.WriteBoolean(aNewBlobNr != nullptr);
    }
  });
  // Read in place: the chunk goes from the transport's buffer to the
  // stream, checked first, with no copy between; so a failure leaves the
  // stream alone wherever it stands.
  const size_t header = recordForm ? nxBlobReadReplyHeader : 0;
  // rcRequestInPlace calls this with the result code and the reply bytes still in the transport's
  // buffer. The returned code becomes the read's result.
  auto take = [&](uint32_t aCode, std::span<const uint8_t> aReply) -> uint32_t {
    if (recordForm) {
      // The header comes whatever the code.
      if (aReply.size() < header) return nxeMessageUnrecognized;
      // Record-form header: data count at bytes 0 to 3, renumbered flag at byte 4, new number at
      // bytes 5 to 12.
      const uint32_t count = platform::LoadU32(aReply.data());
      // The count must match the reply size exactly and must not exceed the amount asked for. The
      // sum is widened to 64 bits so a huge count cannot wrap. Example: header H and count 100
      // require an H+100-byte reply and aLen of at least 100.
      if (uint64_t{count} + header != aReply.size() || count > aLen) return nxeMessageUnrecognized;
      // The new number is stored even when the code is an error, so a nxeBlobModified reply still
      // tells the caller where the blob went.
      if (aReply[4] && aNewBlobNr) *aNewBlobNr = {platform::LoadLE<int64_t>(aReply.data() + 5), true};
    }
    if (aCode != 0) return aCode;
    // In the plain form no count is sent, so this is the only bound on the data written.
    if (aReply.size() - header > aLen) return nxeMessageUnrecognized;
    WriteChunk(aStream, aReply.subspan(header));
    return 0;
  };
  return rcRequestInPlace(nxnmCursorBlobRead + (recordForm ? nxnmCursorBlobRecordForm : 0), payload.data(),
                          static_cast<int32_t>(payload.size()), take);
}

// A chunk read within a server-side snapshot. The state sent tells the server to start, continue
// or close, and the state in the reply becomes aState.
uint32_t TnxRemoteCursor::rcBlobReadSnapshotedInner(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                    uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                                    bool aReadOriginal, TnxBlobReadSnapshotState& aState,
                                                    uint32_t* aBlobLength, TnxNewBlobNr* aNewBlobNr) {
  if (aNewBlobNr) *aNewBlobNr = {aBlobNr, false};
  const bool recordForm = rcBlobRecordForm(aRecID);
  const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
    w.WriteInteger(aFieldNo);
    w.WriteInteger(int64_t{aBlobNr});
    w.WriteInteger(int64_t{aOffset});
    w.WriteInteger(int64_t{aLen});
    w.WriteBoolean(aReadOriginal);
    // The caller's state goes out as a 32-bit integer, after aReadOriginal.
    w.WriteInteger(int32_t{aState});
    // Asks the server for the blob's total length only when the caller has somewhere to put it.
    w.WriteBoolean(aBlobLength != nullptr);
    if (recordForm) {
      WriteRecID(w, aRecID);
      w.WriteBoolean(aNewBlobNr != nullptr);
    }
  });
  const size_t header = recordForm ? nxBlobSnapshotRecordReplyHeader : nxBlobSnapshotReplyHeader;
  auto take = [&](uint32_t aCode, std::span<const uint8_t> aReply) -> uint32_t {
    // Snapshot header: state at byte 0, blob length at bytes 1 to 4, data count at bytes 5 to 8;
    // in the record form, renumbered flag at byte 9 and new number at bytes 10 to 17. A state byte
    // above brssClosed is rejected.
    if (aReply.size() < header || aReply[0] > brssClosed) return nxeMessageUnrecognized;
    // The state is stored before the count check below, so a reply rejected there still updates
    // aState.
    aState = static_cast<TnxBlobReadSnapshotState>(aReply[0]);
    if (aBlobLength) *aBlobLength = platform::LoadU32(aReply.data() + 1);
    const uint32_t count = platform::LoadU32(aReply.data() + 5);
    if (recordForm && aReply[9] && aNewBlobNr) *aNewBlobNr = {platform::LoadLE<int64_t>(aReply.data() + 10), true};
    // The same exact-size rule as the plain read: the count plus the header must equal the reply
    // size, and the count must not exceed aLen.
    if (uint64_t{count} + header != aReply.size() || count > aLen) return nxeMessageUnrecognized;
    if (aCode != 0) return aCode;
    WriteChunk(aStream, aReply.subspan(header));
    return 0;
  };
  return rcRequestInPlace(nxnmCursorBlobReadSnapshot + (recordForm ? nxnmCursorBlobRecordForm : 0), payload.data(),
                          static_cast<int32_t>(payload.size()), take);
}

void TnxRemoteCursor::rcBlobSnapshotClose(TnxBlobReadSnapshotState& aState) noexcept {
  // Only a started snapshot is closed, by rolling back the database's transaction. The state
  // becomes brssClosed only when the rollback returns 0; otherwise it stays brssStarted.
  if (aState != brssStarted) return;
  try {
    if (Database()->TransactionRollback() == 0) aState = brssClosed;
  } catch (...) {
    // The read's own result is what the caller hears.
  }
}

uint32_t TnxRemoteCursor::rcBlobReadOuter(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                          uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                          bool aReadOriginal, TnxNewBlobNr* aNewBlobNr) {
  // A memory stream can have its capacity raised ahead of the writes; any other stream is written
  // without that.
  auto* memory = dynamic_cast<TnxMemoryStream*>(&aStream);
  uint32_t chunk = std::min(aLen, nxRemoteBlobChunkSize);
  // A read that fits in one chunk knows its end at once: position 10 with aLen 100 gives a target
  // of 110. A longer read waits, at -1, until the server reports the blob length.
  int64_t capacityTarget = aLen <= nxRemoteBlobChunkSize ? aStream.Position() + aLen : -1;
  TnxBlobReadSnapshotState state = brssNone;
  bool askLength = false;
  // Reads longer than a chunk use a snapshot on servers that support one, so every chunk comes
  // from the same version of the blob.
  if (rcServerVersion >= nxBlobSnapshotReadMinServer && aLen > nxRemoteBlobChunkSize &&
      nxClientFeatureOn(cfMessageReduction)) {
    state = brssRequestStart;
    // The length is asked for only when it can size a memory stream's capacity, and it also clamps
    // the remaining count.
    askLength = memory != nullptr;
  }
  TBlobNrTrail trail(aBlobNr);
  TnxNewBlobNr last{aBlobNr, false};
  uint32_t remaining = aLen;
  uint32_t offset = aOffset;
  uint32_t result = 0;
  try {
    while (chunk > 0) {
      // The target is applied once and then cleared, so capacity is raised at most once per
      // target.
      if (capacityTarget >= 0) {
        if (memory && memory->Capacity() < capacityTarget) memory->SetCapacity(capacityTarget);
        capacityTarget = -1;
      }
      TStreamMark mark(aStream);
      last = {trail.Current(), false};
      // The snapshot path is used unless no snapshot was set up or the server answered
      // brssUnneccesary.
      if (state != brssNone && state != brssUnneccesary) {
        // The last chunk asks the server to close. Example: aLen 2.5C gives chunks C, C and 0.5C;
        // on the third, chunk equals remaining, and a started snapshot is switched to
        // brssRequestClose.
        if (chunk == remaining && state == brssStarted) state = brssRequestClose;
        uint32_t blobLength = 0;
        result = rcBlobReadSnapshotedInner(aRecID, aFieldNo, trail.Current(), offset, chunk, aStream, aReadOriginal,
                                           state, askLength ? &blobLength : nullptr, aNewBlobNr ? &last : nullptr);
        if (result == 0 && askLength) {
          // Clamps the read to the blob's end. Example: aLen 10C at offset 0 with a 3C blob leaves
          // 3C remaining, and the capacity target becomes the chunk's start position plus 3C,
          // applied when the next chunk begins.
          remaining = std::min(remaining, blobLength > offset ? blobLength - offset : 0u);
          capacityTarget = mark.Position() + remaining;
          askLength = false;
        }
      } else {
        result = rcBlobReadInner(aRecID, aFieldNo, trail.Current(), offset, chunk, aStream, aReadOriginal,
                                 aNewBlobNr ? &last : nullptr);
      }
      // Only this chunk is undone; earlier chunks stay in the stream. A renumbered blob is not
      // followed here, and the nxeBlobModified result is returned.
      if (result != 0) {
        // The caller repeats a read of a renumbered blob.
        mark.Restore();
        break;
      }
      trail.Take(last);
      const auto read = static_cast<uint32_t>(mark.Advanced());
      // A chunk shorter than asked for means the blob has ended.
      if (read < chunk) break;
      remaining -= std::min(read, remaining);
      offset += read;
      chunk = std::min(remaining, nxRemoteBlobChunkSize);
    }
  } catch (...) {
    // A snapshot still open is closed on the exception path too, before the rethrow.
    rcBlobSnapshotClose(state);
    throw;
  }
  rcBlobSnapshotClose(state);
  // The report is made after the close, whatever the result.
  trail.Report(aNewBlobNr, aBlobNr, last);
  return result;
}

uint32_t TnxRemoteCursor::rcBlobReadSnapshotedOuter(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                                    uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                                    bool aReadOriginal, TnxBlobReadSnapshotState& aState,
                                                    uint32_t* aBlobLength, TnxNewBlobNr* aNewBlobNr) {
  // Chunked snapshotted read for callers that manage the snapshot state across calls; a dead state
  // is refused before any request.
  if (SnapshotDead(aState)) return nxeInvalidParameter;
  // A read that fits in one chunk goes out as a single request with the caller's state unchanged.
  if (aLen <= nxRemoteBlobChunkSize)
    return rcBlobReadSnapshotedInner(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal, aState,
                                     aBlobLength, aNewBlobNr);
  // The state as the caller passed it: this method closes the snapshot itself only when the caller
  // asked for the close.
  const TnxBlobReadSnapshotState entry = aState;
  uint32_t localLength = 0;
  // The length is always asked for on the first chunk so the remaining count can be clamped; a
  // local receives it when the caller wanted none.
  uint32_t* length = aBlobLength ? aBlobLength : &localLength;
  bool askLength = true;
  TBlobNrTrail trail(aBlobNr);
  TnxNewBlobNr last{aBlobNr, false};
  uint32_t remaining = aLen;
  uint32_t offset = aOffset;
  uint32_t result = 0;
  auto close = [&] {
    if (entry == brssRequestClose) rcBlobSnapshotClose(aState);
  };
  try {
    // The snapshot stays open until the last chunk asks to close it.
    if (entry == brssRequestClose) aState = brssStarted;
    for (uint32_t chunk = std::min(remaining, nxRemoteBlobChunkSize); chunk > 0;
         chunk = std::min(remaining, nxRemoteBlobChunkSize)) {
      // The close request is restored for the last chunk, but only while the snapshot is still
      // started.
      if (chunk == remaining && entry == brssRequestClose && aState == brssStarted) aState = brssRequestClose;
      // A reply may leave the snapshot closed or failed partway through; further chunks are
      // refused with nxeInvalidParameter.
      if (SnapshotDead(aState)) {
        result = nxeInvalidParameter;
        break;
      }
      TStreamMark mark(aStream);
      last = {trail.Current(), false};
      result = rcBlobReadSnapshotedInner(aRecID, aFieldNo, trail.Current(), offset, chunk, aStream, aReadOriginal,
                                         aState, askLength ? length : nullptr, aNewBlobNr ? &last : nullptr);
      if (result != 0) {
        mark.Restore();
        // A renumbered blob is retried under its new number with the same chunk and offset, since
        // remaining has not moved. askLength is also still set, so the length is asked for again.
        if (trail.Follow(result, last)) continue;
        break;
      }
      trail.Take(last);
      if (askLength) {
        remaining = std::min(remaining, *length > offset ? *length - offset : 0u);
        askLength = false;
      }
      const auto read = static_cast<uint32_t>(mark.Advanced());
      remaining -= std::min(read, remaining);
      offset += read;
      // A short chunk is the end of the blob.
      if (read < chunk) break;
    }
  } catch (...) {
    // close() acts only when the caller entered with brssRequestClose; otherwise an open snapshot
    // is left for the caller to close.
    close();
    throw;
  }
  close();
  trail.Report(aNewBlobNr, aBlobNr, last);
  return result;
}

uint32_t TnxRemoteCursor::sbcBlobRead(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr, uint32_t aOffset,
                                      uint32_t aLen, platform::TStream& aStream, bool aReadOriginal,
                                      TnxNewBlobNr* aNewBlobNr) {
  // A stream that refuses the bytes raises: a code at the boundary, as for
  // every other cursor operation.
  try {
    // The cache answers what it holds or can fetch whole; anything else
    // goes to the server as it would without a cache.
    const uint32_t cached = rcCachedBlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aNewBlobNr);
    // A cache hit, or a renumbering found while filling the cache, ends here; any other code sends
    // the read to the server.
    if (cached == 0 || cached == nxeBlobModified) return cached;
    return rcBlobReadOuter(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal, aNewBlobNr);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TnxRemoteCursor::BlobReadSnapshoted(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                             uint32_t aOffset, uint32_t aLen, platform::TStream& aStream,
                                             bool aReadOriginal, TnxBlobReadSnapshotState& aState,
                                             uint32_t* aBlobLength, TnxNewBlobNr* aNewBlobNr) {
  if (SnapshotDead(aState)) return nxeInvalidParameter;
  try {
    // With no snapshot in play and no length wanted, the read takes the ordinary cache-then-server
    // path.
    if ((aState == brssNone || aState == brssUnneccesary) && !aBlobLength)
      return sbcBlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal, aNewBlobNr);
    // Servers before nxBlobServerSnapshotMinServer, or clients without message reduction, are
    // served by the base class implementation.
    if (rcServerVersion < nxBlobServerSnapshotMinServer || !nxClientFeatureOn(cfMessageReduction))
      return TnxAbstractCursor::BlobReadSnapshoted(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal,
                                                   aState, aBlobLength, aNewBlobNr);
    // The cache holds one version of the blob: no snapshot is needed.
    const uint32_t cached = rcCachedBlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aNewBlobNr);
    if (cached == nxeBlobModified) return cached;
    if (cached == 0) {
      // brssUnneccesary tells the caller that no server snapshot was opened, so none needs
      // closing.
      if (aState == brssRequestStart) aState = brssUnneccesary;
      // The caller asked for the length: the cache's, as the server's path gives it.
      uint32_t length = 0;
      // If the cache cannot give the length, *aBlobLength is left as it was and the read still
      // returns 0.
      if (aBlobLength && rcCacheCursorSAI &&
          rcCacheCursorSAI->BlobGetLength(aRecID, aFieldNo, aBlobNr, length, false, nullptr) == 0)
        *aBlobLength = length;
      return 0;
    }
    return rcBlobReadSnapshotedOuter(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOriginal, aState,
                                     aBlobLength, aNewBlobNr);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- length ----

uint32_t TnxRemoteCursor::rcBlobGetLengthInner(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                               uint32_t& aLength, bool aReadOriginal, TnxNewBlobNr* aNewBlobNr) {
  // Zeroed first, so every failure returns a length of 0.
  aLength = 0;
  const bool recordForm = rcBlobRecordForm(aRecID);
  const std::vector<uint8_t> payload = nxCursorTagged(rcCursorID, [&](TnxWriter& w) {
    w.WriteInteger(aFieldNo);
    w.WriteInteger(int64_t{aBlobNr});
    w.WriteBoolean(aReadOriginal);
    if (recordForm) {
      WriteRecID(w, aRecID);
      w.WriteBoolean(aNewBlobNr != nullptr);
    }
  });
  TBlobReply reply;
  const uint32_t result = rcBlobRequest(nxnmCursorBlobGetLength + (recordForm ? nxnmCursorBlobRecordForm : 0),
                                        payload, &reply.block, &reply.len, recordForm ? nxBlobLengthRecordReply : 4);
  // The renumbering is read even under an error code, so the size is checked here, because
  // rcBlobRequest measured only a successful reply.
  if (recordForm && reply.size() >= size_t{nxBlobLengthRecordReply} && reply[4] && aNewBlobNr)
    *aNewBlobNr = {platform::LoadLE<int64_t>(reply.data() + 5), true};
  // The length is the first 4 bytes of the reply.
  if (result == 0) aLength = platform::LoadU32(reply.data());
  return result;
}

uint32_t TnxRemoteCursor::sbcBlobGetLength(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr,
                                           uint32_t& aLength, bool aReadOriginal, TnxNewBlobNr* aNewBlobNr) {
  try {
    // The cache is tried, then filled from the server and tried again. Only when both attempts
    // fail does the request go to the server.
    if (HasCache() && nxRecIDIsAssigned(aRecID) && aFieldNo >= 0) {
      if (rcCacheCursorSAI->BlobGetLength(aRecID, aFieldNo, aBlobNr, aLength, false, nullptr) == 0) return 0;
      const uint32_t cached = rcCacheBlob(aRecID, aFieldNo, aBlobNr, aNewBlobNr);
      if (cached == nxeBlobModified) return cached;
      if (cached == 0 && HasCache() &&
          rcCacheCursorSAI->BlobGetLength(aRecID, aFieldNo, aBlobNr, aLength, false, aNewBlobNr) == 0)
        return 0;
    }
    TBlobNrTrail trail(aBlobNr);
    TnxNewBlobNr last{aBlobNr, false};
    uint32_t result = 0;
    // Repeats the request while the server reports a renumbering to a number not yet tried. Since
    // each number is tried once, the loop ends, and aLength comes from the last attempt.
    for (;;) {
      last = {trail.Current(), false};
      result = rcBlobGetLengthInner(aRecID, aFieldNo, trail.Current(), aLength, aReadOriginal,
                                    aNewBlobNr ? &last : nullptr);
      if (!trail.Follow(result, last)) break;
    }
    // Take records a number the final reply reported, so Report can tell the caller the blob
    // moved.
    trail.Take(last);
    trail.Report(aNewBlobNr, aBlobNr, last);
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- batches and cancelling ----

uint32_t TnxRemoteCursor::BlobBatchProcess(const TnxBlobBatchRequest& aRequest, std::vector<uint8_t>& aReply) {
  // Preset to a count of 0 in two bytes, so a caller that reads aReply after any failure finds no
  // entries.
  aReply.assign(2, 0);
  // An unassigned request is answered locally with 0 and sends nothing.
  if (!nxBlobBatchRequestIsAssigned(aRequest)) return 0;
  try {
    const std::unique_ptr<TnxRequestWriter> writer = rcCreateRequest();
    nxWriteBlobBatchRequest(aRequest, *writer);
    uint32_t result = 0;
    TnxReplyReader* reader = writer->Request(nxnmCursorBlobBatch, result);
    if (result != 0) return result;
    TnxMemoryStream& reply = reader->StreamForReading();
    const auto* bytes = static_cast<const uint8_t*>(reply.Memory());
    const int64_t size = reply.GetSize();
    if (size < 2) return nxeMessageUnrecognized;
    // The reply is a 16-bit entry count followed by 8 bytes per entry.
    const uint16_t count = platform::LoadU16(bytes);
    // Entries the request never sent have nothing to be paired with.
    if (count > aRequest.bbrqEntries.size() || size < 2 + 8 * int64_t{count}) return nxeMessageUnrecognized;
    aReply.assign(bytes, bytes + 2 + 8 * size_t{count});
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Before the base class applies a batch reply entry, the cache marks the local blob as flushed
// under the server's number. If the cache refuses, the entry is not applied.
uint32_t TnxRemoteCursor::BlobBatchEntryApply(PnxRecordBuffer aData, const TnxRecID& aRecID,
                                              const TnxBlobBatchRequestEntry& aRequestEntry,
                                              const TnxBlobBatchReplyEntry& aReplyEntry) {
  if (TnxAbstractServerCursor* cache = rcCacheServerCursor()) {
    TnxBlobNr serverNr = aReplyEntry.bbrpeBlobNr;
    if (const uint32_t refused = cache->ascSetBlobCacheFlushed(aRecID, aRequestEntry.bbrqeFieldNo,
                                                              aRequestEntry.bbrqeBlobNrLocal, &serverNr))
      return refused;
  }
  return TnxAbstractCursor::BlobBatchEntryApply(aData, aRecID, aRequestEntry, aReplyEntry);
}

void TnxRemoteCursor::rcAddBatchBlobsToCache(const TnxRecID& aRecID, TnxBatchStreamAccess& aBatch,
                                             const std::vector<TnxBatchBlobAccess>& aAccesses) noexcept {
  // Adds blobs carried in a batch stream to the cache. The method is noexcept, and each failure
  // only skips that blob.
  if (!HasCache() || !nxRecIDIsAssigned(aRecID)) return;
  const auto* base = static_cast<const uint8_t*>(aBatch.Stream().Memory());
  const auto size = static_cast<uint64_t>(aBatch.Stream().GetSize());
  for (const TnxBatchBlobAccess& access : aAccesses) {
    // Without the server's number a value cannot be named later.
    if (access.bbaInCache || !access.bbaBlobData || access.bbaBlobNr == 0 || access.bbaResult != 0) continue;
    // The bounds test subtracts rather than adds, so it cannot overflow. Example: a stream size of
    // 100 with data at 90 allows at most 10 bytes, so a size of 20 is skipped.
    if (access.bbaBlobData > size || access.bbaSize > size - access.bbaBlobData) continue;
    try {
      rcCacheCursorSAI->BlobAddToCache(aRecID, access.bbaFieldNo, access.bbaBlobNr, access.bbaSize,
                                       base + access.bbaBlobData);
    } catch (...) {
    }
  }
}

TnxAbstractServerCursor* TnxRemoteCursor::rcCacheServerCursor() noexcept {
  // The cache is null when there is none, or when its cursor is not a TnxAbstractServerCursor.
  return HasCache() ? dynamic_cast<TnxAbstractServerCursor*>(rcCacheCursorSAI) : nullptr;
}

// Sends one batch and applies its reply to the record buffer. A send error is returned ahead of
// any apply error.
uint32_t TnxRemoteCursor::rcSendBlobBatch(PnxRecordBuffer aData, const TnxBlobBatchRequest& aRequest) {
  std::vector<uint8_t> reply;
  const uint32_t result = BlobBatchProcess(aRequest, reply);
  // Numbers the server gave before it failed are its own now: they are
  // applied too.
  const bool holds = reply.size() >= 2 && platform::LoadU16(reply.data()) > 0;
  if (result != 0 && !holds) return result;
  const uint32_t applied = BlobBatchApply(aData, aRequest, reply);
  return result != 0 ? result : applied;
}

// Applies the batch part found at the start of a larger reply stream. The stream is left
// positioned just after it, so the caller can read on.
uint32_t TnxRemoteCursor::rcApplyReplyBlobBatch(PnxRecordBuffer aData, const TnxBlobBatchRequest& aRequest,
                                                TnxMemoryStream& aReply) {
  const auto* bytes = static_cast<const uint8_t*>(aReply.Memory());
  const int64_t size = aReply.GetSize();
  if (size < 2) return nxeMessageUnrecognized;
  const uint16_t count = platform::LoadU16(bytes);
  if (count > aRequest.bbrqEntries.size() || size < 2 + 8 * int64_t{count}) return nxeMessageUnrecognized;
  const size_t length = 2 + 8 * size_t{count};
  aReply.SetPosition(static_cast<int64_t>(length));
  return BlobBatchApply(aData, aRequest, TnxBlobBatchReplyBytes(bytes, length));
}

uint32_t TnxRemoteCursor::rcFlushCachedBlobs(PnxRecordBuffer aData, bool aForInsert, TnxBlobBatchRequest& aRequest) {
  // Cleared first, so every early return leaves an empty request.
  nxBlobBatchRequestClear(aRequest);
  TnxAbstractServerCursor* cache = rcCacheServerCursor();
  // Gathers the cache table's unflushed blob changes for one record. Entries are sent in batches
  // of up to nxRemoteBlobChunkSize data bytes, while the last batch is left in aRequest for the
  // record's own request.
  if (!cache || !rcHasBlobFields()) return nxeOperationNotApplicable;
  // Blobs of a record not inserted yet are kept under the all-ones ID.
  const TnxRecID recID = aForInsert ? TnxRecID{TnxRefNr(-1), TnxLSN(-1)} : acGetRecID(aData);
  if (!nxRecIDIsAssigned(recID)) return 0;
  TnxBlobCacheInfos infos;
  if (const uint32_t failed = cache->ascGetBlobCacheInfos(recID, infos)) return failed;
  aRequest.bbrqRecID = recID;
  aRequest.bbrqEntries.reserve(infos.size());
  TnxFieldsDescriptor& fields = *FieldsDescriptor();
  // The blob number the record buffer holds in a field, or 0 when the field is null.
  const auto held = [&](int32_t aField) {
    bool isNull = false;
    TnxBlobNr nr = 0;
    fields.GetRecordField(aField, aData, isNull, &nr);
    return isNull ? TnxBlobNr(0) : nr;
  };
  // Reads the whole cached blob, from offset 0 for its cached length.
  const auto readCached = [&](const TnxBlobCacheInfo& aInfo, TnxMemoryStream& aInto) {
    return cache->BlobRead(recID, aInfo.bciFieldNo, aInfo.bciBlobNr, 0, aInfo.bciLength, aInto, false, nullptr);
  };
  // A blob too large for a batch goes alone; the record names the
  // server's number for it.
  const auto sendAlone = [&](const TnxBlobCacheInfo& aInfo, TnxBlobNr aServerNr) -> uint32_t {
    TnxBlobNr nr = aServerNr;
    if (const uint32_t failed = cache->ascSetBlobCacheFlushed(recID, aInfo.bciFieldNo, aInfo.bciBlobNr, &nr))
      return failed;
    if (held(aInfo.bciFieldNo) == aInfo.bciBlobNr) {
      if (nr == 0)
        fields.SetRecordFieldNull(aInfo.bciFieldNo, aData, true);
      else
        fields.SetRecordField(aInfo.bciFieldNo, aData, &nr);
    }
    return 0;
  };
  size_t collected = 0;
  for (const TnxBlobCacheInfo& info : infos) {
    if (info.bciFlushed) continue;
    const TnxBlobNr now = held(info.bciFieldNo);
    // When bciBlobNrInternal is set, the blob has no server number yet, so 0 is sent in its place.
    const TnxBlobNr serverNr = info.bciBlobNrInternal ? 0 : info.bciBlobNr;
    TnxBlobBatchRequestEntry entry;
    switch (info.bciState) {
      case cbsiCreated:
      case cbsiModified: {
        // A created blob the record no longer names has nothing to send.
        if (info.bciState == cbsiCreated && now != info.bciBlobNr) continue;
        // An empty blob is queued with no data.
        if (info.bciLength == 0) break;
        TnxMemoryStream data(-1);
        if (const uint32_t failed = readCached(info, data)) return failed;
        const auto* bytes = static_cast<const uint8_t*>(data.Memory());
        // Example: with chunk size C, a 0.4C blob goes into the batch, while a blob of C or more
        // is sent alone through rcBlobReplaceOuter and kept out of the batch.
        if (info.bciLength < nxRemoteBlobChunkSize) {
          entry.bbrqeData.assign(bytes, bytes + data.GetSize());
          break;
        }
        TnxBlobNr nr = serverNr;
        if (const uint32_t failed = rcBlobReplaceOuter(recID, info.bciFieldNo, nr,
                                                       static_cast<uint32_t>(data.GetSize()), bytes))
          return failed;
        if (const uint32_t failed = sendAlone(info, nr)) return failed;
        continue;
      }
      case cbsiCreatedFile:
        // A file blob goes only while the record still names it, and it travels as a file name,
        // not as data.
        if (now != info.bciBlobNr) continue;
        entry.bbrqeFileName = info.bciCacheFileName;
        break;
      case cbsiDeleted:
        // A deletion is sent only for a nonzero number. A record still naming the deleted blob has
        // that field set to null.
        if (info.bciBlobNr == 0) continue;
        if (now == info.bciBlobNr) fields.SetRecordFieldNull(info.bciFieldNo, aData, true);
        break;
    }
    entry.bbrqeBlobNr = serverNr;
    entry.bbrqeBlobNrLocal = info.bciBlobNr;
    entry.bbrqeStateInfo = info.bciState;
    // The field number is narrowed to 16 bits for the batch entry.
    entry.bbrqeFieldNo = static_cast<uint16_t>(info.bciFieldNo);
    // Batches carry at most a chunk of blob data; the record's own request
    // takes the last one.
    if (!aRequest.bbrqEntries.empty() && collected + entry.bbrqeData.size() > nxRemoteBlobChunkSize) {
      if (const uint32_t failed = rcSendBlobBatch(aData, aRequest)) return failed;
      aRequest.bbrqEntries.clear();
      collected = 0;
    }
    collected += entry.bbrqeData.size();
    aRequest.bbrqEntries.push_back(std::move(entry));
  }
  return 0;
}

uint32_t TnxRemoteCursor::BlobsCancel(TnxRefNr aRefNr) {
  const TnxSpecialFieldsInfo* sfi = SFI();
  // A table without blob fields has nothing to cancel, and 0 is returned.
  if (!sfi || sfi->sfiBlobFields.empty()) return 0;
  // The cursor must advertise the accCancelBlobs capability bit.
  if (!((Capabilities() >> accCancelBlobs) & 1)) return nxeCapabilityNotSupported;
  try {
    // The server needs telling unless the cache can show that none of the
    // record's blob changes ever reached it.
    bool needed = true;
    // The cache's blob changes are those of its sequential cursor, which
    // made them.
    if (TnxAbstractServerCursor* cache = rcCacheServerCursor()) {
      TnxBlobCacheInfos infos;
      // The insert key is the all-ones ID; any other reference number is looked up with LSN 0.
      const TnxRecID recID{aRefNr, aRefNr == TnxRefNr(-1) ? TnxLSN(-1) : TnxLSN(0)};
      // If the lookup fails or finds nothing, the server is told. Otherwise it is told only when
      // some entry was ever flushed.
      if (cache->ascGetBlobCacheInfos(recID, infos) == 0 && !infos.empty())
        needed = std::any_of(infos.begin(), infos.end(),
                             [](const TnxBlobCacheInfo& aInfo) { return aInfo.bciEverFlushed != 0; });
    }
    uint32_t result = 0;
    if (needed) {
      const std::unique_ptr<TnxRequestWriter> writer = rcCreateRequest();
      writer->WriteInteger(int64_t{aRefNr});
      // No reply body is expected, only a result code.
      result = writer->RequestNoReply(nxnmCursorBlobsCancel);
    }
    // The cache's own changes are dropped only after the server call succeeded or was not needed,
    // and the cache call's result is not used.
    if (result == 0 && HasCache()) rcCacheCursorSAI->BlobsCancel(aRefNr);
    return result;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
