/*
 * Checks the integer and Boolean field mappers against a reference model kept here, which writes
 * the expected bytes into a field pre-filled with kIntegerFill and returns the expected code.
 * SetUpCases builds, for each source type, a list of target shapes: integers, floats, Currency,
 * BCD, byte arrays, characters and text of many capacities. For each shape it creates one mapper
 * under dlaFail and one under dlaBestFit. Sweep then runs Check on every case over a value set:
 * every value for 8- and 16-bit sources, and bound neighbours and random values for wider ones.
 * The remaining tests pin down set-up decisions, written-out examples, Currency clamping and the
 * Boolean source.
 */
#include "fieldmap/integer_mappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dictionary/fmt_bcd.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "mapper_fields.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::MakeField;
using i128 = __int128;

// The code both a routine and the reference return when dlaFail meets a value the target cannot
// hold; 0 means the value was stored.
constexpr uint32_t kIntegerLost = nxeInvalidFieldTransformation;
// Currency keeps amount × 10000 in an int64, so 922337203685477 × 10000 = 9223372036854770000 is
// the largest whole amount below INT64_MAX.
constexpr int64_t kCurrencyMaxAmount = 922337203685477;
// Bytes a routine must not touch keep this value, so comparing against a buffer filled the same
// way exposes stray writes.
constexpr uint8_t kIntegerFill = 0xA5;
// Extra bytes placed past the target's length in the Boolean test, so that a write beyond the
// field shows up.
constexpr int kIntegerGuard = 8;

// The range is kept in i128 so that every source value fits, and so do products such as value ×
// 10000 and comparisons across signed and unsigned types.
struct Source {
  TnxFieldType Type;
  int Size;
  i128 Min, Max;
};

const Source kInt8{nxtInt8, 1, -128, 127};
const Source kByte{nxtByte, 1, 0, 255};
const Source kInt16{nxtInt16, 2, -32768, 32767};
const Source kWord16{nxtWord16, 2, 0, 65535};
const Source kInt32{nxtInt32, 4, INT32_MIN, INT32_MAX};
const Source kWord32{nxtWord32, 4, 0, UINT32_MAX};
// AutoInc and RecRev are treated here as unsigned 32-bit values and RefNr as signed 64-bit.
const Source kAutoInc{nxtAutoInc, 4, 0, UINT32_MAX};
const Source kRecRev{nxtRecRev, 4, 0, UINT32_MAX};
const Source kInt64{nxtInt64, 8, INT64_MIN, INT64_MAX};
const Source kRefNr{nxtRefNr, 8, INT64_MIN, INT64_MAX};

std::vector<uint8_t> IntegerSourceBytes(const Source& aSource, i128 aValue) {
  std::vector<uint8_t> b(aSource.Size);
  // Takes the low Size bytes, least significant first; a negative value shifts arithmetically, so
  // -1 as Int16 gives {0xFF, 0xFF}.
  for (int i = 0; i < aSource.Size; ++i) b[i] = static_cast<uint8_t>(aValue >> (8 * i));
  return b;
}

struct TextBuf {
  // 24 characters hold the longest 64-bit decimal text, "-9223372036854775808" at 20; the text
  // carries no terminator.
  char Chars[24];
  int Length;
};

TextBuf DecimalText(i128 aValue) {
  TextBuf t;
  // Values above INT64_MAX are converted as unsigned long long, so they print without wrapping to
  // a negative number.
  const auto r = aValue > INT64_MAX
                     ? std::to_chars(t.Chars, t.Chars + sizeof t.Chars, static_cast<unsigned long long>(aValue))
                     : std::to_chars(t.Chars, t.Chars + sizeof t.Chars, static_cast<long long>(aValue));
  t.Length = static_cast<int>(r.ptr - t.Chars);
  return t;
}

std::string Text(i128 aValue) {
  const TextBuf t = DecimalText(aValue);
  return std::string(t.Chars, t.Length);
}

// A field with its guard bytes behind it.
using FieldBuf = std::array<uint8_t, 64>;

template <class T>
void Put(uint8_t* aField, T aValue, int aSize = sizeof(T)) {
  // Copies only the first aSize bytes of the value's representation; the extended target passes
  // 10, the width of its field.
  std::memcpy(aField, &aValue, aSize);
}

i128 Pow10(int aExp) {
  i128 r = 1;
  // Exact in i128 far past the largest use, 10^24 in BcdLimit for 20 whole digits.
  for (int i = 0; i < aExp; ++i) r *= 10;
  return r;
}

