/*
 * Tests the blob-cache key engine, whose keys are 28 bytes holding four signed fields: BlobNr
 * (int64) at 0, FieldNo (int32) at 8, RefNr (int64) at 12 and InsertLSN (int64) at 20. MakeKey
 * writes a tuple through StoreKey, so tuples serve as the reference values. The tests check the
 * lookup by descriptor, signed field-by-field comparison limited by a field count, clearing,
 * copying and building keys, name lookup, filter access, and conversion to variants. The last test
 * checks that sorting random keys with CompareKey gives the same order as sorting their tuples.
 */
#include "server/engines/blob_cache_key_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/engine_records.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/rtl_exception.h"
#include "server/engines/startup.h"

namespace revurov {
namespace {

using TKey = std::array<uint8_t, TnxBlobCacheKeyEngine::kKeyLength>;
using TTuple = std::tuple<int64_t, int32_t, int64_t, int64_t>;

// The key starts zeroed. The third and fourth tuple values become the TnxRecID given to StoreKey.
TKey MakeKey(const TTuple& aValues) {
  TKey key{};
  TnxBlobCacheKeyEngine::StoreKey(key.data(), std::get<0>(aValues), std::get<1>(aValues),
                                  TnxRecID{std::get<2>(aValues), std::get<3>(aValues)});
  return key;
}

// Members start in declaration order: the startup guard first, so that CreateFor finds the engine
// for the descriptor.
class BlobCacheKeyEngineTest : public ::testing::Test {
protected:
  TnxServerEnginesStartupGuard startup;
  TnxBlobCacheKeyDescriptor descriptor{nullptr};
  std::unique_ptr<TnxBaseKeyEngine> engine = TnxBaseKeyEngine::CreateFor(descriptor);
};

TEST_F(BlobCacheKeyEngineTest, IsFoundForItsDescriptorAndRefusesAnother) {
  ASSERT_NE(dynamic_cast<TnxBlobCacheKeyEngine*>(engine.get()), nullptr);
  // 28 bytes is 8 + 4 + 8 + 8 for the four fields.
  EXPECT_EQ(engine->KeyLength(), 28);
  EXPECT_EQ(engine->GetMaxFieldCount(), 4);
  EXPECT_NO_THROW(TnxBaseKeyEngine::CheckValidBaseFromDescriptor(descriptor));
  TnxInt64KeyDescriptor foreign(nullptr);
  // A descriptor of another key type is refused with platform::EInvalidCast.
  EXPECT_THROW(TnxBlobCacheKeyEngine::CheckValidDescriptor(foreign), platform::EInvalidCast);
}

// A count of 0 compares all four fields: the second row finds the LSN difference. A count of 3
// stops before the LSN. Every field compares signed, so -1 sorts before 1 and INT64_MIN before
// INT64_MAX. With one field, {5, 3, ...} and {5, 2, ...} are equal; with two they give 1.
TEST_F(BlobCacheKeyEngineTest, ComparesFieldBySignedFieldUpToTheCount) {
  struct Row {
    TTuple a, b;
    int32_t fieldCount;
    int want;
  } rows[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 5}, 3, 0},      // only the LSN differs
      {{1, 2, 3, 4}, {1, 2, 3, 5}, 0, -1},
      {{1, 2, 3, 4}, {1, 2, 3, 5}, 4, -1},
      {{-1, 0, 0, 0}, {1, 0, 0, 0}, 0, -1},    // a negative blob number first
      {{INT64_MIN, 0, 0, 0}, {INT64_MAX, 0, 0, 0}, 1, -1},
      {{5, -1, 0, 0}, {5, 1, 0, 0}, 2, -1},    // field numbers signed
      {{5, 1, 9, 0}, {5, 1, -9, 0}, 3, 1},     // RefNrs signed
      {{5, 1, 9, -7}, {5, 1, 9, 7}, 4, -1},    // LSNs signed
      {{5, 3, 0, 0}, {5, 2, 9, 9}, 1, 0},      // one field: the rest is ignored
      {{5, 3, 0, 0}, {5, 2, 9, 9}, 2, 1},
      {{7, 7, 7, 7}, {7, 7, 7, 7}, 0, 0},
  };
  for (const Row& row : rows) {
    const TKey a = MakeKey(row.a), b = MakeKey(row.b);
    SCOPED_TRACE(::testing::Message() << "count " << row.fieldCount << " want " << row.want);
    EXPECT_EQ(engine->CompareKey(a.data(), b.data(), row.fieldCount, 5), row.want);
    // Swapping the operands must negate the result, so the answers are exactly -1, 0 and 1.
    EXPECT_EQ(engine->CompareKey(b.data(), a.data(), row.fieldCount, 5), -row.want);
    // The record forms compare the first 28 bytes of each record, and the results match CompareKey
    // for the same count.
    EXPECT_EQ(engine->CompareKeyToRecord(a.data(), b.data(), 77, row.fieldCount, 0), row.want);
    EXPECT_EQ(engine->CompareRecord(a.data(), 1, b.data(), 2, row.fieldCount, 0), row.want);
  }
}

