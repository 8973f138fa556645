// The test command handler: record changes and batch reads over the rows model.
#include "support/test_command_handler.h"

#include <algorithm>
#include <cstring>

#include "dictionary/diff_compressor.h"
#include "lowlevel/errors/error_codes.h"

namespace revurov::testing {

namespace {
// The result of a batch, or of an entry, the client already holds.
constexpr uint32_t kCacheIsValid = 2;

// The server stores a record naming the blobs it gave numbers.
void NumberBlobFields(const TTestCommandHandler::TCursorRows& aRows, const std::map<int32_t, int64_t>& aNumbers,
                      std::vector<uint8_t>& aRecord) {
  // blobFields maps a field to its byte offset in the record. Fields not in blobFields, or records
  // too short to hold 8 bytes at that offset, are skipped.
  for (const auto& [field, nr] : aNumbers) {
    auto at = aRows.blobFields.find(field);
    if (at == aRows.blobFields.end() || aRecord.size() < at->second + 8) continue;
    platform::StoreU64(aRecord.data() + at->second, static_cast<uint64_t>(nr));
  }
}
}  // namespace

// The reply is an 8-byte header: an error word at 0 (zero unless a step fails) and the entry count
// at 4. Entries follow, one per record the cursor lands on. Each step is a zero-length Read,
// forward (1) or backward (2), and it leaves aCursor.pos on the record to append.
TBatchBytes TTestCommandHandler::BatchOf(TServerCursor& aCursor, const TCursorRows& aRows, int32_t aCutoff,
                                         int32_t aMaxRecords, uint8_t aOptions) {
  TBatchBytes out(8, 0);
  // Room for the whole walk at once: a benchmark's batch is 10^5 records.
  if (!aRows.records.empty()) {
    const size_t most = aMaxRecords > 0 ? std::min<size_t>(size_t(aMaxRecords), aRows.records.size())
                                        : aRows.records.size();
    out.reserve(8 + most * (4 + aRows.records.front().size()));
  }
  const bool back = (aOptions & kBatchBackwards) != 0;
  // Starting from the beginning or end parks the cursor just outside the rows (-1 or size), so the
  // first step lands on the first or last record.
  if (aOptions & kBatchToBeginOrEnd) aCursor.pos = back ? static_cast<int32_t>(aRows.records.size()) : -1;
  int32_t count = 0;
  // Bounded by the table: each step moves the position on.
  for (size_t step = 0; step <= aRows.records.size(); ++step) {
    if (aMaxRecords > 0 && count >= aMaxRecords) break;
    // count > 0 lets at least one entry through even if it passes the cut-off. With cut-off 100
    // and 60-byte entries, the size goes 8, 68, 128, and the walk stops after 2 entries.
    if (aCutoff >= 0 && count > 0 && out.size() >= static_cast<size_t>(aCutoff)) break;
    // Length 0: the position moves, nothing is copied.
    TAnswer read = Read(aCursor, aRows, back ? 2 : 1, 0);
    // A failing read stores its code in the header and keeps the entries already appended.
    if (read.code != 0) {
      platform::StoreU32(out.data(), read.code);
      break;
    }
    AppendEntry(out, aRows, static_cast<size_t>(aCursor.pos), aOptions);
    ++count;
  }
  platform::StoreU32(out.data() + 4, static_cast<uint32_t>(count));
  return out;
}

// Keeps the last batch built for an unbounded cursor (lo 0, hi 0x7FFFFFFF). Repeating the same
// rows, start position, cut-off, limit and options hands back the same shared bytes and moves the
// cursor to the end position recorded for it, without walking again. from is computed the way
// BatchOf resets the position, so begin/end requests match regardless of the cursor's current
// position.
auto TTestCommandHandler::BatchAnswer(TServerCursor& aCursor, const TCursorRows& aRows, int32_t aCutoff,
                                      int32_t aMaxRecords, uint8_t aOptions) -> TAnswer {
  TBatchCache& c = thBatchCache;
  const int32_t from = (aOptions & kBatchToBeginOrEnd)
                           ? ((aOptions & kBatchBackwards) ? static_cast<int32_t>(aRows.records.size()) : -1)
                           : aCursor.pos;
  TAnswer answer;
  if (c.bytes && c.rows == &aRows && c.from == from && c.cutoff == aCutoff && c.maxRecords == aMaxRecords &&
      c.options == aOptions && aCursor.lo == 0 && aCursor.hi == 0x7FFFFFFF) {
    aCursor.pos = c.to;
    answer.shared = c.bytes;
    return answer;
  }
  answer.shared = std::make_shared<const TBatchBytes>(BatchOf(aCursor, aRows, aCutoff, aMaxRecords, aOptions));
  // Cursors with a range neither use the cache nor fill it.
  if (aCursor.lo == 0 && aCursor.hi == 0x7FFFFFFF)
    c = {&aRows, from, aCursor.pos, aCutoff, aMaxRecords, aOptions, answer.shared};
  return answer;
}

// A cursor not in thCursorState sees no conflict. Other cursors count only if open and on the same
// table, compared as ASCII text ignoring case.
bool TTestCommandHandler::RowLockedByOther(uint32_t aCursor, int32_t aRow) const {
  auto own = thCursorState.find(aCursor);
  if (own == thCursorState.end()) return false;
  for (const auto& [id, other] : thCursorState)
    if (id != aCursor && thCursors.count(id) && platform::AsciiSameText(other.table, own->second.table) &&
        other.recordLocks.count(aRow))
      return true;
  return false;
}

bool TTestCommandHandler::TableLockedByOther(uint32_t aCursor, uint8_t aTableLock) const {
  auto own = thCursorState.find(aCursor);
  if (own == thCursorState.end()) return false;
  for (const auto& [id, other] : thCursorState) {
    if (id == aCursor || !thCursors.count(id) || !platform::AsciiSameText(other.table, own->second.table)) continue;
    // Read locks share; a write lock shares with nothing.
    if (other.tableLocks.count(nxltWriteLock) || (aTableLock == nxltWriteLock && !other.tableLocks.empty()))
      return true;
  }
  return false;
}

// Shifts record locks on every tracked cursor of the table. The lock on the deleted row is dropped
// and higher rows move down one: deleting row 5 turns {2,5,7} into {2,6}.
void TTestCommandHandler::RowDeleted(const std::u16string& aTable, int32_t aRow) {
  for (auto& [id, cursor] : thCursorState) {
    if (!platform::AsciiSameText(cursor.table, aTable)) continue;
    std::set<int32_t> moved;
    for (int32_t row : cursor.recordLocks)
      if (row != aRow) moved.insert(row > aRow ? row - 1 : row);
    cursor.recordLocks = std::move(moved);
  }
}

// Records, per table name, the highest lock any open cursor on that table holds, or 0 when none
// holds any.
void TTestCommandHandler::UpdateTableLocks(const std::u16string& aTable) {
  uint8_t strongest = 0;
  for (const auto& [id, cursor] : thCursorState)
    if (thCursors.count(id) && platform::AsciiSameText(cursor.table, aTable) && !cursor.tableLocks.empty())
      strongest = std::max(strongest, *cursor.tableLocks.rbegin());
  TableLocks[aTable] = strongest;
}

auto TTestCommandHandler::CursorChangeAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest) -> TAnswer {
  if (aRequest.size() < 4) return {nxeInvalidParameter, {}};
  // The reader runs over a private copy. Raw fields are still read from aRequest through p, at16
  // and at32.
  std::vector<uint8_t> copy = aRequest;
  TnxStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TnxReader reader(in);
  static const std::set<TnxMsgID> kTagged = {0x331, 0x332, 0x335, 0x336, 0x337, 0x338, 0x37D, 0x87D};
  const uint32_t id = kTagged.count(aMsgID) ? static_cast<uint32_t>(reader.ReadInteger())
                                            : platform::LoadU32(aRequest.data());
  auto state = thCursorState.find(id);
  if (!thCursors.count(id) || state == thCursorState.end()) return {nxeInvalidHandle, {}};
  TServerCursor& cursor = state->second;
  TCursorRows* found = RowsOf(cursor);
  // A cursor with no rows model answers by echoing the request with code 0.
  if (!found) return {0, aRequest};
  TCursorRows& rows = *found;
  const int32_t count = static_cast<int32_t>(rows.records.size());
  const uint8_t* p = aRequest.data();
  // Fields beyond the request's end read as 0, so optional trailing fields default to zero.
  auto at16 = [&](size_t aOffset) { return aRequest.size() >= aOffset + 2 ? platform::LoadU16(p + aOffset) : 0; };
  auto at32 = [&](size_t aOffset) { return aRequest.size() >= aOffset + 4 ? platform::LoadU32(p + aOffset) : 0u; };
  auto current = [&] { return cursor.pos >= 0 && cursor.pos < count; };
  // A held-back bookmark: its length at aAt, its bytes at aBytesAt.
  auto bookmarkAt = [&](size_t aAt, size_t aBytesAt) -> uint32_t {
    const uint32_t len = at16(aAt);
    if (!len) return 0;
    if (aRequest.size() < aBytesAt + len) return nxeInvalidParameter;
    const int32_t i = IndexOfBookmark(rows, p + aBytesAt, len);
    if (i < 0) return nxeBookmarkMismatch;
    cursor.pos = i;
    return 0;
  };
  // A nonzero length queues a Read of that length at the current position in answer.ahead, under
  // aReadID.
  auto chained = [&](TnxMsgID aReadID, uint32_t aLength) {
    TAnswer answer;
    if (aLength) answer.ahead.emplace_back(aReadID, Read(cursor, rows, 0, aLength));
    return answer;
  };
  const bool reads = aMsgID == 0x341 || aMsgID == 0x351 || aMsgID == 0x381 || aMsgID == 0x385 ||
                     aMsgID == 0x885 || aMsgID == 0x37D || aMsgID == 0x87D;
  // Any message that may change rows drops the batch cache, so a later batch is rebuilt from the
  // current rows.
  if (!reads) thBatchCache = {};
  switch (aMsgID) {
    case 0x331: case 0x336: case 0x337: {
      // Fields in order: the lock type, the record length and bytes, an ignored integer, then the
      // wanted flag (except for 0x331).
      const bool lock = reader.ReadInteger() == nxltWriteLock;
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      std::vector<uint8_t> record = ReadListBytes(reader, length);
      reader.ReadInteger();
      const bool wanted = aMsgID != 0x331 && reader.ReadBoolean();
      bool toCache = false;
      std::vector<uint8_t> blobReply;
      // 0x337 adds two ignored fields, the cache flag and a blob batch. The numbers from that
      // batch are written into the record before it is stored.
      if (aMsgID == 0x337) {
        reader.ReadInteger();
        reader.ReadBoolean();
        toCache = reader.ReadBoolean();
        std::map<int32_t, int64_t> numbers;
        blobReply = ServeBlobBatch(aMsgID, reader, &numbers);
        // Only a batch with entries answers ahead of the record.
        if (platform::LoadU16(blobReply.data()) == 0) blobReply.clear();
        NumberBlobFields(rows, numbers, record);
      }
      if (toCache) {
        // Giving the record an identity needs the RefNr offset and a record of exactly the
        // declared length.
        if (rows.refNrOffset < 0 || record.size() != length) return {nxeInvalidParameter, {}};
        // The server's identity for the new record: the next RefNr, version 1.
        int64_t refNr = 0;
        for (const auto& held : rows.records)
          refNr = std::max(refNr, platform::LoadLE<int64_t>(held.data() + rows.refNrOffset));
        platform::StoreLE<int64_t>(record.data() + rows.refNrOffset, refNr + 1);
        platform::StoreLE<int64_t>(record.data() + rows.modifyLSNOffset, 1);
      }
      // keys and bookmarks get empty placeholders to stay parallel to records; blobs is not
      // extended.
      rows.records.push_back(record);
      rows.keys.emplace_back();
      rows.bookmarks.emplace_back();
      // count is the size before the insert, so it is the new record's index, for both the
      // position and the lock.
      cursor.pos = count;
      if (lock) cursor.recordLocks.insert(count);
      ++rows.autoInc;
      // The record as stored goes back whole.
      if (toCache) {
        blobReply.insert(blobReply.end(), record.begin(), record.end());
        return {0, std::move(blobReply)};
      }
      if (!wanted) return {};
      // The reply is the auto-increment value after the increment, as 8 bytes.
      std::vector<uint8_t> out(8);
      platform::StoreU64(out.data(), static_cast<uint64_t>(rows.autoInc));
      return {0, out};
    }
    case 0x332: case 0x335: case 0x338: {
      // Fields in order: the release flag and the record. 0x338 adds the diff flag. 0x335 and
      // 0x338 add the sync read length and two dropped fields. 0x338 then adds the cache flag, a
      // blob batch and a bookmark.
      const bool release = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      std::vector<uint8_t> record = ReadListBytes(reader, length);
      uint32_t syncLength = 0;
      bool isDiff = false, toCache = false;
      if (aMsgID == 0x338) isDiff = reader.ReadBoolean();
      // Diffs are logged as received, before they are checked.
      if (isDiff) DiffsReceived.push_back(record);
      if (aMsgID != 0x332) {
        syncLength = static_cast<uint32_t>(reader.ReadInteger());
        reader.ReadInteger();
        reader.ReadBoolean();
      }
      std::vector<uint8_t> blobReply;
      // The numbers go into the record once it is rebuilt.
      std::map<int32_t, int64_t> numbers;
      if (aMsgID == 0x338) {
        toCache = reader.ReadBoolean();
        blobReply = ServeBlobBatch(aMsgID, reader, &numbers);
        if (platform::LoadU16(blobReply.data()) == 0) blobReply.clear();
        const auto size = static_cast<uint32_t>(reader.ReadInteger());
        if (size) {
          std::vector<uint8_t> bookmark(size);
          reader.Read(bookmark.data(), size);
          const int32_t i = IndexOfBookmark(rows, bookmark.data(), size);
          if (i < 0) return {nxeBookmarkMismatch, {}};
          cursor.pos = i;
        }
      }
      // These checks run after any bookmark move, so they apply to the bookmarked row.
      if (!current()) return {nxeNoCurrentRecord, {}};
      if (RowLockedByOther(id, cursor.pos)) return {nxeRecordLocked, {}};
      // The lock is released before the record is checked or replaced.
      if (release) cursor.recordLocks.erase(cursor.pos);
      std::vector<uint8_t>& held = rows.records[static_cast<size_t>(cursor.pos)];
      if (isDiff) {
        // The changed words against the record held.
        TnxDiffCompressorInfoRef info = TnxDiffCompressorInfoRef::Adopt(
            nxNewDiffCompressorInfo(static_cast<uint32_t>(held.size())));
        // The server checks what it is sent: the bitmap, then one word per
        // bit set, each bit naming a word of the record.
        const size_t bitmap = info->dciBitsLengthByte8s;
        size_t words = 0;
        // For a bitmap of B bytes with two bits set, the record must be exactly B + 8 bytes, and
        // each set bit must name a word that exists in the held record.
        bool fits = record.size() >= bitmap;
        for (size_t bit = 0; fits && bit < bitmap * 8; ++bit) {
          if (!((record[bit / 8] >> (bit % 8)) & 1)) continue;
          fits = bit < info->dciSourceWord32Count;
          ++words;
        }
        if (!fits || record.size() != bitmap + 4 * words) return {nxeInvalidParameter, {}};
        std::vector<uint8_t> rebuilt(held.size());
        // The full record is rebuilt from the held record and the diff's changed words.
        nxDiffDecompress(*info, held.data(), record.data(), rebuilt.data());
        record = std::move(rebuilt);
      }
      // Blob numbers are written after any rebuild, so the diff cannot overwrite them.
      NumberBlobFields(rows, numbers, record);
      if (rows.refNrOffset >= 0 && record.size() == held.size()) {
        // A change is a new version.
        const int64_t version = platform::LoadLE<int64_t>(held.data() + rows.modifyLSNOffset) + 1;
        platform::StoreLE<int64_t>(record.data() + rows.modifyLSNOffset, version);
      }
      held = record;
      // The answer's data is replaced by the blob reply, followed by the stored record when the
      // cache flag is set.
      TAnswer answer = chained(0x321, syncLength);
      if (toCache) blobReply.insert(blobReply.end(), record.begin(), record.end());
      answer.data = std::move(blobReply);
      return answer;
    }
    case 0x333: case 0x334: case 0x339: {
      // 0x339 first moves to the row named by the bookmark whose length sits at byte 11 and whose
      // bytes start at 13.
      if (aMsgID == 0x339)
        if (const uint32_t r = bookmarkAt(11, 13)) return {r, {}};
      if (!current()) return {nxeNoCurrentRecord, {}};
      if (RowLockedByOther(id, cursor.pos)) return {nxeRecordLocked, {}};
      const auto at = static_cast<size_t>(cursor.pos);
      // Locks are shifted while pos still names the row being removed.
      RowDeleted(cursor.table, cursor.pos);
      std::vector<uint8_t> record = rows.records[at];
      // The reply is the deleted record cut to the length at byte 4, so a missing length gives an
      // empty reply.
      record.resize(std::min<size_t>(record.size(), at16(4)));
      rows.records.erase(rows.records.begin() + static_cast<std::ptrdiff_t>(at));
      if (at < rows.keys.size()) rows.keys.erase(rows.keys.begin() + static_cast<std::ptrdiff_t>(at));
      if (at < rows.bookmarks.size()) rows.bookmarks.erase(rows.bookmarks.begin() + static_cast<std::ptrdiff_t>(at));
      if (at < rows.blobs.size()) rows.blobs.erase(rows.blobs.begin() + static_cast<std::ptrdiff_t>(at));
      // The next record read after a delete is the one that followed it.
      --cursor.pos;
      // 0x334 chains a read whose length is at byte 6.
      TAnswer answer = aMsgID == 0x334 ? chained(0x321, at16(6)) : TAnswer{};
      answer.data = std::move(record);
      return answer;
    }
    case 0x834: {
      // Names at 32 the version the client deleted from its cache.
      if (aRequest.size() < 48 || rows.refNrOffset < 0) return {nxeInvalidParameter, {}};
      // deleteCode 0 deletes normally, 4 deletes and answers the stored names, and any other value
      // fails before anything changes.
      if (rows.deleteCode != 0 && rows.deleteCode != 4) return {rows.deleteCode, {}};
      if (!current()) return {nxeNoCurrentRecord, {}};
      if (RowLockedByOther(id, cursor.pos)) return {nxeRecordLocked, {}};
      const auto at = static_cast<size_t>(cursor.pos);
      RowDeleted(cursor.table, cursor.pos);
      std::vector<uint8_t> record = rows.records[at];
      // The deleted record's identity: RefNr, then modify LSN, 8 bytes each.
      std::vector<uint8_t> identity(16);
      std::memcpy(identity.data(), record.data() + rows.refNrOffset, 8);
      std::memcpy(identity.data() + 8, record.data() + rows.modifyLSNOffset, 8);
      rows.records.erase(rows.records.begin() + static_cast<std::ptrdiff_t>(at));
      if (at < rows.keys.size()) rows.keys.erase(rows.keys.begin() + static_cast<std::ptrdiff_t>(at));
      if (at < rows.bookmarks.size()) rows.bookmarks.erase(rows.bookmarks.begin() + static_cast<std::ptrdiff_t>(at));
      --cursor.pos;
      record.resize(std::min<size_t>(record.size(), at16(4)));
      if (rows.deleteCode == 4) {
        record.insert(record.end(), rows.deleteNames.begin(), rows.deleteNames.end());
        return {4, record};
      }
      // Code 2 is answered when bytes 32 to 48 of the request equal this identity: only the
      // identity travels back. Otherwise code 3 answers the record followed by the client's 16
      // bytes.
      if (std::equal(identity.begin(), identity.end(), aRequest.begin() + 32)) return {2, identity};
      record.insert(record.end(), aRequest.begin() + 32, aRequest.begin() + 48);
      return {3, record};
    }
    case 0x341: {
      // A nonzero lockPresent on the rows overrides the computed answer.
      if (rows.lockPresent != 0) return {0, {rows.lockPresent}};
      const TnxLockPresent present = !current()                           ? lpNotAtAll
                                     : cursor.recordLocks.count(cursor.pos) ? lpYesByUs
                                     : RowLockedByOther(id, cursor.pos)   ? lpYesByAnother
                                                                          : lpNotAtAll;
      return {0, {uint8_t(present)}};
    }
    case 0x342: case 0x343: case 0x344: {
      if (aMsgID == 0x344)
        if (const uint32_t r = bookmarkAt(11, 13)) return {r, {}};
      // A nonzero byte 4 releases all of the cursor's record locks. Otherwise only the current
      // row's lock is released.
      if (aRequest.size() > 4 && p[4] != 0)
        cursor.recordLocks.clear();
      else
        cursor.recordLocks.erase(cursor.pos);
      // 0x343 and 0x344 chain a read whose length is at byte 5.
      return aMsgID == 0x342 ? TAnswer{} : chained(0x321, at16(5));
    }
    case 0x351:
      return {0, U32(static_cast<uint32_t>(rows.autoInc))};
    case 0x352:
      // A short request sets the counter to 0.
      rows.autoInc = at32(4);
      return {};
    case 0x382:
      return {};
    case 0x383: case 0x386: {
      // The target cursor is the handle at byte 4. Only its presence in thCursorState is checked.
      auto other = thCursorState.find(at32(4));
      if (other == thCursorState.end()) return {nxeInvalidHandle, {}};
      TCursorRows* dest = RowsOf(other->second);
      if (!dest) return {nxeInvalidHandle, {}};
      // Records are copied first, so copying a rows model into itself does not walk a growing
      // vector.
      const std::vector<std::vector<uint8_t>> records = rows.records;
      for (const auto& record : records) {
        dest->records.push_back(record);
        dest->keys.emplace_back();
        dest->bookmarks.emplace_back();
      }
      return {};
    }
    case 0x384:
      // This clears the record locks of every tracked cursor on the table.
      for (auto& [other, state] : thCursorState)
        if (platform::AsciiSameText(state.table, cursor.table)) state.recordLocks.clear();
      rows.records.clear();
      rows.keys.clear();
      rows.bookmarks.clear();
      rows.blobs.clear();
      cursor.pos = -1;
      return {};
    case 0x381:
      // The layout is exactly: cursor, cut-off at 4, options at 8, with no record limit.
      if (aRequest.size() != 9) return {nxeInvalidParameter, {}};
      return BatchAnswer(cursor, rows, static_cast<int32_t>(at32(4)), 0, p[8]);
    case 0x385: case 0x885: {
      // The layout is cut-off at 4, limit at 8 and options at 12. 0x885 adds a bookmark length at
      // 13 and the cache description from 16, with the bookmark bytes after it.
      if (aRequest.size() < 13) return {nxeInvalidParameter, {}};
      TCacheDescription described;
      if (aMsgID == 0x885) {
        if (aRequest.size() < 21) return {nxeInvalidParameter, {}};
        if (!ReadCacheDescription(aRequest, p[12], described)) return {nxeInvalidParameter, {}};
        // The bookmark moves the cursor before the batch walks from it.
        if (const uint32_t r = bookmarkAt(13, described.bookmarkAt)) return {r, {}};
      }
      TAnswer batch =
          BatchAnswer(cursor, rows, static_cast<int32_t>(at32(4)), static_cast<int32_t>(at32(8)), p[12]);
      // Without identities the plain batch is answered.
      if (described.infos.empty()) return batch;
      return CacheValidAnswer(rows, described, *batch.shared);
    }
    case 0x37D: case 0x87D: {
      // Every row is compared with each key in turn. direct picks key length over record length.
      // Matches append in row order, so a row matching two keys appears twice, and the cursor does
      // not move.
      const int32_t cutoff = reader.ReadInteger();
      const auto options = static_cast<uint8_t>(reader.ReadInteger());
      const auto recordLength = static_cast<uint32_t>(reader.ReadInteger());
      const auto keyLength = static_cast<uint32_t>(reader.ReadInteger());
      const int32_t keys = reader.ReadInteger();
      std::vector<uint8_t> out(8, 0);
      int32_t found = 0;
      reader.ReadListBegin();
      for (int32_t k = 0; k < keys; ++k) {
        reader.ReadListBegin();
        const bool direct = reader.ReadBoolean();
        reader.ReadInteger();
        reader.ReadInteger();
        reader.ReadBoolean();
        std::vector<uint8_t> key(direct ? keyLength : recordLength);
        if (!key.empty()) reader.Read(key.data(), static_cast<int64_t>(key.size()));
        reader.ReadListEnd();
        for (int32_t i = 0; i < count; ++i) {
          // As the server's key batch: it stops once an entry took the
          // stream past the cut-off.
          if (cutoff >= 0 && found > 0 && out.size() > static_cast<size_t>(cutoff)) break;
          if (CompareToKey(rows, static_cast<size_t>(i), direct, key.data(), key.size()) != 0) continue;
          AppendEntry(out, rows, static_cast<size_t>(i), options);
          ++found;
        }
      }
      reader.ReadListEnd();
      platform::StoreU32(out.data() + 4, static_cast<uint32_t>(found));
      if (aMsgID == 0x37D) return {0, out};
      reader.ReadBoolean();  // match first
      reader.ReadBoolean();  // first call
      // An identity per entry of the client's cache batch (empty where it
      // holds none), then the blob lists.
      const int32_t infos = reader.ReadInteger();
      if (infos < 0 || infos > 0xFFFF) return {nxeInvalidParameter, {}};
      std::vector<uint8_t> described(21 + 16 * static_cast<size_t>(infos), 0);
      platform::StoreU32(described.data() + 17, static_cast<uint32_t>(infos));
      if (infos) reader.ReadBinary(described.data() + 21, 16 * infos);
      const int32_t listBytes = reader.ReadInteger();
      if (listBytes < 0 || listBytes > 0xFFFFFF) return {nxeInvalidParameter, {}};
      const size_t listsAt = described.size();
      described.resize(listsAt + static_cast<size_t>(listBytes));
      if (listBytes) reader.ReadBinary(described.data() + listsAt, listBytes);
      TCacheDescription cached;
      // Every entry named counts as the whole batch the server checks.
      described[16] = 2;
      if (!ReadCacheDescription(described, options, cached)) return {nxeInvalidParameter, {}};
      if (cached.infos.empty()) return {0, out};
      return CacheValidAnswer(rows, cached, TBatchBytes(out.begin(), out.end()));
    }
    default:
      return {0, aRequest};
  }
}

