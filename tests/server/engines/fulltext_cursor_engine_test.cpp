// The cursor half of fulltext maintenance: the tree a table cursor builds
// from the table half, the token streams its extractors and filters make
// from the old and the new record, and the update helpers' life.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/text.h"
#include "server/engines/fulltext_cursor_engine.h"
#include "server/engines/fulltext_extractors.h"
#include "server/engines/fulltext_filters.h"
#include "server/engines/fulltext_token_index_base.h"
#include "server/engines/fulltext_token_indices.h"
#include "support/fulltext_table.h"
#include "support/fulltext_token_probe.h"
#include "support/test_size.h"

namespace revurov::testing {
namespace {

using Lines = std::vector<std::string>;

// Field numbers after ID (0) and Text (1, WideString of 40).
constexpr int32_t kShort = 2, kNull = 3, kNumber = 4, kShortCp = 5, kNullCp = 6;

// Adds fields 2..6 in the order of the k constants. The two Cp fields get a locale descriptor
// whose storage code page is overridden to 1251; their extractors then widen bytes through that
// code page, so 0xC0 becomes U+0410.
void AddFields(TnxFieldsDescriptor& aFields) {
  aFields.AddField(u"Short", u"", nxtShortString, 20, 0, false);
  aFields.AddField(u"Null", u"", nxtNullString, 20, 0, false);
  aFields.AddField(u"Number", u"", nxtInt32, 0, 0, false);
  aFields.AddField(u"ShortCp", u"", nxtShortString, 20, 0, false)
      ->AddLocaleDescriptor()
      ->SetOverrideStorageCodepage(1251);
  aFields.AddField(u"NullCp", u"", nxtNullString, 20, 0, false)->AddLocaleDescriptor()->SetOverrideStorageCodepage(1251);
}

// A source of given tokens, for filters on their own.
class TVectorSource : public TnxBaseTokenSourceCursorEngine {
public:
  TVectorSource() : TnxBaseTokenSourceCursorEngine(nullptr) {}
  void Reset() override { pos = 0; }
  InxTokenRef NextToken() override { return pos < tokens.size() ? tokens[pos++] : nullptr; }
  std::vector<InxTokenRef> tokens;
  size_t pos = 0;
};

using IndexShape = std::function<void(TnxFulltextIndexDescriptor&)>;

class FulltextCursorTest : public ::testing::Test {
public:

  // One fulltext index: the extractors and filters aIndex adds, then the
  // probe token index.
  void Build(const IndexShape& aIndex) {
    TFulltextShape shape;
    shape.Fields = &AddFields;
    // aIndex is captured by value because the shape outlives this call. The probe token index is
    // added last, behind the extractors and filters, and its Old and New lines are what the tests
    // read through ProbeLog.
    shape.Configure = [aIndex](TnxFulltextDescriptor& aFulltext) {
      TnxFulltextIndexDescriptor* index = aFulltext.AddFulltextIndex(u"");
      aIndex(*index);
      index->TokenIndexHub().AddTokenIndex(u"P", &TnxProbeTokenIndexDescriptor::ClassInfo());
    };
    // Replaces any earlier table. Loops reset engine before table, because the engine is built
    // over it.
    table = std::make_unique<TFulltextTable>(shape);
  }
  TnxFulltextCursorEngine& Open() {
    // The cursor engine is kept in engine. The reference form of dynamic_cast throws std::bad_cast
    // if CreateFor returns another class.
    engine = TnxBaseFulltextCursorEngine::CreateFor(table->Engine(), nullptr);
    return dynamic_cast<TnxFulltextCursorEngine&>(*engine);
  }

  TnxFieldsDescriptor& Fields() { return table->Table().Dict().FieldsDescriptor(); }
  std::vector<uint8_t> NewRecord() {
    // Four zero bytes beyond RecordLength. InitRecord then sets the fields' initial state, which
    // the "null fields give nothing" case relies on.
    std::vector<uint8_t> record(size_t(Fields().RecordLength()) + 4, 0);
    Fields().InitRecord(record.data());
    return record;
  }
  void SetWide(std::vector<uint8_t>& aRecord, int32_t aField, const std::u16string& aText) {
    std::vector<uint8_t> bytes(size_t(Fields().FieldDescriptor(aField)->Length()), 0);
    // Copies UTF-16 units into a zero-filled buffer of the field's byte length. At most length - 2
    // bytes are copied, so the last unit stays zero and a longer text is cut.
    std::memcpy(bytes.data(), aText.data(), std::min(bytes.size() - 2, aText.size() * 2));
    Fields().SetRecordField(aField, aRecord.data(), bytes.data());
  }
  void SetShort(std::vector<uint8_t>& aRecord, int32_t aField, const std::string& aBytes) {
    std::vector<uint8_t> bytes(size_t(Fields().FieldDescriptor(aField)->Length()), 0);
    // The first byte holds the length and the bytes follow. aBytes must be shorter than the
    // field's length.
    bytes[0] = uint8_t(aBytes.size());
    std::memcpy(bytes.data() + 1, aBytes.data(), aBytes.size());
    Fields().SetRecordField(aField, aRecord.data(), bytes.data());
  }
  void SetNullString(std::vector<uint8_t>& aRecord, int32_t aField, const std::string& aBytes) {
    std::vector<uint8_t> bytes(size_t(Fields().FieldDescriptor(aField)->Length()), 0);
    // The bytes are followed by the buffer's zeros, which end the string.
    std::memcpy(bytes.data(), aBytes.data(), aBytes.size());
    Fields().SetRecordField(aField, aRecord.data(), bytes.data());
  }
  // The new side's stream of an insert.
  Lines Insert(const std::vector<uint8_t>& aRecord) {
    // An insert passes no old record. A nonzero answer is shown with the last converted exception
    // message.
    EXPECT_EQ(engine->UpdateIndex(table->Trans(), nullptr, 0, aRecord.data(), 1), 0u) << LastMessage();
    return ProbeLog().New;
  }

