// The test command handler: cursor blobs and the table-level cursor requests.
#include "support/test_command_handler.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"

namespace revurov::testing {

auto TTestCommandHandler::BlobAnswer(TnxMsgID aMsgID, TnxReader& aReader) -> TAnswer {
  const uint32_t cursor = static_cast<uint32_t>(aReader.ReadInteger());
  // An unknown cursor answers nxeInvalidHandle before any other field of the request is read.
  if (!thCursors.count(cursor)) return {nxeInvalidHandle, {}};
  // Message 0x39C reads no blob field: it only logs the Int64 that follows in CancelledBlobRecords
  // and answers empty with code 0.
  if (aMsgID == 0x39C) {
    CancelledBlobRecords.push_back(aReader.ReadInt64());
    return {};
  }
  // 0x39D passes the rest of the request to ServeBlobBatch with no field map, so the numbers it
  // gives are written into no record.
  if (aMsgID == 0x39D) return {0, ServeBlobBatch(aMsgID, aReader, nullptr)};
  const int32_t field = aReader.ReadInteger();
  (void)field;
  // From 0xA91 up the record form is mapped back onto the plain operation by subtracting 0x200, so
  // 0xA95 is handled as 0x895. A plain 0x895 is below 0xA91 and stays as it is.
  const bool recordForm = aMsgID >= 0xA91;
  const TnxMsgID op = recordForm ? aMsgID - 0x200 : aMsgID;
  // Allocates the next number by pre-incrementing NextBlobNr, stores an empty blob under it and
  // answers the number as 8 bytes.
  auto newNr = [&]() -> std::vector<uint8_t> {
    std::vector<uint8_t> out(8);
    platform::StoreU64(out.data(), static_cast<uint64_t>(++NextBlobNr));
    Blobs[NextBlobNr] = {};
    return out;
  };
  if (op == 0x891) return {0, newNr()};
  // 0x892 reads and drops one string, then creates a blob exactly as 0x891 does.
  if (op == 0x892) {
    aReader.ReadString();
    return {0, newNr()};
  }
  // Each operation from here on names its blob by number.
  int64_t nr = aReader.ReadInt64();
  // 0x39B carries a length, two ignored Int64 fields and then the raw bytes. A number of 0, or one
  // not in Blobs, gets a fresh number, so the tagged reply always carries the number actually
  // used.
  if (op == 0x39B) {
    const uint32_t len = static_cast<uint32_t>(aReader.ReadInt64());
    aReader.ReadInt64();
    aReader.ReadInt64();
    std::vector<uint8_t> data(len);
    aReader.FlushBuffer();
    if (len) aReader.Read(data.data(), len);
    if (nr == 0 || !Blobs.count(nr)) nr = ++NextBlobNr;
    Blobs[nr] = std::move(data);
    return {0, Tagged([&](TnxWriter& w) { w.WriteInteger(int64_t{nr}); })};
  }
  uint32_t offset = 0, len = 0, newLength = 0;
  int32_t state = 0;
  bool lengthWanted = false;
  // The fields come in a fixed order per operation: offset and length for 0x895, 0x896 and 0x89B,
  // a new length for 0x897, then a dropped boolean for 0x895, 0x89A and 0x89B.
  if (op == 0x895 || op == 0x896 || op == 0x89B) {
    offset = static_cast<uint32_t>(aReader.ReadInt64());
    len = static_cast<uint32_t>(aReader.ReadInt64());
  }
  if (op == 0x897) newLength = static_cast<uint32_t>(aReader.ReadInt64());
  if (op == 0x895 || op == 0x89A || op == 0x89B) aReader.ReadBoolean();  // read original
  if (op == 0x89B) {
    state = aReader.ReadInteger();
    lengthWanted = aReader.ReadBoolean();
    // Each snapshot state is logged before the blob is checked, so requests for unknown blobs are
    // logged too.
    BlobSnapshotStates.push_back(state);
  }
  bool wanted = false;
  // The record form adds two ignored Int64 fields. For the read operations it also adds the flag
  // that decides whether a new number is reported.
  if (recordForm) {
    aReader.ReadInt64();
    aReader.ReadInt64();
    if (op == 0x895 || op == 0x89A || op == 0x89B) wanted = aReader.ReadBoolean();
  }
  uint32_t code = 0;
  int64_t reported = 0;
  // BlobRenumbered is checked before existence. A renumbered blob answers nxeBlobModified with its
  // new number and leaves blob null, so its reads carry only the overrun bytes.
  if (auto moved = BlobRenumbered.find(nr); moved != BlobRenumbered.end()) {
    code = nxeBlobModified;
    reported = moved->second;
  } else if (!Blobs.count(nr)) {
    code = nxeInvalidBlobHandle;
  }
  // blob is null whenever code is nonzero, so each operation below tests one of them before
  // touching data.
  std::vector<uint8_t>* blob = code == 0 ? &Blobs[nr] : nullptr;
  // The bytes a read answers: what the blob holds from the offset, plus the overrun.
  // A read's reply: aHeader bytes, then what the blob holds from the
  // offset, plus the overrun (built in one piece: a benchmark reads 64 MiB).
  auto readReply = [&](size_t aHeader, size_t& aCount) {
    // Offset and length are clamped to the blob. For a 10-byte blob, offset 8 and length 5 give
    // from 8 and n 2, and an offset of 20 gives n 0. aCount adds BlobExtraBytes of 0xEE filler.
    const size_t from = blob ? std::min<size_t>(offset, blob->size()) : 0;
    const size_t n = blob ? std::min<size_t>(len, blob->size() - from) : 0;
    aCount = n + BlobExtraBytes;
    std::vector<uint8_t> out;
    out.reserve(aHeader + aCount);
    out.resize(aHeader);
    if (n) out.insert(out.end(), blob->begin() + static_cast<std::ptrdiff_t>(from),
                      blob->begin() + static_cast<std::ptrdiff_t>(from + n));
    out.resize(aHeader + aCount, 0xEE);
    return out;
  };
  auto newNumber = [&](std::vector<uint8_t>& aOut, size_t aAt) {
    // A flag byte sits at aAt. The 8-byte number after it is written only when wanted and a new
    // number exists; otherwise those bytes keep the zeros the reply was built with.
    aOut[aAt] = uint8_t(wanted && reported != 0);
    if (wanted && reported != 0) platform::StoreU64(aOut.data() + aAt + 1, static_cast<uint64_t>(reported));
  };
  switch (op) {
    case 0x893:
    case 0x894:
      // Only a valid blob is erased; a renumbered or unknown one answers its code and stays.
      if (code == 0) Blobs.erase(nr);
      return {code, {}};
    case 0x896: {
      // The data is consumed even when the blob is invalid, so the reader still passes over it.
      std::vector<uint8_t> data(len);
      aReader.FlushBuffer();
      if (len) aReader.Read(data.data(), len);
      if (!blob) return {code, {}};
      // A write past the end grows the blob, and any gap is zero-filled. For a 4-byte blob, offset
      // 6 and length 2 resize it to 8, with bytes 4 and 5 zero.
      if (blob->size() < size_t{offset} + len) blob->resize(size_t{offset} + len);
      std::copy(data.begin(), data.end(), blob->begin() + offset);
      return {};
    }
    case 0x897:
      // resize truncates the blob or zero-extends it.
      if (blob) blob->resize(newLength);
      return {code, {}};
    case 0x89A: {
      // The plain form answers the 4-byte size. The record form adds the 9-byte flag and number at
      // offset 4.
      std::vector<uint8_t> out(recordForm ? 13 : 4);
      platform::StoreU32(out.data(), blob ? static_cast<uint32_t>(blob->size()) : 0);
      if (recordForm) newNumber(out, 4);
      return {code, std::move(out)};
    }
    case 0x895: {
      size_t count = 0;
      // The plain read answers bare bytes. The record form prefixes a 13-byte header: the count at
      // 0, which includes the overrun, and the new-number flag and number at 4.
      if (!recordForm) return {code, readReply(0, count)};
      std::vector<uint8_t> out = readReply(13, count);
      platform::StoreU32(out.data(), static_cast<uint32_t>(count));
      newNumber(out, 4);
      return {code, std::move(out)};
    }
    default: {  // 0x89B
      // The snapshot opens with the first chunk (requested 1, started 4)
      // and closes with the last (close requested 5, closed 7).
      int32_t answered = state;
      // Any other state is echoed back unchanged.
      if (state == 1) answered = 4;
      if (state == 5) answered = 7;
      size_t count = 0;
      // The 9-byte header holds the state byte, then the full length (zero unless lengthWanted),
      // then the byte count. The record form puts the new number at 9.
      std::vector<uint8_t> out = readReply(recordForm ? 18 : 9, count);
      out[0] = static_cast<uint8_t>(answered);
      platform::StoreU32(out.data() + 1, blob && lengthWanted ? static_cast<uint32_t>(blob->size()) : 0);
      platform::StoreU32(out.data() + 5, static_cast<uint32_t>(count));
      if (recordForm) newNumber(out, 9);
      return {code, std::move(out)};
    }
  }
}

// The reply holds a 2-byte entry count and one 8-byte given number per entry. For a count below 1,
// such as -3, only the zeroed count is answered and nothing more is read. Each valid batch is
// logged in BlobBatches with its record identity.
std::vector<uint8_t> TTestCommandHandler::ServeBlobBatch(TnxMsgID aMsgID, TnxReader& aReader,
                                                        std::map<int32_t, int64_t>* aNumbers) {
  const int32_t count = aReader.ReadInteger();
  std::vector<uint8_t> out(2 + 8 * static_cast<size_t>(std::clamp(count, 0, 0xFFFF)));
  platform::StoreU16(out.data(), static_cast<uint16_t>(std::clamp(count, 0, 0xFFFF)));
  if (count < 1 || count > 0xFFFF) return out;
  TReceivedBlobBatch batch;
  batch.msgID = aMsgID;
  batch.recID.ridRefNr = static_cast<TnxRefNr>(aReader.ReadInt64());
  batch.recID.ridInsertLSN = static_cast<TnxLSN>(aReader.ReadInt64());
  aReader.ReadListBegin();
  for (int32_t i = 0; i < count; ++i) {
    TReceivedBlobEntry entry;
    entry.state = aReader.ReadInteger();
    entry.blobNr = aReader.ReadInt64();
    // The field number keys aNumbers, so the caller can write the given blob number into that
    // field of its record.
    const int32_t field = aReader.ReadInteger();
    std::vector<uint8_t> data;
    const TValueType kind = aReader.NextValue();
    // A string value is kept as a file name, and data stays empty, so the stored blob and
    // entry.size are both empty.
    if (kind == vaWString || kind == vaString || kind == vaUTF8String)
      entry.fileName = aReader.ReadString();
    else
      data = aReader.ReadBytes();
    entry.size = data.size();
    // A deleted entry only erases its number and gets no new one. Its reply slot carries whatever
    // entry.given already holds.
    if (entry.state == cbsiDeleted) {
      Blobs.erase(entry.blobNr);
    } else {
      // The server's own number, never the client's.
      entry.given = ++NextBlobNr;
      Blobs[entry.given] = std::move(data);
      if (aNumbers) (*aNumbers)[field] = entry.given;
    }
    // Reply slot i sits at 2 + 8*i, in the same order as the request's entries.
    platform::StoreU64(out.data() + 2 + 8 * static_cast<size_t>(i), static_cast<uint64_t>(entry.given));
    batch.entries.push_back(std::move(entry));
  }
  aReader.ReadListEnd();
  BlobBatches.push_back(std::move(batch));
  return out;
}

auto TTestCommandHandler::CursorTableAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader)
    -> TAnswer {
  static const std::set<TnxMsgID> kTagged = {0x3A2, 0x3A5, 0x3A6, 0x3C2, 0x3EA, 0x3EB};
  // Untagged requests carry the cursor in their first four raw bytes, so shorter requests are
  // refused.
  if (!kTagged.count(aMsgID) && aRequest.size() < 4) return {nxeInvalidParameter, {}};
  const uint32_t id =
      kTagged.count(aMsgID) ? static_cast<uint32_t>(aReader.ReadInteger()) : platform::LoadU32(aRequest.data());
  auto state = thCursorState.find(id);
  // The cursor must be both open in thCursors and tracked in thCursorState.
  if (!thCursors.count(id) || state == thCursorState.end()) return {nxeInvalidHandle, {}};
  const std::u16string& table = state->second.table;
  switch (aMsgID) {
    case 0x3A2: {
      const std::u16string name = aReader.ReadString();
      const int64_t size = aReader.ReadInt64();
      aReader.FlushBuffer();
      // Streams are keyed as table, '|', name, so the same name under two tables stays separate.
      // operator[] creates or replaces the stream.
      std::vector<uint8_t>& stream = CursorStreams[table + u"|" + name];
      stream.assign(static_cast<size_t>(size), 0);
      if (size > 0) aReader.Read(stream.data(), size);
      return {};
    }
    case 0x3A5:
      // erase returns the number removed, so a missing stream answers nxeInvalidParameter.
      return CursorStreams.erase(table + u"|" + aReader.ReadString()) ? TAnswer{} : TAnswer{nxeInvalidParameter, {}};
    case 0x3A6: {
      auto it = CursorStreams.find(table + u"|" + aReader.ReadString());
      return it == CursorStreams.end() ? TAnswer{nxeInvalidParameter, {}} : TAnswer{0, it->second};
    }
    case 0x3A7: {
      platform::TStringList names;
      for (const auto& [key, bytes] : CursorStreams)
        if (key.rfind(table + u"|", 0) == 0) names.Add(key.substr(table.size() + 1));
      return {0, Tagged([&](TnxWriter& w) { w.WriteStrings(names); })};
    }
    case 0x3B1: {
      // The requested lock is byte 4, or 0 when the request is shorter.
      const uint8_t asked = aRequest.size() > 4 ? aRequest[4] : 0;
      const std::set<uint8_t>& held = state->second.tableLocks;
      // A write lock covers a read lock.
      if (!held.empty() && *held.rbegin() >= asked) return {0, {uint8_t(lpYesByUs)}};
      return {0, {uint8_t(TableLockedByOther(id, asked) ? lpYesByAnother : lpNotAtAll)}};
    }
    case 0x3B2: {
      const uint8_t asked = aRequest.size() > 4 ? aRequest[4] : 0;
      if (TableLockedByOther(id, asked)) return {nxeLockConflict, {}};
      // nxltNoLock is never stored, but the table's summary is still recomputed.
      if (asked != nxltNoLock) state->second.tableLocks.insert(asked);
      UpdateTableLocks(table);
      return {};
    }
    case 0x3B3:
      // A nonzero byte 5 releases every table lock of the cursor. Otherwise byte 4 names the one
      // lock to release.
      if (aRequest.size() > 5 && aRequest[5] != 0)
        state->second.tableLocks.clear();
      else if (aRequest.size() > 4)
        state->second.tableLocks.erase(aRequest[4]);
      UpdateTableLocks(table);
      return {};
    case 0x3C2:
      TablePasswords[table] = aReader.ReadString();
      return {};
    case 0x3D1:
      return {0, U32(RecordCount)};
    case 0x3D3:
      // The answer is RecordCount plus byte 4 of the request (0 when absent).
      return {0, U32(RecordCount + (aRequest.size() > 4 ? aRequest[4] : 0))};
    case 0x3D2:
      return NewTask();
    case 0x3EA: {
      const int64_t lsn = aReader.ReadInt64();
      const int64_t refNr = aReader.ReadInt64();
      // A zero LSN or RefNr acts as a wildcard, and the first match in iteration order is
      // answered.
      for (const auto& [l, r] : RecordVersions)
        if ((lsn == 0 || lsn == l) && (refNr == 0 || refNr == r))
          return {0, Tagged([lsnFound = l, refNrFound = r](TnxWriter& w) {
                    w.WriteInteger(int64_t{lsnFound});
                    w.WriteInteger(int64_t{refNrFound});
                  })};
      return {nxeRecordNotFound, {}};
    }
    case 0x3EB: {
      const int64_t from = aReader.ReadInt64();
      const int32_t max = aReader.ReadInteger();
      const bool current = aReader.ReadBoolean();
      std::vector<std::pair<int64_t, int64_t>> found;
      for (const auto& entry : DeletedRecords)
        if (entry.second > from && (max <= 0 || static_cast<int32_t>(found.size()) < max)) found.push_back(entry);
      return {0, Tagged([&](TnxWriter& w) {
                // The count is always written. The list of 16-byte raw pairs appears only when
                // non-empty, and CurrentLSN follows only when asked.
                w.WriteInteger(static_cast<int32_t>(found.size()));
                if (!found.empty()) {
                  w.WriteListBegin();
                  for (const auto& [refNr, lsn] : found) {
                    uint8_t raw[16];
                    platform::StoreU64(raw, static_cast<uint64_t>(refNr));
                    platform::StoreU64(raw + 8, static_cast<uint64_t>(lsn));
                    w.Write(raw, 16);
                  }
                  w.WriteListEnd();
                }
                if (current) w.WriteInteger(int64_t{CurrentLSN});
              })};
    }
    default:  // 0x3F0
      return {};
  }
}

}  // namespace revurov::testing