struct Target {
  TnxFieldType Type;
  // Units is the length for text and byte-array targets and the total digit count for BCD; DecPl
  // is the BCD decimal places.
  int32_t Units = 0;
  int32_t DecPl = 0;
};

// The reference writes into aField (filled with kIntegerFill) and answers what
// the mapping must answer; on kIntegerLost the field stays as it was.
uint32_t IntTarget(uint8_t* aField, int aSize, i128 aValue, i128 aLo, i128 aHi, bool aBestFit) {
  // Out-of-range values fail without writing under dlaFail, and best fit clamps them to the nearer
  // end, e.g. 70000 into Int16 becomes 32767, bytes {0xFF, 0x7F}.
  if (aValue < aLo || aValue > aHi) {
    if (!aBestFit) return kIntegerLost;
    aValue = std::clamp(aValue, aLo, aHi);
  }
  // Two's complement, least significant byte first, so -128 as Int8 writes 0x80.
  for (int i = 0; i < aSize; ++i) aField[i] = static_cast<uint8_t>(aValue >> (8 * i));
  return 0;
}

uint32_t Text8(uint8_t* aField, int aLength, const TextBuf& aText, bool aShort, bool aBestFit) {
  // One byte of the field goes to the count (short string) or the terminator (null string),
  // leaving aLength - 1 characters.
  const int capacity = aLength - 1;
  if (aText.Length > capacity && !aBestFit) return kIntegerLost;
  // Best fit keeps the leading characters, e.g. "-32768" with room for four keeps "-327"; bytes
  // past the text or terminator are not written.
  const int n = std::min(aText.Length, capacity);
  if (aShort) {
    aField[0] = static_cast<uint8_t>(n);
    std::memcpy(aField + 1, aText.Chars, n);
  } else {
    std::memcpy(aField, aText.Chars, n);
    aField[n] = 0;
  }
  return 0;
}

uint32_t Text16(uint8_t* aField, int aLength, const TextBuf& aText, bool aBestFit) {
  // Each character takes two bytes, low byte first, and the last pair is the terminator, e.g.
  // 123456 with capacity 3 gives '1',0,'2',0,'3',0,0,0.
  const int capacity = aLength / 2 - 1;
  if (aText.Length > capacity && !aBestFit) return kIntegerLost;
  const int n = std::min(aText.Length, capacity);
  for (int i = 0; i < n; ++i) {
    aField[2 * i] = static_cast<uint8_t>(aText.Chars[i]);
    aField[2 * i + 1] = 0;
  }
  // Written even when n is 0, so an empty capacity still gets its terminator.
  aField[2 * n] = aField[2 * n + 1] = 0;
  return 0;
}

// The largest BCD value of the shape, in Currency form, as far as Currency
// holds whole amounts.
i128 BcdLimit(const Target& aTarget) {
  // For 4 digits with 2 decimals: 10^2 × 10000 − 10^2 = 999900, i.e. 99.99 in Currency form. For
  // 20 digits with 4 decimals, 10^20 − 1 exceeds Currency, and the second term gives
  // 9223372036854770000.
  return std::min(Pow10(aTarget.Units - aTarget.DecPl) * 10000 - Pow10(4 - aTarget.DecPl),
                  i128{kCurrencyMaxAmount} * 10000);
}

// Values Currency can hold go through nxCurrToBcd as value × 10000; a zero loss means the shape
// fits. The expected field is the Currency form as an int64, e.g. 123 in shape (5,2) gives 1230000
// = 0x12C4B0, bytes B0 C4 12.
uint32_t IntegerBcd(uint8_t* aField, i128 aValue, const Target& aTarget, bool aBestFit) {
  const i128 limit = BcdLimit(aTarget);
  i128 raw;
  if (aValue >= -kCurrencyMaxAmount && aValue <= kCurrencyMaxAmount) {
    TBcd bcd{};
    const uint8_t loss = nxCurrToBcd(bcd, aTarget.Units, aTarget.DecPl, static_cast<int64_t>(aValue * 10000));
    if (loss == 0) {
      int64_t curr = 0;
      nxBcdToCurr(bcd, curr);
      // The round trip back to Currency must give the same value, or the reference itself is
      // reported as wrong.
      if (i128{curr} != aValue * 10000) ADD_FAILURE() << "BCD reference lost " << Text(aValue);
      Put<int64_t>(aField, curr);
      return 0;
    }
    if (!aBestFit) return kIntegerLost;
    // Best fit clamps to the shape's limit, e.g. 123 in shape (4,2): 1230000 becomes 999900 =
    // 0x0F41DC, bytes DC 41 0F.
    raw = std::clamp(aValue * 10000, -limit, limit);
  } else {
    if (!aBestFit) return kIntegerLost;
    // A value beyond Currency cannot be converted, so best fit takes the limit of its sign.
    raw = aValue < 0 ? -limit : limit;
  }
  Put<int64_t>(aField, static_cast<int64_t>(raw));
  return 0;
}

