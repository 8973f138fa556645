// A table cursor keeps its bit-array and main-index token indices equal to
// its records through every write path: checked against SQLite FTS5 fed
// the same documents (unicode61 tokenizer without diacritic removal; our
// table splits on punctuation, separators and symbols and lower-cases),
// token by token, field by field, segment by segment.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "server/cursors/server_table_cursor.h"
#include "server/engines/fulltext_table_engine.h"
#include "server/engines/fulltext_token_indices.h"
#include "server/server_database.h"
#include "server/server_table.h"
#include "support/concat.h"
#include "support/table_ops_fixture.h"
#include "support/test_size.h"
#include "support/token_index_reader.h"

namespace revurov::testing {
namespace {

constexpr int32_t kServerTableCursorFulltextIndexID = 0, kTitle = 1, kBody = 2;
constexpr int32_t kTitleUnits = 60, kBodyUnits = 200, kMaxToken = 20;
// Dividing a location by kSegment gives its segment number. For example, location 1048577 / 524288
// = 2, so it lies in the third segment. ExpectSameAsFts5 builds its expected segment sets by this
// division.
constexpr uint32_t kSegment = 524288;

using TTokenSets = std::map<std::pair<std::u16string, int16_t>, std::set<uint32_t>>;

// ID is the record's ID field and also the FTS5 rowid, so one number identifies a document on both
// sides.
struct TDoc {
  uint32_t ID = 0;
  std::u16string Title, Body;
};

// Words of ASCII, Latin-1, Cyrillic and CJK letters, in lower case, upper
// case and capitalised, joined by punctuation, spaces and symbols.
class TCorpus {
public:
  // Builds a vocabulary of 150 words, each 2 to 11 units long, by kind = i % 10. Kinds 0-5 are
  // ASCII, and kind 5 also gets a trailing digit. Kind 6 alternates ASCII (even positions) with
  // Latin-1, kinds 7-8 are Cyrillic and kind 9 is CJK. All letters are lower case here; Variant
  // adds the upper-case forms later.
  explicit TCorpus(uint32_t aSeed) : rng_(aSeed) {
    const std::u16string latin1 = u"\u00E4\u00F6\u00FC\u00E9\u00E8\u00E0\u00E7\u00F1";
    const std::u16string cyrillic = u"\u0430\u0431\u0432\u0433\u0434\u0435\u0436\u0437\u0438\u043A\u043B\u043C\u043D"
                                    u"\u043E\u043F\u0440\u0441\u0442\u0443\u0444\u0445";
    const std::u16string cjk = u"\u65E5\u672C\u8A9E\u4E2D\u6587\u5B57";
    for (int i = 0; i < 150; ++i) {
      std::u16string word;
      const int length = 2 + int(rng_() % 10);
      const int kind = i % 10;
      for (int j = 0; j < length; ++j) {
        if (kind < 6 || (kind == 6 && j % 2 == 0))
          word += char16_t(u'a' + rng_() % 26);
        else if (kind == 6)
          word += latin1[rng_() % latin1.size()];
        else if (kind < 9)
          word += cyrillic[rng_() % cyrillic.size()];
        else
          word += cjk[rng_() % cjk.size()];
      }
      // Digits are in no separator category of the Split filter, so the digit stays inside the
      // token on both sides.
      if (kind == 5) word += char16_t(u'0' + rng_() % 10);
      words_.push_back(word);
    }
  }

  // Both texts come from the same rng_, so a given seed and call order always yields the same
  // documents.
  TDoc Next(uint32_t aID) { return {aID, Text(kTitleUnits), Text(kBodyUnits)}; }
  // Picks 1 to 30 words and stops at the first one that would overflow aUnits, so the text never
  // exceeds the field's capacity. A word is at most 12 units and aUnits is at least 60, so the
  // first word always fits and the text is never empty.
  std::u16string Text(size_t aUnits) {
    // Every join is made of spaces, punctuation, math or currency symbols, "_" or the ideographic
    // space. These fall in the separator categories given to the Split filter, so each join ends a
    // token exactly where unicode61 ends one.
    static const char16_t* const kJoins[] = {u" ", u", ", u". ", u" - ", u" (", u") ", u"! ", u"? ", u" / ",
                                             u" + ", u" $", u" \u00AB", u"\u00BB ", u" \u2014 ", u"_", u"\u3000"};
    std::u16string text;
    const size_t words = 1 + rng_() % 30;
    for (size_t i = 0; i < words; ++i) {
      std::u16string word = Variant(words_[rng_() % words_.size()]);
      std::u16string join = i == 0 ? u"" : kJoins[rng_() % std::size(kJoins)];
      // Breaks rather than skipping the word, so later shorter words are not packed in and the
      // word count stays simple.
      if (text.size() + join.size() + word.size() > aUnits) break;
      text += join + word;
    }
    return text;
  }

private:
  // Subtracts 0x20 for ASCII a-z, Latin-1 U+00E0..U+00FE and Cyrillic U+0430..U+044F. For example,
  // U+00E4 becomes U+00C4. U+00F7 is excluded because it is a symbol, not a letter; CJK and
  // anything else come back unchanged.
  static char16_t Upper(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) || (c >= 0x0430 && c <= 0x044F))
      return char16_t(c - 0x20);
    return c;
  }
  // Cases 0 and 1 give the upper-case and capitalised forms; cases 2 and 3 leave the word lower
  // case. Both indices must fold all three forms into one token.
  std::u16string Variant(std::u16string aWord) {
    switch (rng_() % 4) {
      case 0:
        for (auto& c : aWord) c = Upper(c);
        break;
      case 1:
        aWord[0] = Upper(aWord[0]);
        break;
      default:
        break;
    }
    return aWord;
  }

