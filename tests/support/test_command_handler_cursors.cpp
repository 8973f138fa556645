// The test command handler: cursor open and the cursor requests over the rows model
// (positions, keys, ranges, reads).
#include "support/test_command_handler.h"

#include <algorithm>
#include <cstring>

#include "lowlevel/errors/error_codes.h"

namespace revurov::testing {

auto TTestCommandHandler::CursorOpenAnswer(TnxMsgID aMsgID, TnxReader& aReader) -> TAnswer {
  const TCursorOpenRequest request = ReadCursorOpenRequest(aMsgID, aReader);
  if (!thDatabases.count(request.database)) return {nxeInvalidHandle, {}};
  const TCursorTable* found = nullptr;
  for (const auto& [name, entry] : CursorTables)
    if (platform::AsciiSameText(name, request.table)) found = &entry;
  if (!found) return {nxeTableDoesNotExist, {}};
  const bool follows = aMsgID == 0x232 || !(request.guid == found->guid) || request.currentID != found->currentID;
  const uint32_t id = ++thLastID;
  thCursors.insert(id);
  const int32_t answeredIndex = request.indexID != -1 ? request.indexID : found->indexID;
  thCursorIndex[id] = answeredIndex;
  thCursorState[id].table = request.table;
  TAnswer answer{0, CursorOpenReply(aMsgID, id, answeredIndex, follows, found->autoInc, found->dictionary)};
  if (aMsgID == 0x235) {
    // The first record goes after the open reply as the $322 reply, read
    // as a $822 naming the record and the marked blobs the open names.
    std::vector<uint8_t> read(30, 0);
    platform::StoreU32(read.data(), id);
    platform::StoreU16(read.data() + 5, 0xFFFF);  // the whole record
    if (aReader.NextValue() == vaNil) {
      aReader.ReadIdent();
    } else {
      platform::StoreLE<int64_t>(read.data() + 14, aReader.ReadInt64());
      platform::StoreLE<int64_t>(read.data() + 22, aReader.ReadInt64());
    }
    for (const size_t width : {size_t{4}, size_t{8}}) {
      const int32_t count = aReader.ReadInteger();
      if (count < 0 || count > 0xFFFF) return {nxeInvalidParameter, {}};
      if (width == 4)
        read[11] = static_cast<uint8_t>(count);
      else
        platform::StoreU16(read.data() + 12, static_cast<uint16_t>(count));
      const size_t at = read.size();
      read.resize(at + width * size_t(count));
      if (count > 0) aReader.ReadBinary(read.data() + at, static_cast<int32_t>(width * size_t(count)));
    }
    answer.ahead.emplace_back(0x322, CursorAnswer(0x822, read));
  }
  return answer;
}

// Under thLock: a cursor table's dictionary, or "Cache is valid" (2) for
// $725 naming its identity.
auto TTestCommandHandler::DictionaryAnswer(TnxMsgID aMsgID, TnxReader& aReader) -> TAnswer {
  if (!thDatabases.count(static_cast<uint32_t>(aReader.ReadInteger()))) return {nxeInvalidHandle, {}};
  const std::u16string table = aReader.ReadString();
  aReader.ReadString();
  const TCursorTable* found = nullptr;
  for (const auto& [name, entry] : CursorTables)
    if (platform::AsciiSameText(name, table)) found = &entry;
  if (!found) return {nxeTableDoesNotExist, {}};
  if (aMsgID == 0x725) {
    aReader.ReadBoolean();
    const platform::TGUID guid = aReader.ReadGuid();
    // The trailing integer is only read when the GUID matches, because && short-circuits. Nothing
    // is read after it, so skipping it on a mismatch leaves nothing out of step.
    if (guid == found->guid && aReader.ReadInteger() == found->currentID) return {2, {}};
  }
  return {0, found->dictionary};
}

// Returns the first rows entry whose name matches the cursor's table case-insensitively. Returns
// null when the table has no rows, which makes CursorAnswer fall back to its plain answers.
auto TTestCommandHandler::RowsOf(const TServerCursor& aCursor) -> TCursorRows* {
  for (auto& [name, rows] : CursorRows)
    if (platform::AsciiSameText(name, aCursor.table)) return &rows;
  return nullptr;
}

// Compares over the shared prefix only, then treats a shorter stored value as smaller. A longer
// one with an equal prefix counts as equal, so the key works as a prefix: stored {1,2,3} against
// key {1,2} gives 0, and stored {1} against key {1,2} gives -1.
int TTestCommandHandler::CompareToKey(const TCursorRows& aRows, size_t aRecord, bool aDirect, const uint8_t* aKey,
                                      size_t aLen) {
  const std::vector<uint8_t>& mine = aDirect ? aRows.keys.at(aRecord) : aRows.records.at(aRecord);
  const int c = std::memcmp(mine.data(), aKey, std::min(mine.size(), aLen));
  if (c != 0) return c < 0 ? -1 : 1;
  return mine.size() < aLen ? -1 : 0;
}

// A bookmark matches only with the same length and bytes. The first matching row index is
// returned, or -1 when none matches.
int32_t TTestCommandHandler::IndexOfBookmark(const TCursorRows& aRows, const uint8_t* aBookmark, size_t aLen) {
  for (size_t i = 0; i < aRows.bookmarks.size(); ++i)
    if (aRows.bookmarks[i].size() == aLen && std::memcmp(aRows.bookmarks[i].data(), aBookmark, aLen) == 0)
      return static_cast<int32_t>(i);
  return -1;
}

// aKind 0 reads the current record, 1 the next and 2 the prior, within the cursor's lo..hi range
// clipped to the rows. Records the filter rejects inside that range are stepped over, and the
// result is cut to aRecordLength bytes.
auto TTestCommandHandler::Read(TServerCursor& aCursor, const TCursorRows& aRows, int aKind, uint32_t aRecordLength,
                      const TFilterMatch& aTakes) -> TAnswer {
  const int32_t count = static_cast<int32_t>(aRows.records.size());
  const int32_t first = std::max(aCursor.lo, 0);
  const int32_t last = std::min(aCursor.hi, count - 1);
  auto hidden = [&](int32_t aPos) {
    return aTakes && aPos >= first && aPos <= last && !aTakes(aRows.records[static_cast<size_t>(aPos)].data());
  };
  // On a crack the cursor sits between records, so there is no current record. For example, a
  // crack at 3 reads 3 as next (3-1, then +1) and 2 as prior.
  if (aCursor.pos.crack) {
    if (aKind == 0) return {nxeNoCurrentRecord, {}};
    // The next record is the one the crack is before.
    if (aKind == 1) aCursor.pos = aCursor.pos - 1;
  }
  if (aKind == 1) {
    // Clamping to first lets a cursor before the range enter it: with lo 5 and pos -1, the next
    // read lands on 5.
    aCursor.pos = std::max(aCursor.pos + 1, first);
    while (hidden(aCursor.pos)) ++aCursor.pos;
    if (aCursor.pos > last) {
      // Falling off the end leaves the cursor past the last row, so a later prior read comes back
      // to the last record.
      aCursor.pos = count;
      return {nxeAtEndOfTable, {}};
    }
  } else if (aKind == 2) {
    // Clamping to last brings a cursor past the range back to its final record.
    aCursor.pos = std::min(aCursor.pos - 1, last);
    while (hidden(aCursor.pos)) --aCursor.pos;
    if (aCursor.pos < first) {
      aCursor.pos = -1;
      return {nxeAtBeginningOfTable, {}};
    }
  }
  if (aCursor.pos < first || aCursor.pos > last) return {nxeNoCurrentRecord, {}};
  const std::vector<uint8_t>& record = aRows.records[static_cast<size_t>(aCursor.pos)];
  // The record is cut to the asked length but never grown, so a length of 0xFFFF returns any
  // record whole.
  return {0, std::vector<uint8_t>(record.begin(), record.begin() + std::min<size_t>(aRecordLength, record.size()))};
}

// Reads exactly aSize bytes between the list markers. A zero size still consumes both markers.
std::vector<uint8_t> TTestCommandHandler::ReadListBytes(TnxReader& aReader, uint32_t aSize) {
  std::vector<uint8_t> bytes(aSize);
  aReader.ReadListBegin();
  if (aSize) aReader.Read(bytes.data(), aSize);
  aReader.ReadListEnd();
  return bytes;
}

// Answers one cursor request against the rows model, keeping each cursor's position, range, locks
// and index in thCursorState and thCursorIndex. The tagged reader runs over a private copy, while
// p, at16 and at32 read aRequest as passed.
auto TTestCommandHandler::CursorAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest) -> TAnswer {
  if (aRequest.size() < 4) return {nxeInvalidParameter, {}};
  std::vector<uint8_t> copy = aRequest;
  TnxStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TnxReader reader(in);
  // Tagged payloads start with the cursor's ID as a tagged integer.
  static const std::set<TnxMsgID> kTagged = {0x307, 0x807, 0x312, 0x313, 0x314, 0x814, 0x318,
                                             0x378, 0x379, 0x37C, 0x37E, 0x818, 0x87C};
  // Untagged payloads carry the cursor ID as their first four bytes, which is why shorter requests
  // are refused above.
  const uint32_t id = kTagged.count(aMsgID) ? static_cast<uint32_t>(reader.ReadInteger())
                                            : platform::LoadU32(aRequest.data());
  auto state = thCursorState.find(id);
  if (!thCursors.count(id) || state == thCursorState.end()) return {nxeInvalidHandle, {}};
  TServerCursor& cursor = state->second;
  static const TCursorRows kNoRows;
  TCursorRows* found = RowsOf(cursor);
  // A table without rows keeps the plain answers: none for a bookmark, an echo else.
  if (!found) return aMsgID == 0x313 ? TAnswer{} : TAnswer{0, aRequest};
  const TCursorRows& rows = found ? *found : kNoRows;
  const int32_t count = static_cast<int32_t>(rows.records.size());
  const uint8_t* p = aRequest.data();
  // Fields past the end of a short request read as zero instead of beyond the buffer; each case
  // checks the size it needs first.
  auto at16 = [&](size_t aOffset) { return aRequest.size() >= aOffset + 2 ? platform::LoadU16(p + aOffset) : 0; };
  auto at32 = [&](size_t aOffset) { return aRequest.size() >= aOffset + 4 ? platform::LoadU32(p + aOffset) : 0u; };
  // Returns an error code, or 0 after moving the cursor to the bookmarked row.
  auto setToBookmark = [&](TServerCursor& aCursor, const uint8_t* aBookmark, size_t aLen) {
    const int32_t i = IndexOfBookmark(rows, aBookmark, aLen);
    if (i < 0) return nxeBookmarkMismatch;
    aCursor.pos = i;
    return 0u;
  };
  // The cached version a request names (16 bytes; none when all zero).
  auto namedAt = [&](size_t aOffset) {
    std::vector<uint8_t> named;
    if (aRequest.size() >= aOffset + 16 &&
        std::any_of(p + aOffset, p + aOffset + 16, [](uint8_t aByte) { return aByte != 0; }))
      named.assign(p + aOffset, p + aOffset + 16);
    return named;
  };
  // Tagged: "nil" or two integers.
  auto namedIn = [&](TnxReader& aReader) {
    std::vector<uint8_t> named;
    if (aReader.NextValue() == vaNil) {
      aReader.ReadIdent();
      return named;
    }
    // Same 16-byte layout as namedAt: two little-endian 64-bit values.
    named.resize(16);
    platform::StoreLE<int64_t>(named.data(), aReader.ReadInt64());
    platform::StoreLE<int64_t>(named.data() + 8, aReader.ReadInt64());
    return named;
  };
  // The identity is 8 bytes at refNrOffset followed by 8 bytes at modifyLSNOffset, comparable with
  // a 16-byte named version.
  auto identity = [&](const std::vector<uint8_t>& aRecord) {
    std::vector<uint8_t> info(16);
    std::memcpy(info.data(), aRecord.data() + rows.refNrOffset, 8);
    std::memcpy(info.data() + 8, aRecord.data() + rows.modifyLSNOffset, 8);
    return info;
  };
  // Only the first 8 bytes (the refNr part) are matched, against every row.
  auto held = [&](const std::vector<uint8_t>& aNamed) {
    return std::any_of(rows.records.begin(), rows.records.end(), [&](const auto& aRecord) {
      return std::memcmp(aRecord.data() + rows.refNrOffset, aNamed.data(), 8) == 0;
    });
  };
  // A read that named a cached version: 2 with the identity when the record
  // read is that version, 3 with the record and the named identity when it
  // is an older version of it, else the record as read. A named record no
  // row holds any more turns a failed read into $22Fx with its identity.
  auto cacheAware = [&](TAnswer aRead, const std::vector<uint8_t>& aNamed) -> TAnswer {
    if (aNamed.empty() || rows.refNrOffset < 0) return aRead;
    if (aRead.code != 0) {
      // A code from $2200 to $220F gains 0xF0 in its low byte, so $2203 becomes $22F3, and the
      // named identity replaces the data.
      if (!held(aNamed) && aRead.code >= 0x2200 && aRead.code <= 0x220F) return {aRead.code | 0xF0, aNamed};
      return aRead;
    }
    // A successful read leaves cursor.pos on a valid row, so at() holds here.
    const std::vector<uint8_t> current = identity(rows.records.at(static_cast<size_t>(cursor.pos)));
    if (current == aNamed) return {2, current};
    // Same refNr with a different LSN counts as an older version. Code 3 carries the record with
    // the named identity appended.
    if (std::memcmp(current.data(), aNamed.data(), 8) == 0) {
      aRead.data.insert(aRead.data.end(), aNamed.begin(), aNamed.end());
      aRead.code = 3;
    }
    return aRead;
  };
  // The marked blob words a request names and the blob numbers the client
  // holds: binary at aAt (counts) with the lists from aListsAt, or tagged.
  struct TMarks {
    std::vector<uint32_t> words;
    std::vector<int64_t> held;
  };
  // Binary layout: a one-byte word count at aAt and a 16-bit held count at aAt+1. The u32 words
  // come at aListsAt, followed by the int64 blob numbers. A request too short for either gives
  // empty marks, and withBlobs then adds nothing.
  auto marksAt = [&](size_t aAt, size_t aListsAt) {
    TMarks marks;
    if (aRequest.size() < aAt + 3) return marks;
    const size_t words = p[aAt], held = at16(aAt + 1);
    if (aRequest.size() < aListsAt + 4 * words + 8 * held) return marks;
    for (size_t i = 0; i < words; ++i) marks.words.push_back(platform::LoadU32(p + aListsAt + 4 * i));
    for (size_t i = 0; i < held; ++i) marks.held.push_back(platform::LoadLE<int64_t>(p + aListsAt + 4 * words + 8 * i));
    return marks;
  };
  // Tagged layout: word count, word bytes, held count, held bytes. A count of zero or less skips
  // its binary.
  auto marksIn = [&](TnxReader& aReader) {
    TMarks marks;
    const int32_t words = aReader.ReadInteger();
    if (words > 0) {
      std::vector<uint8_t> bytes(4 * size_t(words));
      aReader.ReadBinary(bytes.data(), static_cast<int32_t>(bytes.size()));
      for (int32_t i = 0; i < words; ++i) marks.words.push_back(platform::LoadU32(bytes.data() + 4 * i));
    }
    const int32_t held = aReader.ReadInteger();
    if (held > 0) {
      std::vector<uint8_t> bytes(8 * size_t(held));
      aReader.ReadBinary(bytes.data(), static_cast<int32_t>(bytes.size()));
      for (int32_t i = 0; i < held; ++i) marks.held.push_back(platform::LoadLE<int64_t>(bytes.data() + 8 * i));
    }
    return marks;
  };
  // The marked blobs of the record read that the client lacks, after it.
  auto withBlobs = [&](TAnswer aRead, const TMarks& aMarks) {
    // Blobs are only added after a read that succeeded or answered 2 or 3, with the cursor on a
    // row and both offsets known.
    if (aMarks.words.empty() || rows.insertLSNOffset < 0 || rows.refNrOffset < 0 ||
        (aRead.code != 0 && aRead.code != 2 && aRead.code != 3) || cursor.pos < 0 || cursor.pos >= count)
      return aRead;
    const std::vector<uint8_t>& record = rows.records[static_cast<size_t>(cursor.pos)];
    std::vector<uint8_t> entries;
    uint32_t sent = 0;
    size_t blobIdx = 0;
    // Blob field b, counted in blobFields order, is asked for by bit b%32 of word b/32. For
    // example, b = 33 tests bit 1 of words[1].
    for (const auto& [field, offset] : rows.blobFields) {
      const size_t b = blobIdx++;
      if (b / 32 >= aMarks.words.size() || !((aMarks.words[b / 32] >> (b % 32)) & 1u)) continue;
      const int64_t nr = platform::LoadLE<int64_t>(record.data() + offset);
      const auto blob = Blobs.find(nr);
      // Skipped are empty blob numbers, numbers Blobs lacks, and numbers the client already holds.
      if (nr == 0 || blob == Blobs.end() ||
          std::find(aMarks.held.begin(), aMarks.held.end(), nr) != aMarks.held.end())
        continue;
      // Each entry is a 20-byte header ("BLOB", field u32, blob number i64, size u32) followed by
      // the blob bytes.
      const size_t at = entries.size();
      entries.resize(at + 20 + blob->second.size());
      std::memcpy(entries.data() + at, "BLOB", 4);
      platform::StoreU32(entries.data() + at + 4, static_cast<uint32_t>(field));
      platform::StoreLE<int64_t>(entries.data() + at + 8, nr);
      platform::StoreU32(entries.data() + at + 16, static_cast<uint32_t>(blob->second.size()));
      if (!blob->second.empty()) std::memcpy(entries.data() + at + 20, blob->second.data(), blob->second.size());
      ++sent;
    }
    if (sent == 0) return aRead;
    // The 24-byte trailer ("BLBS", entry count, the record's refNr, its insert LSN) precedes the
    // entries and is only written when at least one blob was sent.
    std::vector<uint8_t> trailer(24);
    std::memcpy(trailer.data(), "BLBS", 4);
    platform::StoreU32(trailer.data() + 4, sent);
    std::memcpy(trailer.data() + 8, record.data() + rows.refNrOffset, 8);
    std::memcpy(trailer.data() + 16, record.data() + rows.insertLSNOffset, 8);
    aRead.data.insert(aRead.data.end(), trailer.begin(), trailer.end());
    aRead.data.insert(aRead.data.end(), entries.begin(), entries.end());
    return aRead;
  };
  // 0x324 syncs: the current record, else the next, else the prior (the
  // other way round under flip order), sent as the read that found it.
  auto chainedRead = [&](TnxMsgID aReadID, uint32_t aRecordLength, bool aFlip = false,
                         const std::vector<uint8_t>& aNamed = {}, const TMarks& aMarks = {}) {
    TAnswer answer;
    if (aReadID != 0x324) {
      answer.ahead.emplace_back(
          aReadID,
          withBlobs(cacheAware(Read(cursor, rows, static_cast<int>(aReadID - 0x321), aRecordLength), aNamed), aMarks));
      return answer;
    }
    // Tries each read in turn and stops at the first success; the last one is sent even when it
    // fails. A failed next moves pos to count, so the prior that follows returns the last record
    // in range.
    const TnxMsgID order[] = {0x321, TnxMsgID(aFlip ? 0x323 : 0x322), TnxMsgID(aFlip ? 0x322 : 0x323)};
    for (const TnxMsgID id : order) {
      TAnswer read = Read(cursor, rows, static_cast<int>(id - 0x321), aRecordLength);
      if (read.code == 0 || id == order[2]) {
        answer.ahead.emplace_back(id, withBlobs(cacheAware(std::move(read), aNamed), aMarks));
        break;
      }
    }
    return answer;
  };
  switch (aMsgID) {
    // $301 and $303 only move the cursor, before the first row or past the last.
    case 0x301: cursor.pos = -1; return {};
    case 0x303: cursor.pos = count; return {};
    case 0x305: cursor.pos = -1; return chainedRead(0x322, at16(4));
    case 0x306: cursor.pos = count; return chainedRead(0x323, at16(4));
    case 0x805: case 0x806: {
      // 27 fixed bytes with the word count at 24 and the held count at 25, then the lists. For
      // example, 1 word and 2 held give 27 + 4 + 16 = 47 bytes.
      if (aRequest.size() < 27 || aRequest.size() != 27 + 4u * p[24] + 8u * at16(25)) return {nxeInvalidParameter, {}};
      cursor.pos = aMsgID == 0x805 ? -1 : count;
      return chainedRead(aMsgID == 0x805 ? 0x322 : 0x323, at16(4), false, namedAt(8), marksAt(24, 27));
    }
    case 0x321: case 0x322: case 0x323: {
      // Only these direct reads pass the cursor's filter. Byte 4 carries the lock type, and a
      // write lock is refused while RowLockedByOther reports the row, otherwise it is recorded in
      // the cursor.
      TAnswer read = Read(cursor, rows, static_cast<int>(aMsgID - 0x321), at16(5), FilterOf(id));
      if (read.code == 0 && aRequest.size() > 4 && p[4] == nxltWriteLock) {
        if (RowLockedByOther(id, cursor.pos)) return {nxeRecordLocked, {}};
        cursor.recordLocks.insert(cursor.pos);
      }
      return read;
    }
    case 0x821: case 0x822: case 0x823: {
      // 30 fixed bytes, the bookmark length at 9, the word count at 11 and the held count at 12.
      // The lists start after the bookmark bytes, which are otherwise unused here.
      if (aRequest.size() < 30 || rows.refNrOffset < 0) return {nxeInvalidParameter, {}};
      // The held-back bookmark's bytes, then the marked blobs.
      const size_t lists = 30 + size_t(at16(9));
      if (aRequest.size() != lists + 4u * p[11] + 8u * at16(12)) return {nxeInvalidParameter, {}};
      // None named: only marked blobs to read ahead.
      const std::vector<uint8_t> named = namedAt(14);
      // A named record that no row holds any more answers $22F5 without reading.
      if (!named.empty() && !held(named)) return {0x22F5, named};
      return withBlobs(
          cacheAware(Read(cursor, rows, static_cast<int>(aMsgID - 0x821), at16(5), FilterOf(id)), named),
          marksAt(11, lists));
    }
    case 0x302: {
      // Copies the position of the cursor whose ID is at offset 4.
      auto other = thCursorState.find(at32(4));
      if (other == thCursorState.end()) return {nxeInvalidHandle, {}};
      cursor.pos = other->second.pos;
      return {};
    }
    case 0x307: case 0x807: {
      // Field order: the other cursor's ID, a boolean, the read length, an integer, then for $807
      // the named version, a bookmark and the marks. The bookmark moves the other cursor, which
      // this one then copies; a zero length reads nothing.
      auto other = thCursorState.find(static_cast<uint32_t>(reader.ReadInteger()));
      if (other == thCursorState.end()) return {nxeInvalidHandle, {}};
      reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();
      std::vector<uint8_t> named;
      TMarks marks;
      if (aMsgID == 0x807) {
        named = namedIn(reader);
        const auto size = static_cast<uint32_t>(reader.ReadInteger());
        if (size) {
          std::vector<uint8_t> bookmark(size);
          reader.ReadBinary(bookmark.data(), static_cast<int32_t>(size));
          setToBookmark(other->second, bookmark.data(), size);
        }
        marks = marksIn(reader);
      }
      cursor.pos = other->second.pos;
      return length ? chainedRead(0x321, length, false, named, marks) : TAnswer{};
    }
    case 0x311: {
      if (cursor.pos < 0 || cursor.pos >= count) return {nxeNoCurrentRecord, {}};
      std::vector<uint8_t> bookmark = rows.bookmarks.at(static_cast<size_t>(cursor.pos));
      // The bookmark is resized to the asked length, so it is cut short or padded with zeros.
      bookmark.resize(at32(4));
      return {0, bookmark};
    }
    case 0x312: {
      const auto size = static_cast<uint32_t>(reader.ReadInteger());
      const std::vector<uint8_t> first = ReadListBytes(reader, size);
      const std::vector<uint8_t> second = ReadListBytes(reader, size);
      // Bookmarks compare by row order and answer one signed byte: -1, 0 or 1.
      const int32_t i = IndexOfBookmark(rows, first.data(), size);
      const int32_t j = IndexOfBookmark(rows, second.data(), size);
      if (i < 0 || j < 0) return {nxeBookmarkMismatch, {}};
      return {0, {static_cast<uint8_t>(static_cast<int8_t>(i < j ? -1 : i > j ? 1 : 0))}};
    }
    case 0x313: case 0x314: case 0x814: {
      const auto size = static_cast<uint32_t>(reader.ReadInteger());
      const std::vector<uint8_t> bookmark = ReadListBytes(reader, size);
      // $313 only moves to the bookmark. $314 and $814 then read the tagged chain ID, length, lock
      // type, an integer, flip, and for $814 the named version and marks.
      if (const uint32_t r = setToBookmark(cursor, bookmark.data(), size)) return {r, {}};
      if (aMsgID == 0x313) return {};
      auto chained = static_cast<TnxMsgID>(reader.ReadInteger());
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      const bool writeLock = reader.ReadInteger() == nxltWriteLock;
      reader.ReadInteger();
      // Under flip order the server's next is the client's prior.
      const bool flip = reader.ReadBoolean();
      const std::vector<uint8_t> named = aMsgID == 0x814 ? namedIn(reader) : std::vector<uint8_t>();
      const TMarks marks = aMsgID == 0x814 ? marksIn(reader) : TMarks();
      // A chain ID of zero sends nothing. flip only swaps next and prior here, and it reaches
      // chainedRead for the $324 order.
      if (flip && (chained == 0x322 || chained == 0x323)) chained = chained == 0x322 ? 0x323 : 0x322;
      if (!chained) return {};
      TAnswer answer = chainedRead(chained, length, flip, named, marks);
      // The lock applies to the record the chained read landed on, and replaces that reply with
      // $nxeRecordLocked when another cursor holds it.
      if (writeLock && !answer.ahead.empty() && answer.ahead.back().second.code == 0) {
        if (RowLockedByOther(id, cursor.pos))
          answer.ahead.back().second = TAnswer{nxeRecordLocked, {}};
        else
          cursor.recordLocks.insert(cursor.pos);
      }
      return answer;
    }
    case 0x316: case 0x319: {
      if (aMsgID == 0x319) {
        // $319 first moves to the bookmark at offset 7, whose length is at 5.
        if (const uint32_t r = setToBookmark(cursor, p + 7, at16(5))) return {r, {}};
      }
      if (cursor.pos < 0 || cursor.pos >= count) return {nxeNoCurrentRecord, {}};
      // The position is answered 1-based: row 0 gives 1.
      return {0, U32(static_cast<uint32_t>(cursor.pos + 1))};
    }
    case 0x317:
      // Takes a 1-based position: 1 lands on row 0, and 0 leaves the cursor before the first row.
      cursor.pos = static_cast<int32_t>(at32(4)) - 1;
      return {};
    case 0x318: case 0x818: {
      // Same 1-based rule, then a $324 sync from there.
      cursor.pos = reader.ReadInteger() - 1;
      const bool flip = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();
      if (aMsgID == 0x318) return chainedRead(0x324, length, flip);
      const std::vector<uint8_t> named = namedIn(reader);
      return chainedRead(0x324, length, flip, named, marksIn(reader));
    }
    case 0x373: case 0x37A: case 0x87A: {
      // Field layout: the action at 12 and the direct-key flag at 13. For $373 and $37A the key
      // runs to the end of the request; for $87A its length is at 35 and the counts at 37 and 38.
      const size_t keyAt = aMsgID == 0x373 ? 14 : aMsgID == 0x37A ? 19 : 40;
      if (aRequest.size() < keyAt ||
          (aMsgID == 0x87A && aRequest.size() != keyAt + at16(35) + 4u * p[37] + 8u * at16(38)))
        return {nxeInvalidParameter, {}};
      // The marked blobs follow the key of $87A.
      const size_t keyLen = aMsgID == 0x87A ? at16(35) : aRequest.size() - keyAt;
      const bool direct = p[13] != 0;
      const uint8_t action = p[12];
      if (action > skaAnySmaller) return {nxeInvalidParameter, {}};
      // The "any" searches find as their plain twins do.
      static constexpr uint8_t kPlain[] = {skaEqualFirst,   skaGreaterEqual, skaGreater, skaEqualLast,
                                           skaSmallerEqual, skaSmaller,      skaEqualFirst, skaGreaterEqual,
                                           skaGreater,      skaSmallerEqual, skaSmaller};
      // kPlain is indexed by action, so its order must follow the action values up to
      // skaAnySmaller.
      const uint8_t plain = kPlain[action];
      const bool backward = action >= skaEqualLast && action <= skaSmaller;
      // Matches are tested against the plain twin. backward, taken from the action itself, only
      // decides where the cursor lands.
      auto fits = [&](int32_t i) {
        const int c = CompareToKey(rows, static_cast<size_t>(i), direct, p + keyAt, keyLen);
        switch (plain) {
          case skaEqualFirst: case skaEqualLast: return c == 0;
          case skaGreaterEqual: return c >= 0;
          case skaGreater: return c > 0;
          case skaSmallerEqual: return c <= 0;
          default: return c < 0;
        }
      };
      // Upward searches take the first that fits, downward ones the last.
      const bool downward = plain >= skaEqualLast && plain <= skaSmaller;
      int32_t found = -1;
      for (int32_t i = 0; i < count; ++i)
        if (fits(i) && (found < 0 || downward)) found = i;
      uint32_t result = 0;
      if (found < 0) {
        // When nothing fits, only the two equal searches report $nxeRecordNotFound. The others
        // still run the chained read from the end they were moved to.
        cursor.pos = backward ? -1 : count;
        if (action == skaEqualFirst || action == skaEqualLast) result = nxeRecordNotFound;
      } else {
        // On the crack next to the key, so that a read that way gets it.
        cursor.pos = backward ? found + 1 : found;
        cursor.pos.crack = true;
      }
      if (result != 0 || aMsgID == 0x373) return {result, {}};
      // The read length is at 14, flip at 18 and the named version at 19.
      return chainedRead(0x324, at16(14), p[18] != 0, namedAt(19),
                         aMsgID == 0x87A ? marksAt(37, keyAt + keyLen) : TMarks());
    }
    case 0x374: case 0x874: {
      const size_t keyAt = aMsgID == 0x374 ? 19 : 40;
      // For $874 the word count sits at 35 and the held count at 36. The key length at 38 must
      // account for every byte between the key start and the lists.
      const size_t tail = aMsgID == 0x874 && aRequest.size() >= keyAt ? 4u * p[35] + 8u * at16(36) : 0;
      if (aRequest.size() < keyAt || (aMsgID == 0x874 && aRequest.size() != keyAt + at16(38) + tail))
        return {nxeInvalidParameter, {}};
      const size_t keyLen = aRequest.size() - keyAt - tail;
      const TMarks marks = aMsgID == 0x874 ? marksAt(35, keyAt + keyLen) : TMarks();
      const bool direct = p[18] != 0;
      const bool firstCall = p[13] != 0;
      const std::vector<uint8_t> named = aMsgID == 0x874 ? namedAt(19) : std::vector<uint8_t>();
      // A repeat goes on after the record it found last.
      const int32_t from = firstCall ? 0 : cursor.pos + 1;
      for (int32_t i = std::max(from, 0); i < count; ++i)
        if (CompareToKey(rows, static_cast<size_t>(i), direct, p + keyAt, keyLen) == 0) {
          cursor.pos = i;
          TAnswer answer = withBlobs(cacheAware(Read(cursor, rows, 0, at16(14)), named), marks);
          // The bookmark asked with the record follows it as the $311 reply.
          if (at16(14) && at16(16) && static_cast<size_t>(i) < rows.bookmarks.size()) {
            std::vector<uint8_t> bookmark = rows.bookmarks[static_cast<size_t>(i)];
            bookmark.resize(at16(16));
            answer.ahead.emplace_back(0x311, TAnswer{0, std::move(bookmark)});
          }
          return answer;
        }
      // A miss still passes through cacheAware, so a named record that is gone answers $22Fx.
      return cacheAware({nxeRecordNotFound, {}}, named);
    }
    case 0x375:
      // $375 drops the range; hi at the int32 maximum is clipped by Read to the last row.
      cursor.lo = 0;
      cursor.hi = 0x7FFFFFFF;
      return {};
    case 0x37C: case 0x87C: {
      cursor.lo = 0;
      cursor.hi = 0x7FFFFFFF;
      const bool flip = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();
      std::vector<uint8_t> named;
      if (aMsgID == 0x87C) {
        const auto size = static_cast<uint32_t>(reader.ReadInteger());
        if (size) {
          std::vector<uint8_t> bookmark(size);
          reader.ReadBinary(bookmark.data(), static_cast<int32_t>(size));
          setToBookmark(cursor, bookmark.data(), size);
        }
        named = namedIn(reader);
        return chainedRead(0x324, length, flip, named, marksIn(reader));
      }
      return chainedRead(0x324, length, flip, named);
    }
    case 0x376: case 0x37B: case 0x87B: {
      // Field layout: key lengths at 12 and 26, inclusive flags at 16 and 30, direct flags at 17
      // and 31, and the keys from the fixed size on. The scans assume rows sorted by key. For
      // example, with keys 1,2,3,4 and an inclusive low key of 2, lo is 1; an exclusive one gives
      // lo 2.
      const size_t fixed = aMsgID == 0x376 ? 32 : aMsgID == 0x37B ? 42 : 61;
      const uint32_t len1 = at32(12);
      const uint32_t len2 = at32(26);
      const size_t tail = aMsgID == 0x87B && aRequest.size() >= 61 ? 4u * p[58] + 8u * at16(59) : 0;
      if (aRequest.size() != fixed + len1 + len2 + tail) return {nxeInvalidParameter, {}};
      cursor.lo = 0;
      cursor.hi = count - 1;
      // A zero key length leaves that end of the range open.
      for (int32_t i = 0; i < count && len1; ++i) {
        const int c = CompareToKey(rows, static_cast<size_t>(i), p[17] != 0, p + fixed, len1);
        if (c < 0 || (c == 0 && !p[16])) cursor.lo = i + 1;
      }
      for (int32_t i = count - 1; i >= 0 && len2; --i) {
        const int c = CompareToKey(rows, static_cast<size_t>(i), p[31] != 0, p + fixed + len1, len2);
        if (c > 0 || (c == 0 && !p[30])) cursor.hi = i - 1;
      }
      // For $37B and $87B, flip is at 32, the read length at 34 and the named version at 42. Flip
      // starts from the far end and reads prior.
      const bool flip = aMsgID != 0x376 && p[32];
      cursor.pos = flip ? count : -1;
      if (aMsgID != 0x376 && at32(34))
        return chainedRead(flip ? 0x323 : 0x322, at32(34), false, namedAt(42),
                           aMsgID == 0x87B ? marksAt(58, fixed + len1 + len2) : TMarks());
      return {};
    }
    case 0x377: {
      // Compares two keys: the lengths at 12 and 17, the keys back to back from 22. When the
      // shared prefix is equal, the shorter key is smaller.
      const uint32_t len1 = at32(12);
      const uint32_t len2 = at32(17);
      if (aRequest.size() != 22 + size_t{len1} + len2) return {nxeInvalidParameter, {}};
      int c = std::memcmp(p + 22, p + 22 + len1, std::min(len1, len2));
      if (c == 0) c = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
      return {0, {static_cast<uint8_t>(static_cast<int8_t>(c < 0 ? -1 : c > 0 ? 1 : 0))}};
    }
    case 0x378: case 0x379: case 0x37E: {
      const std::u16string name = reader.ReadString();
      int32_t index = reader.ReadInteger();
      // $378 with its boolean set answers keepRecordFails instead when the table has one.
      if (aMsgID == 0x378 && reader.ReadBoolean() && rows.keepRecordFails) return {rows.keepRecordFails};
      // A non-empty name overrides the index number with the last case-insensitive match. An
      // unmatched name keeps the number sent.
      for (size_t i = 0; i < rows.indexNames.size(); ++i)
        if (!name.empty() && platform::AsciiSameText(rows.indexNames[i], name)) index = static_cast<int32_t>(i);
      thCursorIndex[id] = index;
      return {0, Tagged([&](TnxWriter& w) { w.WriteInteger(index); })};
    }
    default:
      // Any other request is echoed back unchanged.
      return {0, aRequest};
  }
}

}  // namespace revurov::testing