// Layout: coverage at byte 16, identity count at 17, then 16 bytes per identity from 21. With
// kBatchBlobNrs, each identity adds a 2-byte count and 8-byte numbers. bookmarkAt ends up after
// all of this. With two identities and no lists it is 53, so a bookmark length of 6 needs 59
// bytes. The caller must supply at least 21 bytes.
bool TTestCommandHandler::ReadCacheDescription(const std::vector<uint8_t>& aRequest, uint8_t aOptions,
                                               TCacheDescription& aOut) {
  const uint8_t* p = aRequest.data();
  aOut.coverage = p[16];
  const uint32_t count = platform::LoadU32(p + 17);
  size_t at = 21;
  // The count is compared with the space left divided by 16, so a huge count cannot overflow the
  // size check.
  if (count > (aRequest.size() - at) / 16) return false;
  for (uint32_t i = 0; i < count; ++i, at += 16)
    aOut.infos.push_back({platform::LoadLE<int64_t>(p + at), platform::LoadLE<int64_t>(p + at + 8)});
  if (aOptions & kBatchBlobNrs) {
    // A blob list per identity: a count, then the numbers the client holds.
    for (uint32_t i = 0; i < count; ++i) {
      if (aRequest.size() - at < 2) return false;
      const size_t blobs = platform::LoadU16(p + at);
      at += 2;
      if ((aRequest.size() - at) / 8 < blobs) return false;
      std::vector<int64_t>& list = aOut.blobLists.emplace_back();
      for (size_t b = 0; b < blobs; ++b, at += 8) list.push_back(platform::LoadLE<int64_t>(p + at));
    }
  }
  aOut.bookmarkAt = at;
  return aRequest.size() >= at + platform::LoadU16(p + 13);
}

