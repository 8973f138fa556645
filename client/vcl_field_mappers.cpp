/*
 * Maps field values between the engine's record layout and the dataset's field buffers, in both
 * directions. One class object per engine field type is registered in gByZirezType, indexed by the
 * low seven bits of the type. Through a table of dataset types, the same objects are also
 * registered in gByVclType. Each public static function looks up a class and calls its Do virtual.
 * Fixed-size types hand out routines bound to the shared class object, while BCD, byte-array and
 * text types create a per-field instance that holds units, padding, precision or code page and is
 * passed to each routine as its mapper argument. RegisterClasses must run before any lookup, and
 * UnregisterClasses empties both tables.
 */
#include "client/vcl_field_mappers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "client/database_error.h"
#include "client/dataset_base/field_classes.h"
#include "client/dataset_base/field_defs.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/fmt_bcd.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/strings/utils_locale.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/code_page.h"
#include "platform/rtl/endian.h"
#include "platform/guid.h"
#include "platform/os_error.h"

namespace revurov {

namespace {

// One slot per engine type up to nxtRefNr; the static_assert in RegisterClasses ties this count to
// the number of class objects listed there.
constexpr int kZirezTypeCount = nxtRefNr + 1;

// Both tables point at function-local statics made by ClassObject; nothing here owns or deletes
// them, and clearing a table only drops the pointers.
const TnxBaseVclFieldMapper* gByZirezType[kZirezTypeCount] = {};
const TnxBaseVclFieldMapper* gByVclType[kFieldTypeCount] = {};

// What the platform answers when converted text does not fit its buffer.
constexpr uint32_t kErrorInsufficientBuffer = 122;

// Raised when text converted to the storage code page holds more bytes than the field's units.
constexpr char16_t kInsufficientFieldSize[] = u"Insufficient field size after translation into storage codepage";

// Asks the dictionary for the record length of a type with the given units; the decimals and
// required values it also fills are thrown away.
int32_t RecordLength(TnxFieldType aType, int32_t aUnits) {
  int32_t decPl = 0, length = 0;
  bool required = false;
  TnxFieldDescriptor::SetupField(aType, aUnits, decPl, required, length);
  return length;
}

// The code page of the client side: the thread's ANSI code page.
uint32_t ClientCodePage() {
  // A thread code page of zero or below falls back to the system ANSI code page.
  const int32_t cp = nxThreadAnsiCodePage();
  return cp > 0 ? static_cast<uint32_t>(cp) : platform::SystemAnsiCodePage();
}

// ---- the class tree ----

class TnxStaticVclFieldMapper : public TnxBaseVclFieldMapper {
public:
  // Each subclass names a dataset type, an optional size and two routines; the class object itself
  // is the mapper argument, so these routines cannot rely on per-field state.
  virtual TFieldType VclFieldType() const noexcept = 0;
  virtual uint16_t VclFieldSize() const noexcept { return 0; }
  virtual TnxVclMapperRoutine ZirezToVcl() const noexcept = 0;
  virtual TnxVclMapperRoutine VclToZirez() const noexcept = 0;

  void DoMapZirezDescriptorToVcl(TnxFieldDescriptor&, TFieldType& aFieldType, uint16_t& aSize,
                                 TFieldAttributes&) const override {
    aFieldType = VclFieldType();
    aSize = VclFieldSize();
  }
  // No instance is returned: both routines are bound to the shared class object, which lives until
  // the program ends.
  std::unique_ptr<TnxBaseVclFieldMapper> DoGetMapperForDescriptor(TnxFieldDescriptor&, TnxVclMapperMethod& aZ2V,
                                                                  TnxVclMapperMethod& aV2Z) const override {
    aZ2V = {ZirezToVcl(), this};
    aV2Z = {VclToZirez(), this};
    return nullptr;
  }
  TFieldType DoMapZirezToParamType(TnxFieldType) const override { return VclFieldType(); }
};

// Source and target must each hold kBytes; nothing is converted.
template <size_t kBytes>
void CopyBytes(const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, kBytes);
}

// A static class that copies its engine bytes as they are.
template <class Base, TnxFieldType kType, TFieldType kVclType, size_t kBytes>
class TnxCopyVclFieldMapper : public Base {
public:
  TnxFieldType ZirezFieldType() const noexcept override { return kType; }
  TFieldType VclFieldType() const noexcept override { return kVclType; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override { return &CopyBytes<kBytes>; }
  TnxVclMapperRoutine VclToZirez() const noexcept override { return &CopyBytes<kBytes>; }
};

// Gives each concrete class its own name string; the translating text routines put it into their
// error context.
#define REVUROV_VCL_MAPPER_NAME(Name) \
  std::u16string_view ClassName() const noexcept override { return u"" #Name; }

class TnxBooleanVclFieldMapper : public TnxStaticVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxBooleanVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtBoolean; }
  TFieldType VclFieldType() const noexcept override { return ftBoolean; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      // Any nonzero engine byte becomes 0xFFFF in the dataset's 2-byte boolean; on the way back,
      // any nonzero word becomes 0xFF.
      platform::StoreU16(aTarget, *static_cast<const uint8_t*>(aSource) ? 0xFFFF : 0);
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      *static_cast<uint8_t*>(aTarget) = platform::LoadU16(aSource) ? 0xFF : 0;
    };
  }
};

class TnxBaseCharVclFieldMapper : public TnxStaticVclFieldMapper {};

class TnxAnsiCharVclFieldMapper : public TnxBaseCharVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxAnsiCharVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtChar; }
  TFieldType VclFieldType() const noexcept override { return ftString; }
  uint16_t VclFieldSize() const noexcept override { return 1; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      // The dataset side is a one-character zero-terminated string, so two bytes are written for
      // one stored byte.
      auto* t = static_cast<uint8_t*>(aTarget);
      t[0] = *static_cast<const uint8_t*>(aSource);
      t[1] = 0;
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      *static_cast<uint8_t*>(aTarget) = *static_cast<const uint8_t*>(aSource);
    };
  }
};

class TnxWideCharVclFieldMapper : public TnxBaseCharVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxWideCharVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtWideChar; }
  TFieldType VclFieldType() const noexcept override { return ftWideString; }
  uint16_t VclFieldSize() const noexcept override { return 1; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      // One UTF-16 unit followed by a 2-byte terminator, so the target needs four bytes.
      auto* t = static_cast<uint8_t*>(aTarget);
      std::memcpy(t, aSource, 2);
      t[2] = t[3] = 0;
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) { std::memcpy(aTarget, aSource, 2); };
  }
};

#define REVUROV_COPY_MAPPER(Name, Base, Type, VclType, Bytes)           \
  class Name : public TnxCopyVclFieldMapper<Base, Type, VclType, Bytes> { \
  public:                                                                \
    REVUROV_VCL_MAPPER_NAME(Name)                                        \
  };

