/*
 * Tests how TnxBaseIndicesEngine::CreateBulkBuilder picks a bulk builder for a table's indices,
 * and how those builders fill the indices. The fixture first empties the table's index list. Build
 * then adds indices of the requested kinds and creates the indices engine over them. Each test
 * asks that engine for a builder, feeds it records made by Rec through Feed, and finalizes it.
 * Multiset indices show their contents directly, while the tree index is examined through
 * TTreeChecker.
 */
#include "index/bulk_build.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "index/bulk_build_static_key.h"
#include "index/index_engines.h"
#include "index/startup.h"
#include "index/static_key_bstar_tree.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"
#include "storage/startup.h"
#include "storage/transactions.h"
#include "support/bstar_tree_checker.h"
#include "support/exception_message.h"
#include "support/multiset_index_engine.h"
#include "support/table_fixture.h"

namespace revurov {
namespace {

using testing::ErrorCodeOf;
using testing::kMultisetIndexEngine;
using testing::TMultisetIndexEngine;
using testing::TMultisetIndexRegistration;
using testing::TTableFixture;
using testing::TTableShape;
using testing::TTreeChecker;

// Multiset and MultisetDups both use the test multiset engine on an Int64 key, the second with
// idAll where the first has idNone; Tree is the static-key B*-tree over the first field.
enum class TKind { Multiset, MultisetDups, Tree };

// A table whose indices are given by kind: the test engine over the
// record's first 8 bytes, or the tree over its byte-array field.
class BulkBuildTest : public ::testing::Test {
protected:
  // Starts from a table with no indices, so each test's Build alone decides which index sits at
  // which position.
  BulkBuildTest() : fx_(TTableShape{8}) {
    auto* d = fx_.Dict().EnsureIndicesDescriptor();
    while (d->IndexCount() > 0) d->RemoveIndex(d->IndexCount() - 1);
  }

  void Build(const std::vector<TKind>& aKinds) {
    auto* indices = fx_.Dict().EnsureIndicesDescriptor();
    for (const TKind kind : aKinds) {
      // Names run I0, I1, ... by the count before adding, e.g. the second index added becomes
      // "I1"; the refused-insert test looks for that name in its message.
      const std::u16string name{u'I', static_cast<char16_t>(u'0' + indices->IndexCount())};
      if (kind == TKind::Tree) {
        // A compound key over field 0 with no engine named; CheckValidBaseFromDescriptor is run on
        // the finished descriptor before the indices engine is built.
        TnxIndexDescriptor* d = indices->AddIndex(name, 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo());
        static_cast<TnxCompKeyDescriptor*>(d->KeyDescriptor())->Add(0);
        TnxBaseIndexEngine::CheckValidBaseFromDescriptor(*d);
        continue;
      }
      TnxIndexDescriptor* d = indices->AddIndex(name, 0, kind == TKind::MultisetDups ? idAll : idNone, u"",
                                                &TnxInt64KeyDescriptor::ClassInfo());
      d->SetIndexEngine(kMultisetIndexEngine);
    }
    // The engine is created only after every descriptor is in place, so Indices(i) follows the
    // order of aKinds.
    engine_ = TnxBaseIndicesEngine::CreateEngine(fx_.Dict(), fx_.Files(), &fx_.Records(), &fx_.Trans(), false);
  }
  TMultisetIndexEngine& Multiset(int32_t i) { return static_cast<TMultisetIndexEngine&>(engine_->Indices(i)); }
  TnxStaticKeyBstarTreeIndexEngine& Tree(int32_t i) {
    return static_cast<TnxStaticKeyBstarTreeIndexEngine&>(engine_->Indices(i));
  }
  std::vector<uint8_t> Rec(int64_t aValue) {
    std::vector<uint8_t> r(fx_.RecordLength(), 0);
    platform::StoreU64(r.data(), static_cast<uint64_t>(aValue));
    // The byte-array field, big-endian, for the tree's order.
    const uint32_t offset = fx_.Dict().FieldsDescriptor().FieldDescriptor(0)->Offset();
    // Most significant byte first, e.g. 5 becomes seven zero bytes and then 05, because the shift
    // for i = 7 is 0.
    for (int i = 0; i < 8; ++i) r[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (56 - 8 * i));
    return r;
  }
  // Each call builds a fresh record and returns the builder's code, 0 on success.
  uint32_t Feed(TnxBaseBulkBuilder& aBuilder, int64_t aValue, TnxRefNr aRefNr) {
    return aBuilder.InsertKey(aRefNr, Rec(aValue).data(), fx_.Trans());
  }

