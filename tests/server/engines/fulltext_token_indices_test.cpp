// The token indices that store tokens: what a record change leaves in the
// bit arrays and keys, read back through the key layouts (support/
// token_index_reader.h), and what it must not write.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "dictionary/keys/token_key_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/wide_strings/wide_string_list.h"
#include "platform/rtl/text.h"
#include "server/engines/bit_array_write_buffer.h"
#include "server/engines/fulltext_cursor_engine.h"
#include "server/engines/fulltext_token_indices.h"
#include "support/concat.h"
#include "support/fulltext_table.h"
#include "support/token_index_reader.h"

namespace revurov::testing {
namespace {

// Number of the "Text2" field that Build adds to the table; as the second extractor its tokens are
// keyed as field 1, while the text field's are field 0.
constexpr int32_t kText2 = 2;

// Settings Build copies onto the bit array token index "B"; MainIndex also adds the main index
// token index "M" over the "Tokens" index.
struct TShape {
  bool PerField = false;
  // True gives the combined keys, read back as field -1; PerField gives keys with the extractor's
  // field number.
  bool PerLocation = true;
  bool Segment = false;
  bool Reverse = false;
  // Token length in UTF-16 units that the keys keep; longer tokens are cut.
  int32_t MaxTokenSize = 20;
  bool MainIndex = false;
  // Whether the "Tokens" main index keys hold the record's location; without it the keys read back
  // with location 0.
  bool MainWithLocation = true;
};

// Counts the writes the token indices make; refuses the FailAt-th key
// insert (1-based) when FailAt is above 0.
struct TWrites {
  // A static instance, since the hook is a plain function pointer that can hold no state of its
  // own.
  static TWrites& Get() {
    static TWrites w;
    return w;
  }
  std::atomic<int> Total{0};
  std::atomic<int> KeyInserts{0};
  std::atomic<int> FailAt{0};
  static bool Hook(TnxTokenIndexWrite aWrite) {
    TWrites& w = Get();
    ++w.Total;
    // KeyInserts counts from 1, so with FailAt 0 no insert is refused; with FailAt 3 the third key
    // insert returns false and the write fails.
    if (aWrite == TnxTokenIndexWrite::KeyInsert && ++w.KeyInserts == w.FailAt) return false;
    return true;
  }
};

class TokenIndexTest : public ::testing::Test {
protected:
  ~TokenIndexTest() override {
    // The hook goes first, so freeing the engines is neither counted nor refused.
    nxSetTokenIndexWriteHook(nullptr);
    // The cursor engine goes before the table it points into.
    engine.reset();
    table.reset();
  }