// Each copy class has the same layout on both sides, so its byte count is all that is read and
// written.
REVUROV_COPY_MAPPER(TnxByte8VclFieldMapper, TnxStaticVclFieldMapper, nxtByte, ftByte, 1)
REVUROV_COPY_MAPPER(TnxWord16VclFieldMapper, TnxStaticVclFieldMapper, nxtWord16, ftWord, 2)
REVUROV_COPY_MAPPER(TnxInt8VclFieldMapper, TnxStaticVclFieldMapper, nxtInt8, ftShortint, 1)
REVUROV_COPY_MAPPER(TnxInt16VclFieldMapper, TnxStaticVclFieldMapper, nxtInt16, ftSmallint, 2)
REVUROV_COPY_MAPPER(TnxInt32VclFieldMapper, TnxStaticVclFieldMapper, nxtInt32, ftInteger, 4)
REVUROV_COPY_MAPPER(TnxDateVclFieldMapper, TnxStaticVclFieldMapper, nxtDate, ftDate, 4)
REVUROV_COPY_MAPPER(TnxTimeVclFieldMapper, TnxStaticVclFieldMapper, nxtTime, ftTime, 4)
REVUROV_COPY_MAPPER(TnxWord32VclFieldMapper, TnxStaticVclFieldMapper, nxtWord32, ftLongWord, 4)
REVUROV_COPY_MAPPER(TnxInt64VclFieldMapper, TnxStaticVclFieldMapper, nxtInt64, ftLargeint, 8)

class TnxAutoIncVclFieldMapper : public TnxWord32VclFieldMapper {
public:
  // Reuses the 4-byte Word32 copy and changes only the type names.
  REVUROV_VCL_MAPPER_NAME(TnxAutoIncVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtAutoInc; }
  TFieldType VclFieldType() const noexcept override { return ftAutoInc; }
};

// Read-only engine fields: read as their base class, refused on writing.
template <class Base, TnxFieldType kType>
class TnxReadOnlyVclFieldMapper : public Base {
public:
  TnxFieldType ZirezFieldType() const noexcept override { return kType; }
  void DoMapZirezDescriptorToVcl(TnxFieldDescriptor& aFd, TFieldType& aFieldType, uint16_t& aSize,
                                 TFieldAttributes& aAttributes) const override {
    // Reading and field setup come from Base; only the read-only attribute is added, and the write
    // routine throws on every call.
    Base::DoMapZirezDescriptorToVcl(aFd, aFieldType, aSize, aAttributes);
    aAttributes |= faReadonly;
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void*, void*) {
      // The message is chosen from kType: nxtRefNr names RefNr, and any other type names RecRev.
      throw EnxDatabaseError(nxeReadOnlyField,
                             kType == nxtRefNr ? u"RefNr fields are read-only" : u"RecRev fields are read-only");
    };
  }
};

class TnxRecRevVclFieldMapper : public TnxReadOnlyVclFieldMapper<TnxWord32VclFieldMapper, nxtRecRev> {
public:
  REVUROV_VCL_MAPPER_NAME(TnxRecRevVclFieldMapper)
};

class TnxRefNrVclFieldMapper : public TnxReadOnlyVclFieldMapper<TnxInt64VclFieldMapper, nxtRefNr> {
public:
  REVUROV_VCL_MAPPER_NAME(TnxRefNrVclFieldMapper)
};

// Blob fields copy the 8 bytes of the Int64 class on each side.
class TnxBaseBlobVclFieldMapper : public TnxInt64VclFieldMapper {};

template <TnxFieldType kType, TFieldType kVclType>
class TnxBlobKindVclFieldMapper : public TnxBaseBlobVclFieldMapper {
public:
  TnxFieldType ZirezFieldType() const noexcept override { return kType; }
  TFieldType VclFieldType() const noexcept override { return kVclType; }
};

class TnxBlobVclFieldMapper : public TnxBlobKindVclFieldMapper<nxtBlob, ftBlob> {
public:
  REVUROV_VCL_MAPPER_NAME(TnxBlobVclFieldMapper)
};
class TnxMemoVclFieldMapper : public TnxBlobKindVclFieldMapper<nxtBlobMemo, ftMemo> {
public:
  REVUROV_VCL_MAPPER_NAME(TnxMemoVclFieldMapper)
};
// Derives from the memo class but overrides both type names, so it keeps only the 8-byte copy.
class TnxWideMemoVclFieldMapper : public TnxMemoVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxWideMemoVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtBlobWideMemo; }
  TFieldType VclFieldType() const noexcept override { return ftWideMemo; }
};
class TnxGraphicVclFieldMapper : public TnxBlobKindVclFieldMapper<nxtBlobGraphic, ftGraphic> {
public:
  REVUROV_VCL_MAPPER_NAME(TnxGraphicVclFieldMapper)
};

class TnxBaseFloatVclFieldMapper : public TnxStaticVclFieldMapper {};

class TnxSingleVclFieldMapper : public TnxBaseFloatVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxSingleVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtSingle; }
  TFieldType VclFieldType() const noexcept override { return ftFloat; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      float f;
      std::memcpy(&f, aSource, 4);
      // Widening float to double is exact, so reading never loses digits.
      const double d = f;
      std::memcpy(aTarget, &d, 8);
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      double d;
      std::memcpy(&d, aSource, 8);
      // Beyond the 4-byte range the rounding gives the infinity the hardware
      // gives; the conversion itself is only defined inside the range.
      float f;
      // NaN and the infinities fail the first test and go through the cast as they are.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        f = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      else
        f = static_cast<float>(d);
      std::memcpy(aTarget, &f, 4);
    };
  }
};

// Double copies 8 bytes; Extended copies 10 bytes on each side.
REVUROV_COPY_MAPPER(TnxDoubleVclFieldMapper, TnxBaseFloatVclFieldMapper, nxtDouble, ftFloat, 8)
REVUROV_COPY_MAPPER(TnxExtendedVclFieldMapper, TnxBaseFloatVclFieldMapper, nxtExtended, ftExtended, 10)

class TnxCurrencyVclFieldMapper : public TnxStaticVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxCurrencyVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtCurrency; }
  TFieldType VclFieldType() const noexcept override { return ftCurrency; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      // The engine keeps currency as a signed 64-bit count of ten-thousandths, so a stored 12345
      // reads as 1.2345.
      const double d = static_cast<double>(static_cast<int64_t>(platform::LoadU64(aSource))) / 10000.0;
      std::memcpy(aTarget, &d, 8);
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      double d;
      std::memcpy(&d, aSource, 8);
      // Ties to even in the default rounding mode; a value that has no
      // 64-bit currency form is refused rather than converted undefined.
      const long double scaled = std::nearbyint(static_cast<long double>(d) * 10000.0L);
      // The negated test also refuses NaN, for which both comparisons are false; the upper bound
      // is exclusive because 2^63 has no int64 form.
      if (!(scaled >= -9223372036854775808.0L && scaled < 9223372036854775808.0L))
        throw EnxDatabaseError(nxeOutOfRange);
      platform::StoreU64(aTarget, static_cast<uint64_t>(static_cast<int64_t>(scaled)));
    };
  }
};