uint32_t IntegerReference(const Source& aSource, const Target& aTarget, int aLength, i128 v, bool aBestFit,
                          uint8_t* f) {
  // Float, double and extended targets take the value from this one conversion and never decline.
  const long double ld = static_cast<long double>(v);
  switch (aTarget.Type) {
    case nxtBoolean:
      // Only 0 and 1 fit; under best fit any non-zero value, such as 2^32, writes 0xFF.
      if (v != 0 && v != 1 && !aBestFit) return kIntegerLost;
      f[0] = v ? 0xFF : 0;
      return 0;
    case nxtByte: return IntTarget(f, 1, v, 0, 255, aBestFit);
    case nxtWord16: return IntTarget(f, 2, v, 0, 65535, aBestFit);
    case nxtWord32: case nxtAutoInc: case nxtRecRev: return IntTarget(f, 4, v, 0, UINT32_MAX, aBestFit);
    case nxtInt8: return IntTarget(f, 1, v, -128, 127, aBestFit);
    case nxtInt16: return IntTarget(f, 2, v, -32768, 32767, aBestFit);
    case nxtInt32: return IntTarget(f, 4, v, INT32_MIN, INT32_MAX, aBestFit);
    case nxtInt64: case nxtRefNr: return IntTarget(f, 8, v, INT64_MIN, INT64_MAX, aBestFit);
    case nxtSingle: Put<float>(f, static_cast<float>(ld)); return 0;
    case nxtDouble: Put<double>(f, static_cast<double>(ld)); return 0;
    case nxtExtended: Put<long double>(f, ld, 10); return 0;
    case nxtCurrency:
      // Clamped under every action and never declined, as
      // AnInt64BeyondCurrencyStoresItsNearestEndUnderEveryAction expects.
      Put<int64_t>(f, static_cast<int64_t>(std::clamp<i128>(v, -kCurrencyMaxAmount, kCurrencyMaxAmount) * 10000));
      return 0;
    case nxtBCD: return IntegerBcd(f, v, aTarget, aBestFit);
    case nxtByteArray:
      // Copies the source's bytes only, so the rest of the longer byte array keeps the fill.
      for (int i = 0; i < aSource.Size; ++i) f[i] = static_cast<uint8_t>(v >> (8 * i));
      return 0;
    case nxtChar: case nxtWideChar:
      // Only one digit fits; best fit stores the first character of the text, so -3 gives '-', 12
      // gives '1' and 4294967301 gives '4'.
      if ((v < 0 || v > 9) && !aBestFit) return kIntegerLost;
      f[0] = static_cast<uint8_t>(DecimalText(v).Chars[0]);
      if (aTarget.Type == nxtWideChar) f[1] = 0;
      return 0;
    case nxtShortString: return Text8(f, aLength, DecimalText(v), true, aBestFit);
    case nxtNullString: return Text8(f, aLength, DecimalText(v), false, aBestFit);
    case nxtWideString: return Text16(f, aLength, DecimalText(v), aBestFit);
    // A target without a reference here fails the test instead of passing unchecked.
    default: ADD_FAILURE() << "no reference for target " << int(aTarget.Type); return kIntegerLost;
  }
}

// One set-up pair under dlaFail or dlaBestFit; dlaNull and no descriptor
// are checked at set-up to take dlaFail's routine.
struct IntegerCase {
  Target Shape;
  bool BestFit;
  // The created target's Length(), which the text references take as their field size.
  int32_t Length;
  // Held for the case's lifetime, next to the routine taken from it.
  std::unique_ptr<TnxBaseFieldMapper> Mapper;
  // Called with the source bytes and the field, it returns 0 or kIntegerLost.
  TnxMappingMethod Method;
};

