// The dataset framework's field types, field attributes and field kinds.
//
// Contract: TFieldType has the framework's 52 values in the framework's
// order (ftUnknown ... ftSingle), so arrays indexed by it line up with the
// registries of the field mappers. Messages name a type by its enumeration
// name ("ftVariant"), never by a display text.
#pragma once

#include <cstdint>
#include <string_view>

namespace revurov {

enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate,
  ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo,
  ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT,
  ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid,
  ftTimeStamp, ftFMTBcd, ftFixedWideChar, ftWideMemo, ftOraTimeStamp, ftOraInterval, ftLongWord,
  ftShortint, ftByte, ftExtended, ftConnection, ftParams, ftStream, ftTimeStampOffset, ftObject,
  ftSingle,
};
inline constexpr int kFieldTypeCount = ftSingle + 1;
static_assert(kFieldTypeCount == 52);

// "ftVariant"; a value outside the enumeration reads "ftUnknown".
std::u16string_view FieldTypeName(TFieldType aType) noexcept;

// The framework's attribute set of a field definition.
using TFieldAttributes = uint8_t;
inline constexpr TFieldAttributes faHiddenCol = 0x01;
inline constexpr TFieldAttributes faReadonly = 0x02;
inline constexpr TFieldAttributes faRequired = 0x04;
inline constexpr TFieldAttributes faLink = 0x08;
inline constexpr TFieldAttributes faUnNamed = 0x10;
inline constexpr TFieldAttributes faFixed = 0x20;

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

// The bytes a blob stream is opened for.
enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

}  // namespace revurov