class TnxBaseDateTimeVclFieldMapper : public TnxStaticVclFieldMapper {};

REVUROV_COPY_MAPPER(TnxDateTimeVclFieldMapper, TnxBaseDateTimeVclFieldMapper, nxtDateTime, ftDateTime, 8)

class TnxIntervalVclFieldMapper : public TnxDateTimeVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxIntervalVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtInterval; }
};

class TnxGuidVclFieldMapper : public TnxStaticVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxGuidVclFieldMapper)
  TnxFieldType ZirezFieldType() const noexcept override { return nxtGuid; }
  TFieldType VclFieldType() const noexcept override { return ftGuid; }
  // 38 characters is the braced text form of a GUID; the dataset buffer also takes a terminator.
  uint16_t VclFieldSize() const noexcept override { return 38; }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      const std::string text = nxGUIDToAnsiStr(platform::GUIDFromBytes(static_cast<const uint8_t*>(aSource)));
      auto* t = static_cast<char*>(aTarget);
      // At most 38 characters and a terminator are written, so the target needs 39 bytes.
      const size_t n = std::min<size_t>(text.size(), 38);
      std::memcpy(t, text.data(), n);
      t[n] = '\0';
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      const auto* s = static_cast<const char*>(aSource);
      // A source with no terminator is read for 38 characters only.
      const size_t n = strnlen(s, 38);
      const std::u16string text(s, s + n);
      platform::GUIDToBytes(platform::StringToGUID(text), static_cast<uint8_t*>(aTarget));
    };
  }
};

// ---- per-field classes ----

class TnxInstantiatedVclFieldMapper : public TnxStaticVclFieldMapper {
public:
  // The class object of the class, which makes the per-field instances.
  virtual std::unique_ptr<TnxBaseVclFieldMapper> Create(TnxFieldDescriptor& aFieldDescriptor) const = 0;

  std::unique_ptr<TnxBaseVclFieldMapper> DoGetMapperForDescriptor(TnxFieldDescriptor& aFd, TnxVclMapperMethod& aZ2V,
                                                                  TnxVclMapperMethod& aV2Z) const override {
    // A fresh instance per field carries the descriptor's settings; the routines get that
    // instance, not the class object, as their mapper argument.
    std::unique_ptr<TnxBaseVclFieldMapper> instance = Create(aFd);
    const auto* m = static_cast<const TnxInstantiatedVclFieldMapper*>(instance.get());
    aZ2V = {m->ZirezToVcl(), m};
    aV2Z = {m->VclToZirez(), m};
    // The caller owns the instance and must keep it alive as long as it uses either routine.
    return instance;
  }
};

class TnxBcdVclFieldMapper : public TnxInstantiatedVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxBcdVclFieldMapper)
  TnxBcdVclFieldMapper() = default;
  explicit TnxBcdVclFieldMapper(const TnxFieldDescriptor& aFd)
      : bcdfmPrecision(aFd.Units()), bcdfmDecimals(aFd.DecPl()) {
    // Precision 0 means the descriptor gave none: decimals outside 1..4 become 4, and precision
    // becomes 16 plus decimals, so decimals 2 gives precision 18.
    if (bcdfmPrecision == 0) {
      if (bcdfmDecimals <= 0 || bcdfmDecimals > 4) bcdfmDecimals = 4;
      bcdfmPrecision = 16 + bcdfmDecimals;
    }
    // Only precision 20 with 4 decimals skips rescaling on writes; for example, units 0 and
    // decimals 0 end up as 20 and 4 and need no rescaling.
    bcdfmNeedNormalize = !(bcdfmDecimals == 4 && bcdfmPrecision == 20);
  }
  TnxFieldType ZirezFieldType() const noexcept override { return nxtBCD; }
  TFieldType VclFieldType() const noexcept override { return ftBCD; }
  std::unique_ptr<TnxBaseVclFieldMapper> Create(TnxFieldDescriptor& aFd) const override {
    return std::make_unique<TnxBcdVclFieldMapper>(aFd);
  }
  TnxFieldDescriptor* DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFields, const TFieldDef& aDef) const override;

  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper*, const void* aSource, void* aTarget) {
      TBcd bcd;
      // The stored 64-bit currency value is turned into the dataset's BCD record; this direction
      // does not use the instance's settings.
      nxCurrToBcdChecked(32, 4, 0, bcd, static_cast<int64_t>(platform::LoadU64(aSource)));
      std::memcpy(aTarget, &bcd, sizeof bcd);
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxBcdVclFieldMapper&>(*aMapper);
      TBcd bcd;
      std::memcpy(&bcd, aSource, sizeof bcd);
      // Digits beyond the field's precision and decimals are truncated first, so the currency
      // conversion sees the field's own scale.
      if (m.bcdfmNeedNormalize) {
        TBcd rescaled;
        nxBcdRescaleChecked(bcd, static_cast<uint16_t>(std::clamp(m.bcdfmPrecision, 0, 0xFFFF)),
                            static_cast<uint16_t>(std::clamp(m.bcdfmDecimals, 0, 0xFFFF)), rescaled,
                            nxBcdLossTruncation);
        bcd = rescaled;
      }
      int64_t currency = 0;
      // A value that still has no 64-bit currency form raises EnxBcdOverflow rather than storing a
      // wrapped number.
      if (!nxBcdToCurr(bcd, currency)) throw EnxBcdOverflow(nxeOutOfRange, u"BCD overflow");
      platform::StoreU64(aTarget, static_cast<uint64_t>(currency));
    };
  }

  // Filled by the descriptor constructor; the class object keeps zeros, and BcdMapperState reports
  // these values.
  int32_t bcdfmPrecision = 0;
  int32_t bcdfmDecimals = 0;
  bool bcdfmNeedNormalize = false;
};