std::vector<Target> TargetsFor(const Source& aSource, int aMaxCapacity, bool aAllCapacities) {
  std::vector<Target> targets;
  if (aSource.Type == nxtRefNr) {
    // A RefNr source is swept only into RefNr, Int64 and the text targets added below.
    targets = {{nxtRefNr}, {nxtInt64}};
  } else {
    for (TnxFieldType t : {nxtBoolean, nxtInt8, nxtInt16, nxtInt32, nxtInt64, nxtByte, nxtWord16, nxtWord32, nxtAutoInc,
                           nxtRecRev, nxtSingle, nxtDouble, nxtExtended, nxtCurrency, nxtChar, nxtWideChar})
      targets.push_back({t});
    // Whole digits from none to Currency's; the shapes that need the check
    // and those that do not.
    for (auto [u, d] : {std::pair{20, 4}, {16, 0}, {14, 2}, {12, 2}, {10, 0}, {11, 1}, {6, 1}, {5, 2}, {4, 2}, {3, 0},
                        {5, 4}, {1, 0}})
      targets.push_back({nxtBCD, u, d});
    // One byte array as wide as the source and one three bytes wider, whose tail must keep the
    // fill.
    targets.push_back({nxtByteArray, aSource.Size});
    targets.push_back({nxtByteArray, aSource.Size + 3});
  }
  std::vector<int> capacities;
  if (aAllCapacities) {
    for (int c = 0; c <= aMaxCapacity; ++c) capacities.push_back(c);
  } else {
    // Capacities around text lengths of 1, 2, 10 and 20 characters and their neighbours.
    capacities = {0, 1, 2, 3, 5, 9, 10, 11, 19, 20, 21};
  }
  for (TnxFieldType t : {nxtShortString, nxtNullString, nxtWideString})
    for (int c : capacities) targets.push_back({t, c});
  return targets;
}

class IntegerMappers : public ::testing::Test {
protected:
  TnxFieldMapStartupGuard fieldMap;
  // The three descriptors differ only in the action.
  const TnxFieldMapperDescriptor fail{u"a", u"b", dlaFail};
  const TnxFieldMapperDescriptor null{u"a", u"b", dlaNull};
  const TnxFieldMapperDescriptor bestFit{u"a", u"b", dlaBestFit};

  // Text capacities from 0 to one past the longest text of the source.
  std::vector<IntegerCase> SetUpCases(const Source& aSource, bool aAllCapacities) {
    std::vector<IntegerCase> cases;
    auto source = MakeField(aSource.Type);
    // For Int8 the texts are "-128" and "127", so capacities run from 0 to 5.
    const int maxCapacity = std::max(DecimalText(aSource.Min).Length, DecimalText(aSource.Max).Length) + 1;
    for (const Target& shape : TargetsFor(aSource, maxCapacity, aAllCapacities)) {
      auto target = MakeField(shape.Type, shape.Units, shape.DecPl);
      // Confirms the field took the requested BCD or length shape before any mapping is judged
      // against it.
      if (shape.Units != 0) {
        EXPECT_EQ(target->Units(), shape.Units) << int(shape.Type);
        EXPECT_EQ(target->DecPl(), shape.DecPl) << int(shape.Type);
      }
      TnxMappingMethod viaNull, viaNone;
      // These mappers are created only to compare their routine codes with dlaFail's.
      auto m1 = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &null, viaNull);
      auto m2 = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, viaNone);
      for (const TnxFieldMapperDescriptor* desc : {&fail, &bestFit}) {
        IntegerCase c{shape, desc == &bestFit, target->Length(), nullptr, {}};
        c.Mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, desc, c.Method);
        EXPECT_TRUE(c.Method.Assigned()) << int(aSource.Type) << " -> " << int(shape.Type) << "(" << shape.Units << ")";
        // An unassigned method must not be called; the failure is already reported.
        if (!c.Method.Assigned()) continue;
        if (desc == &fail) {
          // Equal codes show that dlaNull and a missing descriptor get dlaFail's routine.
          EXPECT_EQ(viaNull.Code, c.Method.Code) << int(shape.Type);
          EXPECT_EQ(viaNone.Code, c.Method.Code) << int(shape.Type);
        }
        cases.push_back(std::move(c));
      }
    }
    return cases;
  }

  // False after the first mismatch, so that a broken routine reports once.
  static bool Check(const Source& aSource, const IntegerCase& aCase, i128 aValue) {
    // Eight bytes hold the widest source; only Size bytes are read.
    uint8_t src[8];
    for (int i = 0; i < aSource.Size; ++i) src[i] = static_cast<uint8_t>(aValue >> (8 * i));
    FieldBuf field, want;
    field.fill(kIntegerFill);
    want.fill(kIntegerFill);
    // The routine and the reference write into buffers filled the same way, so the whole 64 bytes
    // can be compared.
    const uint32_t code = aCase.Method(src, field.data());
    const uint32_t wantCode = IntegerReference(aSource, aCase.Shape, aCase.Length, aValue, aCase.BestFit, want.data());
    const auto where = [&] {
      return "value " + Text(aValue) + " type " + std::to_string(int(aSource.Type)) + " -> " +
             std::to_string(int(aCase.Shape.Type)) + "(" + std::to_string(aCase.Shape.Units) + "," +
             std::to_string(aCase.Shape.DecPl) + ") bestfit " + std::to_string(aCase.BestFit);
    };
    if (code != wantCode) {
      ADD_FAILURE() << where() << ": result " << code << ", expected " << wantCode;
      return false;
    }
    // A declined value leaves the field as it was.
    if (code != 0) want.fill(kIntegerFill);
    if (field != want) {
      ADD_FAILURE() << where() << ": field bytes differ";
      return false;
    }
    return true;
  }

  void Sweep(const Source& aSource, const std::vector<i128>& aValues, bool aAllCapacities) {
    const auto cases = SetUpCases(aSource, aAllCapacities);
    // Each case stops at its first failing value, while the other cases still run.
    for (const IntegerCase& c : cases)
      for (i128 v : aValues)
        if (!Check(aSource, c, v)) break;
  }
};