  TnxBaseTokenFilterTableEngine& TableFilter(int32_t aInx) {
    // The table-side filter aInx of fulltext index 0.
    return *table->Fulltext().FulltextIndex(0).fiteGetTokenFilter(aInx);
  }

  static std::string LastMessage() {
    uint32_t code = 0;
    std::u16string message;
    // Reads the message of the last converted exception and turns it into UTF-8 for comparisons
    // and failure output.
    EnxBaseException::GetLastConvertedException(code, message);
    return platform::Utf16ToUtf8(message);
  }

  TFulltextTokenProbe probe;
  std::unique_ptr<TFulltextTable> table;
  std::unique_ptr<TnxBaseFulltextCursorEngine> engine;
};

IndexShape TextExtractor(const IndexShape& aFilters = {}) {
  // The Text field extractor first, then whatever aFilters adds, if it is set.
  return [aFilters](TnxFulltextIndexDescriptor& aIndex) {
    aIndex.TokenExtractorHub().AddFieldTokenExtractor(TFulltextTable::kTextField, u"Text");
    if (aFilters) aFilters(aIndex);
  };
}

// ---- the tree ----

TEST_F(FulltextCursorTest, BuildsOneCursorEngineForEveryTableEngine) {
  // Two extractors, a separator filter and a lower-case mapping filter, so that the tree has
  // chains of more than one link on every level.
  Build([](TnxFulltextIndexDescriptor& aIndex) {
    aIndex.TokenExtractorHub().AddFieldTokenExtractor(TFulltextTable::kTextField, u"Text");
    aIndex.TokenExtractorHub().AddFieldTokenExtractor(kShort, u"Short");
    aIndex.TokenFilterHub().AddTokenFilter(u"Split");
    aIndex.TokenFilterHub().AddTokenFilter(u"Lower", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
  });
  TnxFulltextCursorEngine& ftce = Open();
  ASSERT_EQ(ftce.FulltextIndexCount(), 1);
  TnxFulltextIndexCursorEngine& index = ftce.FulltextIndex(0);
  // Index -1 returns the hub itself. The old and new sides are separate object trees.
  EXPECT_EQ(index.ficeGetTokenExtractorOld(-1), index.TokenExtractorHubOld());
  EXPECT_NE(index.TokenExtractorHubOld(), index.TokenExtractorHubNew());
  EXPECT_EQ(index.TokenExtractorHubOld()->TokenExtractorCount(), 2);
  EXPECT_EQ(index.ficeGetTokenExtractorNew(1)->ClassName(), u"TnxFieldTokenExtractorCursorEngine");
  EXPECT_EQ(index.ficeGetTokenFilterOld(0)->ClassName(), u"TnxWideCharSeparatorTokenFilterCursorEngine");
  EXPECT_EQ(index.ficeGetTokenFilterNew(1)->ClassName(), u"TnxLowercaseLocaleMappingTokenFilterCursorEngine");
  // The chains read old from old and new from new.
  EXPECT_EQ(&index.ficeGetTokenFilterOld(0)->TokenSource(), index.TokenExtractorHubOld());
  EXPECT_EQ(&index.ficeGetTokenFilterNew(1)->TokenSource(), index.ficeGetTokenFilterNew(0));
  EXPECT_EQ(&index.TokenIndexHub()->TokenSourceOld(), index.TokenFilterHubOld());
  EXPECT_EQ(&index.TokenIndexHub()->TokenSourceNew(), index.TokenFilterHubNew());
  EXPECT_EQ(index.ficeGetTokenIndex(0)->ClassName(), u"TnxProbeTokenIndexCursorEngine");
}

TEST_F(FulltextCursorTest, ATableEngineWithoutACursorClassFailsTheOpen) {
  // Without the cursor class of the default shape's bit-array token index
  // the open names the missing class.
  table = std::make_unique<TFulltextTable>();
  // Taken out of the registry for the test, so the lookup misses.
  struct TUnregistered {
    // The destructor registers the class again even when an assertion leaves the test early, so
    // later tests still find it.
    TUnregistered() { TnxBitArrayTokenIndexCursorEngine::ClassInfo().Unregister(); }
    ~TUnregistered() { TnxBitArrayTokenIndexCursorEngine::ClassInfo().Register(); }
  } unregistered;
  try {
    Open();
    FAIL() << "opened";
  } catch (const EnxBaseTokenIndexCursorEngineException& e) {
    // The error must be nxeSubEngineNotSupported, and the message must name the missing class.
    EXPECT_EQ(e.ErrorCode(), nxeSubEngineNotSupported);
    EXPECT_NE(platform::Utf16ToUtf8(e.Message()).find("TnxBitArrayTokenIndexCursorEngine"), std::string::npos)
        << platform::Utf16ToUtf8(e.Message());
  }
  // No table engine means no cursor engine, with no exception.
  EXPECT_EQ(TnxBaseFulltextCursorEngine::CreateFor(nullptr, nullptr), nullptr);
}

TEST_F(FulltextCursorTest, ATokenIndexWithoutAnUpdateOfItsOwnAnswers12289) {
  Build(TextExtractor());
  TnxFulltextCursorEngine& ftce = Open();
  TnxBaseTokenIndexCursorEngine* probeIndex = ftce.FulltextIndex(0).ficeGetTokenIndex(0);
  TnxRecID none{};
  // The qualified call runs the base class's bticeUpdateIndex, bypassing any override. It answers
  // nxeCapabilityNotSupported and leaves a message naming the method and the class.
  EXPECT_EQ(probeIndex->TnxBaseTokenIndexCursorEngine::bticeUpdateIndex(table->Trans(), nullptr, none, nullptr, none),
            nxeCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), "bticeUpdateIndex is not supported by TnxProbeTokenIndexCursorEngine");
}

// ---- extractors ----

TEST_F(FulltextCursorTest, EachFieldTypeGivesItsValueAsOneToken) {
  // Six extractors whose places 0..5 give the tokens' field numbers. A line reads
  // text|distance|field.
  Build([](TnxFulltextIndexDescriptor& aIndex) {
    auto& hub = aIndex.TokenExtractorHub();
    hub.AddFieldTokenExtractor(TFulltextTable::kTextField, u"Text");
    hub.AddFieldTokenExtractor(kShort, u"Short");
    hub.AddFieldTokenExtractor(kNull, u"Null");
    hub.AddFieldTokenExtractor(kNumber, u"Number");
    hub.AddFieldTokenExtractor(kShortCp, u"ShortCp");
    hub.AddFieldTokenExtractor(kNullCp, u"NullCp");
  });
  Open();
  // Each case fills one fresh record and expects the whole new-side stream of its insert.
  struct Case {
    const char* name;
    std::function<void(FulltextCursorTest&, std::vector<uint8_t>&)> set;
    Lines want;
  } cases[] = {
      {"wide text", [](auto& t, auto& r) { t.SetWide(r, TFulltextTable::kTextField, u"Gr\u00FC\u00DFe \U0001F600"); },
       {"Grüße 😀|0|0"}},
      // The extractor's place in the hub is the field number.
      {"short string widened", [](auto& t, auto& r) { t.SetShort(r, kShort, "\xC0" "b"); }, {"\u00C0b|0|1"}},
      {"null string widened", [](auto& t, auto& r) { t.SetNullString(r, kNull, "x\xE9"); }, {"x\u00E9|0|2"}},
      {"short string in code page 1251", [](auto& t, auto& r) { t.SetShort(r, kShortCp, "\xC0\xE1"); },
       {"\u0410\u0431|0|4"}},
      {"null string in code page 1251", [](auto& t, auto& r) { t.SetNullString(r, kNullCp, "\xCF"); },
       {"\u041F|0|5"}},
      {"an integer field has no routine", [](auto& t, auto& r) {
         const int32_t v = 7;
         t.Fields().SetRecordField(kNumber, r.data(), &v);
       }, {}},
      {"empty values give nothing", [](auto& t, auto& r) {
         t.SetWide(r, TFulltextTable::kTextField, u"");
         t.SetShort(r, kShort, "");
         t.SetNullString(r, kNull, "");
         t.SetShort(r, kShortCp, "");
       }, {}},
      {"null fields give nothing", [](auto&, auto&) {}, {}},
      {"a length byte past the field is cut at it", [](auto& t, auto& r) {
         // A length byte of 255 in a field of length bytes; the token is cut to the 20 characters
         // the field holds.
         std::vector<uint8_t> bytes(size_t(t.Fields().FieldDescriptor(kShort)->Length()), 'z');
         bytes[0] = 255;
         t.Fields().SetRecordField(kShort, r.data(), bytes.data());
       }, {std::string(size_t(20), 'z') + "|0|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record = NewRecord();
    c.set(*this, record);
    EXPECT_EQ(Insert(record), c.want);
  }
}

TEST_F(FulltextCursorTest, ModifyReadsTheOldAndTheNewRecordSideBySide) {
  // Split cuts "old words", so the old side gets two tokens, the second at distance 1.
  Build(TextExtractor([](TnxFulltextIndexDescriptor& aIndex) { aIndex.TokenFilterHub().AddTokenFilter(u"Split"); }));
  Open();
  std::vector<uint8_t> before = NewRecord(), after = NewRecord();
  SetWide(before, TFulltextTable::kTextField, u"old words");
  SetWide(after, TFulltextTable::kTextField, u"new");
  ASSERT_EQ(engine->UpdateIndex(table->Trans(), before.data(), 1, after.data(), 1), 0u);
  EXPECT_EQ(ProbeLog().Old, (Lines{"old|0|0", "words|1|0"}));
  EXPECT_EQ(ProbeLog().New, (Lines{"new|0|0"}));
  // A delete passes no new record: the old side holds the last new text and the new side is empty.
  ASSERT_EQ(engine->UpdateIndex(table->Trans(), after.data(), 1, nullptr, 0), 0u);
  EXPECT_EQ(ProbeLog().Old, (Lines{"new|0|0"}));
  EXPECT_EQ(ProbeLog().New, Lines{});
}

TEST_F(FulltextCursorTest, TokensAReaderKeepsStayAsTheyWereHandedOut) {
  // The extractor hands its token object out again for the next record
  // once nobody else holds it; a reader keeping tokens across records and
  // across both sides of a modify must still see each as it came.
  struct Case {
    const char* name;
    IndexShape filters;
  } cases[] = {
      {"no filter", {}},
      {"separator",
       [](TnxFulltextIndexDescriptor& aIndex) { aIndex.TokenFilterHub().AddTokenFilter(u"Split"); }},
      {"lower-case mapping",
       [](TnxFulltextIndexDescriptor& aIndex) {
         aIndex.TokenFilterHub().AddTokenFilter(u"M", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
       }},
  };
  const std::vector<std::u16string> texts = {u"First Record Text", u"second", u"",
                                             u"A text as long as the field lets it be",
                                             u"second", u"x"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(TextExtractor(c.filters));
    Open();
    // Inserts, then each text modified into the next, then a delete.
    const auto run = [&] {
      std::vector<Lines> streams;
      std::vector<std::vector<uint8_t>> records;
      for (const std::u16string& text : texts) {
        records.push_back(NewRecord());
        SetWide(records.back(), TFulltextTable::kTextField, text);
      }
      for (const auto& record : records) streams.push_back(Insert(record));
      for (size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_EQ(engine->UpdateIndex(table->Trans(), records[i].data(), 1, records[i + 1].data(), 1), 0u);
        streams.push_back(ProbeLog().Old);
        streams.push_back(ProbeLog().New);
      }
      EXPECT_EQ(engine->UpdateIndex(table->Trans(), records.back().data(), 1, nullptr, 0), 0u);
      streams.push_back(ProbeLog().Old);
      return streams;
    };
    // The first run keeps no tokens and gives the reference streams. The second keeps every token
    // the probe sees, together with its line. The streams must match and each kept token must
    // still render the line it had when it was handed out.
    ProbeLog().Keep = false;
    const std::vector<Lines> dropped = run();
    ProbeLog().Keep = true;
    ProbeLog().Kept.clear();
    EXPECT_EQ(run(), dropped);
    // At least one kept token per text.
    ASSERT_GE(ProbeLog().Kept.size(), texts.size());
    for (const auto& [line, token] : ProbeLog().Kept) EXPECT_EQ(TokenLine(token), line);
    ProbeLog().Keep = false;
    ProbeLog().Kept.clear();
    engine.reset();
    table.reset();
  }
}

TEST_F(FulltextCursorTest, AnExtractorWithFiltersOfItsOwnFiltersOnlyItsTokens) {
  Build([](TnxFulltextIndexDescriptor& aIndex) {
    // The Split added on the Text extractor applies to that extractor only, so the Null field's "c
    // d" stays one token.
    aIndex.TokenExtractorHub().AddFieldTokenExtractor(TFulltextTable::kTextField, u"Text")->AddTokenFilter(u"Split");
    aIndex.TokenExtractorHub().AddFieldTokenExtractor(kNull, u"Null");
  });
  Open();
  std::vector<uint8_t> record = NewRecord();
  SetWide(record, TFulltextTable::kTextField, u"a b");
  SetNullString(record, kNull, "c d");
  EXPECT_EQ(Insert(record), (Lines{"a|0|0", "b|1|0", "c d|0|1"}));
}

TEST_F(FulltextCursorTest, AnUnknownCodePageFailsAtCursorOpen) {
  Build([](TnxFulltextIndexDescriptor& aIndex) {
    aIndex.TokenExtractorHub().AddFieldTokenExtractor(kShortCp, u"ShortCp");
  });
  // The code page is changed after Build and before Open, so the failure comes at the open and
  // names the code page.
  Fields().FieldDescriptor(kShortCp)->LocaleDescriptor()->SetOverrideStorageCodepage(4711);
  try {
    Open();
    FAIL() << "opened";
  } catch (const EnxFieldTokenExtractorCursorEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeInvalidLanguageDriver);
    EXPECT_NE(platform::Utf16ToUtf8(e.Message()).find("Invalid codepage: 4711"), std::string::npos)
        << platform::Utf16ToUtf8(e.Message());
  }
}

// ---- update helpers ----

TEST_F(FulltextCursorTest, UpdateHelpersAreReplacedRemovedAndFound) {
  Build(TextExtractor());
  TnxFulltextCursorEngine& ftce = Open();
  // An absent name gives nullptr, and setting nullptr for it is a no-op.
  EXPECT_EQ(ftce.ftceGetTempUpdateHelper(u"A"), nullptr);
  ftce.ftceSetTempUpdateHelper(u"A", nullptr);
  EXPECT_FALSE(ftce.HasUpdateHelpers());
  ftce.ftceSetTempUpdateHelper(u"A", std::make_unique<TProbeHelper>());
  // Names compare without regard to case: "a" finds the helper stored as "A".
  TnxObject* first = ftce.ftceGetTempUpdateHelper(u"a");
  ASSERT_NE(first, nullptr);
  ftce.ftceSetTempUpdateHelper(u"A", std::make_unique<TProbeHelper>());
  EXPECT_NE(ftce.ftceGetTempUpdateHelper(u"A"), nullptr);
  // Replacing a helper frees the old one, so only one is alive. Setting nullptr removes and frees
  // the last one.
  EXPECT_EQ(TProbeHelper::Live().load(), 1);
  ftce.ftceSetTempUpdateHelper(u"A", nullptr);
  EXPECT_EQ(TProbeHelper::Live().load(), 0);
  EXPECT_EQ(ftce.ftceGetTempUpdateHelper(u"A"), nullptr);
  ftce.ftceSetTempUpdateHelper(u"B", std::make_unique<TProbeHelper>());
  std::vector<uint8_t> record = NewRecord();
  // Whatever an update leaves is freed at its end.
  ASSERT_EQ(engine->UpdateIndex(table->Trans(), nullptr, 0, record.data(), 1), 0u);
  EXPECT_EQ(TProbeHelper::Live().load(), 0);
  EXPECT_FALSE(ftce.HasUpdateHelpers());
}

TEST_F(FulltextCursorTest, ARaisingTokenIndexLeavesNoHelperBehind) {
  Build(TextExtractor());
  TnxFulltextCursorEngine& ftce = Open();
  std::vector<uint8_t> record = NewRecord();
  SetWide(record, TFulltextTable::kTextField, u"x");
  // Makes the probe token index raise inside UpdateIndex.
  ProbeLog().Fail = true;
  EXPECT_THROW(engine->UpdateIndex(table->Trans(), nullptr, 0, record.data(), 1),
               EnxBaseTokenIndexCursorEngineException);
  // Even after a raise, every helper the update created is freed and none is left registered.
  EXPECT_EQ(TProbeHelper::Live().load(), 0);
  EXPECT_FALSE(ftce.HasUpdateHelpers());
  // The next update runs as usual.
  EXPECT_EQ(Insert(record), (Lines{"x|0|0"}));
}

// ---- filters on given tokens ----

class FulltextFilterTest : public FulltextCursorTest {
protected:
  // A table whose index-level filter 0 is the one aFilter adds.
  std::unique_ptr<TnxBaseTokenFilterCursorEngine> Filter(
      const std::function<void(TnxTokenFilterHubDescriptor&)>& aFilter) {
    // Builds the table and then creates the cursor engine of index-level filter 0 on its own, with
    // no parent and the vector source as its input.
    Build(TextExtractor([aFilter](TnxFulltextIndexDescriptor& aIndex) { aFilter(aIndex.TokenFilterHub()); }));
    source.tokens.clear();
    source.pos = 0;
    return TnxBaseTokenFilterCursorEngine::CreateFor(nullptr, TableFilter(0), source);
  }
  Lines Run(TnxBaseTokenFilterCursorEngine& aFilter, std::vector<InxTokenRef> aTokens) {
    // Replaces the tokens; ReadStream then collects the filter's output as lines.
    source.tokens = std::move(aTokens);
    return ReadStream(aFilter);
  }
  static InxTokenRef T(std::u16string aText, int32_t aDistance = 0, int16_t aField = 0) {
    // A fresh token; distance and field default to 0.
    return TnxToken::New(std::move(aText), aDistance, aField);
  }

  TVectorSource source;
};

// Distances for words after the first are at least 1: separator distance 0 and 1 both give 1,
// while 5 gives 5. Leading separators raise the first word's distance to the separator distance,
// but a larger own distance stays (7 over 1). Repeated separators count once: "a   b " with
// distance 2 gives b at 2. A token of separators only yields nothing and does not raise the next
// token's distance of 4. The empty token passes as it is.
TEST_F(FulltextFilterTest, SeparatorCutsWordsAndSetsTheirDistances) {
  struct Case {
    const char* name;
    int32_t separatorDistance;
    std::vector<std::pair<std::u16string, int32_t>> input;
    Lines want;
  } cases[] = {
      {"distance 0", 0, {{u"ab cd", 0}}, {"ab|0|3", "cd|1|3"}},
      {"distance 1", 1, {{u"ab cd", 0}}, {"ab|0|3", "cd|1|3"}},
      {"distance 5", 5, {{u"ab cd", 0}}, {"ab|0|3", "cd|5|3"}},
      {"a leading separator raises the first distance", 5, {{u"  ab", 2}}, {"ab|5|3"}},
      {"the token's own larger distance stays", 1, {{u" ab", 7}}, {"ab|7|3"}},
      {"separators only give nothing, the next token follows", 1, {{u"   ", 0}, {u"x y", 4}},
       {"x|4|3", "y|1|3"}},
      {"an empty token passes", 1, {{u"", 2}}, {"|2|3"}},
      {"trailing and repeated separators", 2, {{u"a   b ", 0}}, {"a|0|3", "b|2|3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = Filter([&](TnxTokenFilterHubDescriptor& aHub) {
      static_cast<TnxWideCharSeparatorTokenFilterDescriptor*>(aHub.AddTokenFilter(u"S"))
          ->SetSeparatorDistance(c.separatorDistance);
    });
    std::vector<InxTokenRef> input;
    for (const auto& [text, distance] : c.input) input.push_back(T(text, distance, 3));
    EXPECT_EQ(Run(*filter, input), c.want);
    // Each case builds its own table, so the old engine, filter and table are dropped before the
    // next case.
    engine.reset();
    filter.reset();
    table.reset();
  }
}

TEST_F(FulltextFilterTest, ATextWithoutSeparatorPassesAsTheSameToken) {
  auto filter = Filter([](TnxTokenFilterHubDescriptor& aHub) { aHub.AddTokenFilter(u"S"); });
  InxTokenRef token = T(u"word", 3, 1);
  source.tokens = {token};
  // With nothing to cut, the very same token object is passed on.
  EXPECT_EQ(filter->NextToken().Get(), token.Get());
  EXPECT_EQ(filter->NextToken(), nullptr);
}

TEST_F(FulltextFilterTest, CategorySeparatorJudgesWholeCodePoints) {
  struct Case {
    const char* name;
    TnxCharacterCategories categories;
    std::u16string text;
    Lines want;
  } cases[] = {
      // An emoji is a symbol, its surrogates are not.
      {"a symbol outside the BMP separates", {ccSymbolOther}, u"a\U0001F600b", {"a|0|0", "b|1|0"}},
      // A letter outside the BMP stays whole when surrogates separate.
      {"a pair is one letter", {ccOtherSurrogate}, u"x\U00010400y", {"x\U00010400y|0|0"}},
      {"a lone surrogate is judged as itself", {ccOtherSurrogate}, u"a\xD800" u"b", {"a|0|0", "b|1|0"}},
      {"default categories", nxDefaultSeparatorCategories, u"Hallo, Welt!\u3000\u65E5\u672C", {"Hallo|0|0",
       "Welt|1|0", "\u65E5\u672C|1|0"}},
  };
  // Categories are judged per code point. A valid surrogate pair counts as its combined code
  // point, so U+1F600 (a symbol) separates while U+10400 (a letter) does not. A lone surrogate is
  // judged by its own category. The default set splits at ", ", "!" and U+3000 but keeps the CJK
  // letters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = Filter([&](TnxTokenFilterHubDescriptor& aHub) {
      static_cast<TnxCategorySeparatorTokenFilterDescriptor*>(
          aHub.AddTokenFilter(u"S", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()))
          ->SetSeparatorCategories(c.categories);
    });
    EXPECT_EQ(Run(*filter, {T(c.text)}), c.want);
    filter.reset();
    engine.reset();
    table.reset();
  }
}

TEST_F(FulltextFilterTest, CategorySeparatorJudgesEveryUnitByItsCategories) {
  // Every BMP unit between two letters, so the answers of each page, its
  // first and last unit included, are read inside a word; and twice
  // between two separators, so that skipping judges it too.
  const TnxCharacterCategories sets[] = {nxDefaultSeparatorCategories,
                                         {ccPunctuationOther, ccSymbolMath, ccLetterUppercase}};
  for (const TnxCharacterCategories& categories : sets) {
    auto filter = Filter([&](TnxTokenFilterHubDescriptor& aHub) {
      static_cast<TnxCategorySeparatorTokenFilterDescriptor*>(
          aHub.AddTokenFilter(u"S", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()))
          ->SetSeparatorCategories(categories);
    });
    const char16_t stop = u'!';  // punctuation: a separator in both sets
    int wrong = 0;
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
      const char16_t c = char16_t(unit);
      // nxCharInCategories is the reference judgement for each unit, lone surrogates included.
      const bool separator = nxCharInCategories(c, categories);
      const std::u16string inWord = {u'a', c, u'b'};
      const std::u16string between = {u'a', stop, c, c, stop, u'b'};
      source.tokens = {T(inWord), T(between)};
      filter->Reset();
      source.Reset();
      std::vector<std::u16string> words;
      while (InxTokenRef token = filter->NextToken()) words.push_back(token->TokenText());
      // In "a?b" a separator splits off a and b; otherwise the word is whole. "a!cc!b" always
      // yields a and b, with "cc" between them only when c is not a separator.
      std::vector<std::u16string> want = separator ? std::vector<std::u16string>{u"a", u"b"}
                                                   : std::vector<std::u16string>{inWord};
      want.push_back(u"a");
      if (!separator) want.push_back(std::u16string{c, c});
      want.push_back(u"b");
      // Only the first five wrong units are reported; the count covers them all.
      if (words != want && ++wrong <= 5) ADD_FAILURE() << "unit " << unit;
    }
    EXPECT_EQ(wrong, 0);
    filter.reset();
    engine.reset();
    table.reset();
  }
}

