// Key filters: carried and streamed by key descriptors, built and asked by
// the key engines when they build keys.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/filters/sql_filter.h"
#include "dictionary/key_engine_fixture.h"
#include "dictionary/keys/int64_key_engines.h"
#include "lowlevel/streams/exception_data.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/can_expression_builder.h"
#include "support/exception_message.h"
#include "support/tagged_bytes.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::CanExpressionBuilder;
using testing::CodeOf;
using testing::KeyEngineTest;
using testing::LoadBytes;
using testing::SavedBytes;
using testing::V;
using testing::Written;
using testing::WriteItemHeader;
using Bytes = std::vector<uint8_t>;

// "Qty > aLimit" over field 2 (1-based 3 in the tree).
std::unique_ptr<TnxBaseFilterDescriptor> QtyAbove(int32_t aLimit) {
  CanExpressionBuilder b;
  const Bytes tree = b.Build(b.Compare(coGT, b.Field(3, "Qty"), b.Int32(aLimit)));
  return std::make_unique<TnxSimpleExpressionFilterDescriptor>(tree, u"Qty > limit", -1);
}

// Serialises a filter on its own at the given stream version, giving the bytes a key descriptor is
// expected to embed after its size Integer. A nonzero return from WriteToStream fails the calling
// test.
Bytes FilterStream(const TnxBaseFilterDescriptor& aFilter, int32_t aVersion) {
  TnxMemoryStream s;
  EXPECT_EQ(aFilter.WriteToStream(s, aVersion), 0u);
  return Bytes(s.ByteArray(), s.ByteArray() + s.GetSize());
}

// Every test here works on a three-field record: Id (Int64), Name (short string of 20) and Qty
// (Int32). Keys and filters refer to these field numbers.
class KeyFilterTest : public KeyEngineTest {
protected:
  KeyFilterTest() {
    AddField(u"Id", nxtInt64);              // 0
    AddField(u"Name", nxtShortString, 20);  // 1
    AddField(u"Qty", nxtInt32);             // 2
  }
  // Builds a record with the given Id and Qty and a fixed non-null Name, so a filter on Qty alone
  // decides whether the record passes.
  std::vector<uint8_t> Row(int64_t aId, int32_t aQty) {
    std::vector<uint8_t> r = NewRecord();
    Set(r, 0, platform::TnxVariant::FromInt64(aId));
    Set(r, 1, V(u"x"));
    Set(r, 2, V(aQty));
    return r;
  }
};

// Saves the same one-field key twice, first without and then with a filter. The only difference
// must be the filter slot: the encoded false becomes true, followed by the filter's byte count and
// the filter's own stream.
TEST_F(KeyFilterTest, AKeyDescriptorStreamsItsFilterBehindItsSize) {
  TnxCompKeyDescriptor& key = NewCompKey();
  key.Add(0);
  const Bytes without = SavedBytes(key, 47501);
  key.SetFilter(QtyAbove(5));
  const Bytes filter = FilterStream(*key.Filter(), 47501);
  // The "no filter" Boolean becomes: true, the size, the filter's bytes.
  const Bytes noFilter = Written([](TnxWriter& w) { w.WriteBoolean(false); });
  const Bytes withFilter = Written([&](TnxWriter& w) {
    w.WriteBoolean(true);
    w.WriteInteger(static_cast<int32_t>(filter.size()));
    w.Write(filter.data(), static_cast<int64_t>(filter.size()));
  });
  // The first run of bytes that matches an encoded false marks the filter slot. The expected bytes
  // are everything before it, then the filter block, then everything after the false.
  const auto at = std::search(without.begin(), without.end(), noFilter.begin(), noFilter.end());
  ASSERT_NE(at, without.end());
  Bytes expected(without.begin(), at);
  expected.insert(expected.end(), withFilter.begin(), withFilter.end());
  expected.insert(expected.end(), at + static_cast<std::ptrdiff_t>(noFilter.size()), without.end());
  const Bytes bytes = SavedBytes(key, 47501);
  EXPECT_EQ(bytes, expected);

  TnxCompKeyDescriptor& back = NewCompKey();
  LoadBytes(back, bytes);
  ASSERT_NE(back.Filter(), nullptr);
  EXPECT_EQ(back.Filter()->ClassName(), u"TnxSimpleExpressionFilterDescriptor");
  // Equality includes the filter: the same limit compares equal, while a different limit or no
  // filter does not.
  EXPECT_TRUE(back.IsEqual(&key));
  back.SetFilter(QtyAbove(6));
  EXPECT_FALSE(back.IsEqual(&key));
  back.SetFilter(nullptr);
  EXPECT_FALSE(back.IsEqual(&key));
  // Reading drops a filter the stream does not hold.
  TnxCompKeyDescriptor& plain = NewCompKey();
  plain.Add(0);
  TnxCompKeyDescriptor& reread = NewCompKey();
  reread.SetFilter(QtyAbove(1));
  LoadBytes(reread, SavedBytes(plain, 47501));
  EXPECT_EQ(reread.Filter(), nullptr);
}

