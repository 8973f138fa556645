/*
 * Turns values into and out of the remoting stream and copies them in memory. It handles variants
 * (scalars, strings, interface references and arrays of several dimensions) and typed values
 * described by a TnxTypeInfo (ordinals, floats, short and long strings, sets, GUID records,
 * interfaces and dynamic arrays), plus error info. Every variant goes out as its type code
 * followed by a form chosen by its base type, and the read side mirrors each write form. Counts
 * and bounds from the peer are checked before anything is sized by them. The depth of nesting
 * passes down through each recursive variant call and is capped at kMaxNesting. The public nx
 * functions wrap the recursive internals and turn some variant exceptions into
 * RPC_E_INVALID_PARAMETER.
 */
#include "transport/remoting/value_marshalling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_page.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/format.h"
#include "platform/rtl/stream.h"
#include "transport/remoting/factory_interfaces.h"
#include "transport/remoting/remoting_interfaces.h"

namespace revurov {

using platform::E_NOINTERFACE;
using platform::HRESULT;
using platform::IInterface;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;
using platform::TnxVariant;
using platform::TVarType;

namespace {

constexpr TGUID kIID_IDispatch = platform::nxGuid("{00020400-0000-0000-C000-000000000046}");
// Also sizes the stack buffers for the bounds in WriteArray and ReadArray, so both reject a
// dimension count above it before touching those buffers.
constexpr int32_t kMaxDimensions = 64;
// Variants inside variants (by reference, arrays of variants) nest no
// deeper than this, so that a peer cannot run the stack out.
constexpr int kMaxNesting = 64;
constexpr TVarType kVarType15 = 0x000F;
// The smallest element of an element-wise array is its type code: a tag
// and one byte.
constexpr int64_t kMinVariantBytes = 2;

// A negative HRESULT is a failure; S_OK and any other non-negative code count as success.
bool Failed(HRESULT hr) { return hr < 0; }

// A count from the peer is checked before anything is sized by it.
void CheckCount(InxReader& aReader, int64_t aCount, int64_t aBytesEach) {
  // Throws instead of returning, so the read stops at once. Division avoids an overflowing
  // product: 10 elements of 4 bytes with 30 bytes left gives 30 / 4 = 7 < 10, and the read fails.
  // aBytesEach must not be zero; the callers pass 1, kMinVariantBytes or a raw wire size that
  // ElementTypeOf has already found non-zero.
  if (aCount < 0) throw platform::EReadError(platform::Format(u"Stream-Lesefehler: negative Anzahl %d", {aCount}));
  const int64_t left = aReader.BytesLeft();
  if (aCount > left / aBytesEach)
    throw platform::EReadError(platform::Format(
        u"Stream-Lesefehler: %d Elemente übersteigen die verbleibenden %d Bytes", {aCount, left}));
}

// 8-bit text in the system ANSI code page, widened to UTF-16 for the stream.
std::u16string FromAnsi(std::string_view aBytes) {
  return platform::CodePageToUnicode(aBytes, platform::SystemAnsiCodePage());
}
// Uses the lossy conversion, so text that the code page cannot hold still gives a result.
// ReadAnsiChar instead uses the checked form and refuses such text.
std::string ToAnsi(std::u16string_view aText) {
  return platform::UnicodeToCodePageLossy(aText, platform::SystemAnsiCodePage());
}

// --- variants -----------------------------------------------------------------

// Bytes of a plain value of this base type; -1 for types with a form of
// their own. varDecimal and type 15 carry no bytes.
int FixedSize(TVarType aBase) {
  using namespace platform;
  // For example, varDouble gives 8 and varOleStr gives -1. A result of 0 means a payload of no
  // bytes, not a refused type.
  switch (aBase) {
    case varShortInt: case varByte: return 1;
    case varSmallint: case varBoolean: case varWord: return 2;
    case varInteger: case varSingle: case varError: case varLongWord: return 4;
    case varDouble: case varCurrency: case varDate: case varInt64: case varUInt64: return 8;
    case varDecimal: case kVarType15: return 0;
    default: return -1;
  }
}

// Arrays whose data travels as one block.
bool IsBlockArrayType(TVarType aBase) {
  // Only types with a non-zero fixed size travel as one block. varError is left out of block
  // arrays and goes element by element, where StoreFixed accepts only values that are already
  // errors.
  return FixedSize(aBase) > 0 && aBase != platform::varError;
}

bool IsElementArrayType(TVarType aBase) {
  using namespace platform;
  // These arrays send each element as a full tagged variant, so elements of different kinds can
  // sit in one array of varVariant.
  switch (aBase) {
    case varOleStr: case varDispatch: case varError: case varVariant: case varUnknown: case varDecimal:
    case kVarType15: case varString: case varUString: return true;
    default: return false;
  }
}

// The range is checked in 64 bits before narrowing. For example, 300 stored as int8_t fails, while
// -5 stored as int16_t succeeds.
template <class T>
bool StoreInt(uint8_t* aOut, int64_t aValue) {
  if (aValue < int64_t(std::numeric_limits<T>::min()) || aValue > int64_t(std::numeric_limits<T>::max())) return false;
  platform::StoreLE(aOut, static_cast<T>(aValue));
  return true;
}

// The value's bytes as a value of aBase (converted when the element of an
// array holds another type); false when it does not fit.
bool StoreFixed(TVarType aBase, const TnxVariant& aValue, uint8_t* aOut) {
  using namespace platform;
  // When the value already has the target type, it is read in its own form; otherwise it is
  // converted through AsInt64 or AsDouble.
  const bool same = aValue.VarType() == aBase;
  switch (aBase) {
    case varShortInt: return StoreInt<int8_t>(aOut, aValue.AsInt64());
    case varByte: return StoreInt<uint8_t>(aOut, aValue.AsInt64());
    case varSmallint: return StoreInt<int16_t>(aOut, aValue.AsInt64());
    case varWord: return StoreInt<uint16_t>(aOut, aValue.AsInt64());
    case varInteger: return StoreInt<int32_t>(aOut, aValue.AsInt64());
    case varLongWord: return StoreInt<uint32_t>(aOut, aValue.AsInt64());
    // Any int64 fits, so there is no range check here.
    case varInt64: StoreU64(aOut, uint64_t(aValue.AsInt64())); return true;
    case varUInt64: {
      // A same-typed value keeps its raw bits, so values above INT64_MAX survive. Other types pass
      // through AsInt64, and negative values are refused.
      if (same) {
        StoreU64(aOut, aValue.AsUInt64Bits());
        return true;
      }
      const int64_t v = aValue.AsInt64();
      if (v < 0) return false;
      StoreU64(aOut, uint64_t(v));
      return true;
    }
    case varSingle: {
      const double d = same ? double(aValue.AsSingle()) : aValue.AsDouble();
      // Finite values beyond FLT_MAX (1e39, for example) are refused rather than turned into
      // infinity. Infinities and NaN pass through.
      if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) return false;
      const float f = float(d);
      std::memcpy(aOut, &f, 4);
      return true;
    }
    case varDouble: case varDate: {
      const double d = aValue.AsDouble();
      std::memcpy(aOut, &d, 8);
      return true;
    }
    // The currency's scaled integer goes out as 8 bytes.
    case varCurrency: StoreU64(aOut, uint64_t(aValue.AsCurrency())); return true;
    // True goes out as 0xFFFF and false as 0. LoadFixed reads any non-zero value back as true.
    case varBoolean: StoreU16(aOut, aValue.AsBoolean() ? 0xFFFF : 0); return true;
    case varError:
      if (!same) return false;
      StoreU32(aOut, uint32_t(aValue.AsError()));
      return true;
    // Types with no bytes (varDecimal, type 15) land here and write nothing.
    default: return true;  // no bytes
  }
}

// Reverse of StoreFixed. aIn must hold FixedSize(aBase) bytes. The varDecimal case does not read
// aIn, which is why ElementAs may pass nullptr.
TnxVariant LoadFixed(TVarType aBase, const uint8_t* aIn) {
  using namespace platform;
  switch (aBase) {
    case varShortInt: return TnxVariant::FromShortInt(int8_t(aIn[0]));
    case varByte: return TnxVariant::FromByte(aIn[0]);
    case varSmallint: return TnxVariant::FromSmallint(int16_t(LoadU16(aIn)));
    case varWord: return TnxVariant::FromWord(LoadU16(aIn));
    case varInteger: return TnxVariant::FromInteger(int32_t(LoadU32(aIn)));
    case varLongWord: return TnxVariant::FromLongWord(LoadU32(aIn));
    case varInt64: return TnxVariant::FromInt64(int64_t(LoadU64(aIn)));
    case varUInt64: return TnxVariant::FromUInt64(LoadU64(aIn));
    case varSingle: {
      float f;
      std::memcpy(&f, aIn, 4);
      return TnxVariant::FromSingle(f);
    }
    case varDouble: case varDate: {
      double d;
      std::memcpy(&d, aIn, 8);
      return aBase == varDate ? TnxVariant::FromDate(d) : TnxVariant::FromDouble(d);
    }
    case varCurrency: return TnxVariant::FromCurrency(int64_t(LoadU64(aIn)));
    case varBoolean: return TnxVariant::FromBoolean(LoadU16(aIn) != 0);
    case varError: return TnxVariant::FromError(int32_t(LoadU32(aIn)));
    // No decimal value travels, so the receiver always gets the bare Decimal() value.
    case varDecimal: return TnxVariant::Decimal();
    // Type 15, and any type with no case above, becomes an unsupported-type variant.
    default: return TnxVariant::OfUnsupportedType(aBase);
  }
}

// An element of an element-wise array as a variant of the array's type;
// false when it has no such form.
bool ElementAs(TVarType aBase, const TnxVariant& aElement, TnxVariant& aOut) {
  using namespace platform;
  // An element of the exact type, or any element of a varVariant array, is copied as it is.
  // Otherwise it is converted; for example, a varUString element in a varOleStr array becomes
  // FromOleStr(AsString()).
  const TVarType t = aElement.VarType();
  if (t == aBase || aBase == varVariant) {
    aOut = aElement;
    return true;
  }
  switch (aBase) {
    case varOleStr: aOut = TnxVariant::FromOleStr(aElement.AsString()); return true;
    case varUString: aOut = TnxVariant::FromString(aElement.AsString()); return true;
    // Converted to the system code page through the lossy path.
    case varString: aOut = TnxVariant::FromAnsiString(ToAnsi(aElement.AsString())); return true;
    case varDispatch: case varUnknown: {
      // Only empty, dispatch or unknown elements can fill an interface array; any other kind makes
      // the whole write fail.
      if (t != varEmpty && t != varDispatch && t != varUnknown) return false;
      TInterfacePtr<IInterface> ref = aElement.AsInterface();
      aOut = aBase == varDispatch ? TnxVariant::FromDispatch(ref) : TnxVariant::FromUnknown(ref);
      return true;
    }
    case varDecimal: case kVarType15:
      // These kinds carry no data, so only an empty element can stand in for one.
      if (t != varEmpty) return false;
      aOut = LoadFixed(aBase, nullptr);
      return true;
    default: return false;
  }
}

// Steps an index through the dimensions, the last one fastest, and gives
// the element's place in storage (the first index fastest).
class TOdometer {
public:
  // Keeps a reference to aBounds rather than a copy, so the bounds vector must outlive the
  // odometer, as the locals in WriteArray and ReadArray do. The index starts at each dimension's
  // low bound.
  explicit TOdometer(const std::vector<std::pair<int32_t, int32_t>>& aBounds) : bounds_(aBounds) {
    index_.reserve(aBounds.size());
    for (const auto& b : aBounds) index_.push_back(b.first);
  }
  // Storage runs with the first index fastest. For bounds [1..2] x [0..2], the index (2,1) gives
  // (2-1)*1 + (1-0)*2 = 3, since the second stride is the first dimension's length, 2.
  size_t Storage() const {
    size_t place = 0, stride = 1;
    for (size_t d = 0; d < bounds_.size(); ++d) {
      place += size_t(int64_t{index_[d]} - bounds_[d].first) * stride;
      stride *= size_t(int64_t{bounds_[d].second} - bounds_[d].first + 1);
    }
    return place;
  }
  // The last dimension steps first: (1,0), (1,1), (1,2), (2,0). Past the final element the index
  // wraps back to all lows, so the loops can call Next once more after the last element without
  // harm.
  void Next() {
    for (size_t d = bounds_.size(); d-- > 0;) {
      if (index_[d] < bounds_[d].second) {
        ++index_[d];
        return;
      }
      index_[d] = bounds_[d].first;
    }
  }

private:
  const std::vector<std::pair<int32_t, int32_t>>& bounds_;
  std::vector<int32_t> index_;
};

// Dimensions are numbered from 1 in the variant API.
std::vector<std::pair<int32_t, int32_t>> BoundsOf(const TnxVariant& aValue) {
  std::vector<std::pair<int32_t, int32_t>> bounds;
  for (int d = 1; d <= aValue.VarArrayDimCount(); ++d)
    bounds.emplace_back(aValue.VarArrayLowBound(d), aValue.VarArrayHighBound(d));
  return bounds;
}

// WriteArray and WriteVariantAt call each other for arrays of variants.
HRESULT WriteVariantAt(const TnxVariant& aValue, InxWriter& aWriter, int aDepth);

// Wire form: the type code, the dimension count, the low bounds block, the high bounds block, and
// then either a byte count with one data block or each element as a tagged variant.
HRESULT WriteArray(const TnxVariant& aValue, InxWriter& aWriter, int aDepth) {
  const TVarType type = aValue.VarType();
  const TVarType base = type & platform::varTypeMask;
  const bool block = IsBlockArrayType(base);
  const int32_t dims = aValue.VarArrayDimCount();
  // Rejects element types with no array form and dimension counts outside 1..64, which also keeps
  // the lows and highs buffers below in range.
  if ((!block && !IsElementArrayType(base)) || dims < 1 || dims > kMaxDimensions) return RPC_E_INVALID_PARAMETER;
  const auto bounds = BoundsOf(aValue);
  const size_t count = aValue.VarArrayElementCount();
  std::vector<uint8_t> data;
  if (block) {
    // Everything is converted before the first byte goes out.
    const size_t size = size_t(FixedSize(base));
    // Block data is in storage order, indexed linearly, not in odometer order. ReadArray fills it
    // back the same way.
    data.resize(count * size);
    for (size_t i = 0; i < count; ++i)
      if (!StoreFixed(base, aValue.ElementAt(i), data.data() + i * size)) return RPC_E_INVALID_PARAMETER;
  }
  aWriter.WriteInteger(int32_t(type));
  aWriter.WriteInteger(dims);
  // Each bound goes out as a 32-bit little-endian word, all the lows and then all the highs.
  uint8_t lows[kMaxDimensions * 4], highs[kMaxDimensions * 4];
  for (int32_t d = 0; d < dims; ++d) {
    platform::StoreU32(lows + d * 4, uint32_t(bounds[size_t(d)].first));
    platform::StoreU32(highs + d * 4, uint32_t(bounds[size_t(d)].second));
  }
  aWriter.WriteBinary(lows, dims * 4);
  aWriter.WriteBinary(highs, dims * 4);
  if (block) {
    // The byte count lets the reader check that the block matches the product of the bounds before
    // it copies anything.
    aWriter.WriteInteger(int32_t(data.size()));
    aWriter.WriteBinary(data.data(), int32_t(data.size()));
    return S_OK;
  }
  // Element-wise arrays travel in odometer order (last index fastest), each element read from its
  // column-major storage place, one nesting level deeper.
  TOdometer at(bounds);
  TnxVariant element;
  for (size_t i = 0; i < count; ++i, at.Next()) {
    if (!ElementAs(base, aValue.ElementAt(at.Storage()), element)) return RPC_E_INVALID_PARAMETER;
    if (HRESULT hr = WriteVariantAt(element, aWriter, aDepth + 1); Failed(hr)) return hr;
  }
  return S_OK;
}

// Fails once the depth passes kMaxNesting. The by-ref bit stays in the type code written. Except
// for interfaces, the code goes out only after the value has been checked.
HRESULT WriteVariantAt(const TnxVariant& aValue, InxWriter& aWriter, int aDepth) {
  using namespace platform;
  if (aDepth > kMaxNesting) return RPC_E_INVALID_PARAMETER;
  const TVarType type = aValue.VarType();
  if (type & varArray) return WriteArray(aValue, aWriter, aDepth);
  const TVarType base = type & varTypeMask;
  switch (base) {
    // Empty and Null carry nothing but their code.
    case varEmpty: case varNull: aWriter.WriteInteger(int32_t(type)); return S_OK;
    // Both wide kinds share one form; the type code tells them apart on reading.
    case varOleStr: case varUString:
      aWriter.WriteInteger(int32_t(type));
      aWriter.WriteWideString(aValue.AsString());
      return S_OK;
    case varString:
      aWriter.WriteInteger(int32_t(type));
      // The ANSI bytes are widened before writing; the reader narrows them back through ToAnsi.
      aWriter.WriteString(FromAnsi(aValue.AnsiBytes()));
      return S_OK;
    case varDispatch: case varUnknown: {
      IInterface* ref = aValue.AsInterface().Get();
      // A nil reference travels as the vaNil marker, which the reader looks for with NextValue.
      if (!ref) {
        aWriter.WriteInteger(int32_t(type));
        aWriter.WriteValue(vaNil);
        return S_OK;
      }
      // Interface references need a writer that also implements InxInterfaceWriter. This is
      // checked before the code is written, so a refusal writes nothing.
      auto interfaces = Supports<InxInterfaceWriter>(static_cast<IInterface*>(&aWriter));
      if (!interfaces) return RPC_E_INVALID_PARAMETER;
      aWriter.WriteInteger(int32_t(type));
      // A dispatch reference travels under the IDispatch interface ID, and an unknown one under
      // IInterface::IID.
      return interfaces->WriteInterface(base == varDispatch ? kIID_IDispatch : IInterface::IID, ref);
    }
    default: {
      const int size = FixedSize(base);
      if (size < 0) return RPC_E_INVALID_PARAMETER;
      // Eight bytes cover the largest fixed size. StoreFixed fills them before anything is
      // written, so a value that does not fit leaves the stream untouched.
      uint8_t bytes[8] = {};
      if (!StoreFixed(base, aValue, bytes)) return RPC_E_INVALID_PARAMETER;
      aWriter.WriteInteger(int32_t(type));
      aWriter.WriteBinary(bytes, size);
      return S_OK;
    }
  }
}

// ReadArray and ReadVariantAt call each other for arrays of variants.
HRESULT ReadVariantAt(TnxVariant& aValue, InxReader& aReader, int aDepth);

// The type code has already been read by the caller, which passes its base type. The rest of the
// array follows in the order WriteArray gives.
HRESULT ReadArray(TnxVariant& aValue, InxReader& aReader, TVarType aBase, int aDepth) {
  const bool block = IsBlockArrayType(aBase);
  if (!block && !IsElementArrayType(aBase)) return RPC_E_INVALID_PARAMETER;
  const int32_t dims = aReader.ReadInteger();
  // Checked before the bounds are read into the fixed buffers of kMaxDimensions entries.
  if (dims < 1 || dims > kMaxDimensions) return RPC_E_INVALID_PARAMETER;
  uint8_t lows[kMaxDimensions * 4], highs[kMaxDimensions * 4];
  aReader.ReadBinary(lows, dims * 4);
  aReader.ReadBinary(highs, dims * 4);
  std::vector<std::pair<int32_t, int32_t>> bounds;
  // Saturates well above anything the stream could hold.
  constexpr int64_t kCountCap = int64_t{1} << 40;
  // The product of the dimension lengths, held at kCountCap. For example, lengths 2^20, 2^20 and
  // 2^20 give 2^40 after two dimensions; on the third, 2^40 > 2^40 / 2^20, so count stays at the
  // cap.
  int64_t count = 1;
  for (int32_t d = 0; d < dims; ++d) {
    const int32_t low = int32_t(platform::LoadU32(lows + d * 4)), high = int32_t(platform::LoadU32(highs + d * 4));
    const int64_t length = int64_t{high} - low + 1;
    // A high bound one below the low bound gives length 0, an empty dimension; anything lower is
    // refused.
    if (length < 0) return RPC_E_INVALID_PARAMETER;
    // Capped before the product: 2^40 times a 32-bit length overflows.
    count = length != 0 && count > kCountCap / length ? kCountCap : count * length;
    bounds.emplace_back(low, high);
  }
  if (block) {
    const int64_t size = FixedSize(aBase);
    const int32_t bytes = aReader.ReadInteger();
    // The peer's byte count must be the array's size: it decides how much
    // is copied into the array.
    if (int64_t{bytes} != count * size) return RPC_E_INVALID_PARAMETER;
    // Only then is the stream checked to hold the block, and the platform limit on elements
    // applied, before any memory is sized.
    CheckCount(aReader, bytes, 1);
    if (count > platform::kMaxVarArrayElements) return RPC_E_INVALID_PARAMETER;
    // One spare byte keeps the buffer non-empty when the array has no elements.
    std::vector<uint8_t> data(size_t(bytes) + 1);
    aReader.ReadBinary(data.data(), bytes);
    aValue = TnxVariant::VarArrayCreate(bounds, aBase);
    // Loaded in storage order, matching the block that WriteArray builds.
    for (size_t i = 0; i < size_t(count); ++i) aValue.ElementAt(i) = LoadFixed(aBase, data.data() + i * size_t(size));
    return S_OK;
  }
  // Each element is a tagged variant of at least two bytes, so the stream must hold at least count
  // * 2 more bytes.
  CheckCount(aReader, count, kMinVariantBytes);
  if (count > platform::kMaxVarArrayElements) return RPC_E_INVALID_PARAMETER;
  aValue = TnxVariant::VarArrayCreate(bounds, aBase);
  TOdometer at(bounds);
  TnxVariant element;
  for (int64_t i = 0; i < count; ++i, at.Next()) {
    if (HRESULT hr = ReadVariantAt(element, aReader, aDepth + 1); Failed(hr)) return hr;
    // Except in varVariant arrays, every element must arrive with exactly the array's type; the
    // by-ref bit has already been dropped by then.
    if (aBase != platform::varVariant && element.VarType() != aBase) return RPC_E_INVALID_PARAMETER;
    // Placed by the odometer, in the same order WriteArray sent.
    aValue.ElementAt(at.Storage()) = std::move(element);
  }
  return S_OK;
}

// Assigns the target once on every way out (a failure leaves it empty or
// with what was read so far); the caller clears it when the reader raises.
HRESULT ReadVariantInto(TnxVariant& aValue, InxReader& aReader, int aDepth) {
  using namespace platform;
  // The target is cleared here too, so the rule of one assignment per way out holds at the depth
  // limit.
  if (aDepth > kMaxNesting) {
    aValue = TnxVariant();
    return RPC_E_INVALID_PARAMETER;
  }
  const int32_t code = aReader.ReadInteger();
  // A by-ref variant code only wraps the next variant. It is read one level deeper, so chains of
  // such codes also count toward kMaxNesting.
  if (code == (varByRef | varVariant)) return ReadVariantInto(aValue, aReader, aDepth + 1);
  // By-ref values are taken as plain values of their base type.
  const TVarType type = TVarType(code) & TVarType(~varByRef);
  const TVarType base = type & varTypeMask;
  HRESULT hr = S_OK;
  // Negative codes, and codes with bits outside the type mask, array and by-ref flags, are refused
  // after the code has been read.
  if (code < 0 || (code & ~int32_t(varTypeMask | varArray | varByRef)) != 0) {
    aValue = TnxVariant();
    hr = RPC_E_INVALID_PARAMETER;
  } else if (type & varArray) {
    // Cleared first, so the target holds no old value while ReadArray builds a new one.
    aValue = TnxVariant();
    hr = ReadArray(aValue, aReader, base, aDepth);
  } else {
    switch (base) {
      case varEmpty: aValue = TnxVariant(); break;
      case varNull: aValue = TnxVariant::Null(); break;
      case varOleStr: aValue = TnxVariant::FromOleStr(aReader.ReadWideString()); break;
      case varUString: aValue = TnxVariant::FromString(aReader.ReadWideString()); break;
      // Arrives as UTF-16 and is narrowed to the system code page through the lossy conversion.
      case varString: aValue = TnxVariant::FromAnsiString(ToAnsi(aReader.ReadString())); break;
      case varDispatch: case varUnknown: {
        TInterfacePtr<IInterface> ref;
        // The nil marker is used up and ref stays null, giving a variant that holds no reference.
        if (aReader.NextValue() == vaNil) {
          aReader.ReadValue();
        } else if (auto interfaces = Supports<InxInterfaceReader>(static_cast<IInterface*>(&aReader))) {
          hr = interfaces->ReadInterface(base == varDispatch ? kIID_IDispatch : IInterface::IID, ref);
        } else {
          hr = RPC_E_INVALID_PARAMETER;
        }
        // On failure the target becomes Empty rather than holding a partial reference.
        if (Failed(hr)) aValue = TnxVariant();
        else aValue = base == varDispatch ? TnxVariant::FromDispatch(std::move(ref)) : TnxVariant::FromUnknown(std::move(ref));
        break;
      }
      default: {
        const int size = FixedSize(base);
        // Kinds with no form of their own are refused. Zero-byte kinds read zero bytes and become
        // LoadFixed's bare value.
        if (size < 0) {
          aValue = TnxVariant();
          hr = RPC_E_INVALID_PARAMETER;
          break;
        }
        uint8_t bytes[8] = {};
        aReader.ReadBinary(bytes, size);
        aValue = LoadFixed(base, bytes);
        break;
      }
    }
  }
  return hr;
}

// Every nested read goes through here, so the target is cleared at each level before an exception
// from the reader moves outward.
HRESULT ReadVariantAt(TnxVariant& aValue, InxReader& aReader, int aDepth) {
  try {
    return ReadVariantInto(aValue, aReader, aDepth);
  } catch (...) {
    aValue = TnxVariant();
    throw;
  }
}

// --- typed values -------------------------------------------------------------

int OrdinalSize(TnxOrdType aType) {
  // Storage bytes of an ordinal: otSLong, otULong and any other type take 4.
  switch (aType) {
    case otSByte: case otUByte: return 1;
    case otSWord: case otUWord: return 2;
    default: return 4;
  }
}

// Unsigned types start at 0.
int64_t OrdinalMin(TnxOrdType aType) {
  switch (aType) {
    case otSByte: return INT8_MIN;
    case otSWord: return INT16_MIN;
    case otSLong: return INT32_MIN;
    default: return 0;
  }
}

// otULong, and any type not listed, tops out at UINT32_MAX.
int64_t OrdinalMax(TnxOrdType aType) {
  switch (aType) {
    case otSByte: return INT8_MAX;
    case otUByte: return UINT8_MAX;
    case otSWord: return INT16_MAX;
    case otUWord: return UINT16_MAX;
    case otSLong: return INT32_MAX;
    default: return UINT32_MAX;
  }
}

// Sign-extends the signed types and zero-extends the unsigned ones to int64.
int64_t LoadOrdinal(TnxOrdType aType, const void* aData) {
  const auto* p = static_cast<const uint8_t*>(aData);
  switch (aType) {
    case otSByte: return int8_t(p[0]);
    case otUByte: return p[0];
    case otSWord: return int16_t(platform::LoadU16(p));
    case otUWord: return platform::LoadU16(p);
    case otSLong: return int32_t(platform::LoadU32(p));
    default: return platform::LoadU32(p);
  }
}

// Truncates to the storage size; ReadTyped calls InRange first, so no value is cut.
void StoreOrdinal(TnxOrdType aType, void* aData, int64_t aValue) {
  switch (OrdinalSize(aType)) {
    case 1: *static_cast<uint8_t*>(aData) = uint8_t(aValue); return;
    case 2: platform::StoreU16(aData, uint16_t(aValue)); return;
    default: platform::StoreU32(aData, uint32_t(aValue)); return;
  }
}

bool InRange(const TnxTypeInfo& aType, int64_t aValue) {
  return aValue >= std::max(aType.tiMinValue, OrdinalMin(aType.tiOrdType)) &&
         aValue <= std::min(aType.tiMaxValue, OrdinalMax(aType.tiOrdType));
}

// A set's bytes; -1 for a range outside 0..255. The element range low..high
// spans the bytes low div 8 to high div 8.
int SetSize(const TnxTypeInfo& aType) {
  // The same formula as TnxSet's kSize. For example, 3..20 gives 20/8 - 3/8 + 1 = 2 - 0 + 1 = 3
  // bytes.
  if (aType.tiMinValue < 0 || aType.tiMaxValue > 255 || aType.tiMaxValue < aType.tiMinValue) return -1;
  return int(aType.tiMaxValue / 8 - aType.tiMinValue / 8 + 1);
}

// In memory the string is one length byte followed by tiMaxLength bytes of text.
bool ValidShortString(const TnxTypeInfo& aType) { return aType.tiMaxLength >= 1 && aType.tiMaxLength <= 255; }

// Asked for every record on every call: no length scan of the name.
bool IsGuidRecord(const TnxTypeInfo& aType) {
  const char16_t* n = aType.tiName;
  // Each comparison runs only if the one before matched, so a shorter name is never read past its
  // terminator. Only a record named exactly TGUID can travel.
  return n && n[0] == u'T' && n[1] == u'G' && n[2] == u'U' && n[3] == u'I' && n[4] == u'D' && n[5] == 0;
}

// Bytes of one element of a dynamic array whose elements travel as one
// block; 0 when they travel one by one (or the descriptor is unusable).
int RawWireSize(const TnxTypeInfo& aType) {
  // For example, a short string of at most 20 characters takes 21 bytes, and an extended float
  // takes 10.
  switch (aType.tiKind) {
    case tkInteger: case tkEnumeration: return OrdinalSize(aType.tiOrdType);
    case tkChar: return 1;
    case tkWChar: return 2;
    case tkInt64: return 8;
    case tkFloat:
      switch (aType.tiFloatType) {
        case ftSingle: return 4;
        case ftExtended: return 10;
        // Float types other than single and extended travel in 8 bytes.
        default: return 8;
      }
    // A descriptor with an unusable length gives 0, which ElementTypeOf refuses for arrays.
    case tkString: return ValidShortString(aType) ? aType.tiMaxLength + 1 : 0;
    case tkSet: return std::max(SetSize(aType), 0);
    default: return 0;
  }
}

// Kinds that may travel as one binary block inside a dynamic array.
bool IsRawKind(const TnxTypeInfo& aType) {
  switch (aType.tiKind) {
    case tkInteger: case tkEnumeration: case tkChar: case tkWChar: case tkInt64: case tkFloat: case tkString:
    case tkSet: return true;
    default: return false;
  }
}

bool IsExtended(const TnxTypeInfo& aType) { return aType.tiKind == tkFloat && aType.tiFloatType == ftExtended; }

// Elements whose stored bytes could break their type are checked one by
// one after the block has arrived.
bool NeedsCheck(const TnxTypeInfo& aType) {
  // Short strings are always checked, since their length byte may exceed the maximum. Ordinals are
  // checked only when their declared range is narrower than their storage: an enumeration of 0..3
  // in one byte must reject a 7. Full-range ordinals skip the check.
  if (aType.tiKind == tkString) return true;
  if (aType.tiKind != tkInteger && aType.tiKind != tkEnumeration) return false;
  return aType.tiMinValue > OrdinalMin(aType.tiOrdType) || aType.tiMaxValue < OrdinalMax(aType.tiOrdType);
}

bool ElementValid(const TnxTypeInfo& aType, const uint8_t* aBytes) {
  // For short strings, only the length byte is checked; the text bytes are taken as they come.
  if (aType.tiKind == tkString) return aBytes[0] <= aType.tiMaxLength;
  return InRange(aType, LoadOrdinal(aType.tiOrdType, aBytes));
}

template <class T>
bool NarrowFloat(long double aValue, void* aData) {
  if (std::isfinite(aValue) && std::fabs(aValue) > static_cast<long double>(std::numeric_limits<T>::max()))
    return false;
  *static_cast<T*>(aData) = static_cast<T>(aValue);
  return true;
}

// WriteTyped and ReadTyped recurse through dynamic arrays of typed elements.
HRESULT WriteTyped(InxWriter& aWriter, const TnxTypeInfo& aType, const void* aData);
HRESULT ReadTyped(InxReader& aReader, const TnxTypeInfo& aType, void* aData);

// Three forms: vaNil for a null reference; true, then the class GUID, then the object's own data
// between list markers for a by-value object; or false followed by a reference written through the
// writer's InxInterfaceWriter under tiGuid.
[[gnu::noinline]] HRESULT WriteInterfaceValue(InxWriter& aWriter, const TnxTypeInfo& aType, const void* aData) {
  if (!aType.tiInterface) return RPC_E_INVALID_PARAMETER;
  IInterface* object = aType.tiInterface->Get(aData);
  if (!object) {
    aWriter.WriteValue(vaNil);
    return S_OK;
  }
  if (auto byValue = platform::Supports<InxByValueObject>(object)) {
    TGUID classID;
    // The class ID is fetched before anything is written, so a failure there leaves the stream
    // untouched.
    if (HRESULT hr = byValue->GetClassID(classID); Failed(hr)) return hr;
    aWriter.WriteBoolean(true);
    aWriter.WriteGuid(classID);
    aWriter.WriteListBegin();
    const HRESULT hr = byValue->WriteObject(&aWriter);
    if (Failed(hr)) return hr;
    aWriter.WriteListEnd();
    return hr;
  }
  auto interfaces = platform::Supports<InxInterfaceWriter>(static_cast<IInterface*>(&aWriter));
  if (!interfaces) return RPC_E_INVALID_PARAMETER;
  aWriter.WriteBoolean(false);
  return interfaces->WriteInterface(aType.tiGuid, object);
}

[[gnu::noinline]] HRESULT ReadInterfaceValue(InxReader& aReader, const TnxTypeInfo& aType, void* aData) {
  if (!aType.tiInterface) return RPC_E_INVALID_PARAMETER;
  // Cleared first, so every refusal below leaves the target null.
  aType.tiInterface->Set(aData, nullptr);
  if (aReader.NextValue() == vaNil) {
    aReader.ReadValue();
    return S_OK;
  }
  TInterfacePtr<IInterface> object;
  if (aReader.ReadBoolean()) {
    // A by-value object is recreated from its class ID through the factory registry, asked for
    // InxByValueObject, and stored only after ReadObject has read its data.
    const TGUID classID = aReader.ReadGuid();
    auto registry = nxClassFactoryRegistry();
    if (!registry) return platform::CO_E_OBJNOTREG;
    if (HRESULT hr = registry->CreateInstance(classID, nullptr, InxByValueObject::IID, object); Failed(hr)) return hr;
    auto byValue = platform::Supports<InxByValueObject>(object);
    if (!byValue) return E_NOINTERFACE;
    aReader.ReadListBegin();
    if (HRESULT hr = byValue->ReadObject(&aReader); Failed(hr)) return hr;
    aReader.ReadListEnd();
    return aType.tiInterface->Set(aData, object.Get());
  }
  auto interfaces = platform::Supports<InxInterfaceReader>(static_cast<IInterface*>(&aReader));
  if (!interfaces) return RPC_E_INVALID_PARAMETER;
  const HRESULT hr = interfaces->ReadInterface(aType.tiGuid, object);
  if (Failed(hr)) return hr;
  const HRESULT set = aType.tiInterface->Set(aData, object.Get());
  // A failure from Set wins. Otherwise the read's own result is returned, which may be a success
  // code other than S_OK.
  return Failed(set) ? set : hr;
}

// The descriptor of a dynamic array's element, checked against the
// element's storage; null when the array cannot travel.
const TnxTypeInfo* ElementTypeOf(const TnxTypeInfo& aType) {
  // For raw kinds, the descriptor's element size must match the memory layout: the wire size, or
  // sizeof(long double) for extended. A short string of at most 20 characters needs tiElementSize
  // 21. Other kinds are checked element by element when they travel.
  const TnxTypeInfo* element = aType.tiElementType;
  if (!element || !aType.tiDynArray) return nullptr;
  if (IsRawKind(*element)) {
    const int wire = RawWireSize(*element);
    const int memory = IsExtended(*element) ? int(sizeof(long double)) : wire;
    if (wire == 0 || aType.tiElementSize != memory) return nullptr;
  }
  return element;
}

// Wire form: vaNil for an empty array; otherwise the count, followed either by each element
// between list markers or by one binary block of count * wire bytes.
[[gnu::noinline]] HRESULT WriteDynArray(InxWriter& aWriter, const TnxTypeInfo& aType, const void* aData) {
  if (!aType.tiDynArray) return RPC_E_INVALID_PARAMETER;
  const size_t count = aType.tiDynArray->Length(aData);
  if (count == 0) {
    aWriter.WriteValue(vaNil);
    return S_OK;
  }
  const TnxTypeInfo* element = ElementTypeOf(aType);
  // The count goes out as int32, so longer arrays are refused.
  if (!element || count > size_t(INT32_MAX)) return RPC_E_INVALID_PARAMETER;
  const auto* access = aType.tiDynArray;
  // Non-raw elements go through WriteTyped one by one, and the first failure stops the write.
  if (!IsRawKind(*element)) {
    aWriter.WriteInteger(int32_t(count));
    aWriter.WriteListBegin();
    for (size_t i = 0; i < count; ++i)
      if (HRESULT hr = WriteTyped(aWriter, *element, access->ConstElement(aData, i)); Failed(hr)) return hr;
    aWriter.WriteListEnd();
    return S_OK;
  }
  // For example, 1000 extended values give a block of 10000 bytes; anything past INT32_MAX is
  // refused.
  const int64_t bytes = int64_t(count) * RawWireSize(*element);
  if (bytes > INT32_MAX) return RPC_E_INVALID_PARAMETER;
  aWriter.WriteInteger(int32_t(count));
  if (IsExtended(*element)) {
    // The extended value is the first 10 bytes of the 16 in memory.
    std::vector<uint8_t> packed(static_cast<size_t>(bytes));
    // Each element's first 10 bytes are packed back to back, whatever its stride in memory.
    for (size_t i = 0; i < count; ++i) std::memcpy(packed.data() + i * 10, access->ConstElement(aData, i), 10);
    aWriter.WriteBinary(packed.data(), int32_t(bytes));
  } else {
    // Sends count * wire bytes from element 0, relying on elements lying back to back at
    // tiElementSize, which ElementTypeOf has matched to the wire size.
    aWriter.WriteBinary(access->ConstElement(aData, 0), int32_t(bytes));
  }
  return S_OK;
}

[[gnu::noinline]] HRESULT ReadDynArray(InxReader& aReader, const TnxTypeInfo& aType, void* aData) {
  if (!aType.tiDynArray) return RPC_E_INVALID_PARAMETER;
  const auto* access = aType.tiDynArray;
  if (aReader.NextValue() == vaNil) {
    aReader.ReadValue();
    // The nil marker means an empty array.
    access->Resize(aData, 0);
    return S_OK;
  }
  const TnxTypeInfo* element = ElementTypeOf(aType);
  if (!element) return RPC_E_INVALID_PARAMETER;
  const int32_t count = aReader.ReadInteger();
  if (!IsRawKind(*element)) {
    // Each element takes at least one byte. The array is resized before reading, so a failing
    // element leaves it at full length with the elements read so far.
    CheckCount(aReader, count, 1);
    access->Resize(aData, size_t(count));
    aReader.ReadListBegin();
    for (int32_t i = 0; i < count; ++i)
      if (HRESULT hr = ReadTyped(aReader, *element, access->Element(aData, size_t(i))); Failed(hr)) return hr;
    aReader.ReadListEnd();
    return S_OK;
  }
  const int wire = RawWireSize(*element);
  // A negative count, or one larger than the bytes left divided by the wire size, throws before
  // anything is resized.
  CheckCount(aReader, count, wire);
  const int64_t bytes = int64_t{count} * wire;
  if (bytes > INT32_MAX) return RPC_E_INVALID_PARAMETER;
  // A count of zero still has its empty block read, into a dummy byte, before the array is
  // emptied.
  if (count == 0) {
    uint8_t none;
    aReader.ReadBinary(&none, 0);
    access->Resize(aData, 0);
    return S_OK;
  }
  // Without extended values or elements to check, the block is read straight into the array's
  // storage.
  if (!IsExtended(*element) && !NeedsCheck(*element)) {
    access->Resize(aData, size_t(count));
    aReader.ReadBinary(access->Element(aData, 0), int32_t(bytes));
    return S_OK;
  }
  // Into a buffer first: a bad element must never sit in a typed object.
  std::vector<uint8_t> block(static_cast<size_t>(bytes));
  aReader.ReadBinary(block.data(), int32_t(bytes));
  // Every element is checked before the resize, so a refused block leaves the target array as it
  // was.
  for (int32_t i = 0; i < count; ++i)
    if (!IsExtended(*element) && !ElementValid(*element, block.data() + size_t(i) * size_t(wire)))
      return RPC_E_INVALID_PARAMETER;
  access->Resize(aData, size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    void* target = access->Element(aData, size_t(i));
    if (IsExtended(*element)) {
      // The 10 wire bytes fill the start of a zeroed long double before it is assigned.
      long double v = 0;
      std::memcpy(&v, block.data() + size_t(i) * 10, 10);
      *static_cast<long double*>(target) = v;
    } else {
      std::memcpy(target, block.data() + size_t(i) * size_t(wire), size_t(wire));
    }
  }
  return S_OK;
}

// The 8-bit reads sit out of line, so that the common kinds do not pay
// for their frames.
[[gnu::noinline]] HRESULT ReadAnsiChar(InxReader& aReader, void* aData) {
  // Through the code page: the tagged reader's own char read keeps only
  // the low byte of the UTF-16 unit, which breaks the euro sign and its kin.
  const std::optional<std::string> c = platform::UnicodeToCodePage(aReader.ReadString(), platform::SystemAnsiCodePage());
  // Refuses text that the code page cannot map, and text that does not map to exactly one byte,
  // such as an empty string or two characters.
  if (!c || c->size() != 1) return RPC_E_INVALID_PARAMETER;
  *static_cast<char*>(aData) = (*c)[0];
  return S_OK;
}

[[gnu::noinline]] HRESULT ReadShortString(InxReader& aReader, const TnxTypeInfo& aType, void* aData) {
  // Checks the descriptor, then refuses text longer than tiMaxLength. Only the length byte and the
  // text are written; bytes past the length keep their old contents.
  if (!ValidShortString(aType)) return RPC_E_INVALID_PARAMETER;
  const std::string text = ToAnsi(aReader.ReadString());
  if (text.size() > size_t(aType.tiMaxLength)) return RPC_E_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(aData);
  p[0] = uint8_t(text.size());
  std::memcpy(p + 1, text.data(), text.size());
  return S_OK;
}

// Writes the form for the descriptor's kind that ReadTyped reads back. Kinds with no form give
// RPC_E_INVALID_PARAMETER.
HRESULT WriteTyped(InxWriter& aWriter, const TnxTypeInfo& aType, const void* aData) {
  switch (aType.tiKind) {
    case tkInteger: case tkEnumeration: {
      const int64_t v = LoadOrdinal(aType.tiOrdType, aData);
      // otULong goes out as a 64-bit integer, so values above INT32_MAX keep their value;
      // ReadTyped reads it with ReadInt64 to match. Every other ordinal fits int32.
      if (aType.tiOrdType == otULong) aWriter.WriteInteger(v);
      else aWriter.WriteInteger(int32_t(v));
      return S_OK;
    }
    // Goes out as the writer's ANSI char; ReadAnsiChar reads it back as a string through the code
    // page.
    case tkChar: aWriter.WriteAnsiChar(*static_cast<const char*>(aData)); return S_OK;
    case tkWChar: aWriter.WriteWideChar(*static_cast<const char16_t*>(aData)); return S_OK;
    case tkFloat:
      switch (aType.tiFloatType) {
        case ftSingle: aWriter.WriteFloat(*static_cast<const float*>(aData)); return S_OK;
        case ftDouble: aWriter.WriteFloat(*static_cast<const double*>(aData)); return S_OK;
        case ftExtended: aWriter.WriteFloat(*static_cast<const long double*>(aData)); return S_OK;
        // Float types other than these three travel as the raw bits of a 64-bit integer.
        default: aWriter.WriteInteger(int64_t(platform::LoadU64(aData))); return S_OK;
      }
    case tkInt64: aWriter.WriteInteger(int64_t(platform::LoadU64(aData))); return S_OK;
    case tkString: {
      const auto* p = static_cast<const uint8_t*>(aData);
      // A length byte above the maximum is refused rather than sending bytes past the string.
      if (!ValidShortString(aType) || p[0] > aType.tiMaxLength) return RPC_E_INVALID_PARAMETER;
      aWriter.WriteString(FromAnsi(std::string_view(reinterpret_cast<const char*>(p + 1), p[0])));
      return S_OK;
    }
    case tkLString: aWriter.WriteString(FromAnsi(*static_cast<const std::string*>(aData))); return S_OK;
    case tkWString: aWriter.WriteWideString(static_cast<const TnxOleString*>(aData)->osText); return S_OK;
    case tkUString: aWriter.WriteWideString(*static_cast<const std::u16string*>(aData)); return S_OK;
    case tkSet: {
      const int size = SetSize(aType);
      if (size < 0) return RPC_E_INVALID_PARAMETER;
      // The set's storage bytes go out as they are, SetSize of them.
      aWriter.WriteBinary(aData, size);
      return S_OK;
    }
    case tkVariant: return WriteVariantAt(*static_cast<const TnxVariant*>(aData), aWriter, 0);
    case tkRecord:
      // Only the GUID record has a wire form.
      if (!IsGuidRecord(aType)) return RPC_E_INVALID_PARAMETER;
      aWriter.WriteGuid(*static_cast<const TGUID*>(aData));
      return S_OK;
    case tkInterface: return WriteInterfaceValue(aWriter, aType, aData);
    case tkDynArray: return WriteDynArray(aWriter, aType, aData);
    default: return RPC_E_INVALID_PARAMETER;
  }
}

HRESULT ReadTyped(InxReader& aReader, const TnxTypeInfo& aType, void* aData) {
  switch (aType.tiKind) {
    case tkInteger: case tkEnumeration: {
      // Values outside the declared range are refused before anything is stored, so the target
      // keeps its old value; for example, 256 for an otUByte.
      const int64_t v = aType.tiOrdType == otULong ? aReader.ReadInt64() : aReader.ReadInteger();
      if (!InRange(aType, v)) return RPC_E_INVALID_PARAMETER;
      StoreOrdinal(aType.tiOrdType, aData, v);
      return S_OK;
    }
    case tkChar: return ReadAnsiChar(aReader, aData);
    case tkWChar: *static_cast<char16_t*>(aData) = aReader.ReadWideChar(); return S_OK;
    case tkFloat:
      switch (aType.tiFloatType) {
        // Narrowing refuses finite values that overflow the target type.
        case ftSingle: return NarrowFloat<float>(aReader.ReadFloat(), aData) ? S_OK : RPC_E_INVALID_PARAMETER;
        case ftDouble: return NarrowFloat<double>(aReader.ReadFloat(), aData) ? S_OK : RPC_E_INVALID_PARAMETER;
        case ftExtended: *static_cast<long double*>(aData) = aReader.ReadFloat(); return S_OK;
        default: platform::StoreU64(aData, uint64_t(aReader.ReadInt64())); return S_OK;
      }
    case tkInt64: platform::StoreU64(aData, uint64_t(aReader.ReadInt64())); return S_OK;
    case tkString: return ReadShortString(aReader, aType, aData);
    // Narrowed to the system code page through the lossy conversion.
    case tkLString: *static_cast<std::string*>(aData) = ToAnsi(aReader.ReadString()); return S_OK;
    case tkWString: static_cast<TnxOleString*>(aData)->osText = aReader.ReadWideString(); return S_OK;
    case tkUString: *static_cast<std::u16string*>(aData) = aReader.ReadWideString(); return S_OK;
    case tkSet: {
      const int size = SetSize(aType);
      if (size < 0) return RPC_E_INVALID_PARAMETER;
      // The bytes are stored as they arrive, with no check of the bits.
      aReader.ReadBinary(aData, size);
      return S_OK;
    }
    case tkVariant: return ReadVariantAt(*static_cast<TnxVariant*>(aData), aReader, 0);
    case tkRecord:
      if (!IsGuidRecord(aType)) return RPC_E_INVALID_PARAMETER;
      *static_cast<TGUID*>(aData) = aReader.ReadGuid();
      return S_OK;
    case tkInterface: return ReadInterfaceValue(aReader, aType, aData);
    case tkDynArray: return ReadDynArray(aReader, aType, aData);
    default: return RPC_E_INVALID_PARAMETER;
  }
}

// Copies one value of the described type from source to target. memmove lets the two overlap or be
// the same place.
HRESULT CopyTyped(const TnxTypeInfo& aType, const void* aSource, void* aDest) {
  switch (aType.tiKind) {
    case tkInteger: case tkEnumeration: std::memmove(aDest, aSource, size_t(OrdinalSize(aType.tiOrdType))); return S_OK;
    case tkChar: case tkWChar: case tkInt64: case tkString:
      // RawWireSize gives 0 for an unusable short-string descriptor, so nothing is copied and the
      // copy fails.
      std::memmove(aDest, aSource, size_t(RawWireSize(aType)));
      return RawWireSize(aType) > 0 ? S_OK : RPC_E_INVALID_PARAMETER;
    case tkFloat:
      // An extended float is copied as a whole long double rather than its 10 wire bytes.
      if (IsExtended(aType)) *static_cast<long double*>(aDest) = *static_cast<const long double*>(aSource);
      else std::memmove(aDest, aSource, size_t(RawWireSize(aType)));
      return S_OK;
    case tkSet: {
      const int size = SetSize(aType);
      if (size < 0) return RPC_E_INVALID_PARAMETER;
      std::memmove(aDest, aSource, size_t(size));
      return S_OK;
    }
    case tkLString: *static_cast<std::string*>(aDest) = *static_cast<const std::string*>(aSource); return S_OK;
    case tkWString: *static_cast<TnxOleString*>(aDest) = *static_cast<const TnxOleString*>(aSource); return S_OK;
    case tkUString: *static_cast<std::u16string*>(aDest) = *static_cast<const std::u16string*>(aSource); return S_OK;
    case tkVariant: *static_cast<TnxVariant*>(aDest) = *static_cast<const TnxVariant*>(aSource); return S_OK;
    case tkRecord:
      if (!IsGuidRecord(aType)) return RPC_E_INVALID_PARAMETER;
      *static_cast<TGUID*>(aDest) = *static_cast<const TGUID*>(aSource);
      return S_OK;
    case tkInterface:
      if (!aType.tiInterface) return RPC_E_INVALID_PARAMETER;
      // The reference passes through the descriptor's own Get and Set accessors.
      return aType.tiInterface->Set(aDest, aType.tiInterface->Get(aSource));
    case tkDynArray: {
      if (!aType.tiDynArray) return RPC_E_INVALID_PARAMETER;
      const auto* access = aType.tiDynArray;
      const size_t count = access->Length(aSource);
      // An empty source empties the target, without a check of the element descriptor.
      if (count == 0) {
        access->Resize(aDest, 0);
        return S_OK;
      }
      const TnxTypeInfo* element = ElementTypeOf(aType);
      if (!element) return RPC_E_INVALID_PARAMETER;
      // Copying an array onto itself is a no-op, decided after the descriptor check and before any
      // resize.
      if (aSource == aDest) return S_OK;
      access->Resize(aDest, count);
      if (IsRawKind(*element)) {
        // Raw elements lie back to back at tiElementSize, so a single copy covers them all.
        std::memcpy(access->Element(aDest, 0), access->ConstElement(aSource, 0), count * size_t(aType.tiElementSize));
        return S_OK;
      }
      // Other elements are copied one by one, and the first failure stops the copy.
      for (size_t i = 0; i < count; ++i)
        if (HRESULT hr = CopyTyped(*element, access->ConstElement(aSource, i), access->Element(aDest, i)); Failed(hr))
          return hr;
      return S_OK;
    }
    default: return RPC_E_INVALID_PARAMETER;
  }
}

}  // namespace