class TnxFmtBcdVclFieldMapper : public TnxInstantiatedVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxFmtBcdVclFieldMapper)
  TnxFmtBcdVclFieldMapper() = default;
  // A stored length beyond the BCD record is never copied past it.
  explicit TnxFmtBcdVclFieldMapper(const TnxFieldDescriptor& aFd)
      : fbfmPrecision(aFd.Units()), fbfmDecimals(aFd.DecPl()),
        fbfmLength(std::clamp<int32_t>(aFd.Length(), 0, static_cast<int32_t>(sizeof(TBcd)))) {}
  TnxFieldType ZirezFieldType() const noexcept override { return nxtFmtBCD; }
  TFieldType VclFieldType() const noexcept override { return ftFMTBcd; }
  std::unique_ptr<TnxBaseVclFieldMapper> Create(TnxFieldDescriptor& aFd) const override {
    return std::make_unique<TnxFmtBcdVclFieldMapper>(aFd);
  }
  TnxFieldDescriptor* DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFields, const TFieldDef& aDef) const override;

  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxFmtBcdVclFieldMapper&>(*aMapper);
      TBcd bcd;
      // Reads only the stored length, capped at one BCD record, and hands the dataset a whole BCD
      // record.
      std::memcpy(&bcd, aSource, static_cast<size_t>(m.fbfmLength));
      std::memcpy(aTarget, &bcd, sizeof bcd);
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxFmtBcdVclFieldMapper&>(*aMapper);
      TBcd bcd, rescaled;
      std::memcpy(&bcd, aSource, sizeof bcd);
      // The value is rescaled to the field's precision and decimals, dropping extra digits, before
      // fbfmLength bytes are stored.
      nxBcdRescaleChecked(bcd, static_cast<uint16_t>(std::clamp(m.fbfmPrecision, 0, 0xFFFF)),
                          static_cast<uint16_t>(std::clamp(m.fbfmDecimals, 0, 0xFFFF)), rescaled, nxBcdLossTruncation);
      std::memcpy(aTarget, &rescaled, static_cast<size_t>(m.fbfmLength));
    };
  }

  int32_t fbfmPrecision = 0;
  int32_t fbfmDecimals = 0;
  int32_t fbfmLength = 0;
};

// ---- variable-size classes: byte arrays and text ----

class TnxVariableSizeVclFieldMapper : public TnxBaseVclFieldMapper {
public:
  TnxVariableSizeVclFieldMapper() = default;
  // Negative units become zero, so every later size_t cast of vsvfmUnits stays small.
  explicit TnxVariableSizeVclFieldMapper(int32_t aUnits) : vsvfmUnits(std::max(aUnits, 0)) {}

  // Turns a dataset byte size into engine units; text classes subtract the terminator and, for
  // UTF-16, halve the size.
  virtual int32_t UnitsForVclSize(int32_t aSize) const noexcept = 0;
  virtual TFieldType VclFieldType() const noexcept = 0;
  virtual std::unique_ptr<TnxVariableSizeVclFieldMapper> Create(int32_t aUnits) const = 0;
  virtual TnxVclMapperRoutine ZirezToVcl() const noexcept = 0;
  virtual TnxVclMapperRoutine VclToZirez() const noexcept = 0;
  // The pair a new instance takes for its field.
  virtual void ChoosePair(TnxFieldDescriptor& aFd, TnxVclMapperMethod& aZ2V, TnxVclMapperMethod& aV2Z) {
    (void)aFd;
    aZ2V = {ZirezToVcl(), this};
    aV2Z = {VclToZirez(), this};
  }

  void DoMapZirezDescriptorToVcl(TnxFieldDescriptor& aFd, TFieldType& aFieldType, uint16_t& aSize,
                                 TFieldAttributes&) const override {
    aFieldType = VclFieldType();
    // The descriptor's units become the dataset size, clamped to the 16-bit range.
    aSize = static_cast<uint16_t>(std::clamp(aFd.Units(), 0, 0xFFFF));
  }
  std::unique_ptr<TnxBaseVclFieldMapper> DoGetMapperForDescriptor(TnxFieldDescriptor& aFd, TnxVclMapperMethod& aZ2V,
                                                                  TnxVclMapperMethod& aV2Z) const override {
    // Each field gets an instance with its own units, and ChoosePair then binds the routines to
    // that instance, not to the class object.
    std::unique_ptr<TnxVariableSizeVclFieldMapper> instance = Create(aFd.Units());
    instance->ChoosePair(aFd, aZ2V, aV2Z);
    return instance;
  }
  void DoMapParamTypeAndSizeToZirez(TFieldType, int32_t aParamSize, TnxFieldType& aZirezType,
                                    uint32_t& aZirezSize) const override {
    aZirezType = ZirezFieldType();
    // Parameter size becomes units, and units become a record length; a string parameter of size
    // 21 gives 20 units, and a negative result counts as 0.
    aZirezSize = static_cast<uint32_t>(RecordLength(ZirezFieldType(), std::max(UnitsForVclSize(aParamSize), 0)));
  }
  TFieldType DoMapZirezToParamType(TnxFieldType) const override { return VclFieldType(); }

  int32_t vsvfmUnits = 0;
};

class TnxByteArrayVclFieldMapper : public TnxVariableSizeVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxByteArrayVclFieldMapper)
  using TnxVariableSizeVclFieldMapper::TnxVariableSizeVclFieldMapper;
  TnxFieldType ZirezFieldType() const noexcept override { return nxtByteArray; }
  TFieldType VclFieldType() const noexcept override { return ftBytes; }
  int32_t UnitsForVclSize(int32_t aSize) const noexcept override { return aSize; }
  std::unique_ptr<TnxVariableSizeVclFieldMapper> Create(int32_t aUnits) const override {
    return std::make_unique<TnxByteArrayVclFieldMapper>(aUnits);
  }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override { return &CopyUnits; }
  TnxVclMapperRoutine VclToZirez() const noexcept override { return &CopyUnits; }

private:
  static void CopyUnits(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    // Copies exactly the units in bytes, in each direction.
    std::memcpy(aTarget, aSource, static_cast<size_t>(static_cast<const TnxByteArrayVclFieldMapper*>(aMapper)->vsvfmUnits));
  }
};

// Text in units of type C (8-bit or UTF-16). The forms of the engine side
// and their conversions to and from a zero-terminated dataset buffer of
// units + 1 characters.
template <class C>
struct TextForms {
  static constexpr C kBlank = C(' ');