std::vector<i128> AllValues(const Source& aSource) {
  std::vector<i128> values;
  // Up to 65536 values for Word16.
  for (i128 v = aSource.Min; v <= aSource.Max; ++v) values.push_back(v);
  return values;
}

// Each bound of a target (ranges, Currency, text lengths, digit counts)
// and its neighbours, inside the source's range.
std::vector<i128> BoundValues(const Source& aSource) {
  std::vector<i128> bounds = {0, 1, 9, 10, -128, 127, 255, -32768, 32767, 65535, INT32_MIN, INT32_MAX, UINT32_MAX,
                              INT64_MIN, INT64_MAX, kCurrencyMaxAmount, -kCurrencyMaxAmount};
  // Powers 10^0 to 10^19 mark each change in text length and digit count; duplicate values are
  // kept and only checked twice.
  for (int k = 0; k <= 19; ++k) {
    bounds.push_back(Pow10(k));
    bounds.push_back(-Pow10(k));
  }
  std::vector<i128> values;
  for (i128 b : bounds)
    for (int d = -2; d <= 2; ++d)
      if (b + d >= aSource.Min && b + d <= aSource.Max) values.push_back(b + d);
  return values;
}

std::vector<i128> RandomValues(const Source& aSource, int aCount) {
  // The seed is fixed per type, so every run checks the same values.
  std::mt19937_64 rng(20261210u + aSource.Type);
  std::vector<i128> values;
  const int bits = aSource.Size * 8;
  for (int i = 0; i < aCount; ++i) {
    const uint64_t raw = rng();
    // Every other value with a random magnitude, so short texts and small
    // BCD shapes are met as often as long ones.
    const uint64_t bitsUsed = i % 2 ? raw >> (rng() % bits) : raw;
    // A 64-bit value is taken as signed; a narrower one is masked to its width.
    i128 v = bits == 64 ? i128{static_cast<int64_t>(bitsUsed)} : i128{bitsUsed & ((uint64_t{1} << bits) - 1)};
    // For signed narrow sources, values above Max wrap to their two's-complement negative, e.g.
    // 0xFFFFFFFF as Int32 becomes -1.
    if (aSource.Min < 0 && bits < 64 && v > aSource.Max) v -= i128{1} << bits;
    // Every fourth value of a 64-bit signed source is negated, since shifted values are never
    // negative; INT64_MIN is left as it is.
    if (aSource.Min < 0 && bits == 64 && i % 4 == 1) v = -v > INT64_MAX ? v : -v;
    values.push_back(v);
  }
  return values;
}

TEST_F(IntegerMappers, EightAndSixteenBitSourcesMatchTheReferenceForEveryValue) {
  for (const Source* s : {&kInt8, &kByte, &kInt16, &kWord16}) Sweep(*s, AllValues(*s), true);
}