// EVariantError from a variant accessor becomes RPC_E_INVALID_PARAMETER; any other exception
// passes to the caller.
HRESULT nxWriteVariant(const TnxVariant& aValue, InxWriter& aWriter) {
  try {
    return WriteVariantAt(aValue, aWriter, 0);
  } catch (const platform::EVariantError&) {
    return RPC_E_INVALID_PARAMETER;
  }
}

HRESULT nxReadVariant(TnxVariant& aValue, InxReader& aReader) {
  try {
    // Only an array-creation error is turned into a result. EReadError from CheckCount or the
    // reader passes to the caller, with the target already cleared by ReadVariantAt.
    return ReadVariantAt(aValue, aReader, 0);
  } catch (const platform::EVariantArrayCreateError&) {
    return RPC_E_INVALID_PARAMETER;
  }
}

HRESULT nxWriteTypedValue(InxWriter& aWriter, const TnxTypeInfo& aType, const void* aData) {
  try {
    // Catches variant errors thrown inside WriteTyped, such as those from nested variants.
    return WriteTyped(aWriter, aType, aData);
  } catch (const platform::EVariantError&) {
    return RPC_E_INVALID_PARAMETER;
  }
}

HRESULT nxReadTypedValue(InxReader& aReader, const TnxTypeInfo& aType, void* aData) {
  try {
    // As with nxReadVariant, read errors pass to the caller.
    return ReadTyped(aReader, aType, aData);
  } catch (const platform::EVariantArrayCreateError&) {
    return RPC_E_INVALID_PARAMETER;
  }
}