  // Characters of a zero-terminated text, never more than aMax.
  static size_t TerminatedLength(const void* aText, size_t aMax) {
    C c;
    for (size_t i = 0; i < aMax; ++i) {
      std::memcpy(&c, static_cast<const uint8_t*>(aText) + i * sizeof(C), sizeof(C));
      if (c == C(0)) return i;
    }
    return aMax;
  }
  static std::basic_string<C> Read(const void* aText, size_t aCount) {
    // Copies aCount units into a new string.
    std::basic_string<C> s(aCount, C(0));
    std::memcpy(s.data(), aText, aCount * sizeof(C));
    return s;
  }
  // aText then a terminator; with aPadding, blanks up to it and the
  // terminator there.
  static void WriteVcl(void* aTarget, std::basic_string_view<C> aText, size_t aPadding) {
    std::basic_string<C> s(aText);
    // With padding 5, "ab" becomes "ab" and three blanks, and a longer text is cut to 5 units; the
    // terminator follows either way.
    if (aPadding) {
      s.resize(std::max(s.size(), aPadding), kBlank);
      s.resize(aPadding);
    }
    s.push_back(C(0));
    // Without padding the target must hold the text's length plus one unit.
    std::memcpy(aTarget, s.data(), s.size() * sizeof(C));
  }
  static std::basic_string_view<C> TrimRight(std::basic_string_view<C> aText) {
    while (!aText.empty() && aText.back() == kBlank) aText.remove_suffix(1);
    return aText;
  }
};

class TnxBasePaddingVclFieldMapper : public TnxVariableSizeVclFieldMapper {
public:
  using TnxVariableSizeVclFieldMapper::TnxVariableSizeVclFieldMapper;
  virtual TnxVclMapperRoutine ZirezToVclPadded() const noexcept = 0;
  virtual TnxVclMapperRoutine VclToZirezPadded() const noexcept = 0;

  // The base pair is chosen first; the padded pair below replaces it only when the padding is
  // nonzero.
  void ChoosePair(TnxFieldDescriptor& aFd, TnxVclMapperMethod& aZ2V, TnxVclMapperMethod& aV2Z) override {
    TnxVariableSizeVclFieldMapper::ChoosePair(aFd, aZ2V, aV2Z);
    // A fixed length beyond the units would pad past the dataset buffer,
    // which holds units + 1 characters: a server's dictionary is untrusted.
    bpvfmPadding = static_cast<uint16_t>(std::clamp(std::min(aFd.DecPl(), vsvfmUnits), 0, 0xFFFF));
    if (bpvfmPadding) {
      aZ2V = {ZirezToVclPadded(), this};
      aV2Z = {VclToZirezPadded(), this};
    }
  }
  void DoMapZirezDescriptorToVcl(TnxFieldDescriptor& aFd, TFieldType& aFieldType, uint16_t& aSize,
                                 TFieldAttributes& aAttributes) const override {
    TnxVariableSizeVclFieldMapper::DoMapZirezDescriptorToVcl(aFd, aFieldType, aSize, aAttributes);
    // Positive decimals mark a fixed-length field for the dataset.
    if (aFd.DecPl() > 0) aAttributes |= faFixed;
  }
  // A fixed-length field keeps its units as decimals; the dictionary's
  // setup turns any positive decimals of a text field into its units.
  TnxFieldDescriptor* DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFields, const TFieldDef& aDef) const override {
    const bool fixed = aDef.DataType() == ftFixedChar || (aDef.Attributes() & faFixed);
    // A field that is not fixed passes the def's precision as its decimals.
    return aFields.AddField(aDef.Name(), u"", ZirezFieldType(), aDef.Size(), fixed ? aDef.Size() : aDef.Precision(),
                            (aDef.Attributes() & faRequired) != 0);
  }

  uint16_t bpvfmPadding = 0;
};

class TnxBaseStringVclFieldMapper : public TnxBasePaddingVclFieldMapper {
public:
  using TnxBasePaddingVclFieldMapper::TnxBasePaddingVclFieldMapper;
  TFieldType VclFieldType() const noexcept override { return ftString; }
  // The dataset buffer holds the units and a terminator, so size 21 means 20 units.
  int32_t UnitsForVclSize(int32_t aSize) const noexcept override { return aSize - 1; }

  // The stored bytes (at most the units) and how they are stored back.
  virtual std::string_view StoredBytes(const void* aSource) const = 0;
  virtual void Store(void* aTarget, std::string_view aBytes) const = 0;

  void ChoosePair(TnxFieldDescriptor& aFd, TnxVclMapperMethod& aZ2V, TnxVclMapperMethod& aV2Z) override {
    // The base ChoosePair must run first, because it sets bpvfmPadding, which picks between the
    // plain and padded translating routines.
    TnxBasePaddingVclFieldMapper::ChoosePair(aFd, aZ2V, aV2Z);
    if (aFd.GetUsedLocaleDescriptor()) {
      bsvfmStorageCodepage = static_cast<uint16_t>(aFd.GetUsedLocaleDescriptor()->GetStorageCodepage());
      // Translation is chosen only when the locale names a storage code page that is neither zero
      // nor the thread's ANSI code page.
      if (bsvfmStorageCodepage != 0 && bsvfmStorageCodepage != static_cast<uint32_t>(nxThreadAnsiCodePage())) {
        bsvfmTranslating = true;
        aZ2V = {bpvfmPadding ? &ZirezToVclTranslatePadded : &ZirezToVclTranslate, this};
        aV2Z = {bpvfmPadding ? &VclToZirezTranslatePadded : &VclToZirezTranslate, this};
      }
    }
  }
  // Only a string field is kept; any other field leaves the pointer null, and a null pointer turns
  // translation off.
  void Bind(TField* aField) override { bsvfmField = dynamic_cast<TStringField*>(aField); }

  TnxVclMapperRoutine ZirezToVcl() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper);
      TextForms<char>::WriteVcl(aTarget, m.StoredBytes(aSource), 0);
    };
  }
  TnxVclMapperRoutine VclToZirez() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper);
      // The dataset text is read up to the units or the first zero and stored without translation.
      m.Store(aTarget, m.DatasetText(aSource));
    };
  }
  TnxVclMapperRoutine ZirezToVclPadded() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper);
      TextForms<char>::WriteVcl(aTarget, m.StoredBytes(aSource), m.bpvfmPadding);
    };
  }
  TnxVclMapperRoutine VclToZirezPadded() const noexcept override {
    return [](const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
      const auto& m = static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper);
      // Blanks that padding added on reading are stripped before the text is stored.
      m.Store(aTarget, TextForms<char>::TrimRight(m.DatasetText(aSource)));
    };
  }

  // These four static routines give the translating pairs their addresses; each one forwards to
  // the instance's member with its padded flag.
  static void ZirezToVclTranslate(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper).ReadTranslated(aSource, aTarget, false);
  }
  static void ZirezToVclTranslatePadded(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper).ReadTranslated(aSource, aTarget, true);
  }
  static void VclToZirezTranslate(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper).WriteTranslated(aSource, aTarget, false);
  }
  static void VclToZirezTranslatePadded(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    static_cast<const TnxBaseStringVclFieldMapper&>(*aMapper).WriteTranslated(aSource, aTarget, true);
  }

  // Set by Bind; read through Transliterating, so a field that is never bound never translates.
  TStringField* bsvfmField = nullptr;  // not owned: the dataset's field
  uint16_t bsvfmStorageCodepage = 0;
  bool bsvfmTranslating = false;