TEST_F(KeyFilterTest, FiltersThatCannotTravelAreRefusedBeforeAnythingIsWritten) {
  TnxCompKeyDescriptor& key = NewCompKey();
  key.Add(0);
  key.SetFilter(QtyAbove(5));
  TnxMemoryStream s;
  {
    TnxWriter w(s);
    // Version 19999 is refused with nxeIncompatibleVersion for an expression filter, which 47501
    // accepts in the other tests.
    EXPECT_EQ(CodeOf<EnxBaseKeyDescriptorException>([&] { key.SaveToWriter(w, 19999); }), nxeIncompatibleVersion);
    // A callback lives in this process only.
    key.SetFilter(std::make_unique<TnxCallbackFilterDescriptor>(nullptr, nullptr));
    EXPECT_EQ(CodeOf<EnxBaseKeyDescriptorException>([&] { key.SaveToWriter(w, 47501); }), nxeCapabilityNotSupported);
  }
  // Both refusals happen before the writer emits anything, so the stream is still empty once the
  // writer goes out of scope.
  EXPECT_EQ(s.GetSize(), 0);
  TnxCompKeyDescriptor& other = NewCompKey();
  other.Add(0);
  other.SetFilter(std::make_unique<TnxCallbackFilterDescriptor>(nullptr, nullptr));
  // Two keys on the same field, each with a callback filter built from the same null arguments,
  // still compare unequal.
  EXPECT_FALSE(other.IsEqual(&key));
}

TEST_F(KeyFilterTest, BadFilterStreamsAreRefused) {
  const Bytes good = FilterStream(*QtyAbove(5), 47501);
  // A reference-number key: the base part, then its one Integer.
  const auto stream = [](int32_t aSize, const Bytes& aBytes) {
    // aSize is written as given, so the declared size may disagree with the bytes that follow it.
    // The leading Integer 1 and the Boolean true come before the filter block, the ident after the
    // item header.
    return Written([&](TnxWriter& w) {
      WriteItemHeader(w);
      w.WriteIdent(u"BKD");
      w.WriteInteger(int32_t{1});
      w.WriteBoolean(true);
      w.WriteInteger(aSize);
      w.Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
      w.WriteInteger(int32_t{1});
    });
  };
  Bytes unknown = good;
  unknown[1] = 'X';  // the class name's first letter
  // Each case damages one thing: a size of -1, a size of 0x7FFFFFF0 that runs past the end of the
  // stream, a size of 0 with no bytes, or a well-formed filter whose class name no longer matches
  // a known class.
  const struct {
    const char* What;
    Bytes Stream;
    uint32_t Code;
  } cases[] = {
      {"negative size", stream(-1, good), nxeIncompatibleStream},
      {"size beyond the stream", stream(0x7FFFFFF0, good), nxeIncompatibleStream},
      {"empty filter", stream(0, {}), nxeInvalidParameter},
      {"unknown filter class", stream(static_cast<int32_t>(unknown.size()), unknown), nxeCapabilityNotSupported},
  };
  // After every refusal the fresh key must still have no filter, so a partly read filter is never
  // attached.
  for (const auto& c : cases) {
    TnxBaseKeyDescriptor& key = NewKey(&TnxRefKeyDescriptor::ClassInfo());
    EXPECT_EQ(CodeOf<EnxBaseKeyDescriptorException>([&] { LoadBytes(key, c.Stream); }), c.Code) << c.What;
    EXPECT_EQ(key.Filter(), nullptr) << c.What;
  }
  // The same stream with the true size loads and attaches a filter, showing that each refusal
  // comes from the damaged value alone.
  TnxBaseKeyDescriptor& key = NewKey(&TnxRefKeyDescriptor::ClassInfo());
  LoadBytes(key, stream(static_cast<int32_t>(good.size()), good));
  EXPECT_NE(key.Filter(), nullptr);
}