TEST_F(BlobCacheKeyEngineTest, ClearCopyAndBuildKeepTheTwentyEightBytes) {
  const TKey zero{};
  TKey key = MakeKey({9, 9, 9, 9});
  // ClearKey zeroes all 28 bytes.
  engine->ClearKey(key.data());
  EXPECT_EQ(engine->CompareKey(key.data(), zero.data()), 0);
  EXPECT_EQ(key, zero);
  // The record is longer than a key: only its first 28 bytes count.
  std::vector<uint8_t> record(40, 0xEE);
  const TKey source = MakeKey({-3, 4, 5, 6});
  std::copy(source.begin(), source.end(), record.begin());
  TKey built{};
  EXPECT_EQ(engine->BuildKey(record.data(), built.data(), 123, false), 0u);
  EXPECT_EQ(built, source);
  EXPECT_EQ(engine->CompareKeyToRecord(source.data(), record.data(), 0), 0);
  EXPECT_EQ(engine->CompareRecord(record.data(), source.data()), 0);
  TKey copy{};
  engine->CopyKey(source.data(), copy.data());
  EXPECT_EQ(copy, source);
  // A null record makes BuildKey return 9986 instead of 0.
  EXPECT_EQ(engine->BuildKey(nullptr, built.data(), 0, false), 9986u);
  EXPECT_FALSE(engine->KeyContainsNulls(source.data()));
}

// A name must match a field name exactly apart from letter case. Prefixes, a trailing space and
// the empty name give -1.
TEST_F(BlobCacheKeyEngineTest, FindsItsFieldsByNameInAnyCase) {
  struct Row {
    std::u16string_view name;
    int32_t index;
  } rows[] = {{u"BlobNr", 0}, {u"fieldno", 1}, {u"REFNR", 2},   {u"insertlsn", 3}, {u"InSeRtLsN", 3},
              {u"Insert", -1}, {u"LSN", -1},   {u"", -1},       {u"BlobNr ", -1}};
  for (const Row& row : rows) EXPECT_EQ(engine->GetKeyFieldIndex(row.name), row.index) << int(row.name.size());
  const std::u16string names[] = {u"BlobNr", u"FieldNo", u"RefNr", u"InsertLSN"};
  const TnxFieldType types[] = {nxtInt64, nxtInt32, nxtInt64, nxtInt64};
  for (int32_t i = 0; i < 4; ++i) {
    // Each index 0..3 yields a descriptor with the field's name, its type, units 0 and no locale.
    // Index 4 and index -1 yield nullptr.
    InxFieldDescriptor* field = engine->GetKeyFieldEngine(i);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->GetName(), names[i]);
    EXPECT_EQ(field->GetFieldType(), types[i]);
    EXPECT_EQ(field->GetUnits(), 0);
    EXPECT_EQ(field->GetFieldLocaleDescriptor(), nullptr);
  }
  EXPECT_EQ(engine->GetKeyFieldEngine(4), nullptr);
  EXPECT_EQ(engine->GetKeyFieldEngine(-1), nullptr);
}