private:
  // The dataset side: a zero-terminated text in units + 1 bytes.
  std::string_view DatasetText(const void* aSource) const {
    // Never reads more than the units, even when the dataset text has no terminator.
    return {static_cast<const char*>(aSource), TextForms<char>::TerminatedLength(aSource, static_cast<size_t>(vsvfmUnits))};
  }
  // A bound field whose Transliterate flag is false makes the translating routines pass bytes
  // through unchanged, as TransliterationOff arranges.
  bool Transliterating() const noexcept { return bsvfmField && bsvfmField->Transliterate(); }

  void ReadTranslated(const void* aSource, void* aTarget, bool aPadded) const {
    const size_t padding = aPadded ? bpvfmPadding : 0;
    const std::string_view stored = StoredBytes(aSource);
    // With translation off, or with empty text, the stored bytes go to the dataset unchanged,
    // padded as requested.
    if (!Transliterating() || stored.empty()) return TextForms<char>::WriteVcl(aTarget, stored, padding);
    // Decodes the stored bytes from the storage code page to UTF-16, then encodes them in the
    // client code page.
    const std::string client = nxWideStringToString(nxStringToWideString(stored, bsvfmStorageCodepage),
                                                    static_cast<uint16_t>(ClientCodePage()));
    // A result longer than the units would not fit the buffer of units + 1 bytes, so the
    // insufficient-buffer code is raised through the last-OS-error path.
    if (client.size() > static_cast<size_t>(vsvfmUnits)) {
      platform::SetLastOSError(kErrorInsufficientBuffer);
      nxRaiseLastOSError(u"", 0);
    }
    TextForms<char>::WriteVcl(aTarget, client, padding);
  }

  void WriteTranslated(const void* aSource, void* aTarget, bool aPadded) const {
    const std::string_view text = DatasetText(aSource);
    // With translation off, or with empty text, the bytes are stored as they are, trimmed of
    // trailing blanks only in padded form.
    if (!Transliterating() || text.empty()) return Store(aTarget, aPadded ? TextForms<char>::TrimRight(text) : text);
    const std::u16string_view routine = aPadded ? u"MapVclDataToZirezTranslatePadded" : u"MapVclDataToZirezTranslate";
    std::string stored;
    try {
      std::u16string wide = nxStringToWideString(text, static_cast<uint16_t>(ClientCodePage()));
      // Padding blanks are trimmed in UTF-16 form, after the client bytes are decoded.
      if (aPadded) wide.resize(TextForms<char16_t>::TrimRight(wide).size());
      stored = nxWideStringToString(wide, bsvfmStorageCodepage);
    } catch (const EnxBaseException& e) {
      std::u16string context(ClassName());
      context.append(u".").append(routine);
      nxRaiseLastOSError(context, e.ErrorCode());
    }
    // The byte count can change in conversion, so it is checked afterwards; a result longer than
    // the units is refused rather than cut.
    if (stored.size() > static_cast<size_t>(vsvfmUnits)) throw EnxDatabaseError(kInsufficientFieldSize);
    Store(aTarget, stored);
  }
};

class TnxShortStringVclFieldMapper : public TnxBaseStringVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxShortStringVclFieldMapper)
  using TnxBaseStringVclFieldMapper::TnxBaseStringVclFieldMapper;
  TnxFieldType ZirezFieldType() const noexcept override { return nxtShortString; }
  std::unique_ptr<TnxVariableSizeVclFieldMapper> Create(int32_t aUnits) const override {
    return std::make_unique<TnxShortStringVclFieldMapper>(aUnits);
  }
  // A length byte above the units reads the units: the record is untrusted.
  std::string_view StoredBytes(const void* aSource) const override {
    const auto* s = static_cast<const char*>(aSource);
    // A length byte of 200 with units 10 reads 10 bytes.
    return {s + 1, std::min<size_t>(static_cast<uint8_t>(s[0]), static_cast<size_t>(vsvfmUnits))};
  }
  void Store(void* aTarget, std::string_view aBytes) const override {
    auto* t = static_cast<char*>(aTarget);
    const size_t n = std::min(aBytes.size(), static_cast<size_t>(vsvfmUnits));
    // The length byte holds the stored count; "abc" with units 5 writes 3, then abc, then two
    // zeros, so the record needs 1 + units bytes.
    t[0] = static_cast<char>(n);
    std::memcpy(t + 1, aBytes.data(), n);
    std::memset(t + 1 + n, 0, static_cast<size_t>(vsvfmUnits) - n);
  }
};

class TnxNullStringVclFieldMapper : public TnxBaseStringVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxNullStringVclFieldMapper)
  using TnxBaseStringVclFieldMapper::TnxBaseStringVclFieldMapper;
  TnxFieldType ZirezFieldType() const noexcept override { return nxtNullString; }
  std::unique_ptr<TnxVariableSizeVclFieldMapper> Create(int32_t aUnits) const override {
    return std::make_unique<TnxNullStringVclFieldMapper>(aUnits);
  }
  // A text without its terminator ends at the units.
  std::string_view StoredBytes(const void* aSource) const override {
    return {static_cast<const char*>(aSource), TextForms<char>::TerminatedLength(aSource, static_cast<size_t>(vsvfmUnits))};
  }
  void Store(void* aTarget, std::string_view aBytes) const override {
    auto* t = static_cast<char*>(aTarget);
    const size_t n = std::min(aBytes.size(), static_cast<size_t>(vsvfmUnits));
    std::memcpy(t, aBytes.data(), n);
    // Writes the text and zeros through the terminator, units + 1 bytes in all; "abc" with units 5
    // gives abc and three zeros.
    std::memset(t + n, 0, static_cast<size_t>(vsvfmUnits) + 1 - n);
  }
};

class TnxWideStringVclFieldMapper : public TnxBasePaddingVclFieldMapper {
public:
  REVUROV_VCL_MAPPER_NAME(TnxWideStringVclFieldMapper)
  using TnxBasePaddingVclFieldMapper::TnxBasePaddingVclFieldMapper;
  TnxFieldType ZirezFieldType() const noexcept override { return nxtWideString; }
  TFieldType VclFieldType() const noexcept override { return ftWideString; }
  // The dataset size is in bytes of UTF-16, so size 42 gives 20 units.
  int32_t UnitsForVclSize(int32_t aSize) const noexcept override { return aSize / 2 - 1; }
  std::unique_ptr<TnxVariableSizeVclFieldMapper> Create(int32_t aUnits) const override {
    return std::make_unique<TnxWideStringVclFieldMapper>(aUnits);
  }
  TnxVclMapperRoutine ZirezToVcl() const noexcept override { return &Read<false>; }
  TnxVclMapperRoutine VclToZirez() const noexcept override { return &Write<false>; }
  TnxVclMapperRoutine ZirezToVclPadded() const noexcept override { return &Read<true>; }
  TnxVclMapperRoutine VclToZirezPadded() const noexcept override { return &Write<true>; }

private:
  using Forms = TextForms<char16_t>;