TEST_F(KeyFilterTest, DamagedKeyStreamsWithFiltersAreRefusedOrReadWhole) {
  TnxCompKeyDescriptor& key = NewCompKey();
  key.Add(1);
  CanExpressionBuilder b;
  const Bytes tree = b.Build(b.Binary(coAND, b.Compare(coGT, b.Field(3, "Qty"), b.Int32(5)),
                                      b.Compare(coLIKE, b.Field(2, "Name"), b.Text("son"))));
  key.SetFilter(std::make_unique<TnxSimpleExpressionFilterDescriptor>(tree, u"Qty > 5 AND Name LIKE '%son%'", -1));
  const Bytes good = SavedBytes(key, 47501);
  // A fixed seed makes the byte damage the same on every run, so a failing round can be
  // reproduced.
  std::mt19937 random(20);
  const int rounds = testing::TestSize(1000, 50000);
  for (int round = 0; round < rounds; ++round) {
    Bytes bytes = good;
    // Each round overwrites one to four random positions with random bytes; a position may be hit
    // more than once.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    TnxCompKeyDescriptor& target = NewCompKey();
    TnxStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    // Only platform exceptions are tolerated. A load, and the engine build for any filter read
    // whole, must either succeed or throw one; a crash or another exception type fails the test.
    try {
      target.LoadFromReader(r);
      // A filter read whole also builds into an engine or is refused.
      if (target.Filter()) TnxBaseKeyEngine::CreateFor(target);
    } catch (const platform::Exception&) {
    }
    // Removes the last index after each round, so the index list does not keep growing over
    // thousands of rounds.
    indices->RemoveIndex(indices->IndexCount() - 1);
  }
}