// General categories as ICU sees them, for an independent judge.
bool IcuSeparator(char32_t aCodePoint) {
  // Accepts Zs, Po, So and Mn, the four ICU general categories configured in the filter below.
  switch (u_charType(static_cast<UChar32>(aCodePoint))) {
    case U_SPACE_SEPARATOR:
    case U_OTHER_PUNCTUATION:
    case U_OTHER_SYMBOL:
    case U_NON_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

TEST_F(FulltextFilterTest, RandomTextsComeBackWholeAndNoPairIsSplit) {
  auto filter = Filter([](TnxTokenFilterHubDescriptor& aHub) {
    static_cast<TnxCategorySeparatorTokenFilterDescriptor*>(
        aHub.AddTokenFilter(u"S", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()))
        ->SetSeparatorCategories({ccSeparatorSpace, ccPunctuationOther, ccSymbolOther, ccMarkNonSpacing});
  });
  // Letters, digits, spaces, punctuation, combining marks, CJK, letters and
  // symbols outside the BMP, and lone surrogates.
  const std::u32string pieces[] = {U"a", U"Z", U"\u00E9", U"7", U" ", U"\u3000", U",", U"!", U"\u0301",
                                   U"\u65E5", U"\U00010400", U"\U0001D49C", U"\U0001F600", U"\U0001F680",
                                   U"\u20AC", U"-", U"\u2028", U"\uFEFF"};
  std::mt19937 random(106);
  const int count = TestSize(20000, 100000);
  for (int n = 0; n < count; ++n) {
    std::u16string text;
    const int length = int(random() % 12);
    for (int i = 0; i < length; ++i) {
      if (random() % 23 == 0) {
        // 0xD800 plus 0..0x7FF covers both surrogate halves, D800..DFFF.
        text += char16_t(0xD800 + random() % 0x800);  // a lone surrogate, either half
        continue;
      }
      for (char32_t cp : pieces[random() % std::size(pieces)]) {
        if (cp > 0xFFFF) {
          // UTF-16 encoding: U+1F600 minus 0x10000 is 0xF600, which gives 0xD800 + 0x3D = 0xD83D
          // and 0xDC00 + 0x200 = 0xDE00.
          text += char16_t(0xD800 + ((cp - 0x10000) >> 10));
          text += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          text += char16_t(cp);
        }
      }
    }
    source.tokens = {T(text)};
    filter->Reset();
    if (text.empty()) {
      // The empty token passes as it is.
      ASSERT_EQ(ReadStream(*filter), (Lines{"|0|0"}));
      continue;
    }
    // Walk the text: every token is the next run of non-separators, every
    // gap is separators only, judged per code point.
    size_t pos = 0;
    // A high surrogate followed by a low one is combined into one code point with units = 2.
    // Anything else, a lone surrogate included, is one unit.
    auto codePointAt = [&](size_t p, size_t& units) -> char32_t {
      const char16_t c = text[p];
      if (c >= 0xD800 && c <= 0xDBFF && p + 1 < text.size() && text[p + 1] >= 0xDC00 && text[p + 1] <= 0xDFFF) {
        units = 2;
        return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[p + 1]) - 0xDC00);
      }
      units = 1;
      return c;
    };
    bool ok = true;
    // For each token: skip separators, then require the token to be non-empty and to match the
    // text at pos. None of its code points may be a separator, and a pair may not run past its
    // end.
    while (InxTokenRef token = filter->NextToken()) {
      size_t units = 1;
      while (pos < text.size() && IcuSeparator(codePointAt(pos, units))) pos += units;
      const std::u16string& word = token->TokenText();
      if (text.compare(pos, word.size(), word) != 0 || word.empty()) {
        ok = false;
        break;
      }
      for (size_t p = pos; p < pos + word.size(); p += units)
        if (IcuSeparator(codePointAt(p, units)) || p + units > pos + word.size()) ok = false;
      pos += word.size();
      // The word ends at a separator or the end, never inside a pair.
      if (pos < text.size() && !IcuSeparator(codePointAt(pos, units))) ok = false;
    }
    // After the last token only separators may remain.
    size_t units = 1;
    while (pos < text.size() && IcuSeparator(codePointAt(pos, units))) pos += units;
    if (pos != text.size()) ok = false;
    if (!ok) {
      std::string hex;
      // The text's units in decimal, enough to rebuild it.
      for (char16_t c : text) hex += std::to_string(unsigned(c)) + " ";
      FAIL() << "text " << n << ": " << hex;
    }
  }
}