TEST_F(IntegerMappers, ThirtyTwoAndSixtyFourBitSourcesMatchTheReferenceAtEveryBound) {
  for (const Source* s : {&kInt32, &kWord32, &kAutoInc, &kRecRev, &kInt64, &kRefNr}) Sweep(*s, BoundValues(*s), true);
}

TEST_F(IntegerMappers, ThirtyTwoAndSixtyFourBitSourcesMatchTheReferenceForRandomValues) {
  const int count = testing::TestSize(20'000, 1'000'000);
  for (const Source* s : {&kInt32, &kWord32, &kInt64}) Sweep(*s, RandomValues(*s, count), false);
}

// ---- set-up decisions ----

TEST_F(IntegerMappers, AByteArrayShorterThanTheValueGetsNoMapper) {
  // Units from 0 to Size − 1 give every array too short for the value.
  for (const Source* s : {&kInt8, &kByte, &kInt16, &kWord16, &kInt32, &kWord32, &kAutoInc, &kRecRev, &kInt64}) {
    auto source = MakeField(s->Type);
    for (int units = 0; units < s->Size; ++units) {
      auto target = MakeField(nxtByteArray, units);
      TnxMappingMethod method;
      // Even best fit gets no mapper.
      EXPECT_EQ(TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &bestFit, method), nullptr);
      EXPECT_FALSE(method.Assigned()) << int(s->Type) << " into " << units << " bytes";
    }
  }
}

TEST_F(IntegerMappers, ARefNrMapsOnlyToRefNrInt64AndTextAndAnInt64NotToRefNr) {
  auto refNr = MakeField(nxtRefNr);
  auto int64 = MakeField(nxtInt64);
  const TnxFieldTypes refNrTargets = nxFieldTypeBit(nxtRefNr) | nxFieldTypeBit(nxtInt64) |
                                     nxFieldTypeBit(nxtShortString) | nxFieldTypeBit(nxtNullString) |
                                     nxFieldTypeBit(nxtWideString);
  // Asks the Int64 mapper class directly, with no descriptor.
  const auto& cls = TnxInt64Mapper::ClassInfo;
  for (int t = 0; t < nxFieldTypeCount; ++t) {
    // Every field type, with a length of 20 where one applies.
    auto target = MakeField(TnxFieldType(t), 20);
    TnxMappingMethod method;
    auto mapper = cls.TryCreateMapper(cls, *refNr, nullptr, *target, nullptr, nullptr, method);
    EXPECT_EQ(method.Assigned(), (refNrTargets & nxFieldTypeBit(TnxFieldType(t))) != 0) << t;
    // From an Int64 source only the RefNr target is checked, and it must be declined.
    mapper = cls.TryCreateMapper(cls, *int64, nullptr, *target, nullptr, nullptr, method);
    if (t == nxtRefNr) {
      EXPECT_FALSE(method.Assigned());
    }
  }
}

TEST_F(IntegerMappers, AClassDeclinesASourceItDoesNotServe) {
  auto int16 = MakeField(nxtInt16);
  auto int32 = MakeField(nxtInt32);
  TnxMappingMethod method;
  const auto& cls = TnxInt32Mapper::ClassInfo;
  // The Int32 class, given an Int16 source, returns no mapper and leaves the method unassigned.
  EXPECT_EQ(cls.TryCreateMapper(cls, *int16, nullptr, *int32, nullptr, nullptr, method), nullptr);
  EXPECT_FALSE(method.Assigned());
}

// Whether a text or BCD target needs its check is decided at set-up from
// the widest value of the source.
TEST_F(IntegerMappers, TheCheckIsDroppedOnlyWhereEveryValueFits) {
  struct Row {
    const Source* From;
    Target To;
    bool Unchecked;
  } rows[] = {
      {&kInt8, {nxtNullString, 4}, true},   {&kInt8, {nxtNullString, 3}, false},
      {&kInt16, {nxtShortString, 6}, true}, {&kInt16, {nxtShortString, 5}, false},
      {&kWord32, {nxtWideString, 10}, true}, {&kWord32, {nxtWideString, 9}, false},
      {&kInt64, {nxtWideString, 20}, true}, {&kInt64, {nxtNullString, 19}, false},
      {&kInt16, {nxtBCD, 7, 2}, true},      {&kInt16, {nxtBCD, 6, 2}, false},
      {&kByte, {nxtBCD, 3, 0}, true},       {&kInt32, {nxtBCD, 14, 4}, true},
      {&kInt32, {nxtBCD, 13, 4}, false},    {&kInt64, {nxtBCD, 20, 0}, false},
  };
  for (const Row& row : rows) {
    auto source = MakeField(row.From->Type);
    auto target = MakeField(row.To.Type, row.To.Units, row.To.DecPl);
    TnxMappingMethod checking, cutting;
    auto m1 = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &fail, checking);
    auto m2 = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &bestFit, cutting);
    // Equal codes mean dlaFail was given the best-fit routine, i.e. no check.
    EXPECT_EQ(checking.Code == cutting.Code, row.Unchecked) << int(row.From->Type) << " -> " << row.To.Units;
  }
}