TEST_F(BlobCacheKeyEngineTest, FilterReadsAFieldInsideTheKey) {
  const TKey key = MakeKey({11, 22, 33, 44});
  // size and codePage start at 9, so the EXPECTs below show that the call sets them to 0.
  uint16_t type = 0, size = 9, codePage = 9;
  bool isNull = false;
  const void* value = nullptr;
  // A non-empty name wins over the index: index 0 with "fieldNO" reads FieldNo at offset 8.
  ASSERT_TRUE(engine->GetKeyFieldForFilter(0, u"fieldNO", key.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(type, nxtInt32);
  EXPECT_EQ(value, key.data() + 8);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(codePage, 0);
  // An empty name falls back to the index: 3 reads InsertLSN at offset 20.
  ASSERT_TRUE(engine->GetKeyFieldForFilter(3, u"", key.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(value, key.data() + 20);
  // A null key still succeeds, but reports the field as null with no value pointer.
  ASSERT_TRUE(engine->GetKeyFieldForFilter(2, u"", nullptr, type, size, isNull, value, codePage));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(value, nullptr);
  // An index past the last field fails and resets value to nullptr. So does an unknown name, even
  // with a valid index.
  EXPECT_FALSE(engine->GetKeyFieldForFilter(4, u"", key.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(engine->GetKeyFieldForFilter(0, u"Blob", key.data(), type, size, isNull, value, codePage));
}

TEST_F(BlobCacheKeyEngineTest, ShowsKeysAsVariants) {
  const TKey key = MakeKey({-5, 7, 8, 0x123456789});
  // A field index gives that field as an int64 variant; -1 gives an array of all four fields.
  EXPECT_EQ(engine->KeyAsVariant(key.data(), 3).AsInt64(), 0x123456789);
  EXPECT_EQ(engine->KeyAsVariant(key.data(), 0).AsInt64(), -5);
  EXPECT_EQ(engine->KeyAsVariant(key.data(), 1).AsInt64(), 7);
  const platform::TnxVariant all = engine->KeyAsVariant(key.data(), -1);
  ASSERT_TRUE(all.IsArray());
  ASSERT_EQ(all.VarArrayElementCount(), 4u);
  EXPECT_EQ(all.ElementAt(2).AsInt64(), 8);
  EXPECT_TRUE(engine->KeyAsVariant(nullptr, 2).IsNull());
  // -1 is the only negative index accepted. 4 and -2 raise error code 9999.
  for (const int32_t field : {4, -2}) {
    try {
      engine->KeyAsVariant(key.data(), field);
      ADD_FAILURE() << "no error for field " << field;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 9999u);
    }
  }
}

TEST_F(BlobCacheKeyEngineTest, OrdersRandomKeysAsTheirTuples) {
  const size_t count = 100000;
  std::mt19937_64 random(108);
  // Few distinct values per field, so that ties reach the later fields.
  auto pick64 = [&] {
    // The extremes and values beyond 32 bits exercise the full signed 64-bit comparison. With
    // FieldNo limited to -2..2, many tuples tie on the early fields.
    const int64_t values[] = {INT64_MIN, -70000000000, -1, 0, 1, 4294967296, INT64_MAX};
    return values[random() % 7];
  };
  std::vector<TTuple> tuples(count);
  for (TTuple& t : tuples)
    t = {pick64(), int32_t(random() % 5) - 2, pick64(), pick64()};
  std::vector<TKey> keys;
  for (const TTuple& t : tuples) keys.push_back(MakeKey(t));
  std::sort(keys.begin(), keys.end(),
            [&](const TKey& a, const TKey& b) { return engine->CompareKey(a.data(), b.data()) < 0; });
  // std::tuple sorts lexicographically with signed element comparison. Equal tuples give equal
  // keys, so the sort's instability cannot cause a mismatch.
  std::sort(tuples.begin(), tuples.end());
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(keys[i], MakeKey(tuples[i])) << "at " << i;
}

}  // namespace
}  // namespace revurov