  // Both sides hold up to the units and a terminator; neither is trusted
  // to have one.
  template <bool kPadded>
  static void Read(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    const auto& m = static_cast<const TnxWideStringVclFieldMapper&>(*aMapper);
    const size_t units = static_cast<size_t>(m.vsvfmUnits);
    // Reading stops at the first zero or at the units, and the result is written with a
    // terminator, padded only in the padded form.
    Forms::WriteVcl(aTarget, Forms::Read(aSource, Forms::TerminatedLength(aSource, units)), kPadded ? m.bpvfmPadding : 0);
  }
  template <bool kPadded>
  static void Write(const TnxBaseVclFieldMapper* aMapper, const void* aSource, void* aTarget) {
    const auto& m = static_cast<const TnxWideStringVclFieldMapper&>(*aMapper);
    const size_t units = static_cast<size_t>(m.vsvfmUnits);
    std::u16string text = Forms::Read(aSource, Forms::TerminatedLength(aSource, units));
    // Trailing blanks are trimmed only in the padded form.
    if (kPadded) text.resize(Forms::TrimRight(text).size());
    // Filling to units + 1 code units with zeros means the engine side always gets a terminator,
    // and text past the units is dropped.
    text.resize(units + 1, u'\0');
    std::memcpy(aTarget, text.data(), text.size() * 2);
  }
};

// ---- the class objects ----

template <class T>
const TnxBaseVclFieldMapper& ClassObject() {
  // One class object per type, built on first use and shared by every lookup and every static
  // routine bound to it.
  static const T kClass;
  return kClass;
}

}  // namespace

TnxFieldDescriptor* TnxBaseVclFieldMapper::DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFields,
                                                                      const TFieldDef& aDef) const {
  // The default descriptor uses the def's size as its units and the def's precision as its
  // decimals.
  return aFields.AddField(aDef.Name(), u"", ZirezFieldType(), aDef.Size(), aDef.Precision(),
                          (aDef.Attributes() & faRequired) != 0);
}

void TnxBaseVclFieldMapper::DoMapParamTypeAndSizeToZirez(TFieldType, int32_t, TnxFieldType& aZirezType,
                                                         uint32_t& aZirezSize) const {
  aZirezType = ZirezFieldType();
  // Fixed-size types ignore the parameter size; the length comes from the type alone.
  aZirezSize = static_cast<uint32_t>(RecordLength(ZirezFieldType(), 0));
}

// The default keeps nothing; only the string mappers store the field.
void TnxBaseVclFieldMapper::Bind(TField*) {}

namespace {

// The two BCD classes take precision and decimals the other way round.
TnxFieldDescriptor* AddBcdDescriptor(TnxFieldsDescriptor& aFields, const TFieldDef& aDef, TnxFieldType aType) {
  // The def's precision becomes the units and its size becomes the decimals.
  return aFields.AddField(aDef.Name(), u"", aType, aDef.Precision(), aDef.Size(), (aDef.Attributes() & faRequired) != 0);
}

}  // namespace

TnxFieldDescriptor* TnxBcdVclFieldMapper::DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFields,
                                                                     const TFieldDef& aDef) const {
  return AddBcdDescriptor(aFields, aDef, nxtBCD);
}

TnxFieldDescriptor* TnxFmtBcdVclFieldMapper::DoAddDescriptorForFieldDef(TnxFieldsDescriptor& aFields,
                                                                        const TFieldDef& aDef) const {
  return AddBcdDescriptor(aFields, aDef, nxtFmtBCD);
}

void TnxBaseVclFieldMapper::RegisterClasses() {
  const TnxBaseVclFieldMapper* classes[] = {
      &ClassObject<TnxBooleanVclFieldMapper>(),   &ClassObject<TnxAnsiCharVclFieldMapper>(),
      &ClassObject<TnxWideCharVclFieldMapper>(),  &ClassObject<TnxByte8VclFieldMapper>(),
      &ClassObject<TnxWord16VclFieldMapper>(),    &ClassObject<TnxWord32VclFieldMapper>(),
      &ClassObject<TnxInt8VclFieldMapper>(),      &ClassObject<TnxInt16VclFieldMapper>(),
      &ClassObject<TnxInt32VclFieldMapper>(),     &ClassObject<TnxInt64VclFieldMapper>(),
      &ClassObject<TnxAutoIncVclFieldMapper>(),   &ClassObject<TnxSingleVclFieldMapper>(),
      &ClassObject<TnxDoubleVclFieldMapper>(),    &ClassObject<TnxExtendedVclFieldMapper>(),
      &ClassObject<TnxCurrencyVclFieldMapper>(),  &ClassObject<TnxDateVclFieldMapper>(),
      &ClassObject<TnxTimeVclFieldMapper>(),      &ClassObject<TnxDateTimeVclFieldMapper>(),
      &ClassObject<TnxIntervalVclFieldMapper>(),  &ClassObject<TnxBlobVclFieldMapper>(),
      &ClassObject<TnxMemoVclFieldMapper>(),      &ClassObject<TnxGraphicVclFieldMapper>(),
      &ClassObject<TnxByteArrayVclFieldMapper>(), &ClassObject<TnxShortStringVclFieldMapper>(),
      &ClassObject<TnxNullStringVclFieldMapper>(), &ClassObject<TnxWideStringVclFieldMapper>(),
      &ClassObject<TnxRecRevVclFieldMapper>(),    &ClassObject<TnxGuidVclFieldMapper>(),
      &ClassObject<TnxBcdVclFieldMapper>(),       &ClassObject<TnxWideMemoVclFieldMapper>(),
      &ClassObject<TnxFmtBcdVclFieldMapper>(),    &ClassObject<TnxRefNrVclFieldMapper>(),
  };
  static_assert(std::size(classes) == kZirezTypeCount);
  // The low seven bits of each class's engine type pick its slot, the same mask ClassForZirezType
  // applies.
  for (const TnxBaseVclFieldMapper* c : classes) gByZirezType[c->ZirezFieldType() & 0x7F] = c;

  const struct {
    TFieldType type;
    TnxFieldType zirezType;
  } vclEntries[] = {
      {ftBoolean, nxtBoolean},     {ftByte, nxtByte},          {ftWord, nxtWord16},
      {ftLongWord, nxtWord32},     {ftShortint, nxtInt8},      {ftSmallint, nxtInt16},
      {ftInteger, nxtInt32},       {ftLargeint, nxtInt64},     {ftAutoInc, nxtAutoInc},
      {ftFloat, nxtDouble},        {ftExtended, nxtExtended},  {ftCurrency, nxtCurrency},
      {ftBCD, nxtBCD},             {ftFMTBcd, nxtFmtBCD},      {ftDate, nxtDate},
      {ftTime, nxtTime},           {ftDateTime, nxtDateTime},  {ftTimeStamp, nxtDateTime},
      {ftGuid, nxtGuid},           {ftBlob, nxtBlob},          {ftFmtMemo, nxtBlob},
      {ftParadoxOle, nxtBlob},     {ftDBaseOle, nxtBlob},      {ftTypedBinary, nxtBlob},
      {ftMemo, nxtBlobMemo},       {ftWideMemo, nxtBlobWideMemo}, {ftGraphic, nxtBlobGraphic},
      {ftBytes, nxtByteArray},     {ftString, nxtNullString},  {ftFixedChar, nxtNullString},
      {ftWideString, nxtWideString},
  };
  // Must run after the loop above, since it reads gByZirezType. Several dataset types share one
  // class (ftTimeStamp uses nxtDateTime, while ftString and ftFixedChar use nxtNullString), and a
  // dataset type missing from this list stays null.
  for (const auto& e : vclEntries) gByVclType[e.type] = gByZirezType[e.zirezType];
}