HRESULT nxCopyTypedValue(const TnxTypeInfo& aType, const void* aSource, void* aDest) {
  return CopyTyped(aType, aSource, aDest);
}

// Wire form: vaNil for no error info; otherwise the GUID, source, description and help file as
// wide strings, then the help context as int32.
HRESULT nxWriteErrorInfo(InxWriter& aWriter, platform::IErrorInfo* aErrorInfo) {
  if (!aErrorInfo) {
    aWriter.WriteValue(vaNil);
    return S_OK;
  }
  TGUID guid;
  // Any getter that fails is replaced by an empty or zero default, so the record always goes out
  // complete.
  if (Failed(aErrorInfo->GetGUID(guid))) guid = platform::GUID_NULL;
  std::u16string source, description, helpFile;
  if (Failed(aErrorInfo->GetSource(source))) source.clear();
  if (Failed(aErrorInfo->GetDescription(description))) description.clear();
  if (Failed(aErrorInfo->GetHelpFile(helpFile))) helpFile.clear();
  uint32_t helpContext = 0;
  if (Failed(aErrorInfo->GetHelpContext(helpContext))) helpContext = 0;
  aWriter.WriteGuid(guid);
  aWriter.WriteWideString(source);
  aWriter.WriteWideString(description);
  aWriter.WriteWideString(helpFile);
  aWriter.WriteInteger(int32_t(helpContext));
  return S_OK;
}