  std::mt19937 rng_;
  std::vector<std::u16string> words_;
};

// The same documents in an FTS5 table; rowid = location.
class TFts5 {
public:
  TFts5() {
    sqlite3_open(":memory:", &db_);
    Exec("CREATE VIRTUAL TABLE docs USING fts5(title, body, tokenize='unicode61 remove_diacritics 0')");
    Exec("CREATE VIRTUAL TABLE terms USING fts5vocab(docs, 'instance')");
  }
  ~TFts5() { sqlite3_close(db_); }
  // Reports only whether sqlite3_open produced a handle; statement failures show up as gtest
  // failures in Exec and Run.
  bool Ok() const { return db_ != nullptr; }

  // The document's ID becomes the rowid, so FTS5 rowids line up with our locations.
  void Put(const TDoc& aDoc) {
    Run("INSERT INTO docs(rowid, title, body) VALUES(?, ?, ?)", aDoc.ID, &aDoc);
  }
  // With a null document only the rowid parameter is bound.
  void Remove(uint32_t aID) { Run("DELETE FROM docs WHERE rowid = ?", aID, nullptr); }
  void Clear() { Exec("DELETE FROM docs"); }

  // (term, -1 | column) -> rowids.
  TTokenSets Terms() {
    // A token repeated in a document or field adds the same rowid to a set, so repeats collapse.
    // Each occurrence is filed under the combined key -1 and under its column: title maps to 0 and
    // body to 1, the keys compared with what LocationsOf reports.
    TTokenSets out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT term, doc, col FROM terms", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // SQLite returns the term as UTF-8; converting it to UTF-16 makes it comparable with our
      // tokens.
      const std::u16string term = platform::Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      const auto doc = uint32_t(sqlite3_column_int64(s, 1));
      const std::string col = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      out[{term, -1}].insert(doc);
      out[{term, int16_t(col == "title" ? 0 : 1)}].insert(doc);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::set<uint32_t> Match(const std::u16string& aToken) {
    std::set<uint32_t> rows;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT rowid FROM docs WHERE docs MATCH ?", -1, &s, nullptr);
    // Quoting makes FTS5 read the token as a string phrase, not as query syntax. The corpus holds
    // no double quotes, so no escaping is needed.
    const std::string query = Concat({"\"", platform::Utf16ToUtf8(aToken), "\""});
    sqlite3_bind_text(s, 1, query.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) rows.insert(uint32_t(sqlite3_column_int64(s, 0)));
    sqlite3_finalize(s);
    return rows;
  }

private:
  void Exec(const char* aSql) {
    char* err = nullptr;
    // A failed statement is a non-fatal failure, so the test goes on and later comparisons show
    // the effect.
    if (sqlite3_exec(db_, aSql, nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << aSql << ": " << (err ? err : "");
      sqlite3_free(err);
    }
  }
  // The ASSERT here returns only from Run, not from the test. title and body outlive the step, and
  // SQLITE_TRANSIENT makes SQLite take its own copy.
  void Run(const char* aSql, uint32_t aID, const TDoc* aDoc) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, aSql, -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, aID);
    std::string title, body;
    if (aDoc) {
      title = platform::Utf16ToUtf8(aDoc->Title);
      body = platform::Utf16ToUtf8(aDoc->Body);
      sqlite3_bind_text(s, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, body.c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }

  sqlite3* db_ = nullptr;
};

// With aFulltext false only the ID, Title and Body fields and the ByID index exist, which is what
// the staging table uses. Otherwise it adds a main-index token key, a fulltext index that extracts
// Title and Body, splits then lower-cases, and two token indices: a bit-array index and one
// writing into the "Tokens" main index.
std::unique_ptr<TnxDataDictionary> DocsDictionary(bool aFulltext) {
  auto dict = std::make_unique<TnxDataDictionary>();
  auto& fields = dict->FieldsDescriptor();
  fields.AddField(u"ID", u"", nxtWord32, 0, 0, true);
  fields.AddField(u"Title", u"", nxtWideString, kTitleUnits, 0, false);
  fields.AddField(u"Body", u"", nxtWideString, kBodyUnits, 0, false);
  auto* indices = dict->EnsureIndicesDescriptor();
  static_cast<TnxCompKeyDescriptor*>(
      indices->AddIndex(u"ByID", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
      ->Add(kServerTableCursorFulltextIndexID);
  if (!aFulltext) return dict;
  auto* tokenKey = static_cast<TnxMainIndexTokenKeyDescriptor*>(
      indices->AddIndex(u"Tokens", 0, idAll, u"", &TnxMainIndexTokenKeyDescriptor::ClassInfo())->KeyDescriptor());
  // With the location included, each main-index key pairs a token with a record location, the pair
  // MainKeys reads back.
  tokenKey->SetIncludeLocation(true);
  // The same kMaxToken is given to the bit arrays and to both readers, so all sides agree on token
  // length.
  tokenKey->SetMaxTokenSize(kMaxToken);
  auto* fulltext = static_cast<TnxFulltextDescriptor*>(
      dict->CustomDescsDescriptor().AddCustom(nxFulltextName, &TnxFulltextDescriptor::ClassInfo()));
  TnxFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"");
  index->TokenExtractorHub().AddFieldTokenExtractor(kTitle, u"Title");
  index->TokenExtractorHub().AddFieldTokenExtractor(kBody, u"Body");
  // Letters, marks and digits are absent from these categories, so they stay inside tokens. Split
  // runs before Lower in the order the filters are added.
  static_cast<TnxCategorySeparatorTokenFilterDescriptor*>(
      index->TokenFilterHub().AddTokenFilter(u"Split", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()))
      ->SetSeparatorCategories({ccPunctuationConnector, ccPunctuationDash, ccPunctuationOpen, ccPunctuationClose,
                                ccPunctuationInitialQuote, ccPunctuationFinalQuote, ccPunctuationOther,
                                ccSeparatorSpace, ccSeparatorLine, ccSeparatorParagraph, ccSymbolMath,
                                ccSymbolCurrency, ccSymbolModifier, ccSymbolOther});
  index->TokenFilterHub().AddTokenFilter(u"Lower", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
  auto* bits = static_cast<TnxBitArrayTokenIndexDescriptor*>(index->TokenIndexHub().AddTokenIndex(u"Bits"));
  bits->SetMaxTokenSize(kMaxToken);
  // The per-field, per-location and segment settings produce the three kinds of arrays that
  // ExpectSameAsFts5 checks: per field, combined, and per segment.
  bits->SetPerFieldIndex(true);
  bits->SetPerLocationIndex(true);
  bits->SetSegmentIndex(true);
  bits->AddIndex(0);
  auto* main = static_cast<TnxMainIndexTokenIndexDescriptor*>(
      index->TokenIndexHub().AddTokenIndex(u"Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));
  // Points this token index at the "Tokens" index by number; an index name that did not resolve
  // would leave the main index unconnected.
  main->SetMainIndexNumber(indices->GetIndexFromName(u"Tokens"));
  return dict;
}

class CursorFulltextIndexTest : public TableOpsFixture {
protected:
  // Clears the write hook first so a refusing hook from one test cannot reach the next, then frees
  // whichever cursors were opened.
  ~CursorFulltextIndexTest() override {
    nxSetTokenIndexWriteHook(nullptr);
    for (TnxAbstractCursor* c : {docs, staging})
      if (c) c->Free();
  }

  // Failures are EXPECTs, so a failed open returns a null cursor; callers check for it with
  // ASSERT_NE.
  TnxServerTableCursor* OpenTable(const std::u16string& aName, bool aFulltext) {
    auto dict = DocsDictionary(aFulltext);
    EXPECT_EQ(db->TableBuild(false, aName, u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
    TnxAbstractCursor* cursor = nullptr;
    // Batch, copy and bulk delete of the full-size corpus are single
    // operations: the deadline allows for a slow, busy machine.
    EXPECT_EQ(db->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 600000, u"", -1, false, 0, 500, nullptr), 0u)
        << LastMessage();
    return static_cast<TnxServerTableCursor*>(cursor);
  }
  // Uses ASSERTs, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test on a failure.
  void Open() {
    docs = OpenTable(u"Docs", true);
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(docs->FulltextEngine(), nullptr);
  }

  TnxFieldsDescriptor& Fields() { return docs->TableDescriptor()->FieldsDescriptor(); }
  std::vector<uint8_t> Record(const TDoc& aDoc) {
    std::vector<uint8_t> record(size_t(Fields().RecordLength()), 0);
    Fill(record.data(), aDoc);
    return record;
  }
  // InitRecord runs first, so a field whose text is empty keeps its initial state. Case 1 of the
  // first test reads that state back as null, which becomes u"".
  void Fill(uint8_t* aRecord, const TDoc& aDoc) {
    Fields().InitRecord(aRecord);
    Fields().SetRecordField(kServerTableCursorFulltextIndexID, aRecord, &aDoc.ID);
    SetWide(aRecord, kTitle, aDoc.Title);
    SetWide(aRecord, kBody, aDoc.Body);
  }
  // Empty text is skipped. Otherwise the UTF-16 units are copied into a zero-filled buffer of the
  // field's length, so the stored text ends at the first zero unit.
  void SetWide(uint8_t* aRecord, int32_t aField, const std::u16string& aText) {
    if (aText.empty()) return;
    std::vector<uint8_t> bytes(size_t(Fields().FieldDescriptor(aField)->Length()), 0);
    std::memcpy(bytes.data(), aText.data(), aText.size() * 2);
    Fields().SetRecordField(aField, aRecord, bytes.data());
  }
  // A null ID leaves id at 0; records written by Fill always carry an ID.
  uint32_t IDOf(const uint8_t* aRecord) {
    uint32_t id = 0;
    bool isNull = true;
    Fields().GetRecordField(kServerTableCursorFulltextIndexID, aRecord, isNull, &id);
    return id;
  }

  // dynamic_cast on a reference throws std::bad_cast if the engine is of another type, which fails
  // the test instead of reading wrong memory.
  TnxFulltextTableEngine& Fulltext() { return dynamic_cast<TnxFulltextTableEngine&>(*docs->Table()->FulltextEngine()); }
  // aTrans: read as that transaction sees the table; null: as committed.
  std::vector<TBitArrayEntry> Entries(TnxBaseTransaction* aTrans = nullptr) {
    // Index 0 of the first fulltext index is the "Bits" token index, added before "Main" in
    // DocsDictionary.
    auto& bits = dynamic_cast<TnxBitArrayTokenIndexTableEngine&>(*Fulltext().FulltextIndex(0).fiteGetTokenIndex(0));
    return ReadBitArrays(*bits.IndexEngine(), *Fulltext().BlobEngine(), aTrans, kMaxToken);
  }
  // A multiset, so a key written twice for the same token and location shows up as a difference,
  // not as one entry.
  std::multiset<std::pair<std::u16string, uint32_t>> MainKeys(TnxBaseTransaction* aTrans = nullptr) {
    TnxBaseIndicesEngine& indices = *docs->Table()->IndicesEngine();
    const int32_t tokens = docs->TableDescriptor()->IndicesDescriptor()->GetIndexFromName(u"Tokens");
    std::multiset<std::pair<std::u16string, uint32_t>> out;
    for (const TMainIndexEntry& e : ReadMainIndexKeys(indices.Indices(tokens), aTrans, kMaxToken, true))
      out.insert({e.Token, e.Location});
    return out;
  }

  // Ours equals FTS5: every token's locations per field and combined, the
  // segment-level arrays, every array's count, and the main index keys.
  void ExpectSameAsFts5(TFts5& aFts, TnxBaseTransaction* aTrans = nullptr) {
    // Compares in four steps. First every token/field set, in both directions, then every array's
    // stored count, then the segment sets, then each combined token against an FTS5 MATCH.
    // Finally, the main-index keys.
    const TTokenSets expected = aFts.Terms();
    const std::vector<TBitArrayEntry> entries = Entries(aTrans);
    const TTokenSets ours = LocationsOf(entries);
    EXPECT_EQ(ours.size(), expected.size());
    for (const auto& [key, rows] : expected) {
      auto it = ours.find(key);
      if (it == ours.end()) {
        ADD_FAILURE() << "missing " << platform::Utf16ToUtf8(key.first) << "/" << key.second;
        continue;
      }
      EXPECT_EQ(it->second, rows) << platform::Utf16ToUtf8(key.first) << "/" << key.second;
    }
    for (const auto& [key, rows] : ours)
      if (!expected.count(key)) ADD_FAILURE() << "extra " << platform::Utf16ToUtf8(key.first) << "/" << key.second;
    // Each array's stored count must equal its number of set locations; the count is kept apart
    // from the bits, so it could drift on its own.
    for (const TBitArrayEntry& e : entries) EXPECT_EQ(e.StoredCount, e.Bits.size());
    // Segment level: the segments that hold each token.
    TTokenSets segments;
    // For example, rows {5, 524290} give segments {0, 1}.
    for (const auto& [key, rows] : expected)
      for (uint32_t row : rows) segments[key].insert(row / kSegment);
    EXPECT_EQ(SegmentsOf(entries), segments);
    // The phrase query answers the same rows as the combined arrays.
    for (const auto& [key, rows] : ours)
      if (key.second == -1) {
        EXPECT_EQ(aFts.Match(key.first), rows) << platform::Utf16ToUtf8(key.first);
      }
    // One key per token per document, whatever the field or how often the token repeats, since the
    // combined set already collapses both.
    std::multiset<std::pair<std::u16string, uint32_t>> keys;
    for (const auto& [key, rows] : expected)
      if (key.second == -1)
        for (uint32_t row : rows) keys.insert({key.first, row});
    EXPECT_EQ(MainKeys(aTrans), keys);
  }

  // A batch insert stream of aDocs.
  std::vector<uint8_t> BatchOf(const std::vector<TDoc>& aDocs) {
    // Layout: an 8-byte header with the record count stored little-endian at offset 4, then each
    // record prefixed by its int32 length. The first four header bytes stay zero.
    const int32_t length = Fields().RecordLength();
    std::vector<uint8_t> stream(8, 0);
    platform::StoreLE<int32_t>(stream.data() + 4, int32_t(aDocs.size()));
    for (const TDoc& doc : aDocs) {
      const size_t at = stream.size();
      stream.resize(at + 4 + size_t(length));
      platform::StoreLE<int32_t>(stream.data() + at, length);
      Fill(stream.data() + at + 4, doc);
    }
    return stream;
  }
  uint32_t InsertBatch(TnxServerTableCursor& aCursor, const std::vector<TDoc>& aDocs) {
    std::vector<uint8_t> stream = BatchOf(aDocs);
    TnxStaticMemoryStream in(stream.data(), int64_t(stream.size()));
    // Returns the error code, so callers can expect success or a specific failure.
    return aCursor.RecordInsertBatch(in);
  }

  TnxServerTableCursor* docs = nullptr;
  TnxServerTableCursor* staging = nullptr;
};

// Runs each write path in turn and compares with FTS5 after every phase. The phases are single
// inserts plus a batch, then modifies, moves and deletes in a transaction, then two bulk copies,
// then a bulk delete.
TEST_F(CursorFulltextIndexTest, EveryWritePathKeepsTheIndicesEqualToFts5) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TFts5 fts;
  ASSERT_TRUE(fts.Ok());
  // Fixed seeds make every run produce the same documents and the same sequence of operations.
  TCorpus corpus(20261211);
  std::mt19937 rng(7);
  const int documents = TestSize(300, 10000);
  std::set<uint32_t> used;
  // Draws unique IDs in 1..3*kSegment-1, so locations fall in segments 0, 1 and 2 and location 0
  // is never used. IDs freed by a move or delete go back to the pool.
  const auto newID = [&] {
    for (;;) {
      // Locations in three segments.
      const uint32_t id = 1 + rng() % (3 * kSegment - 1);
      if (used.insert(id).second) return id;
    }
  };

  // Single inserts, then a batch.
  for (int i = 0; i < documents / 2; ++i) {
    const TDoc doc = corpus.Next(newID());
    auto record = Record(doc);
    ASSERT_EQ(docs->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
    fts.Put(doc);
  }
  {
    // The same layout as BatchOf, built inline; FTS5 receives each document as it is packed.
    const int32_t length = Fields().RecordLength();
    std::vector<uint8_t> stream(8, 0);
    const int count = documents / 4;
    platform::StoreLE<int32_t>(stream.data() + 4, count);
    for (int i = 0; i < count; ++i) {
      const TDoc doc = corpus.Next(newID());
      const size_t at = stream.size();
      stream.resize(at + 4 + size_t(length));
      platform::StoreLE<int32_t>(stream.data() + at, length);
      Fill(stream.data() + at + 4, doc);
      fts.Put(doc);
    }
    TnxStaticMemoryStream batch(stream.data(), int64_t(stream.size()));
    ASSERT_EQ(docs->RecordInsertBatch(batch), 0u) << LastMessage();
  }
  ExpectSameAsFts5(fts);

  // Text changes, location changes and deletes, in a transaction.
  ASSERT_EQ(db->TransactionStart(false, false), 0u);
  ASSERT_EQ(docs->SetToBegin(), 0u);
  std::vector<uint8_t> record(size_t(Fields().RecordLength()), 0);
  // The step cap ends the walk even if a record whose location was moved is reached again.
  for (int step = 0; step < 4 * documents && docs->RecordGetNext(nxltWriteLock, record.data()) == 0; ++step) {
    const uint32_t id = IDOf(record.data());
    // Values 0, 1 and 2 rewrite the text, move the location and delete; 3 and 4 leave the record
    // alone, so about two fifths stay unchanged.
    switch (rng() % 5) {
      case 0: {
        // Same ID, new text: FTS5 drops the old row and takes the new one, as the table must
        // replace the tokens at that location.
        TDoc doc = corpus.Next(id);
        Fill(record.data(), doc);
        ASSERT_EQ(docs->RecordModify(record.data(), true, nullptr), 0u) << LastMessage();
        fts.Remove(id);
        fts.Put(doc);
        break;
      }
      case 1: {
        // Only the location moves.
        TDoc doc{newID(), {}, {}};
        bool isNull = true;
        // The buffer is sized from Body, the larger field, and serves Title too. The 2 extra zero
        // bytes guarantee a terminator for the u16string built from it.
        std::vector<uint8_t> text(size_t(Fields().FieldDescriptor(kBody)->Length()) + 2, 0);
        Fields().GetRecordField(kTitle, record.data(), isNull, text.data());
        doc.Title = isNull ? u"" : std::u16string(reinterpret_cast<const char16_t*>(text.data()));
        // Zeroing again keeps the longer Title's leftovers from showing up after a shorter Body.
        std::fill(text.begin(), text.end(), 0);
        Fields().GetRecordField(kBody, record.data(), isNull, text.data());
        doc.Body = isNull ? u"" : std::u16string(reinterpret_cast<const char16_t*>(text.data()));
        Fields().SetRecordField(kServerTableCursorFulltextIndexID, record.data(), &doc.ID);
        ASSERT_EQ(docs->RecordModify(record.data(), true, nullptr), 0u) << LastMessage();
        // The old ID leaves the pool; the new one was added by newID.
        used.erase(id);
        fts.Remove(id);
        fts.Put(doc);
        break;
      }
      case 2:
        ASSERT_EQ(docs->RecordDelete(record.data(), 0), 0u) << LastMessage();
        used.erase(id);
        fts.Remove(id);
        break;
      default:
        break;
    }
  }
  // Compared only after commit, as committed readers see the table.
  ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
  ExpectSameAsFts5(fts);

  // A bulk copy from a table without fulltext indices.
  staging = OpenTable(u"Staging", false);
  ASSERT_NE(staging, nullptr);
  for (int i = 0; i < documents / 4; ++i) {
    const TDoc doc = corpus.Next(newID());
    auto copy = Record(doc);
    ASSERT_EQ(staging->RecordInsert(nxltNoLock, copy.data(), nullptr), 0u) << LastMessage();
    fts.Put(doc);
  }
  ASSERT_EQ(staging->CopyRecords(docs, nxbcmNoCopy, 0), 0u) << LastMessage();
  ExpectSameAsFts5(fts);
  // Again with a commit every few blocks: what each step gathered is
  // written before its commit.
  ASSERT_EQ(staging->DeleteRecords(), 0u) << LastMessage();
  for (int i = 0; i < documents / 4; ++i) {
    const TDoc doc = corpus.Next(newID());
    auto copy = Record(doc);
    ASSERT_EQ(staging->RecordInsert(nxltNoLock, copy.data(), nullptr), 0u) << LastMessage();
    fts.Put(doc);
  }
  ASSERT_EQ(staging->CopyRecords(docs, nxbcmNoCopy, 2), 0u) << LastMessage();
  ExpectSameAsFts5(fts);

  // A bulk delete takes every array and key.
  ASSERT_EQ(docs->DeleteRecords(), 0u) << LastMessage();
  fts.Clear();
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(MainKeys().empty());
}

// Counts the token indices' writes.
std::atomic<int> gWrites{0};
// Returning true lets every write through; the hook only counts.
bool CountWrite(TnxTokenIndexWrite) {
  ++gWrites;
  return true;
}

// After splitting and lower-casing, the title still yields {same, words} and the body {and, more,
// words} in another order. The indices therefore stand for the same token sets, and the test
// expects no write.
TEST_F(CursorFulltextIndexTest, AModifyThatChangesNoIndexedTextWritesNoKeyOrArray) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto record = Record({5, u"Same words", u"and MORE words"});
  ASSERT_EQ(docs->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
  // The hook is installed after the insert, and the count reset, so only the modify's writes are
  // counted.
  nxSetTokenIndexWriteHook(&CountWrite);
  gWrites = 0;
  ASSERT_EQ(docs->SetToBegin(), 0u);
  ASSERT_EQ(docs->RecordGetNext(nxltNoLock, record.data()), 0u);
  Fill(record.data(), {5, u"same, WORDS!", u"more words and"});
  ASSERT_EQ(docs->RecordModify(record.data(), true, nullptr), 0u) << LastMessage();
  EXPECT_EQ(gWrites.load(), 0);
}

// Refuses the FailAt-th key insert.
std::atomic<int> gKeyInserts{0}, gServerTableCursorFulltextIndexFailAt{0};
// Lets every other kind of write through and refuses only the FailAt-th key insert. With FailAt 0
// the incremented counter, which starts at 1, never matches, so nothing is refused.
bool RefuseKeyInsert(TnxTokenIndexWrite aWrite) {
  return aWrite != TnxTokenIndexWrite::KeyInsert || ++gKeyInserts != gServerTableCursorFulltextIndexFailAt;
}

// Each case tries to insert document 11 while one key insert is refused. Afterwards the indices
// must still match FTS5 holding document 10 alone, and the table must still count one record.
TEST_F(CursorFulltextIndexTest, AFailedKeyInsertLeavesRecordsAndIndicesAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TFts5 fts;
  const TDoc first{10, u"alpha beta", u"gamma"};
  auto record = Record(first);
  ASSERT_EQ(docs->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
  fts.Put(first);
  nxSetTokenIndexWriteHook(&RefuseKeyInsert);
  struct Case {
    const char* name;
    bool callerTransaction;
    int failAt;
  };
  const Case cases[] = {{"own transaction, first key", false, 1},
                        {"own transaction, a later key", false, 6},
                        {"caller's transaction", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters are reset per case, so failAt counts from this case's first key insert.
    gKeyInserts = 0;
    gServerTableCursorFulltextIndexFailAt = c.failAt;
    auto added = Record({11, u"alpha delta", u"epsilon zeta eta"});
    if (c.callerTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0u);
    }
    EXPECT_EQ(docs->RecordInsert(nxltNoLock, added.data(), nullptr), nxeKeyViolation);
    if (c.callerTransaction) {
      // The transaction holds token entries it cannot take back by hand.
      EXPECT_NE(db->TransactionCommit(), 0u);
      db->TransactionRollback();
    }
    // Set to 0 here, so the retry below runs with the hook still installed but refusing nothing.
    gServerTableCursorFulltextIndexFailAt = 0;
    ExpectSameAsFts5(fts);
    uint32_t records = 0;
    ASSERT_EQ(docs->GetRecordCount(records, false), 0u);
    EXPECT_EQ(records, 1u);
  }
  // Afterwards the same insert goes through.
  auto added = Record({11, u"alpha delta", u"epsilon zeta eta"});
  ASSERT_EQ(docs->RecordInsert(nxltNoLock, added.data(), nullptr), 0u) << LastMessage();
  fts.Put({11, u"alpha delta", u"epsilon zeta eta"});
  ExpectSameAsFts5(fts);
}

// A batch writes its token arrays once, at its end: a key insert refused
// there fails the batch, and its records go with the rollback.
TEST_F(CursorFulltextIndexTest, ABatchWhoseTokenWritesFailLeavesRecordsAndIndicesAsBefore) {
  // Like the single-insert test, but the refused key belongs to a batch; the batch must fail as a
  // whole and leave only document 10.
  ASSERT_NO_FATAL_FAILURE(Open());
  TFts5 fts;
  const TDoc first{10, u"alpha beta", u"gamma"};
  auto record = Record(first);
  ASSERT_EQ(docs->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
  fts.Put(first);
  const std::vector<TDoc> batch = {{11, u"alpha delta", u"epsilon"}, {12, u"zeta", u"alpha eta"}};
  const int32_t length = Fields().RecordLength();
  // The stream is built once; each case reads it through a fresh stream starting at offset 0.
  std::vector<uint8_t> stream(8, 0);
  platform::StoreLE<int32_t>(stream.data() + 4, int32_t(batch.size()));
  for (const TDoc& doc : batch) {
    const size_t at = stream.size();
    stream.resize(at + 4 + size_t(length));
    platform::StoreLE<int32_t>(stream.data() + at, length);
    Fill(stream.data() + at + 4, doc);
  }
  // The hook is installed after document 10's insert, so that insert's keys are not counted.
  nxSetTokenIndexWriteHook(&RefuseKeyInsert);
  struct Case {
    const char* name;
    bool callerTransaction;
    int failAt;
  };
  const Case cases[] = {{"own transaction, first key", false, 1},
                        {"own transaction, a later key", false, 5},
                        {"caller's transaction", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gKeyInserts = 0;
    gServerTableCursorFulltextIndexFailAt = c.failAt;
    if (c.callerTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0u);
    }
    TnxStaticMemoryStream in(stream.data(), int64_t(stream.size()));
    EXPECT_EQ(docs->RecordInsertBatch(in), nxeKeyViolation);
    if (c.callerTransaction) {
      EXPECT_NE(db->TransactionCommit(), 0u);
      db->TransactionRollback();
    }
    gServerTableCursorFulltextIndexFailAt = 0;
    ExpectSameAsFts5(fts);
    uint32_t records = 0;
    ASSERT_EQ(docs->GetRecordCount(records, false), 0u);
    EXPECT_EQ(records, 1u);
  }
  // The same batch goes through afterwards, also inside a transaction
  // rolled back and then committed.
  ASSERT_EQ(db->TransactionStart(false, false), 0u);
  {
    TnxStaticMemoryStream in(stream.data(), int64_t(stream.size()));
    ASSERT_EQ(docs->RecordInsertBatch(in), 0u) << LastMessage();
  }
  // The rolled-back batch must leave no trace: FTS5 still holds only document 10 at this point.
  ASSERT_EQ(db->TransactionRollback(), 0u);
  ExpectSameAsFts5(fts);
  ASSERT_EQ(db->TransactionStart(false, false), 0u);
  {
    TnxStaticMemoryStream in(stream.data(), int64_t(stream.size()));
    ASSERT_EQ(docs->RecordInsertBatch(in), 0u) << LastMessage();
  }
  ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
  // FTS5 gets the batch only after the commit, since the rolled-back run above must not count.
  for (const TDoc& doc : batch) fts.Put(doc);
  ExpectSameAsFts5(fts);
}

// Batches of one transaction share what the first one read of the arrays;
// whatever else happens to the arrays between them must be seen.
TEST_F(CursorFulltextIndexTest, BatchesOfOneTransactionSeeWhatHappenedBetweenThem) {
  // Each case inserts a batch in a transaction, does something between, inserts a second batch,
  // and compares inside the transaction, then again after commit.
  ASSERT_NO_FATAL_FAILURE(Open());
  enum TBetween { bNothing, bInsert, bOtherCursorDelete, bOtherCursorInsert, bNestedRolledBack, bNestedCommitted };
  struct Case {
    const char* name;
    TBetween between;
  };
  const Case cases[] = {{"nothing", bNothing},
                        {"a single insert", bInsert},
                        {"another cursor deletes", bOtherCursorDelete},
                        {"another cursor inserts", bOtherCursorInsert},
                        {"a nested batch rolled back", bNestedRolledBack},
                        {"a nested batch committed", bNestedCommitted}};
  TCorpus corpus(1107);
  uint32_t nextID = 1;
  // Spread over two segments, so that segment-level arrays change too.
  const auto next = [&] {
    // Odd IDs stay as they are and even ones are shifted by kSegment. For example, 1 maps to 1 in
    // segment 0 and 2 maps to 524290 in segment 1.
    const uint32_t id = nextID++;
    return corpus.Next(id % 2 ? id : id + kSegment);
  };
  TFts5 fts;
  ASSERT_TRUE(fts.Ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db->TransactionStart(false, false), 0u);
    std::vector<TDoc> first, second;
    for (int i = 0; i < 30; ++i) first.push_back(next());
    for (int i = 0; i < 30; ++i) second.push_back(next());
    ASSERT_EQ(InsertBatch(*docs, first), 0u) << LastMessage();
    for (const TDoc& doc : first) fts.Put(doc);
    // A read between the batches sees every record of the first.
    ExpectSameAsFts5(fts, docs->ActiveTrans());
    TnxAbstractCursor* other = nullptr;
    // other stays null in the remaining cases, so the Free below is skipped for them.
    if (c.between == bOtherCursorDelete || c.between == bOtherCursorInsert) {
      ASSERT_EQ(db->CursorOpen(other, u"Docs", u"", omReadWrite, smShared, 600000, u"", -1, false, 0, 500, nullptr),
                0u)
          << LastMessage();
    }
    switch (c.between) {
      case bNothing:
        break;
      case bInsert: {
        const TDoc doc = next();
        auto record = Record(doc);
        ASSERT_EQ(docs->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
        fts.Put(doc);
        break;
      }
      case bOtherCursorDelete: {
        std::vector<uint8_t> record(size_t(Fields().RecordLength()), 0);
        ASSERT_EQ(other->SetToBegin(), 0u);
        // Deletes whatever record the other cursor reaches first; its ID is read back so FTS5
        // drops the same row.
        ASSERT_EQ(other->RecordGetNext(nxltWriteLock, record.data()), 0u) << LastMessage();
        const uint32_t id = IDOf(record.data());
        ASSERT_EQ(other->RecordDelete(record.data(), 0), 0u) << LastMessage();
        fts.Remove(id);
        break;
      }
      case bOtherCursorInsert: {
        const TDoc doc = next();
        auto record = Record(doc);
        ASSERT_EQ(other->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
        fts.Put(doc);
        break;
      }
      case bNestedRolledBack:
      // A transaction inside the outer one. A rolled-back nested batch must vanish from what the
      // second batch builds on; a committed one becomes part of the outer transaction.
      case bNestedCommitted: {
        std::vector<TDoc> nested;
        for (int i = 0; i < 10; ++i) nested.push_back(next());
        ASSERT_EQ(db->TransactionStart(false, false), 0u);
        ASSERT_EQ(InsertBatch(*docs, nested), 0u) << LastMessage();
        if (c.between == bNestedCommitted) {
          ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
          for (const TDoc& doc : nested) fts.Put(doc);
        } else {
          ASSERT_EQ(db->TransactionRollback(), 0u) << LastMessage();
        }
        break;
      }
    }
    // Freed before the second batch, so only docs writes from here on.
    if (other) other->Free();
    ASSERT_EQ(InsertBatch(*docs, second), 0u) << LastMessage();
    for (const TDoc& doc : second) fts.Put(doc);
    // Compares inside the transaction first, then after commit, so both views must agree.
    ExpectSameAsFts5(fts, docs->ActiveTrans());
    ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
    ExpectSameAsFts5(fts);
  }
  // A rolled-back transaction takes its batches' arrays with it; the next
  // transaction does not build on them.
  ASSERT_EQ(db->TransactionStart(false, false), 0u);
  // These documents never reach FTS5: their rollback must take their tokens away, and the next
  // transaction must not bring them back.
  std::vector<TDoc> gone;
  for (int i = 0; i < 20; ++i) gone.push_back(next());
  ASSERT_EQ(InsertBatch(*docs, gone), 0u) << LastMessage();
  ASSERT_EQ(db->TransactionRollback(), 0u) << LastMessage();
  std::vector<TDoc> kept;
  for (int i = 0; i < 20; ++i) kept.push_back(next());
  ASSERT_EQ(db->TransactionStart(false, false), 0u);
  ASSERT_EQ(InsertBatch(*docs, kept), 0u) << LastMessage();
  ASSERT_EQ(db->TransactionCommit(), 0u) << LastMessage();
  for (const TDoc& doc : kept) fts.Put(doc);
  ExpectSameAsFts5(fts);
}

std::atomic<int> gKeyDeletes{0};
// Same pattern as RefuseKeyInsert, counting key deletes instead; FailAt 0 refuses nothing.
bool RefuseKeyDelete(TnxTokenIndexWrite aWrite) {
  return aWrite != TnxTokenIndexWrite::KeyDelete || ++gKeyDeletes != gServerTableCursorFulltextIndexFailAt;
}

// Each case either copies staging's two documents into docs or bulk deletes docs while one key
// write is refused. Afterwards docs must still hold document 10 alone, in records and indices.
TEST_F(CursorFulltextIndexTest, ABulkCopyOrDeleteWhoseTokenWritesFailLeavesRecordsAndIndicesAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TFts5 fts;
  const TDoc first{10, u"alpha beta", u"gamma"};
  auto record = Record(first);
  ASSERT_EQ(docs->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
  fts.Put(first);
  staging = OpenTable(u"Staging", false);
  ASSERT_NE(staging, nullptr);
  for (const TDoc& doc : {TDoc{11, u"alpha delta", u"epsilon"}, TDoc{12, u"zeta", u"alpha eta"}}) {
    auto copy = Record(doc);
    ASSERT_EQ(staging->RecordInsert(nxltNoLock, copy.data(), nullptr), 0u) << LastMessage();
  }
  // An ASSERT in this lambda ends only the lambda, not the test.
  const auto expectAsBefore = [&] {
    ExpectSameAsFts5(fts);
    uint32_t records = 0;
    ASSERT_EQ(docs->GetRecordCount(records, false), 0u);
    EXPECT_EQ(records, 1u);
  };
  struct Case {
    const char* name;
    bool copy;
    bool callerTransaction;
    int failAt;
  };
  // The main index's keys change with each record, the bit arrays' keys
  // at the end: the copy's first 6 key inserts are the main index's, the
  // delete's first 3 key deletes.
  const Case cases[] = {{"copy, own transaction, a main index key", true, false, 1},
                        {"copy, own transaction, a bit-array key", true, false, 9},
                        {"copy, caller's transaction", true, true, 8},
                        {"delete, own transaction, a main index key", false, false, 1},
                        {"delete, own transaction, a bit-array key", false, false, 4},
                        {"delete, caller's transaction", false, true, 6}};
  // Counters and hook are set per case; the hook matches the operation, key inserts for a copy and
  // key deletes for a delete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gKeyInserts = 0;
    gKeyDeletes = 0;
    gServerTableCursorFulltextIndexFailAt = c.failAt;
    nxSetTokenIndexWriteHook(c.copy ? &RefuseKeyInsert : &RefuseKeyDelete);
    if (c.callerTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0u);
    }
    EXPECT_EQ(c.copy ? staging->CopyRecords(docs, nxbcmNoCopy, 0) : docs->DeleteRecords(), nxeKeyViolation);
    // Only the copy in a caller's transaction is expected to commit; the delete case expects the
    // commit to fail and rolls back.
    if (c.callerTransaction && c.copy) {
      // The copy rolled back a level of its own: the caller's stays sound.
      EXPECT_EQ(db->TransactionCommit(), 0u) << LastMessage();
    } else if (c.callerTransaction) {
      EXPECT_NE(db->TransactionCommit(), 0u);
      db->TransactionRollback();
    }
    // Cleared before the check so the comparison's reads run without the hook.
    nxSetTokenIndexWriteHook(nullptr);
    expectAsBefore();
  }
  // Both go through afterwards.
  ASSERT_EQ(staging->CopyRecords(docs, nxbcmNoCopy, 0), 0u) << LastMessage();
  fts.Put({11, u"alpha delta", u"epsilon"});
  fts.Put({12, u"zeta", u"alpha eta"});
  ExpectSameAsFts5(fts);
  ASSERT_EQ(docs->DeleteRecords(), 0u) << LastMessage();
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace revurov::testing