TEST_F(FulltextFilterTest, LocaleMappingMapsByTheFiltersLocale) {
  // Case mapping keeps the length, as the platform's does ("ß" stays);
  // LCMAP_LINGUISTIC_CASING brings the dotted and dotless i of Turkish.
  constexpr uint32_t kLinguisticLower = 0x100 | 0x01000000, kLinguisticUpper = 0x200 | 0x01000000;
  struct Case {
    const char* name;
    const TnxFulltextItemClass* kind;
    uint32_t flags;
    uint32_t locale;
    std::u16string text;
    std::u16string want;
  } cases[] = {
      {"lower 1031", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo(), 0, 1031, u"\u00C4RGER I\u0130",
       u"\u00E4rger ii"},
      {"upper 1031", &TnxUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo(), 0, 1031, u"stra\u00DFe i\u0131",
       u"STRA\u00DFE II"},
      {"lower 1055 linguistic", &TnxCustomLocaleMappingTokenFilterDescriptor::ClassInfo(), kLinguisticLower, 1055,
       u"I\u0130", u"\u0131i"},
      {"upper 1055 linguistic", &TnxCustomLocaleMappingTokenFilterDescriptor::ClassInfo(), kLinguisticUpper, 1055,
       u"i\u0131", u"\u0130I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = Filter([&](TnxTokenFilterHubDescriptor& aHub) {
      // One case per mapping class with a locale set on it. Only the custom class takes flags,
      // hence the dynamic_cast.
      TnxBaseTokenFilterDescriptor* d = aHub.AddTokenFilter(u"M", c.kind);
      d->AddLocaleDescriptor()->SetLocale(c.locale);
      if (auto* custom = dynamic_cast<TnxCustomLocaleMappingTokenFilterDescriptor*>(d)) custom->SetFlags(c.flags);
    });
    // The token's distance 2 and field 1 must come through the mapping.
    EXPECT_EQ(Run(*filter, {T(c.text, 2, 1)}), (Lines{platform::Utf16ToUtf8(c.want) + "|2|1"}));
    filter.reset();
    engine.reset();
    table.reset();
  }
}