HRESULT nxReadErrorInfo(InxReader& aReader, TInterfacePtr<platform::IErrorInfo>& aErrorInfo) {
  // Reset first, so every failure leaves no error info.
  aErrorInfo.Reset();
  if (aReader.NextValue() == vaNil) {
    aReader.ReadValue();
    return S_OK;
  }
  const TGUID guid = aReader.ReadGuid();
  const std::u16string source = aReader.ReadWideString();
  const std::u16string description = aReader.ReadWideString();
  const std::u16string helpFile = aReader.ReadWideString();
  const uint32_t helpContext = uint32_t(aReader.ReadInteger());
  auto created = platform::nxCreateErrorInfo();
  HRESULT hr = created->SetGUID(guid);
  // Empty strings and a zero help context are the writer's defaults, so their setters are skipped.
  // The chain stops at the first failing setter.
  if (!Failed(hr) && !source.empty()) hr = created->SetSource(source);
  if (!Failed(hr) && !description.empty()) hr = created->SetDescription(description);
  if (!Failed(hr) && !helpFile.empty()) hr = created->SetHelpFile(helpFile);
  if (!Failed(hr) && helpContext != 0) hr = created->SetHelpContext(helpContext);
  if (Failed(hr)) return hr;
  // The created object is queried for IErrorInfo; without it the result is E_NOINTERFACE.
  aErrorInfo = platform::Supports<platform::IErrorInfo>(created);
  return aErrorInfo ? S_OK : E_NOINTERFACE;
}

}  // namespace revurov