TEST_F(KeyFilterTest, EveryKeyEngineLeavesFilteredRecordsOutUnlessIgnored) {
  // Each of the three key descriptor classes gets the same Qty > 5 filter; only the composite key
  // needs a field added.
  const TnxKeyDescriptorClass* classes[] = {&TnxCompKeyDescriptor::ClassInfo(), &TnxInt64KeyDescriptor::ClassInfo(),
                                            &TnxRefKeyDescriptor::ClassInfo()};
  // Row 1 has Qty 7 and passes the filter; row 2 has Qty 3 and is filtered out.
  const auto in = Row(1, 7), out = Row(2, 3);
  for (const TnxKeyDescriptorClass* cls : classes) {
    TnxBaseKeyDescriptor& key = NewKey(cls);
    if (auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(&key)) comp->Add(0);
    key.SetFilter(QtyAbove(5));
    auto engine = TnxBaseKeyEngine::CreateFor(key);
    ASSERT_NE(engine->Filter(), nullptr) << platform::Utf16ToUtf8(cls->Name);
    EXPECT_TRUE(engine->Filter()->GetActive());
    // The key buffer is prefilled with 0xAA, so any write made by a build is visible.
    std::vector<uint8_t> k(engine->KeyLength(), 0xAA);
    EXPECT_EQ(engine->BuildKey(in.data(), k.data(), 11, false), 0u) << platform::Utf16ToUtf8(cls->Name);
    const std::vector<uint8_t> kept(engine->KeyLength(), 0xAA);
    k = kept;
    // BuildKey returns 0 when it builds the key and 1 when the filter rejects the record.
    EXPECT_EQ(engine->BuildKey(out.data(), k.data(), 12, false), 1u) << platform::Utf16ToUtf8(cls->Name);
    EXPECT_EQ(k, kept) << "a rejected record leaves the key alone";
    // A true last argument ignores the filter, so the rejected record now builds a key.
    EXPECT_EQ(engine->BuildKey(out.data(), k.data(), 12, true), 0u) << platform::Utf16ToUtf8(cls->Name);
    // Comparisons build their keys ignoring the filter.
    EXPECT_EQ(engine->CompareRecord(out.data(), 12, out.data(), 12), 0);
    EXPECT_EQ(engine->CompareKeyToRecord(k.data(), out.data(), 12), 0);
    // Error reports show the filter.
    TnxExceptionDataRef data = nxCreateExceptionDataContainer(u"ExceptionData");
    engine->GetExceptionData(*data, false);
    int filters = 0;
    // Counts the exception-data values named Filter; exactly one must be present.
    for (int32_t i = 0; i < data->Count(); ++i) filters += data->Values(i)->Name() == u"Filter";
    EXPECT_EQ(filters, 1) << platform::Utf16ToUtf8(cls->Name);
  }
  // Without a record a reference key has nothing to filter.
  TnxBaseKeyDescriptor& ref = NewKey(&TnxRefKeyDescriptor::ClassInfo());
  ref.SetFilter(QtyAbove(5));
  auto engine = TnxBaseKeyEngine::CreateFor(ref);
  uint8_t k[8];
  // With no record and the filter in force the build fails with nxeInvalidParameter; ignoring the
  // filter, it succeeds.
  EXPECT_EQ(engine->BuildKey(nullptr, k, 1, false), nxeInvalidParameter);
  EXPECT_EQ(engine->BuildKey(nullptr, k, 1, true), 0u);
}

TEST_F(KeyFilterTest, AKeyFilterAndANullFilterBothApply) {
  TnxCompKeyDescriptor& key = NewCompKey();
  // Name (field 1) is the key field, and nbFilterNull makes a null Name reject the record.
  key.Add(1)->SetNullBehaviour(nbFilterNull);
  key.SetFilter(QtyAbove(5));
  auto engine = CompEngine(key);
  auto nullName = Row(1, 7);
  // nullName keeps Qty 7, which passes the key filter, so only its null Name can reject it.
  fields().SetRecordFieldNull(1, nullName.data(), true);
  std::vector<uint8_t> k(engine->KeyLength());
  const struct {
    const char* What;
    std::vector<uint8_t> Record;
    uint32_t Result;
  } cases[] = {{"both pass", Row(1, 7), 0}, {"key filter", Row(1, 3), 1}, {"null filter", nullName, 1}};
  // Both kinds of rejection return the same 1, so the result does not tell which filter rejected
  // the record.
  for (const auto& c : cases) EXPECT_EQ(engine->BuildKey(c.Record.data(), k.data(), 0, false), c.Result) << c.What;
}

TEST_F(KeyFilterTest, AFilterReadsKeysThroughItsKeyEngine) {
  TnxCompKeyDescriptor& key = NewCompKey();
  key.Add(2);
  key.Add(1);
  // The key holds Qty first and Name second, the reverse of their order in the record.
  auto engine = CompEngine(key);
  // Trees name key fields by position or by name (any case); a name wins.
  CanExpressionBuilder b;
  // By position, 1 and 2 are key positions, so 1 is Qty and 2 is Name. By name, position 9 does
  // not exist, and the mixed-case names select the fields.
  const struct {
    const char* What;
    Bytes Tree;
  } trees[] = {
      {"by position", b.Build(b.Binary(coAND, b.Compare(coGT, b.Field(1, ""), b.Int32(5)),
                                       b.Compare(coLIKE, b.Field(2, ""), b.Text("son"))))},
      {"by name", b.Build(b.Binary(coAND, b.Compare(coGT, b.Field(9, "qTY"), b.Int32(5)),
                                   b.Compare(coLIKE, b.Field(9, "NAME"), b.Text("son"))))},
  };
  const auto keyOf = [&](int32_t aQty, const char16_t* aName) {
    auto r = Row(1, aQty);
    Set(r, 1, V(aName));
    return KeyOf(*engine, r);
  };
  // in passes both parts; lowQty fails Qty > 5; otherName fails the LIKE because Smith does not
  // contain son.
  const auto in = keyOf(7, u"Johnson"), lowQty = keyOf(3, u"Johnson"), otherName = keyOf(7, u"Smith");
  for (const auto& t : trees) {
    TnxSimpleExpressionFilterDescriptor descriptor(t.Tree, u"", -1);
    auto filter = TnxBaseFilterEngine::CreateFor(descriptor, engine.get());
    filter->ActivateFilter(0);
    EXPECT_TRUE(filter->MatchesKey(in.data())) << t.What;
    EXPECT_FALSE(filter->MatchesKey(lowQty.data())) << t.What;
    EXPECT_FALSE(filter->MatchesKey(otherName.data())) << t.What;
  }
  // Building the filters added no fields to the key engine; it still has its two key fields.
  EXPECT_EQ(engine->GetFieldCount(), 2);
}