// The cases a reader of the rules would try first, written out.
TEST_F(IntegerMappers, KnownValuesMapAsWrittenOut) {
  struct Row {
    const Source* From;
    i128 Value;
    Target To;
    uint32_t FailCode;
    std::vector<uint8_t> BestFit;  // the field after the best-fit routine
  } rows[] = {
      {&kInt16, -1, {nxtWord16}, kIntegerLost, {0, 0}},
      {&kInt32, 70000, {nxtInt16}, kIntegerLost, {0xFF, 0x7F}},
      {&kInt32, -70000, {nxtInt16}, kIntegerLost, {0x00, 0x80}},
      {&kWord32, UINT32_MAX, {nxtInt32}, kIntegerLost, {0xFF, 0xFF, 0xFF, 0x7F}},
      {&kInt16, 300, {nxtInt8}, kIntegerLost, {127}},
      {&kInt16, -300, {nxtInt8}, kIntegerLost, {0x80}},
      {&kInt16, -32768, {nxtNullString, 4}, kIntegerLost, {'-', '3', '2', '7', 0}},
      {&kInt32, 123456, {nxtWideString, 3}, kIntegerLost, {'1', 0, '2', 0, '3', 0, 0, 0}},
      {&kInt16, 12, {nxtChar}, kIntegerLost, {'1'}},
      {&kInt16, 7, {nxtChar}, 0, {'7'}},
      {&kInt32, -3, {nxtWideChar}, kIntegerLost, {'-', 0}},
      {&kInt64, (i128{1} << 32) + 5, {nxtWideChar}, kIntegerLost, {'4', 0}},
      {&kInt64, (i128{1} << 32), {nxtBoolean}, kIntegerLost, {0xFF}},
      // 123.00 needs five digits; the nearest value of four is 99.99.
      {&kInt16, 123, {nxtBCD, 4, 2}, kIntegerLost, {0xDC, 0x41, 0x0F, 0, 0, 0, 0, 0}},
      {&kInt16, 123, {nxtBCD, 5, 2}, 0, {0xB0, 0xC4, 0x12, 0, 0, 0, 0, 0}},
      {&kInt64, Pow10(16), {nxtBCD, 20, 4}, kIntegerLost, {0x50, 0xE9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Row& row : rows) {
    auto source = MakeField(row.From->Type);
    auto target = MakeField(row.To.Type, row.To.Units, row.To.DecPl);
    const auto src = IntegerSourceBytes(*row.From, row.Value);
    TnxMappingMethod checking, best;
    // No descriptor gives dlaFail's routine, so this one returns FailCode.
    auto m1 = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, checking);
    auto m2 = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &bestFit, best);
    ASSERT_TRUE(checking.Assigned() && best.Assigned());
    std::vector<uint8_t> field(target->Length(), 0);
    EXPECT_EQ(checking(src.data(), field.data()), row.FailCode) << Text(row.Value);
    std::fill(field.begin(), field.end(), 0);
    EXPECT_EQ(best(src.data(), field.data()), 0u);
    // Only the leading bytes listed in the row are compared.
    field.resize(row.BestFit.size());
    EXPECT_EQ(field, row.BestFit) << Text(row.Value) << " -> " << int(row.To.Type);
  }
}

TEST_F(IntegerMappers, AnInt64BeyondCurrencyStoresItsNearestEndUnderEveryAction) {
  auto source = MakeField(nxtInt64);
  auto target = MakeField(nxtCurrency);
  // 10^16 lies beyond kCurrencyMaxAmount.
  const auto src = IntegerSourceBytes(kInt64, Pow10(16));
  for (const TnxFieldMapperDescriptor* desc : {static_cast<const TnxFieldMapperDescriptor*>(nullptr), &fail, &null,
                                               &bestFit}) {
    TnxMappingMethod method;
    auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, desc, method);
    int64_t out = 0;
    // Returns 0 under each descriptor, including dlaFail and dlaNull, and stores the upper end.
    EXPECT_EQ(method(src.data(), &out), 0u);
    EXPECT_EQ(out, kCurrencyMaxAmount * 10000);
  }
}