  // Rebuilds the table and cursor engine from scratch; a test may call it once per case.
  void Build(const TShape& aShape) {
    // The cursor half points into the table half.
    engine.reset();
    table.reset();
    shape = aShape;
    TFulltextShape s;
    // Adds the second wide string field that kText2 names.
    s.Fields = [](TnxFieldsDescriptor& aFields) { aFields.AddField(u"Text2", u"", nxtWideString, 40, 0, false); };
    s.Configure = [aShape](TnxFulltextDescriptor& aFulltext) {
      TnxFulltextIndexDescriptor* index = aFulltext.AddFulltextIndex(u"");
      index->TokenExtractorHub().AddFieldTokenExtractor(TFulltextTable::kTextField, u"Text");
      index->TokenExtractorHub().AddFieldTokenExtractor(kText2, u"Text2");
      // "Split" is added without a class; the tests show it splits the text into tokens at spaces.
      index->TokenFilterHub().AddTokenFilter(u"Split");
      // Lowercasing makes "B" and "b" one token, as the insert test expects.
      index->TokenFilterHub().AddTokenFilter(u"Lower", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
      auto* bits = static_cast<TnxBitArrayTokenIndexDescriptor*>(index->TokenIndexHub().AddTokenIndex(u"B"));
      bits->SetMaxTokenSize(aShape.MaxTokenSize);
      bits->SetPerFieldIndex(aShape.PerField);
      bits->SetPerLocationIndex(aShape.PerLocation);
      bits->SetSegmentIndex(aShape.Segment);
      bits->AddIndex(0);
      if (aShape.Reverse) bits->AddReverseIndex(0);
      if (aShape.MainIndex) {
        auto* indices = aFulltext.FindRelated<TnxMainIndicesDescriptor>();
        const int32_t tokens = indices->GetIndexFromName(u"Tokens");
        static_cast<TnxMainIndexTokenKeyDescriptor*>(indices->IndexDescriptor(tokens)->KeyDescriptor())
            ->SetIncludeLocation(aShape.MainWithLocation);
        auto* main = static_cast<TnxMainIndexTokenIndexDescriptor*>(
            index->TokenIndexHub().AddTokenIndex(u"M", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));
        main->SetMainIndexNumber(tokens);
      }
    };
    table = std::make_unique<TFulltextTable>(s);
    engine = TnxBaseFulltextCursorEngine::CreateFor(table->Engine(), nullptr);
    // Counters are zeroed and the hook installed only after the build, so the table's creation is
    // not counted.
    TWrites::Get().Total = 0;
    TWrites::Get().KeyInserts = 0;
    TWrites::Get().FailAt = 0;
    nxSetTokenIndexWriteHook(&TWrites::Hook);
  }

  TnxFieldsDescriptor& Fields() { return table->Table().Dict().FieldsDescriptor(); }
  TnxBitArrayTokenIndexTableEngine& Bits() {
    return dynamic_cast<TnxBitArrayTokenIndexTableEngine&>(*table->Fulltext().FulltextIndex(0).fiteGetTokenIndex(0));
  }

  // A null location leaves the ID field as InitRecord left it; the null location test relies on
  // that.
  std::vector<uint8_t> Record(std::optional<uint32_t> aLocation, const std::u16string& aText,
                              const std::u16string& aText2 = {}) {
    std::vector<uint8_t> record(size_t(Fields().RecordLength()) + 4, 0);
    Fields().InitRecord(record.data());
    if (aLocation) Fields().SetRecordField(TFulltextTable::kIdField, record.data(), &*aLocation);
    SetWide(record, TFulltextTable::kTextField, aText);
    SetWide(record, kText2, aText2);
    return record;
  }
  void SetWide(std::vector<uint8_t>& aRecord, int32_t aField, const std::u16string& aText) {
    // Empty text leaves the field as InitRecord set it.
    if (aText.empty()) return;
    std::vector<uint8_t> bytes(size_t(Fields().FieldDescriptor(aField)->Length()), 0);
    // Copies at most the field's length less two bytes, so the last unit stays zero; a 40-byte
    // field takes at most 19 units.
    std::memcpy(bytes.data(), aText.data(), std::min(bytes.size() - 2, aText.size() * 2));
    Fields().SetRecordField(aField, aRecord.data(), bytes.data());
  }

  // A missing old or new record passes nullptr with reference 0; Insert, Modify and Delete expect
  // the call to return 0.
  uint32_t Update(const std::vector<uint8_t>* aOld, const std::vector<uint8_t>* aNew, TnxRefNr aRefNr) {
    return engine->UpdateIndex(table->Trans(), aOld ? aOld->data() : nullptr, aOld ? aRefNr : 0,
                               aNew ? aNew->data() : nullptr, aNew ? aRefNr : 0);
  }
  void Insert(const std::vector<uint8_t>& aRecord, TnxRefNr aRefNr) {
    ASSERT_EQ(Update(nullptr, &aRecord, aRefNr), 0u);
  }
  void Modify(const std::vector<uint8_t>& aOld, const std::vector<uint8_t>& aNew, TnxRefNr aRefNr) {
    ASSERT_EQ(Update(&aOld, &aNew, aRefNr), 0u);
  }
  void Delete(const std::vector<uint8_t>& aRecord, TnxRefNr aRefNr) {
    ASSERT_EQ(Update(&aRecord, nullptr, aRefNr), 0u);
  }

  std::vector<TBitArrayEntry> Entries() {
    // Reads the arrays through the forward index engine, cutting tokens at the shape's key size.
    return ReadBitArrays(*Bits().IndexEngine(), table->Blobs(), &table->Trans(), shape.MaxTokenSize);
  }
  // "token/field" -> locations.
  std::map<std::string, std::set<uint32_t>> Locations() {
    std::map<std::string, std::set<uint32_t>> out;
    // The key pairs token and field; field -1 is the combined array, so "a" combined reads as
    // "a/-1".
    for (const auto& [key, set] : LocationsOf(Entries()))
      out[platform::Utf16ToUtf8(key.first) + "/" + std::to_string(key.second)] = set;
    return out;
  }
  // Every array's stored count matches its bits, and no array is empty.
  void ExpectSoundArrays() {
    // Checks every array read back: readable, its stored bit count equal to its bits, and not
    // empty.
    for (const TBitArrayEntry& e : Entries()) {
      EXPECT_TRUE(e.Readable) << platform::Utf16ToUtf8(e.Token);
      EXPECT_EQ(e.StoredCount, e.Bits.size()) << platform::Utf16ToUtf8(e.Token);
      EXPECT_FALSE(e.Bits.empty()) << platform::Utf16ToUtf8(e.Token);
    }
  }

  TShape shape;
  std::unique_ptr<TFulltextTable> table;
  std::unique_ptr<TnxBaseFulltextCursorEngine> engine;
};

using Locs = std::map<std::string, std::set<uint32_t>>;

// ---- what an insert stores ----

TEST_F(TokenIndexTest, InsertStoresEachDistinctTokenOncePerFieldAndCombined) {
  struct Case {
    const char* name;
    bool perField, perLocation;
    Locs expected;
  };
  // Worked case: "a B a A" in the text field and "a" in Text2 give a and b combined, a and b in
  // field 0 and a in field 1, all at location 7 and each stored once.
  const Case cases[] = {
      {"combined", false, true, {{"a/-1", {7}}, {"b/-1", {7}}}},
      {"per field", true, false, {{"a/0", {7}}, {"a/1", {7}}, {"b/0", {7}}}},
      {"both", true, true, {{"a/-1", {7}}, {"b/-1", {7}}, {"a/0", {7}}, {"a/1", {7}}, {"b/0", {7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TShape s;
    s.PerField = c.perField;
    s.PerLocation = c.perLocation;
    Build(s);
    Insert(Record(7, u"a B a A", u"a"), 1);
    EXPECT_EQ(Locations(), c.expected);
    ExpectSoundArrays();
  }
}

TEST_F(TokenIndexTest, WithoutPerFieldOrPerLocationNothingIsStored) {
  TShape s;
  s.PerLocation = false;
  Build(s);
  Insert(Record(7, u"a b"), 1);
  // No write at all is made, not even an empty array or key.
  EXPECT_EQ(TWrites::Get().Total.load(), 0);
  EXPECT_TRUE(Entries().empty());
}

// ---- changes ----

TEST_F(TokenIndexTest, ModifyWritesOnlyTheDifference) {
  Build({});
  const auto one = Record(3, u"alpha beta gamma");
  const auto two = Record(4, u"alpha gamma");
  Insert(one, 1);
  Insert(two, 2);
  const auto changed = Record(3, u"gamma delta alpha");
  // Zeroed after the two inserts, so only the modify's writes are counted.
  TWrites::Get().Total = 0;
  Modify(one, changed, 1);
  // beta goes (its last bit: the array and its key), delta comes (a new
  // array and its key).
  EXPECT_EQ(TWrites::Get().Total.load(), 4);
  // alpha and gamma keep both locations; beta, held only by record one, is gone entirely.
  EXPECT_EQ(Locations(), (Locs{{"alpha/-1", {3, 4}}, {"delta/-1", {3}}, {"gamma/-1", {3, 4}}}));
  ExpectSoundArrays();
}

TEST_F(TokenIndexTest, ModifyThatLeavesTheTokensAloneWritesNothing) {
  TShape s;
  s.PerField = true;
  s.Segment = true;
  s.Reverse = true;
  s.MainIndex = true;
  Build(s);
  const auto before = Record(3, u"Alpha beta beta", u"x");
  Insert(before, 1);
  const auto entries = Locations();
  TWrites::Get().Total = 0;
  // Case, order and repetition differ; the token sets do not.
  Modify(before, Record(3, u"beta ALPHA", u"X x"), 1);
  // A modify to the very same record writes nothing either.
  Modify(before, before, 1);
  EXPECT_EQ(TWrites::Get().Total.load(), 0);
  EXPECT_EQ(Locations(), entries);
}

TEST_F(TokenIndexTest, ALocationChangeMovesEveryToken) {
  TShape s;
  s.PerField = true;
  Build(s);
  const auto before = Record(3, u"a b", u"c");
  Insert(before, 1);
  // Only the location changes, 3 to 9, and every token of both fields moves with it, combined and
  // per field.
  Modify(before, Record(9, u"a b", u"c"), 1);
  EXPECT_EQ(Locations(), (Locs{{"a/-1", {9}}, {"b/-1", {9}}, {"c/-1", {9}}, {"a/0", {9}}, {"b/0", {9}}, {"c/1", {9}}}));
  ExpectSoundArrays();
}

TEST_F(TokenIndexTest, DeletingTheLastHolderTakesArraysAndKeys) {
  TShape s;
  s.Reverse = true;
  Build(s);
  const auto one = Record(1, u"shared one");
  const auto two = Record(2, u"shared");
  Insert(one, 1);
  Insert(two, 2);
  Delete(one, 1);
  EXPECT_EQ(Locations(), (Locs{{"shared/-1", {2}}}));
  Delete(two, 2);
  EXPECT_TRUE(Entries().empty());
  // The last delete also empties the reverse index; the final argument reads it as reversed.
  EXPECT_TRUE(ReadBitArrays(*Bits().ReverseIndexEngine(), table->Blobs(), &table->Trans(), 20, true).empty());
}

TEST_F(TokenIndexTest, ReverseKeysMirrorTheForwardKeys) {
  TShape s;
  s.Reverse = true;
  s.PerField = true;
  Build(s);
  Insert(Record(1, u"abc \U0001F600x"), 1);
  Insert(Record(600000, u"abc"), 2);
  auto forward = Entries();
  auto reverse = ReadBitArrays(*Bits().ReverseIndexEngine(), table->Blobs(), &table->Trans(), 20, true);
  const auto summary = [](const std::vector<TBitArrayEntry>& aEntries) {
    std::set<std::tuple<uint16_t, std::u16string, int16_t, int64_t>> out;
    // Compares segment, token, field and stored reference, so both indices must point at the same
    // arrays.
    for (const auto& e : aEntries) out.insert({e.Segment, e.Token, e.Field, e.Ref});
    return out;
  };
  EXPECT_EQ(summary(forward), summary(reverse));
  EXPECT_EQ(forward.size(), 6u);
}

// ---- segments ----

TEST_F(TokenIndexTest, SegmentArraysComeAndGoWithTheirSegments) {
  TShape s;
  s.Segment = true;
  Build(s);
  // Locations 5, 2*524288+3 and 2*524288+524287 fall in segments 0, 2 and 2, as the expected set
  // {0, 2} shows.
  const uint32_t inSeg0 = 5, inSeg2 = 2 * 524288 + 3, alsoSeg2 = 2 * 524288 + 524287;
  const auto a = Record(inSeg0, u"t");
  const auto b = Record(inSeg2, u"t");
  const auto c = Record(alsoSeg2, u"t");
  Insert(a, 1);
  Insert(b, 2);
  Insert(c, 3);
  // The segments holding an array for "t" in the combined keys.
  const auto segments = [&] { return SegmentsOf(Entries())[{u"t", -1}]; };
  EXPECT_EQ(Locations(), (Locs{{"t/-1", {inSeg0, inSeg2, alsoSeg2}}}));
  EXPECT_EQ(segments(), (std::set<uint32_t>{0, 2}));
  Delete(b, 2);
  EXPECT_EQ(segments(), (std::set<uint32_t>{0, 2})) << "segment 2 still holds c";
  Delete(c, 3);
  EXPECT_EQ(segments(), (std::set<uint32_t>{0}));
  Delete(a, 1);
  EXPECT_TRUE(Entries().empty()) << "the segment-level array and its key went with the last segment";
}

// ---- locations ----

TEST_F(TokenIndexTest, ANullLocationIsNeitherAddedNorRemoved) {
  Build({});
  const auto none = Record(std::nullopt, u"ghost");
  // A record with no location adds nothing.
  Insert(none, 1);
  EXPECT_TRUE(Entries().empty());
  const auto placed = Record(4, u"ghost");
  // Giving the record a location adds its tokens; taking it away below removes them.
  Modify(none, placed, 1);
  EXPECT_EQ(Locations(), (Locs{{"ghost/-1", {4}}}));
  Modify(placed, none, 1);
  EXPECT_TRUE(Entries().empty());
  TWrites::Get().Total = 0;
  // Deleting a record with no location writes nothing.
  Delete(none, 1);
  EXPECT_EQ(TWrites::Get().Total.load(), 0);
}

TEST_F(TokenIndexTest, TwoRecordsAtOneLocationSharingATokenFailNamingTheLocation) {
  Build({});
  Insert(Record(12345, u"same other"), 1);
  const auto second = Record(12345, u"same");
  try {
    // Location 12345 already holds "same" from record 1, so the second record's bit is already
    // set; the message names the location.
    Update(nullptr, &second, 2);
    FAIL() << "no violation";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeKeyViolation);
    EXPECT_NE(platform::Utf16ToUtf8(std::u16string(e.Message())).find("12345"), std::string::npos)
        << platform::Utf16ToUtf8(std::u16string(e.Message()));
  }
}

TEST_F(TokenIndexTest, RemovingATokenThatIsNotStoredIsAViolation) {
  Build({});
  Insert(Record(1, u"kept"), 1);
  const auto never = Record(2, u"never");
  try {
    // "never" was never stored at location 2, so removing it raises a key violation.
    Update(&never, nullptr, 2);
    FAIL() << "no violation";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeKeyViolation);
  }
}

// ---- token text ----

TEST_F(TokenIndexTest, TokensAreCutAtWholeCodePointsAndPrecomposed) {
  TShape s;
  s.MaxTokenSize = 5;
  Build(s);
  // "abcd" then a pair: five units would split the pair, so four stay.
  // Two tokens equal in their first five units are one token. e + U+0301
  // is é precomposed.
  const auto before = Record(1, u"abcd\U0001F600 abcdefX abcdefY e\u0301t\u00E9");
  Insert(before, 1);
  EXPECT_EQ(Locations(), (Locs{{"abcd/-1", {1}}, {"abcde/-1", {1}}, {"\u00E9t\u00E9/-1", {1}}}));
  TWrites::Get().Total = 0;
  // 😁 is cut away as 😀 was, "abcdefZ" keeps "abcde", and "éte" with U+0301 precomposes to "été",
  // so no token changes and nothing is written.
  Modify(before, Record(1, u"abcd\U0001F601 abcdefZ \u00E9te\u0301"), 1);
  EXPECT_EQ(TWrites::Get().Total.load(), 0) << "the cut and precomposed tokens did not change";
}

// ---- main index ----

TEST_F(TokenIndexTest, MainIndexHoldsOneKeyPerTokenAndRecord) {
  struct Case {
    const char* name;
    bool withLocation;
  };
  for (const Case& c : {Case{"with location", true}, Case{"without location", false}}) {
    SCOPED_TRACE(c.name);
    TShape s;
    s.MainIndex = true;
    s.MainWithLocation = c.withLocation;
    Build(s);
    TnxBaseIndexEngine& index =
        table->MainIndices()->Indices(table->Table().Dict().IndicesDescriptor()->GetIndexFromName(u"Tokens"));
    // The key engine's own token size, used to read the keys back.
    const int32_t max = dynamic_cast<TnxMainIndexTokenKeyEngine&>(index.KeyEngine()).MaxTokenSize();
    const auto keys = [&] {
      auto entries = ReadMainIndexKeys(index, &table->Trans(), max, c.withLocation);
      return std::multiset<TMainIndexEntry>(entries.begin(), entries.end());
    };
    // Without the location the keys hold 0, so both records' green keys differ only by reference.
    const uint32_t at = c.withLocation ? 70 : 0;
    const uint32_t at2 = c.withLocation ? 71 : 0;
    // Duplicates are dropped: record 11 gets one key each for red, green and blue, at location 70.
    const auto one = Record(70, u"red green red", u"blue");
    const auto two = Record(71, u"green");
    Insert(one, 11);
    Insert(two, 12);
    EXPECT_EQ(keys(), (std::multiset<TMainIndexEntry>{
                          {u"blue", at, 11}, {u"green", at, 11}, {u"green", at2, 12}, {u"red", at, 11}}));
    // Only red stays, so the green and blue keys of reference 11 go.
    Modify(one, Record(70, u"red"), 11);
    EXPECT_EQ(keys(), (std::multiset<TMainIndexEntry>{{u"green", at2, 12}, {u"red", at, 11}}));
    Delete(two, 12);
    EXPECT_EQ(keys(), (std::multiset<TMainIndexEntry>{{u"red", at, 11}}));
  }
}

// ---- failures ----

TEST_F(TokenIndexTest, ARefusedKeyInsertRaisesAndTheRollbackLeavesNothing) {
  TShape s;
  s.Reverse = true;
  s.Segment = true;
  Build(s);
  Insert(Record(1, u"old"), 1);
  // Committed, so each rollback below returns to the state with "old" alone.
  table->Commit();
  const auto before = Locations();
  const auto added = Record(2, u"new old");
  // "new" takes four keys: forward and reverse, for its segment and for
  // the segment level.
  for (int failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE(failAt);
    // The counter restarts for each attempt, so FailAt picks the n-th key insert of this update.
    TWrites::Get().KeyInserts = 0;
    TWrites::Get().FailAt = failAt;
    try {
      Update(nullptr, &added, 2);
      ADD_FAILURE() << "no failure";
    } catch (const EnxBitArrayTokenIndexCursorEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeKeyViolation);
    }
    // The rollback must undo whatever part of "new" was written before the refused insert.
    table->Rollback();
    TWrites::Get().FailAt = 0;
    EXPECT_EQ(Locations(), before);
    ExpectSoundArrays();
  }
  // And the index still works after the rollbacks.
  Insert(Record(2, u"new old"), 2);
  EXPECT_EQ(Locations(), (Locs{{"new/-1", {2}}, {"old/-1", {1, 2}}}));
}

// ---- changes gathered over many records ----

// (segment, token, field) -> the array's stored bytes, read through one
// index; the reverse index must name the same arrays.
using TStored = std::map<std::tuple<uint16_t, std::u16string, int16_t>, std::string>;

class TokenIndexBatchTest : public TokenIndexTest {
protected:
  // Maps each array to its raw stored bytes, so batched and direct runs can be compared byte for
  // byte.
  TStored Stored(bool aReverse = false) {
    TnxBaseIndexEngine* index = aReverse ? Bits().ReverseIndexEngine() : Bits().IndexEngine();
    TStored out;
    for (const TBitArrayEntry& e :
         ReadBitArrays(*index, table->Blobs(), &table->Trans(), shape.MaxTokenSize, aReverse))
      out[{e.Segment, e.Token, e.Field}] = table->RawBytes(e.Ref);
    return out;
  }
  // The same records changes, applied one by one or inside a write batch,
  // give the same stored bytes.
  struct TStep {
    std::optional<uint32_t> OldLocation, NewLocation;
    std::u16string OldText, NewText;
  };
  // Every step uses reference 1; a step with no text and no location stands for no record on that
  // side.
  void Apply(const std::vector<TStep>& aSteps) {
    for (const TStep& step : aSteps) {
      const auto oldRecord = Record(step.OldLocation, step.OldText);
      const auto newRecord = Record(step.NewLocation, step.NewText);
      ASSERT_EQ(Update(step.OldText.empty() && !step.OldLocation ? nullptr : &oldRecord,
                       step.NewText.empty() && !step.NewLocation ? nullptr : &newRecord, 1),
                0u);
    }
  }
  // Every kind of key at once: per field, combined, per segment and reversed.
  static TShape FullShape() {
    TShape s;
    s.PerField = true;
    s.Segment = true;
    s.Reverse = true;
    return s;
  }
};

TEST_F(TokenIndexBatchTest, ABatchStoresTheSameBytesAsWritesOneByOne) {
  // The segment width the segment test shows: location kSeg+5 lies in segment 1.
  constexpr uint32_t kSeg = 524288;
  // Arrays that grow past their end, lose bits below it, go and come back
  // within the batch, move between segments, and a token that comes and
  // goes again before the flush.
  std::vector<TStep> before, steps;
  for (uint32_t i = 0; i < 40; ++i)
    before.push_back({{}, i * 3, u"", i % 2 ? u"odd common" : u"even common gone"});
  steps.push_back({uint32_t{0}, uint32_t{0}, u"even common gone", u"even common"});  // a stored bit goes
  steps.push_back({uint32_t{6}, uint32_t{6}, u"even common gone", u"even common"});
  for (uint32_t i = 40; i < 80; ++i) steps.push_back({{}, i * 3, u"", u"common later"});  // growth
  steps.push_back({{}, uint32_t{kSeg + 5}, u"", u"common fresh"});  // a new segment
  // The record made in the step before is deleted before the flush, so its arrays need never be
  // written.
  steps.push_back({uint32_t{kSeg + 5}, {}, u"common fresh", u""});  // made and gone
  steps.push_back({{}, uint32_t{2 * kSeg + 1}, u"", u"fresh"});
  // Every "gone" goes (its stored array is deleted), then comes back.
  for (uint32_t i = 4; i < 40; i += 2) steps.push_back({i * 3, i * 3, u"even common gone", u"even common"});
  steps.push_back({{}, uint32_t{1000}, u"", u"gone again"});
  // The record at 3 keeps its text and moves into segment 1.
  steps.push_back({uint32_t{3}, uint32_t{kSeg + 3}, u"odd common", u"odd common"});  // location moves
  steps.push_back({{}, uint32_t{4000}, u"", u"later"});                                // a zero gap

  // Same records and steps, once written one by one and once gathered in a write batch and
  // flushed; forward and reverse must name the same arrays.
  const auto run = [&](bool aBatch) {
    Build(FullShape());
    Apply(before);
    table->Commit();
    if (aBatch) table->Engine()->BeginWriteBatch(table->Trans());
    Apply(steps);
    if (aBatch) {
      table->Engine()->FlushWriteBatch(table->Trans());
      table->Engine()->EndWriteBatch();
    }
    table->Commit();
    ExpectSoundArrays();
    EXPECT_EQ(Stored(true), Stored());
    return std::make_pair(Stored(), Locations());
  };
  const auto direct = run(false);
  const auto batched = run(true);
  EXPECT_EQ(batched.first, direct.first);
  EXPECT_EQ(batched.second, direct.second);
  // Only the location from the "gone again" step is left, as traced above.
  EXPECT_EQ(direct.second.at("gone/-1"), (std::set<uint32_t>{1000}));
}

TEST_F(TokenIndexBatchTest, InconsistenciesRaiseWhenTheRecordIsProcessed) {
  struct Case {
    const char* name;
    std::vector<TStep> steps;
    const char* message;
  };
  const Case cases[] = {
      {"two records at one location", {{{}, uint32_t{7}, u"", u"a"}, {{}, uint32_t{7}, u"", u"a b"}}, "location 7"},
      {"a stored token that is not there", {{uint32_t{9}, {}, u"x", u""}}, "not stored"},
      {"a bit cleared twice", {{uint32_t{1}, {}, u"a", u""}, {uint32_t{1}, {}, u"a", u""}}, ""},
      {"a bit not set", {{uint32_t{2}, {}, u"a", u""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(FullShape());
    // The baseline: "a" at locations 1 and 3.
    Apply({{{}, uint32_t{1}, u"", u"a"}, {{}, uint32_t{3}, u"", u"a"}});
    table->Commit();
    const TStored stored = Stored();
    table->Engine()->BeginWriteBatch(table->Trans());
    try {
      for (const TStep& step : c.steps) {
        const auto oldRecord = Record(step.OldLocation, step.OldText);
        const auto newRecord = Record(step.NewLocation, step.NewText);
        // Here the location alone picks whether a side is passed, unlike Apply.
        Update(step.OldLocation ? &oldRecord : nullptr, step.NewLocation ? &newRecord : nullptr, 1);
      }
      ADD_FAILURE() << "no failure";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeKeyViolation);
      // An empty expected message matches any text; only the code is checked there.
      EXPECT_NE(platform::Utf16ToUtf8(e.Message()).find(c.message), std::string::npos)
          << platform::Utf16ToUtf8(e.Message());
    }
    // The batch is ended before the rollback, and the rollback leaves the stored bytes as they
    // were.
    table->Engine()->EndWriteBatch();
    table->Rollback();
    EXPECT_EQ(Stored(), stored);
  }
}

TEST_F(TokenIndexBatchTest, AFailedFlushRollsBackToTheStateBefore) {
  // Key inserts at the flush: "new" and "newer" at their segment and at
  // the segment level, forward and reverse.
  for (int failAt = 1; failAt <= 8; ++failAt) {
    SCOPED_TRACE(failAt);
    Build(FullShape());
    Apply({{{}, uint32_t{1}, u"", u"old"}});
    table->Commit();
    const TStored stored = Stored();
    table->Engine()->BeginWriteBatch(table->Trans());
    // Two tokens, each at its segment and at segment level, forward and reverse: eight key
    // inserts, all made at the flush.
    Apply({{{}, uint32_t{2}, u"", u"new old"}, {{}, uint32_t{3}, u"", u"newer"}});
    // Counted from here, so FailAt counts only the flush's key inserts.
    TWrites::Get().KeyInserts = 0;
    TWrites::Get().FailAt = failAt;
    EXPECT_THROW(table->Engine()->FlushWriteBatch(table->Trans()), EnxBitArrayTokenIndexCursorEngineException);
    table->Engine()->EndWriteBatch();
    table->Rollback();
    TWrites::Get().FailAt = 0;
    EXPECT_EQ(Stored(), stored);
    // Nothing of the failed batch lingers in the buffer.
    Insert(Record(4, u"old"), 4);
    EXPECT_EQ(Locations(), (Locs{{"old/-1", {1, 4}}, {"old/0", {1, 4}}}));
  }
}

TEST_F(TokenIndexBatchTest, OnlyTheOutermostLevelEndsTheBatch) {
  struct Case {
    const char* name;
    bool innerFlush;  // an inner flush writes what is gathered so far
  };
  // Batches nest; an inner EndWriteBatch does not end the outer batch, and only a flush writes
  // what is gathered.
  for (const Case& c : {Case{"inner end only", false}, Case{"inner flush", true}}) {
    SCOPED_TRACE(c.name);
    Build(FullShape());
    TnxBaseFulltextTableEngine& engine = *table->Engine();
    engine.BeginWriteBatch(table->Trans());
    Insert(Record(1, u"a"), 1);
    engine.BeginWriteBatch(table->Trans());
    Insert(Record(2, u"a b"), 2);
    if (c.innerFlush) engine.FlushWriteBatch(table->Trans());
    engine.EndWriteBatch();
    // Without the inner flush, "b" from record 2 still waits in the buffer; with it, "b" is stored
    // already.
    EXPECT_EQ(Locations().count("b/-1"), c.innerFlush ? 1u : 0u);
    Insert(Record(3, u"b"), 3);
    engine.FlushWriteBatch(table->Trans());
    engine.EndWriteBatch();
    EXPECT_EQ(Locations(), (Locs{{"a/-1", {1, 2}}, {"a/0", {1, 2}}, {"b/-1", {2, 3}}, {"b/0", {2, 3}}}));
    ExpectSoundArrays();
  }
}

TEST_F(TokenIndexBatchTest, ARollbackUnderGatheredChangesFailsTheFlush) {
  Build(FullShape());
  TnxBaseFulltextTableEngine& engine = *table->Engine();
  Insert(Record(1, u"a"), 1);
  table->Commit();
  const TStored stored = Stored();
  engine.BeginWriteBatch(table->Trans());
  Insert(Record(2, u"a b"), 2);
  // A level that wrote to the table was rolled back while the batch held
  // changes read from it.
  engine.Rollback(table->Trans());
  try {
    engine.FlushWriteBatch(table->Trans());
    ADD_FAILURE() << "no failure";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeTransactionCorrupt);
  }
  engine.EndWriteBatch();
  table->Rollback();
  EXPECT_EQ(Stored(), stored);
}

TEST_F(TokenIndexBatchTest, ManyArraysInOneBatchStoreTheSameBytesAsWritesOneByOne) {
  // Enough arrays that the buffer's lookup table grows several times while
  // tokens met before are looked up again, in both fields, with tokens
  // that differ only in case, composition or non-ASCII units.
  static const char16_t* const kExtra[] = {u"\u00E9t\u00E9", u"e\u0301te\u0301", u"\u0100x", u"\u00FFx",
                                           u"\u0416\u0436", u"\u4E2D\u6587", u"na\u00EFve", u"\U0001F600z"};
  // Maps n+100's decimal digits, lowest first, to letters: word(5) is 105 as 'f', 'a', 'b', giving
  // "wfab".
  const auto word = [](uint32_t n) {
    std::u16string w = u"w";
    for (uint32_t v = n + 100; v > 0; v /= 10) w += char16_t(u'a' + v % 10);
    return w;
  };
  std::vector<TStep> before, steps;
  // Sixty committed records whose tokens repeat every 17 and every 5 records.
  for (uint32_t i = 0; i < 60; ++i) before.push_back({{}, i, u"", word(i % 17) + u" " + word(i % 5)});
  for (uint32_t i = 60; i < 260; ++i) {
    // One in three starts with capital "W", which lowercasing turns into the same token as the
    // others.
    const std::u16string last = i % 3 ? word(i / 2) : Concat({u"W", word(i / 2).substr(1)});
    const std::u16string text =
        Concat({word(i), u" ", word(i % 17), u" ", last, u" ", kExtra[i % std::size(kExtra)]});
    steps.push_back({{}, i, u"", text});
  }
  // Every fourth earlier record trades its tokens for one new word.
  for (uint32_t i = 0; i < 60; i += 4) steps.push_back({i, i, word(i % 17) + u" " + word(i % 5), word(i + 1000)});
  std::vector<std::pair<TStored, Locs>> results;
  for (const bool batch : {false, true}) {
    Build(FullShape());
    Apply(before);
    table->Commit();
    if (batch) table->Engine()->BeginWriteBatch(table->Trans());
    Apply(steps);
    if (batch) {
      table->Engine()->FlushWriteBatch(table->Trans());
      table->Engine()->EndWriteBatch();
    }
    table->Commit();
    ExpectSoundArrays();
    results.emplace_back(Stored(), Locations());
  }
  EXPECT_GT(results[0].first.size(), size_t{1000});
  EXPECT_EQ(results[1].first, results[0].first);
  EXPECT_EQ(results[1].second, results[0].second);
  // kExtra entries 0 and 1 are "été" composed and decomposed; of records 60 to 259, 50 have i % 8
  // of 0 or 1.
  EXPECT_EQ(results[0].second.at("\u00E9t\u00E9/-1").size(), size_t{50}) << "composed and decomposed are one token";
}

TEST_F(TokenIndexBatchTest, ArraysKeptAcrossFlushesAreWrittenInKeyOrder) {
  // New arrays take their BLOBs in the order the flush writes them. A
  // flush over arrays kept from an earlier one must write in the same key
  // order as a flush whose arrays were all looked up afresh, so both store
  // the same references. The second batch meets new tokens in falling
  // key order, between, before and after the kept ones.
  const auto word = [](int n) { return std::u16string{u't', char16_t(u'a' + n / 26), char16_t(u'a' + n % 26)}; };
  std::vector<TStep> first, second;
  // The first batch holds the even tokens 40 to 78 and "common".
  for (int i = 40; i < 80; i += 2) first.push_back({{}, uint32_t(i), u"", word(i) + u" common"});
  // Falls from 119 by 3, so new tokens meet the kept ones out of key order and on both sides of
  // them.
  for (int i = 119; i >= 1; i -= 3) second.push_back({{}, uint32_t(200 + i), u"", word(i) + u" common " + word(i + 1)});
  second.push_back({uint32_t{40}, uint32_t{40}, word(40) + u" common", word(41)});
  std::vector<std::vector<TBitArrayEntry>> results;
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "looked up afresh");
    Build(FullShape());
    TnxBaseFulltextTableEngine& engine = *table->Engine();
    engine.BeginWriteBatch(table->Trans());
    Apply(first);
    engine.FlushWriteBatch(table->Trans());
    if (!keep) Bits().WriteBuffer()->Spoil();  // nothing waits: only forgets the arrays
    Apply(second);
    engine.FlushWriteBatch(table->Trans());
    engine.EndWriteBatch();
    table->Commit();
    ExpectSoundArrays();
    results.push_back(Entries());
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); ++i) {
    const TBitArrayEntry& a = results[0][i];
    const TBitArrayEntry& b = results[1][i];
    EXPECT_TRUE(a.Token == b.Token && a.Field == b.Field && a.Segment == b.Segment && a.Bits == b.Bits)
        << platform::Utf16ToUtf8(a.Token) << " / " << platform::Utf16ToUtf8(b.Token);
    // Equal references show both runs took their BLOBs in the same order.
    EXPECT_EQ(a.Ref, b.Ref) << platform::Utf16ToUtf8(a.Token) << "/" << a.Field << "/" << a.Segment;
  }
}

TEST_F(TokenIndexBatchTest, KeptArraysTakeChangesAnywhereInLaterFlushes) {
  // After a flush a kept array holds only its last bytes; later flushes
  // of the same batch set and clear bits below them, inside them and past
  // them, empty an array and make it again: the stored bytes must equal
  // those of the same changes written one by one.
  std::vector<std::vector<TStep>> rounds(4);
  // Round 0 sets every even bit below 400; one in two also holds "grow even".
  for (uint32_t i = 0; i < 400; i += 2) rounds[0].push_back({{}, i, u"", i % 4 ? u"grow" : u"grow even"});
  rounds[0].push_back({{}, uint32_t{900}, u"", u"far"});
  for (uint32_t i = 1; i < 400; i += 6) rounds[1].push_back({{}, i, u"", u"grow"});  // below and in the kept bytes
  for (uint32_t i = 400; i < 520; ++i) rounds[1].push_back({{}, i, u"", u"grow"});   // past them
  for (uint32_t i = 0; i < 400; i += 20) rounds[1].push_back({i, i, u"grow even", u"grow"});  // bits go below
  // "far" loses its only bit and its array goes; round 3 makes it again lower down.
  rounds[2].push_back({uint32_t{900}, {}, u"far", u""});  // the array goes
  for (uint32_t i = 3; i < 520; i += 50) rounds[2].push_back({{}, 1000 + i, u"", u"grow far"});
  for (uint32_t i = 7; i < 400; i += 6) rounds[3].push_back({{}, i, u"", u"far"});  // made again, low
  rounds[3].push_back({uint32_t{1003}, uint32_t{1003}, u"grow far", u"grow"});
  rounds[3].push_back({uint32_t{516}, {}, u"grow", u""});

  const auto run = [&](bool aBatch) {
    Build(FullShape());
    TnxBaseFulltextTableEngine& engine = *table->Engine();
    if (aBatch) engine.BeginWriteBatch(table->Trans());
    for (const auto& round : rounds) {
      Apply(round);
      if (aBatch) engine.FlushWriteBatch(table->Trans());
    }
    if (aBatch) engine.EndWriteBatch();
    table->Commit();
    ExpectSoundArrays();
    return std::make_pair(Stored(), Locations());
  };
  const auto direct = run(false);
  const auto batched = run(true);
  EXPECT_EQ(batched.first, direct.first);
  EXPECT_EQ(batched.second, direct.second);
  // Round 3 adds "far" at 7, 13, ..., 397 (66 locations); of eleven "grow far" records from round
  // 2, the one at 1003 loses it, leaving 10.
  EXPECT_EQ(direct.second.at("far/-1").size(), size_t{66 + 10}) << "made again, and in \"grow far\"";
}

TEST_F(TokenIndexBatchTest, TokensThatMakeOneKeyShareOneArray) {
  // Tokens longer than the key's room make the same key: the buffer must
  // answer one array for all of them, however often it is asked.
  TShape s;
  s.MaxTokenSize = 5;
  Build(s);
  table->Engine()->BeginWriteBatch(table->Trans());
  TnxBitArrayWriteBuffer& buffer = *Bits().WriteBuffer();
  // With MaxTokenSize 5, "abcdefX", "abcdefY" and "abcde" all cut to the key "abcde".
  TnxBitArrayWriteBuffer::TArray& first = buffer.Find(table->Trans(), 0, u"abcdefX", -1);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(&buffer.Find(table->Trans(), 0, u"abcdefY", -1), &first);
    EXPECT_EQ(&buffer.Find(table->Trans(), 0, u"abcdefX", -1), &first);
    EXPECT_EQ(&buffer.Find(table->Trans(), 0, u"abcde", -1), &first);
  }
  // Same token in segment 1 is another array, as is "abcd", a shorter key.
  EXPECT_NE(&buffer.Find(table->Trans(), 1, u"abcdefX", -1), &first) << "another segment";
  EXPECT_NE(&buffer.Find(table->Trans(), 0, u"abcd", -1), &first);
  table->Engine()->EndWriteBatch();
}

// ---- the distinct tokens of a stream ----

// Hands out a fixed list of (text, field) tokens.
class TListTokenSource : public TnxBaseTokenSourceCursorEngine {
public:
  // The base is built with no parent; the tokens are handed out as given, in order.
  explicit TListTokenSource(std::vector<std::pair<std::u16string, int16_t>> aTokens)
      : TnxBaseTokenSourceCursorEngine(nullptr), lsTokens(std::move(aTokens)) {}
  // Rewinds to the first token, so one source can be read more than once.
  void Reset() override { lsNext = 0; }
  InxTokenRef NextToken() override {
    // A null token ends the stream.
    if (lsNext >= lsTokens.size()) return nullptr;
    const auto& [text, field] = lsTokens[lsNext++];
    return TnxToken::New(text, 1, field);
  }

private:
  std::vector<std::pair<std::u16string, int16_t>> lsTokens;
  size_t lsNext = 0;
};

// Byte comparison over precomposed then truncated tokens; the flags state that the transformer
// precomposes first and cuts to aMaxTokenSize.
TnxTokenNormalizer PrecomposingNormalizer(int32_t aMaxTokenSize) {
  TnxTokenNormalizer n;
  n.Comparer = InxWideStringComparerRef(nxCreate<TnxWideStringByteComparer>());
  std::vector<InxWideStringTransformerRef> steps;
  steps.push_back(InxWideStringTransformerRef(nxCreate<TnxWideStringPreComposeTransformer>()));
  steps.push_back(InxWideStringTransformerRef(nxCreate<TnxWideStringTruncateTransformer>(aMaxTokenSize)));
  n.Transformer = InxWideStringTransformerRef(nxCreate<TnxWideStringTransformerHub>(std::move(steps)));
  n.PrecomposeThenCut = true;
  n.ByteOrder = true;
  n.MaxTokenSize = aMaxTokenSize;
  return n;
}

TEST(TokenNormalizerTest, TheShortRouteAnswersAsTheTransformer) {
  std::u16string below;  // every unit below U+0300 but U+0000
  for (char16_t c = 1; c < 0x300; ++c) below += c;
  std::vector<std::u16string> tokens = {u"",
                                        u"abc",
                                        u"e\u0301",
                                        u"\u0301e",
                                        u"A\u030A",
                                        u"\u1100\u1161",
                                        u"\u212B",
                                        u"abcd\U0001F600",
                                        u"abcde\U0001F600",
                                        u"\xD800x",
                                        u"x\xDC00",
                                        below};
  // Adds the low-range string in pieces of seven units.
  for (size_t at = 0; at + 7 <= below.size(); at += 7) tokens.push_back(below.substr(at, 7));
  // Cut lengths include 0, a cut inside a surrogate pair and one longer than any token.
  for (const int32_t max : {0, 1, 5, 6, 2000}) {
    const TnxTokenNormalizer n = PrecomposingNormalizer(max);
    for (const std::u16string& token : tokens) {
      SCOPED_TRACE(::testing::Message() << "max " << max << ", token " << platform::Utf16ToUtf8(token.substr(0, 8)));
      // "left over" checks that Normalize replaces the output rather than appending to it.
      std::u16string fast = u"left over", full;
      n.Normalize(token, fast);
      n.Transformer->Transform(token, full);
      EXPECT_TRUE(fast == full);
    }
  }
}

TEST(UniqueTokenContainerTest, ListsEqualThoseOfASortedListTakingEachTokenInTurn) {
  // The lists as a sorted list without duplicates holds them when it takes
  // the tokens one by one (the first of equal tokens stays), the combined
  // list taking each field's list in field order. Some tokens share their
  // first four units.
  const std::vector<std::pair<std::u16string, int16_t>> tokens = {
      {u"pear", 0},    {u"Apple", 0}, {u"apple", 0},     {u"\u0100x", 0}, {u"\u00FFx", 1}, {u"pear", 1},
      {u"e\u0301", 1}, {u"\u00E9", 0}, {u"APPLE", 2},    {u"zebra", 2},   {u"", 0},        {u"abcdefgh", 1},
      {u"abcdefXY", 1}, {u"Zebra", 0}, {u"\u00E9", 2},   {u"pear", 0},        {u"zebras", 2},  {u"zebrb", 2},
      {u"zebr", 2},     {u"zeb", 2}};
  struct Case {
    const char* name;
    TnxTokenNormalizer normalizer;
  };
  TnxTokenNormalizer collated;
  collated.Comparer = InxWideStringComparerRef(nxCreate<TnxWideStringCompareStringWComparer>(1033u, 1u));
  collated.Transformer = InxWideStringTransformerRef(nxCreate<TnxWideStringTruncateTransformer>(6));
  collated.MaxTokenSize = 6;
  const Case cases[] = {{"bytes, precomposed", PrecomposingNormalizer(6)}, {"collation ignoring case", collated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = [&](const std::vector<std::u16string>& aTokens) {
      TnxWideStringList list(c.normalizer.Comparer, c.normalizer.Transformer);
      list.SetDuplicates(platform::TDuplicates::dupIgnore);
      list.SetSorted(true);
      for (const std::u16string& t : aTokens) list.Add(t);
      std::vector<std::u16string> out;
      for (int32_t i = 0; i < list.GetCount(); ++i) out.push_back(list.wsGetString(i));
      return out;
    };
    TListTokenSource source(tokens);
    // The three settings in which the container keeps at least one list; both off is not tried.
    for (const auto& [combined, perField] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
      SCOPED_TRACE(::testing::Message() << "combined " << combined << ", per field " << perField);
      const TnxUniqueTokenContainer container(source, c.normalizer, combined, perField);
      std::vector<std::u16string> all;
      if (perField) {
        // Fields 0, 1 and 2 appear in the tokens, so three per-field lists.
        ASSERT_EQ(container.PerFieldCount(), 3);
        for (int16_t field = 0; field < 3; ++field) {
          std::vector<std::u16string> own;
          for (const auto& [text, f] : tokens)
            if (f == field) own.push_back(text);
          const std::vector<std::u16string> want = reference(own);
          ASSERT_NE(container.PerField(field), nullptr);
          EXPECT_EQ(*container.PerField(field), want) << "field " << field;
          all.insert(all.end(), want.begin(), want.end());
        }
      } else {
        EXPECT_EQ(container.PerFieldCount(), 0);
        // With no per-field lists the combined list takes the tokens in stream order.
        for (const auto& token : tokens) all.push_back(token.first);
      }
      if (combined) {
        ASSERT_NE(container.Combined(), nullptr);
        EXPECT_EQ(*container.Combined(), reference(all));
      } else {
        EXPECT_EQ(container.Combined(), nullptr);
      }
    }
  }
}

TEST(UniqueTokenContainerTest, ARefilledContainerEqualsANewOne) {
  // One container read again stream after stream keeps its strings' room;
  // nothing of an earlier stream may show in a later one's lists.
  using Stream = std::vector<std::pair<std::u16string, int16_t>>;
  const std::u16string long1 = u"a token far longer than the room inside a string";
  const std::u16string long2 = u"another token far longer than that room";
  std::vector<std::pair<const char*, Stream>> streams = {
      {"three fields, long tokens and duplicates",
       {{long1, 0}, {u"pear", 0}, {long2, 1}, {long1, 1}, {long1, 0}, {u"Zebra", 2}, {long2, 2}, {u"e\u0301", 2}}},
      {"one field, fewer tokens", {{long2, 0}, {u"apple", 0}}},
      {"nothing", {}},
      {"only field 2", {{u"pear", 2}, {long1, 2}}},
      {"many tokens, each twice", {}},
      {"fields 0 and 1", {{u"\u00E9", 1}, {long2, 0}, {u"pear", 1}}},
  };
  // Fills stream 4: 300 tokens, each twice, of 11 to 40 units, spread over fields 0 to 2.
  for (int i = 0; i < 300; ++i)
    for (int twice = 0; twice < 2; ++twice)
      streams[4].second.emplace_back(long1.substr(0, size_t(10 + i % 30)) + std::u16string(1, char16_t(u'a' + i % 26)),
                                    int16_t(i % 3));
  TnxTokenNormalizer collated;
  collated.Comparer = InxWideStringComparerRef(nxCreate<TnxWideStringCompareStringWComparer>(1033u, 1u));
  collated.Transformer = InxWideStringTransformerRef(nxCreate<TnxWideStringTruncateTransformer>(20));
  collated.MaxTokenSize = 20;
  const std::pair<const char*, TnxTokenNormalizer> normalizers[] = {{"bytes", PrecomposingNormalizer(20)},
                                                                    {"collation", collated}};
  for (const auto& [name, normalizer] : normalizers)
    for (const auto& [combined, perField] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
      SCOPED_TRACE(::testing::Message() << name << ", combined " << combined << ", per field " << perField);
      TListTokenSource first(streams.front().second);
      // Built on the first stream, then refilled for each stream in the order below.
      TnxUniqueTokenContainer reused(first, normalizer, combined, perField);
      // Each stream twice in a row, then all in reverse order.
      std::vector<size_t> order;
      // Each stream twice in a row, then all streams from last to first, so long and short streams
      // follow one another.
      for (size_t i = 0; i < streams.size(); ++i) order.insert(order.end(), {i, i});
      for (size_t i = streams.size(); i-- > 0;) order.push_back(i);
      for (const size_t at : order) {
        SCOPED_TRACE(streams[at].first);
        TListTokenSource source(streams[at].second);
        reused.Refill(source, normalizer, combined, perField);
        // A new container read from the same source after Refill gives the lists to compare
        // against.
        const TnxUniqueTokenContainer fresh(source, normalizer, combined, perField);
        ASSERT_EQ(reused.Combined() != nullptr, fresh.Combined() != nullptr);
        if (fresh.Combined()) {
          EXPECT_EQ(*reused.Combined(), *fresh.Combined());
        }
        ASSERT_EQ(reused.PerFieldCount(), fresh.PerFieldCount());
        for (int32_t field = 0; field < fresh.PerFieldCount(); ++field) {
          ASSERT_EQ(reused.PerField(field) != nullptr, fresh.PerField(field) != nullptr) << "field " << field;
          if (fresh.PerField(field)) {
            EXPECT_EQ(*reused.PerField(field), *fresh.PerField(field)) << "field " << field;
          }
        }
      }
    }
}

}  // namespace
}  // namespace revurov::testing