TEST_F(FulltextFilterTest, LocaleMappingOfAStreamPassesUnchangedTokensOn) {
  // Long and short, changed and unchanged in turn: no text keeps a trace
  // of the one before it.
  auto filter = Filter([](TnxTokenFilterHubDescriptor& aHub) {
    aHub.AddTokenFilter(u"M", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo())
        ->AddLocaleDescriptor()
        ->SetLocale(1031);
  });
  // Mixes long and short texts, changed and unchanged ones, an empty text and a pair that maps
  // (U+10400 to U+10428).
  const std::vector<InxTokenRef> input = {T(u"DATENBANKSICHERHEIT", 0, 1), T(u"ab", 1, 1), T(u"X", 2, 2),
                                          T(u"stra\u00DFe", 1, 2), T(u"", 3, 2), T(u"\U00010400Q", 1, 3),
                                          T(u"lange w\u00F6rter bleiben", 1, 3)};
  source.tokens = input;
  std::vector<std::pair<std::u16string, const InxToken*>> got;
  while (InxTokenRef token = filter->NextToken()) got.emplace_back(token->TokenText(), token.Get());
  const std::vector<std::u16string> want = {u"datenbanksicherheit", u"ab", u"x", u"stra\u00DFe", u"",
                                            u"\U00010428q", u"lange w\u00F6rter bleiben"};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i]) << i;
    // An unchanged text goes on as the same token.
    EXPECT_EQ(got[i].second == input[i].Get(), want[i] == input[i]->TokenText()) << i;
  }
}