// An SQL engine's statement: "Qty > 50" read through the buffer it is
// handed for the call, which is state of the filter between calls.
class QtyAbove50 : public TnxBaseSqlFilterStatement {
public:
  using TnxBaseSqlFilterStatement::TnxBaseSqlFilterStatement;
  // Factory in the form nxSetSqlFilterStatementClass takes. The text is passed on, but Evaluate
  // never reads it.
  static std::unique_ptr<TnxBaseSqlFilterStatement> Create(const InxFieldsSource* aSource, const std::u16string& aText) {
    return std::make_unique<QtyAbove50>(aSource, aText);
  }

protected:
  // Asks the fields source for record field 2 through the per-call Buffer(). A failed lookup or a
  // null Qty counts as no match, and memcpy reads the four bytes without assuming int32_t
  // alignment.
  bool Evaluate() override {
    uint16_t type = 0, size = 0, codePage = 0;
    bool isNull = true;
    const void* value = nullptr;
    if (!bsfsFieldsSource->GetFieldForFilter(2, "", Buffer(), type, size, isNull, value, codePage) || isNull)
      return false;
    int32_t qty = 0;
    std::memcpy(&qty, value, 4);
    return qty > 50;
  }
};

TEST_F(KeyFilterTest, OneFilteredEngineBuildsKeysFromManyThreads) {
  // Registers the test factory so the SQL filter below evaluates through QtyAbove50; it is
  // unregistered at the end of the test.
  nxSetSqlFilterStatementClass(&QtyAbove50::Create);
  const struct {
    const char* What;
    std::function<std::unique_ptr<TnxBaseFilterDescriptor>()> Filter;
  } filters[] = {{"expression", [] { return QtyAbove(50); }},
                 {"sql", [] { return std::make_unique<TnxSqlFilterDescriptor>(u"Qty > 50"); }}};
  std::vector<std::vector<uint8_t>> rows;
  // Row i has Qty i, so Qty 51 to 99 pass: 49 of the 100 rows.
  for (int i = 0; i < 100; ++i) rows.push_back(Row(i, i));
  for (const auto& f : filters) {
    TnxCompKeyDescriptor& key = NewCompKey();
    key.Add(0);
    key.SetFilter(f.Filter());
    auto engine = CompEngine(key);
    // Each thread has its own counter, so the threads share no counter.
    std::vector<int> accepted(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        std::vector<uint8_t> k(engine->KeyLength());
        for (int round = 0; round < 20; ++round)
          for (const auto& r : rows)
            if (engine->BuildKey(r.data(), k.data(), 0, false) == 0) ++accepted[static_cast<size_t>(t)];
      });
    for (auto& t : threads) t.join();
    // Each thread makes 20 passes over 49 passing rows, giving 980 accepted builds for every
    // thread and for both filter kinds.
    for (int n : accepted) EXPECT_EQ(n, 20 * 49) << f.What;
  }
  nxSetSqlFilterStatementClass(nullptr);
}

}  // namespace
}  // namespace revurov