  // Members are constructed in declaration order and destroyed in reverse, so engine_ is released
  // before the registration, the index startup, the table fixture and the storage startup it was
  // created under.
  TnxStorageStartupGuard storage_;
  TTableFixture fx_;
  TnxIndexStartupGuard startup_;
  TMultisetIndexRegistration registration_;
  std::unique_ptr<TnxBaseIndicesEngine> engine_;
};

TEST_F(BulkBuildTest, TheIndicesEngineHandsOutOneBuilderPerIndex) {
  struct TCase {
    const char* Name;
    std::vector<TKind> Kinds;
    const char* Expected;
    size_t Builders;
  } cases[] = {
      {"no index", {}, "none", 0},
      {"one engine without a builder of its own", {TKind::Multiset}, "default", 1},
      {"one tree", {TKind::Tree}, "tree", 1},
      {"several", {TKind::Multiset, TKind::Tree, TKind::MultisetDups}, "hub", 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case prepares the file afresh.
    engine_.reset();
    if (fx_.InTransaction()) fx_.Rollback();
    auto* d = fx_.Dict().EnsureIndicesDescriptor();
    while (d->IndexCount() > 0) d->RemoveIndex(d->IndexCount() - 1);
    Build(c.Kinds);
    ASSERT_NE(engine_, nullptr);
    std::unique_ptr<TnxBaseBulkBuilder> builder = engine_->CreateBulkBuilder(fx_.Trans());
    const std::string expected = c.Expected;
    // With no index the engine answers with a null builder, not with an empty hub.
    if (expected == "none") {
      EXPECT_EQ(builder, nullptr);
      continue;
    }
    ASSERT_NE(builder, nullptr);
    if (expected == "default") {
      EXPECT_NE(dynamic_cast<TnxDefaultIndexBulkBuilder*>(builder.get()), nullptr);
    }
    if (expected == "tree") {
      EXPECT_NE(dynamic_cast<TnxStaticKeyBstarTreeIndexBulkBuilder*>(builder.get()), nullptr);
    }
    if (expected == "hub") {
      auto* hub = dynamic_cast<TnxBulkBuilderHub*>(builder.get());
      ASSERT_NE(hub, nullptr);
      // The hub holds one builder per index, three here.
      EXPECT_EQ(hub->BuilderCount(), c.Builders);
    }
  }
}

// Every index gets every record; the tree is sorted and written at the end.
TEST_F(BulkBuildTest, TheHubFillsEveryIndex) {
  Build({TKind::MultisetDups, TKind::Tree, TKind::Multiset});
  auto builder = engine_->CreateBulkBuilder(fx_.Trans());
  const std::vector<int64_t> values{5, 3, 9, 1, 7};
  TnxRefNr ref = 0;
  // RefNrs 1 to 5 go to the values 5, 3, 9, 1, 7 in turn, and every insert must return 0.
  for (int64_t v : values) ASSERT_EQ(Feed(*builder, v, ++ref), 0u);
  // The checker runs only after Finalize, which is where the tree's entries are expected to be
  // written.
  ASSERT_EQ(builder->Finalize(fx_.Trans()), 0u);
  for (int32_t i : {0, 2}) EXPECT_EQ(Multiset(i).Contents().size(), values.size());
  const auto report = TTreeChecker(Tree(1), &fx_.Trans()).Check();
  ASSERT_EQ(report.Error, "");
  ASSERT_EQ(report.Entries.size(), values.size());
  // In key order the values are 1, 3, 5, 7, 9 with RefNrs 4, 2, 1, 5, 3, so the first entry
  // carries RefNr 4 and the last carries RefNr 3.
  EXPECT_EQ(report.Entries[0].second, 4) << "value 1 came fourth";
  EXPECT_EQ(report.Entries[4].second, 3) << "value 9 came third";
}

// The default builder turns a refused insert into a key violation of the
// "Insert" operation and marks the transaction; the hub stops there.
TEST_F(BulkBuildTest, ARefusedInsertStopsTheHubAndMarksTheTransaction) {
  Build({TKind::MultisetDups, TKind::Multiset, TKind::MultisetDups});
  auto builder = engine_->CreateBulkBuilder(fx_.Trans());
  ASSERT_EQ(Feed(*builder, 1, 1), 0u);
  ASSERT_EQ(Feed(*builder, 2, 2), 0u);
  EXPECT_EQ(fx_.Trans().CheckState(), 0u);
  // Value 2 a second time: I0 allows duplicates and takes it, I1 does not and refuses it, and the
  // hub never passes it on to I2.
  const uint32_t code = Feed(*builder, 2, 3);
  EXPECT_EQ(code, nxeKeyViolation);
  // After the refusal, CheckState on the transaction reports nxeTransactionCorrupt.
  EXPECT_EQ(fx_.Trans().CheckState(), nxeTransactionCorrupt);
  const std::u16string message = EnxBaseException(code).Message();
  EXPECT_HAS_TEXT(message, u"Operation: Insert");
  EXPECT_HAS_TEXT(message, u"Index: \"I1\"");
  EXPECT_EQ(Multiset(0).Contents().size(), 3u);
  EXPECT_EQ(Multiset(1).Contents().size(), 2u);
  EXPECT_EQ(Multiset(2).Contents().size(), 2u) << "the later index never saw the record";
}

// A hub is refused as a whole when one of its indices holds keys.
TEST_F(BulkBuildTest, AHubOverAnIndexThatIsNotEmptyIsRefused) {
  Build({TKind::Multiset, TKind::Tree});
  // One key goes through the engine into both indices, the multiset and the tree, before any
  // builder is asked for.
  ASSERT_EQ(engine_->InsertKeys(fx_.Trans(), 1, Rec(4).data(), nullptr), 0u);
  // The refusal is expected as an error raised by CreateBulkBuilder itself with code
  // nxeIndexIsNotEmpty, not as a null builder.
  EXPECT_EQ(ErrorCodeOf([&] { engine_->CreateBulkBuilder(fx_.Trans()); }), nxeIndexIsNotEmpty);
}

}  // namespace
}  // namespace revurov