TEST_F(FulltextFilterTest, TokensAReaderKeepsStayAsTheyWereHandedOut) {
  // Filters hand a token out again for the next word once nobody else
  // holds it; a reader that keeps some or all of them must still see each
  // as it came, and the stream must not depend on what the reader keeps.
  struct Case {
    const char* name;
    std::function<void(TnxTokenFilterHubDescriptor&)> filter;
  } cases[] = {
      {"wide-char separator", [](TnxTokenFilterHubDescriptor& aHub) { aHub.AddTokenFilter(u"S"); }},
      {"category separator",
       [](TnxTokenFilterHubDescriptor& aHub) {
         aHub.AddTokenFilter(u"S", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo());
       }},
      {"lower-case mapping",
       [](TnxTokenFilterHubDescriptor& aHub) {
         aHub.AddTokenFilter(u"M", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
       }},
  };
  const std::vector<std::pair<std::u16string, int16_t>> input = {
      {u"Alpha BETA gamma", 0}, {u"DELTA", 1},   {u"a considerably LONGER word than most", 1},
      {u"", 2},                 {u"x Y z", 2}, {u"Gamma gamma GAMMA", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = Filter(c.filter);
    std::vector<InxTokenRef> tokens;
    for (const auto& [text, field] : input) tokens.push_back(T(text, 1, field));
    // The reference stream, read with no token kept past its own line.
    const Lines dropped = Run(*filter, tokens);
    ASSERT_GE(dropped.size(), input.size());
    for (const size_t every : {size_t{1}, size_t{2}, size_t{3}}) {
      SCOPED_TRACE(::testing::Message() << "keeping every " << every << ". token");
      source.tokens = tokens;
      filter->Reset();
      source.Reset();
      Lines seen;
      std::vector<std::pair<size_t, InxTokenRef>> kept;
      while (InxTokenRef token = filter->NextToken()) {
        // Keeps the tokens whose position in the stream is a multiple of every: all of them, every
        // second or every third.
        if (seen.size() % every == 0) kept.emplace_back(seen.size(), token);
        seen.push_back(TokenLine(token));
      }
      EXPECT_EQ(seen, dropped);
      // Each kept token must still render the line it had when it was handed out.
      for (const auto& [at, token] : kept) EXPECT_EQ(TokenLine(token), seen[at]) << at;
    }
    filter.reset();
    engine.reset();
    table.reset();
  }
}

TEST_F(FulltextFilterTest, FoldStringComposesAndDecomposes) {
  struct Case {
    const char* name;
    const TnxFulltextItemClass* kind;
    std::u16string text;
    std::u16string want;
  } cases[] = {
      {"precompose", &TnxPreComposeFoldStringTokenFilterDescriptor::ClassInfo(), u"Cafe\u0301", u"Caf\u00E9"},
      {"decompose", &TnxDecomposeFoldStringTokenFilterDescriptor::ClassInfo(), u"Caf\u00E9", u"Cafe\u0301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = Filter([&](TnxTokenFilterHubDescriptor& aHub) { aHub.AddTokenFilter(u"F", c.kind); });
    // Precompose joins "e" and U+0301 into U+00E9; decompose splits it back.
    EXPECT_EQ(Run(*filter, {T(c.text)}), (Lines{platform::Utf16ToUtf8(c.want) + "|0|0"}));
    // A text the mapping leaves alone goes on as the same token.
    InxTokenRef same = T(c.want);
    source.tokens = {same};
    // Run left the source at its end, so the position is rewound by hand.
    source.pos = 0;
    EXPECT_EQ(filter->NextToken().Get(), same.Get());
    filter.reset();
    engine.reset();
    table.reset();
  }
}

// Whole matches only the whole token; One replaces the first match and All every match. Matching
// runs left to right without overlap: "aa" to "b" in "aaaaa" gives "bba". Items apply in order:
// "ab" becomes "bb", then "cc".
TEST_F(FulltextFilterTest, StringReplaceKindsWithAndWithoutCase) {
  struct Item {
    std::u16string oldPattern, newPattern;
    TnxStringReplaceKind kind;
    bool ignoreCase;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::u16string text;
    std::u16string want;
  } cases[] = {
      {"whole, exact", {{u"foo", u"bar", srkWhole, false}}, u"foo", u"bar"},
      {"whole, exact, other case", {{u"foo", u"bar", srkWhole, false}}, u"Foo", u"Foo"},
      {"whole to empty", {{u"the", u"", srkWhole, true}}, u"THE", u""},
      {"whole folds ASCII only", {{u"\u00E4b", u"", srkWhole, true}}, u"\u00C4B", u"\u00C4B"},
      {"whole, a part is not the whole", {{u"ab", u"x", srkWhole, false}}, u"abc", u"abc"},
      {"one", {{u"X", u"-", srkOne, false}}, u"aXbXc", u"a-bXc"},
      {"all", {{u"X", u"-", srkAll, false}}, u"aXbXc", u"a-b-c"},
      {"all, without overlap", {{u"aa", u"b", srkAll, false}}, u"aaaaa", u"bba"},
      {"all, ignoring case", {{u"x", u"-", srkAll, true}}, u"aXbxc", u"a-b-c"},
      {"all, exact keeps other case", {{u"x", u"-", srkAll, false}}, u"aXbxc", u"aXb-c"},
      // Upper-casing unit by unit keeps "ß" one unit long, so the place found
      // is the place replaced.
      {"positions after a sharp s", {{u"ab", u"Z", srkAll, true}}, u"\u00DFx Ab", u"\u00DFx Z"},
      {"non-ASCII letters ignore case", {{u"\u00E4", u"ae", srkAll, true}}, u"\u00C4rger", u"aerger"},
      {"a pattern without case", {{u"-", u"+", srkAll, true}}, u"1-2-3", u"1+2+3"},
      {"an empty pattern replaces nothing", {{u"", u"x", srkAll, false}, {u"", u"x", srkOne, true}}, u"abc", u"abc"},
      {"items in order", {{u"a", u"b", srkAll, false}, {u"b", u"c", srkAll, false}}, u"ab", u"cc"},
      {"an empty text stays empty", {{u"a", u"b", srkAll, false}}, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = Filter([&](TnxTokenFilterHubDescriptor& aHub) {
      auto* d = static_cast<TnxStringReplaceTokenFilterDescriptor*>(
          aHub.AddTokenFilter(u"R", &TnxStringReplaceTokenFilterDescriptor::ClassInfo()));
      for (const Item& item : c.items) d->AddItem(item.oldPattern, item.newPattern, item.kind, item.ignoreCase);
    });
    InxTokenRef token = T(c.text, 4, 2);
    source.tokens = {token};
    InxTokenRef got = filter->NextToken();
    ASSERT_TRUE(got);
    EXPECT_EQ(platform::Utf16ToUtf8(got->TokenText()), platform::Utf16ToUtf8(c.want));
    // The replaced token keeps distance 4 and field 2.
    EXPECT_EQ(got->TokenDistance(), 4);
    EXPECT_EQ(got->TokenField(), 2);
    // An unchanged text goes on as the same token.
    EXPECT_EQ(got.Get() == token.Get(), c.text == c.want);
    filter.reset();
    engine.reset();
    table.reset();
  }
}

}  // namespace
}  // namespace revurov::testing
