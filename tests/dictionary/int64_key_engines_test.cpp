/*
 * Tests the two engines for 8-byte keys. The Int64 key engine compares, builds and reads keys as
 * signed 64-bit values and ignores the field counts it is given. The Ref key engine keys on the
 * reference number instead of the record's bytes. Both expose their single key field to filters by
 * name or by index. Keys are plain 8-byte buffers copied from native int64 values and passed
 * straight to the engine methods.
 */
#include "dictionary/keys/int64_key_engines.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/key_engine_fixture.h"
#include "lowlevel/errors/exceptions.h"

namespace revurov {
namespace {

using testing::KeyEngineTest;

class Int64KeyTest : public KeyEngineTest {
protected:
  // Copies the in-memory bytes of v, so they are in host byte order; each test hands these buffers
  // to the engines as keys or records.
  static std::vector<uint8_t> Bytes(int64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  }
  // Both descriptors are built with a null owner, and the engines are created from them directly,
  // with no index.
  TnxInt64KeyDescriptor int64Key{nullptr};
  TnxRefKeyDescriptor refKey{nullptr};
};

TEST_F(Int64KeyTest, SignedOrderWhateverFieldCountsSay) {
  auto e = TnxBaseKeyEngine::CreateFor(int64Key);
  EXPECT_EQ(e->KeyLength(), 8);
  const auto minus1 = Bytes(-1), zero = Bytes(0), big = Bytes(INT64_MAX);
  EXPECT_EQ(e->CompareKey(minus1.data(), zero.data()), -1);
  // The trailing field counts (3, 2) change nothing: INT64_MAX still compares above zero.
  EXPECT_EQ(e->CompareKey(big.data(), zero.data(), 3, 2), 1);
  EXPECT_EQ(e->CompareKeyToRecord(minus1.data(), zero.data(), 99), -1);
  EXPECT_EQ(e->CompareRecord(big.data(), 1, minus1.data(), 2), 1);
  // The buffer starts as 0xAA bytes, so the equality check below proves that BuildKey wrote all
  // eight.
  std::vector<uint8_t> k(8, 0xAA);
  EXPECT_EQ(e->BuildKey(minus1.data(), k.data(), 0, false), 0u);
  EXPECT_EQ(k, minus1);
  EXPECT_EQ(e->KeyAsVariant(k.data(), 0).AsInt64(), -1);
  // This engine refuses to turn a key back into a record and answers 12289.
  EXPECT_EQ(e->KeyToRecord(k.data(), k.data()), 12289u);
  // The key holds a single value, at index 0, so index 1 throws.
  EXPECT_THROW(e->KeyAsVariant(k.data(), 1), EnxBaseException);
}

TEST_F(Int64KeyTest, RefKeysAreTheReferenceNumbers) {
  auto e = TnxBaseKeyEngine::CreateFor(refKey);
  EXPECT_EQ(e->ClassType().Name, u"TnxRefKeyEngine");
  const auto a = Bytes(111), b = Bytes(-5);
  // Record bytes play no part here; only the reference numbers 5 and 7 decide, so a (111) sorts
  // before b (-5).
  EXPECT_EQ(e->CompareRecord(a.data(), 5, b.data(), 7), -1);
  // Without reference numbers, the two records compare equal even though their bytes differ.
  EXPECT_EQ(e->CompareRecord(a.data(), b.data()), 0);
  std::vector<uint8_t> k(8);
  // The built key holds the reference number 42, not the record's value 111.
  EXPECT_EQ(e->BuildKey(a.data(), k.data(), 42, false), 0u);
  EXPECT_EQ(k, Bytes(42));
  // Against reference 41, the key 42 is greater; with counts (1, 0) and the matching reference 42,
  // the result is 0.
  EXPECT_EQ(e->CompareKeyToRecord(k.data(), b.data(), 41), 1);
  EXPECT_EQ(e->CompareKeyToRecord(k.data(), b.data(), 42, 1, 0), 0);
}

TEST_F(Int64KeyTest, FilterFieldsByNameInAnyCaseOrIndexZero) {
  auto ref = TnxBaseKeyEngine::CreateFor(refKey);
  auto int64 = TnxBaseKeyEngine::CreateFor(int64Key);
  const auto k = Bytes(3);
  struct Row {
    TnxBaseKeyEngine* engine;
    int32_t index;
    const char16_t* name;
    bool found;
  };
  // A non-empty name decides on its own and matches in any case, so index 5 with REFNR is found.
  // An empty name falls back to the index, where only 0 is found. The Ref field is named RefNr, so
  // Int64 does not match it.
  const Row rows[] = {
      {ref.get(), 0, u"rEfNr", true},  {ref.get(), 5, u"REFNR", true}, {ref.get(), 1, u"", false},
      {ref.get(), 0, u"", true},       {ref.get(), 0, u"Int64", false}, {int64.get(), 0, u"int64", true},
  };
  for (const Row& r : rows) {
    // The outputs start at non-default values, so each found row proves the engine wrote every one
    // of them.
    uint16_t type = 0, size = 9, codePage = 9;
    bool isNull = true;
    const void* value = nullptr;
    ASSERT_EQ(r.engine->GetKeyFieldForFilter(r.index, r.name, k.data(), type, size, isNull, value, codePage), r.found)
        << r.index;
    if (!r.found) continue;
    EXPECT_EQ(type, nxtInt64);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(value, k.data());
    EXPECT_EQ(codePage, 0);
  }
  EXPECT_EQ(ref->GetKeyFieldIndex(u"refnr"), 0);
  EXPECT_EQ(ref->GetKeyFieldIndex(u"x"), -1);
  // Index 3 still yields the single RefNr field engine.
  EXPECT_EQ(ref->GetKeyFieldEngine(3)->GetName(), u"RefNr");
}

}  // namespace
}  // namespace revurov