auto TTestCommandHandler::CacheValidAnswer(const TCursorRows& aRows, const TCacheDescription& aDescribed,
                                           const TBatchBytes& aBatch) -> TAnswer {
  if (aRows.refNrOffset < 0 || aBatch.size() < 8) return {0, std::vector<uint8_t>(aBatch.begin(), aBatch.end())};
  const auto identity = [&](const uint8_t* aRecord) {
    return TnxRecordCacheInfo{platform::LoadLE<int64_t>(aRecord + aRows.refNrOffset),
                              platform::LoadLE<int64_t>(aRecord + aRows.modifyLSNOffset)};
  };
  // A record with a blob is valid only when the client holds its blob.
  const auto blobHeld = [&](const TnxRecordCacheInfo& aHeld, size_t aInfo) {
    // An identity without a blob list, or a row without blobs, counts as held. Otherwise the
    // client's list must contain the row's index plus one: row 0 needs 1.
    if (aInfo >= aDescribed.blobLists.size()) return true;
    for (size_t row = 0; row < aRows.records.size(); ++row) {
      if (platform::LoadLE<int64_t>(aRows.records[row].data() + aRows.refNrOffset) != aHeld.rciRefNr) continue;
      if (row >= aRows.blobs.size() || aRows.blobs[row].empty()) return true;
      const std::vector<int64_t>& list = aDescribed.blobLists[aInfo];
      return std::find(list.begin(), list.end(), int64_t(row + 1)) != list.end();
    }
    return true;
  };
  const uint32_t count = platform::LoadU32(aBatch.data() + 4);
  // The entries: each a size word and a record (no result words here). The
  // same walk compares each with the identity named in its place: a batch
  // larger than the memory caches is read once.
  std::vector<size_t> entries;
  bool all = aDescribed.coverage == 2;
  // The walk stops after the header's count or at the end of the data. The size word's top bit is
  // masked off.
  for (size_t at = 8; entries.size() < count && at + 4 <= aBatch.size();) {
    const size_t i = entries.size();
    if (all) {
      // The record must reach past both identity fields for them to be read.
      const size_t identityEnd = at + 4 + size_t(std::max(aRows.refNrOffset, aRows.modifyLSNOffset)) + 8;
      all = i < aDescribed.infos.size() && identityEnd <= aBatch.size();
      if (all) {
        const TnxRecordCacheInfo held = identity(aBatch.data() + at + 4);
        all = held.rciRefNr == aDescribed.infos[i].rciRefNr &&
              held.rciModifyLSN == aDescribed.infos[i].rciModifyLSN && blobHeld(held, i);
      }
    }
    entries.push_back(at);
    at += 4 + (platform::LoadU32(aBatch.data() + at) & 0x7FFFFFFF);
  }
  // A batch with a different number of entries than identities is never valid as a whole.
  all = all && entries.size() == aDescribed.infos.size();
  // Only the header travels: the client holds every record of the batch.
  if (all) return {kCacheIsValid, std::vector<uint8_t>(aBatch.begin(), aBatch.begin() + 8)};
  std::vector<uint8_t> out(aBatch.begin(), aBatch.end());
  for (size_t at : entries) {
    const uint32_t size = platform::LoadU32(out.data() + at) & 0x7FFFFFFF;
    // The marker fills 24 bytes after the size word, so shorter entries are left as they are.
    if (size < 24) continue;
    const TnxRecordCacheInfo held = identity(out.data() + at + 4);
    for (size_t i = 0; i < aDescribed.infos.size(); ++i) {
      if (aDescribed.infos[i].rciRefNr != held.rciRefNr || aDescribed.infos[i].rciModifyLSN != held.rciModifyLSN ||
          !blobHeld(held, i))
        continue;
      // A cache-valid entry in the record's place: the identity and the
      // place of the client's info, the rest zero.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + 4),
                out.begin() + static_cast<std::ptrdiff_t>(at + 4 + size), uint8_t(0));
      // The top bit flags the entry. The size is kept, so later walks skip the same bytes.
      platform::StoreU32(out.data() + at, size | 0x80000000u);
      platform::StoreU32(out.data() + at + 4, kCacheIsValid);
      platform::StoreLE<int64_t>(out.data() + at + 8, held.rciRefNr);
      platform::StoreLE<int64_t>(out.data() + at + 16, held.rciModifyLSN);
      platform::StoreLE<int32_t>(out.data() + at + 24, static_cast<int32_t>(i));
      break;
    }
  }
  // The named records no row holds any more.
  std::vector<TnxRecordCacheInfo> gone;
  for (const TnxRecordCacheInfo& info : aDescribed.infos) {
    if (info.rciRefNr == 0) continue;  // an entry the client's cache lacks
    const bool held = std::any_of(aRows.records.begin(), aRows.records.end(), [&](const auto& aRecord) {
      return platform::LoadLE<int64_t>(aRecord.data() + aRows.refNrOffset) == info.rciRefNr;
    });
    if (!held) gone.push_back(info);
  }
  if (!gone.empty()) {
    uint8_t word[8];
    // Appended after the entries: a 4-byte count, then RefNr and modify LSN for each identity
    // gone.
    platform::StoreU32(word, static_cast<uint32_t>(gone.size()));
    out.insert(out.end(), word, word + 4);
    for (const TnxRecordCacheInfo& info : gone) {
      platform::StoreLE<int64_t>(word, info.rciRefNr);
      out.insert(out.end(), word, word + 8);
      platform::StoreLE<int64_t>(word, info.rciModifyLSN);
      out.insert(out.end(), word, word + 8);
    }
  }
  return {0, std::move(out)};
}

}  // namespace revurov::testing