// ---- Boolean source ----

TEST_F(IntegerMappers, BooleanMapsByItsStoredByte) {
  struct Row {
    Target To;
    // The $FF column differs by target: 255 in Byte, Int8, Int16 and Int32, -1 in Int64, the
    // floats and Currency, and 1 in the word types and text.
    std::vector<uint8_t> False, One, FF;  // the field for the bytes 0, 1 and $FF
  };
  // These give the native bytes of a value, for rows whose form is not written out byte by byte.
  const auto i64 = [](int64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  const auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  const auto f64 = [](double v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  const auto f80 = [](long double v) {
    std::vector<uint8_t> b(10);
    std::memcpy(b.data(), &v, 10);
    return b;
  };
  const Row rows[] = {
      {{nxtBoolean}, {0}, {1}, {0xFF}},
      {{nxtByte}, {0}, {1}, {0xFF}},
      {{nxtInt8}, {0}, {1}, {0xFF}},
      {{nxtInt16}, {0, 0}, {1, 0}, {0xFF, 0}},
      {{nxtInt32}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0xFF, 0, 0, 0}},
      {{nxtInt64}, i64(0), i64(1), i64(-1)},
      {{nxtWord16}, {0, 0}, {1, 0}, {1, 0}},
      {{nxtWord32}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
      {{nxtAutoInc}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
      {{nxtRecRev}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
      {{nxtSingle}, f32(0), f32(1), f32(-1)},
      {{nxtDouble}, f64(0), f64(1), f64(-1)},
      {{nxtExtended}, f80(0), f80(1), f80(-1)},
      {{nxtCurrency}, i64(0), i64(10000), i64(-10000)},
      {{nxtBCD, 1, 0}, i64(0), i64(10000), i64(-10000)},
      {{nxtByteArray, 2}, {0, kIntegerFill}, {0xFF, kIntegerFill}, {0xFF, kIntegerFill}},
      {{nxtChar}, {'0'}, {'1'}, {'1'}},
      {{nxtWideChar}, {'0', 0}, {'1', 0}, {'1', 0}},
      {{nxtShortString, 1}, {1, '0'}, {1, '1'}, {1, '1'}},
      {{nxtNullString, 1}, {'0', 0}, {'1', 0}, {'1', 0}},
      {{nxtWideString, 1}, {'0', 0, 0, 0}, {'1', 0, 0, 0}, {'1', 0, 0, 0}},
  };
  auto source = MakeField(nxtBoolean);
  for (const Row& row : rows) {
    auto target = MakeField(row.To.Type, row.To.Units, row.To.DecPl);
    // With no descriptor and with best fit alike, a method is assigned and no mapper object is
    // returned.
    for (const TnxFieldMapperDescriptor* desc : {static_cast<const TnxFieldMapperDescriptor*>(nullptr), &bestFit}) {
      TnxMappingMethod method;
      EXPECT_EQ(TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, desc, method), nullptr);
      ASSERT_TRUE(method.Assigned()) << int(row.To.Type);
      for (auto [b, want] : {std::pair{uint8_t{0}, &row.False}, {uint8_t{1}, &row.One}, {uint8_t{0xFF}, &row.FF}}) {
        // The field is followed by kIntegerGuard filled bytes.
        std::vector<uint8_t> field(target->Length() + kIntegerGuard, kIntegerFill);
        EXPECT_EQ(method(&b, field.data()), 0u);
        std::vector<uint8_t> expected = *want;
        // Padding with the fill makes any write into the guard bytes a mismatch.
        expected.resize(field.size(), kIntegerFill);
        EXPECT_EQ(field, expected) << int(row.To.Type) << " from " << int(b);
      }
    }
  }
}

TEST_F(IntegerMappers, BooleanGetsNoMapperForATargetWithoutRoomForOneCharacter) {
  auto source = MakeField(nxtBoolean);
  for (TnxFieldType t : {nxtByteArray, nxtShortString, nxtNullString, nxtWideString}) {
    // A length of 0 leaves no room for the single character, or byte, of a Boolean.
    auto target = MakeField(t, 0);
    TnxMappingMethod method;
    EXPECT_EQ(TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, method), nullptr);
    EXPECT_FALSE(method.Assigned()) << int(t);
  }
}

}  // namespace
}  // namespace revurov
