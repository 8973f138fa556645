/*
 * FieldTypeName maps each field type to its enumeration name, such as "ftVariant", through a
 * constant table indexed by the type's value.
 */
#include "client/dataset_base/field_type.h"

namespace revurov {

namespace {

// FieldTypeName indexes this table by the enumeration value, so the entries must stay in exactly
// the enum's order.
constexpr std::u16string_view kFieldTypeNames[kFieldTypeCount] = {
    u"ftUnknown", u"ftString", u"ftSmallint", u"ftInteger", u"ftWord", u"ftBoolean", u"ftFloat",
    u"ftCurrency", u"ftBCD", u"ftDate", u"ftTime", u"ftDateTime", u"ftBytes", u"ftVarBytes",
    u"ftAutoInc", u"ftBlob", u"ftMemo", u"ftGraphic", u"ftFmtMemo", u"ftParadoxOle", u"ftDBaseOle",
    u"ftTypedBinary", u"ftCursor", u"ftFixedChar", u"ftWideString", u"ftLargeint", u"ftADT",
    u"ftArray", u"ftReference", u"ftDataSet", u"ftOraBlob", u"ftOraClob", u"ftVariant",
    u"ftInterface", u"ftIDispatch", u"ftGuid", u"ftTimeStamp", u"ftFMTBcd", u"ftFixedWideChar",
    u"ftWideMemo", u"ftOraTimeStamp", u"ftOraInterval", u"ftLongWord", u"ftShortint", u"ftByte",
    u"ftExtended", u"ftConnection", u"ftParams", u"ftStream", u"ftTimeStampOffset", u"ftObject",
    u"ftSingle",
};

}  // namespace

std::u16string_view FieldTypeName(TFieldType aType) noexcept {
  // TFieldType is an unsigned byte, so only values 52 to 255 fall outside the table; those read as
  // "ftUnknown".
  return aType < kFieldTypeCount ? kFieldTypeNames[aType] : kFieldTypeNames[ftUnknown];
}

}  // namespace revurov