void TnxBaseVclFieldMapper::UnregisterClasses() noexcept {
  // Afterwards every lookup returns null until RegisterClasses runs again.
  std::fill(std::begin(gByZirezType), std::end(gByZirezType), nullptr);
  std::fill(std::begin(gByVclType), std::end(gByVclType), nullptr);
}

const TnxBaseVclFieldMapper* TnxBaseVclFieldMapper::ClassForZirezType(TnxFieldType aType) noexcept {
  // Bits above the low seven are dropped before the range check, and an index past nxtRefNr yields
  // null.
  const unsigned i = aType & 0x7Fu;
  return i < kZirezTypeCount ? gByZirezType[i] : nullptr;
}

const TnxBaseVclFieldMapper* TnxBaseVclFieldMapper::ClassForVclType(TFieldType aType) noexcept {
  // Types outside the table give null, as do types the table leaves empty.
  return aType < kFieldTypeCount ? gByVclType[aType] : nullptr;
}

std::unique_ptr<TnxBaseVclFieldMapper> TnxBaseVclFieldMapper::GetMapperForDescriptor(
    TnxFieldDescriptor& aFieldDescriptor, TnxVclMapperMethod& aMapperZirezToVcl, TnxVclMapperMethod& aMapperVclToZirez) {
  // Both methods are cleared first, so every null return leaves no routine from an earlier field.
  aMapperZirezToVcl = {};
  aMapperVclToZirez = {};
  // A field marked NoClientAccess gets no mapper and no routines.
  if (aFieldDescriptor.NoClientAccess()) return nullptr;
  const TnxBaseVclFieldMapper* c = ClassForZirezType(aFieldDescriptor.FieldType());
  if (!c) return nullptr;
  return c->DoGetMapperForDescriptor(aFieldDescriptor, aMapperZirezToVcl, aMapperVclToZirez);
}

void TnxBaseVclFieldMapper::MapZirezDescriptorToVcl(TnxFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                                    uint16_t& aSize, TFieldAttributes& aAttributes) {
  // ftUnknown and size 0 remain for an engine type with no class, though the attributes below are
  // still set.
  aFieldType = ftUnknown;
  aSize = 0;
  aAttributes = 0;
  // These attributes are set before the class adds its own with |=, such as faFixed or faReadonly.
  if (aFieldDescriptor.NoClientAccess()) aAttributes |= faHiddenCol | faReadonly;
  if (aFieldDescriptor.Required()) aAttributes |= faRequired;
  if (const TnxBaseVclFieldMapper* c = ClassForZirezType(aFieldDescriptor.FieldType()))
    c->DoMapZirezDescriptorToVcl(aFieldDescriptor, aFieldType, aSize, aAttributes);
}

TnxFieldDescriptor* TnxBaseVclFieldMapper::AddDescriptorForFieldDef(TnxFieldsDescriptor& aFieldsDescriptor,
                                                                    const TFieldDef& aFieldDef) {
  const TnxBaseVclFieldMapper* c = ClassForVclType(aFieldDef.DataType());
  return c ? c->DoAddDescriptorForFieldDef(aFieldsDescriptor, aFieldDef) : nullptr;
}

void TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(TFieldType aParamType, int32_t aParamSize,
                                                       TnxFieldType& aZirezType, uint32_t& aZirezSize) {
  // aZirezType is left as passed when the parameter type has no class.
  aZirezSize = 0;
  if (const TnxBaseVclFieldMapper* c = ClassForVclType(aParamType))
    c->DoMapParamTypeAndSizeToZirez(aParamType, aParamSize, aZirezType, aZirezSize);
}

TFieldType TnxBaseVclFieldMapper::MapZirezToParamType(TnxFieldType aZirezType) {
  const TnxBaseVclFieldMapper* c = ClassForZirezType(aZirezType);
  // An unregistered engine type maps to ftUnknown.
  return c ? c->DoMapZirezToParamType(aZirezType) : ftUnknown;
}

namespace vcl_mappers {

bool TextMapperState(const TnxBaseVclFieldMapper& aMapper, TnxTextMapperState& aState) noexcept {
  // Any mapper that is not a padding text mapper returns false and leaves aState untouched.
  const auto* padding = dynamic_cast<const TnxBasePaddingVclFieldMapper*>(&aMapper);
  if (!padding) return false;
  aState.Units = padding->vsvfmUnits;
  aState.Padding = padding->bpvfmPadding;
  // Only 8-bit string mappers report a code page and translation flag; wide strings leave those
  // members of aState as they were.
  if (const auto* s = dynamic_cast<const TnxBaseStringVclFieldMapper*>(&aMapper)) {
    aState.StorageCodepage = s->bsvfmStorageCodepage;
    aState.Translating = s->bsvfmTranslating;
  }
  return true;
}

bool BcdMapperState(const TnxBaseVclFieldMapper& aMapper, TnxBcdMapperState& aState) noexcept {
  // Only the BCD mapper reports state; FmtBCD and every other class return false.
  const auto* bcd = dynamic_cast<const TnxBcdVclFieldMapper*>(&aMapper);
  if (!bcd) return false;
  aState.Precision = bcd->bcdfmPrecision;
  aState.Decimals = bcd->bcdfmDecimals;
  aState.NeedNormalize = bcd->bcdfmNeedNormalize;
  return true;
}

}  // namespace vcl_mappers

}  // namespace revurov
