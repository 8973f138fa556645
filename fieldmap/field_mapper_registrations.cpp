/*
 * Builds, at compile time, the table of general field mappers: which mapper class serves each pair
 * of source and target field types. Each Row names one source type, one class and a span of target
 * types. Expand flattens the rows in order into one registration per target, sized by
 * RegistrationCount over the same rows. nxGeneralFieldMapperRegistrations exposes the flat table,
 * and nxRegisterGeneralFieldMappers passes each entry to nxRegisterFieldMapper in table order.
 */
#include "fieldmap/field_mapper_registrations.h"

#include <array>
#include <cstddef>

#include "fieldmap/byte_array_mappers.h"
#include "fieldmap/char_mappers.h"
#include "fieldmap/date_time_mappers.h"
#include "fieldmap/floating_mappers.h"
#include "fieldmap/fmt_bcd_mappers.h"
#include "fieldmap/integer_mappers.h"
#include "fieldmap/string_mappers.h"
#include "fieldmap/text_source_mappers.h"

namespace revurov {

namespace {

// The targets every numeric and character source serves.
constexpr TnxFieldType kNumericTargets[] = {
    nxtBoolean, nxtInt8,     nxtInt16,  nxtInt32,    nxtInt64,  nxtByte, nxtWord16,
    nxtWord32,  nxtAutoInc,  nxtRecRev, nxtSingle,   nxtDouble, nxtExtended, nxtCurrency,
    nxtBCD,     nxtByteArray, nxtChar,  nxtWideChar, nxtNullString, nxtShortString, nxtWideString,
};
// Guards the count against an entry added to or dropped from the list; FmtBCD is absent here
// because it gets rows of its own below.
static_assert(std::size(kNumericTargets) == 21);

constexpr TnxFieldType kDateTimeTarget[] = {nxtDateTime};
constexpr TnxFieldType kFmtBcdTarget[] = {nxtFmtBCD};
// The targets a FmtBCD source serves: the numeric types only, with no Boolean, character,
// byte-array or string target.
constexpr TnxFieldType kFmtBcdTargets[] = {nxtFmtBCD, nxtBCD,   nxtCurrency, nxtSingle, nxtDouble,
                                           nxtExtended, nxtInt8, nxtInt16,   nxtInt32,  nxtInt64,
                                           nxtByte,   nxtWord16, nxtAutoInc, nxtRecRev, nxtWord32};

// RefNr values go through the Int64 mapper, so the list holds only RefNr, Int64 and the three
// string types.
constexpr TnxFieldType kFieldMapperRegistrationsRefNrTargets[] = {nxtRefNr, nxtInt64, nxtNullString, nxtShortString, nxtWideString};

constexpr TnxFieldType kByteArrayTargets[] = {nxtByteArray, nxtGuid, nxtNullString, nxtShortString, nxtWideString};
constexpr TnxFieldType kShortStringTarget[] = {nxtShortString};
constexpr TnxFieldType kNullStringTarget[] = {nxtNullString};
constexpr TnxFieldType kWideStringTarget[] = {nxtWideString};
// Targets of the wide-string-to-ANSI mapper: both 8-bit string types.
constexpr TnxFieldType kAnsiStringTargets[] = {nxtNullString, nxtShortString};

// Date and Time sources reach the three date types, bytes and strings, but not Double, which only
// kDateTimeTargets adds.
constexpr TnxFieldType kDateOrTimeTargets[] = {nxtDateTime,   nxtDate,        nxtTime,      nxtByteArray,
                                               nxtNullString, nxtShortString, nxtWideString};
constexpr TnxFieldType kDateTimeTargets[] = {nxtDateTime,   nxtDate,        nxtTime,       nxtDouble, nxtByteArray,
                                             nxtNullString, nxtShortString, nxtWideString};
constexpr TnxFieldType kGuidTargets[] = {nxtGuid, nxtByteArray, nxtNullString, nxtShortString, nxtWideString};

// The targets every text source serves.
constexpr TnxFieldType kFieldMapperRegistrationsTextTargets[] = {
    nxtBoolean, nxtInt8,   nxtInt16,    nxtInt32,    nxtInt64, nxtByte, nxtWord16,    nxtWord32,
    nxtAutoInc, nxtRecRev, nxtSingle,   nxtDouble,   nxtExtended, nxtCurrency, nxtBCD, nxtDate,
    nxtTime,    nxtDateTime, nxtByteArray, nxtGuid, nxtChar,  nxtWideChar,
};
// The text targets are the numeric targets without the three string types, plus Date, Time,
// DateTime and Guid.
static_assert(std::size(kFieldMapperRegistrationsTextTargets) == 22);

// One source type, one mapper class and the targets that class is registered for. Targets views a
// constexpr array of static storage, so the row stays valid for the program's life.
struct Row {
  TnxFieldType Source;
  TnxBaseFieldMapperClass Class;
  std::span<const TnxFieldType> Targets;
};

// A source may have several rows: ShortString has one class per string target plus
// TnxShortStringMapper for the text targets. Some classes serve several sources: AutoInc and
// RecRev use the Word32 mapper, RefNr the Int64 mapper and BCD the Currency mapper. Double gets
// DateTime through a second row.
constexpr Row kGeneralRows[] = {
    {nxtBoolean, &TnxBooleanMapper::ClassInfo, kNumericTargets},
    {nxtChar, &TnxCharMapper::ClassInfo, kNumericTargets},
    {nxtWideChar, &TnxWideCharMapper::ClassInfo, kNumericTargets},
    {nxtByte, &TnxByte8Mapper::ClassInfo, kNumericTargets},
    {nxtWord16, &TnxWord16Mapper::ClassInfo, kNumericTargets},
    {nxtWord32, &TnxWord32Mapper::ClassInfo, kNumericTargets},
    {nxtInt8, &TnxInt8Mapper::ClassInfo, kNumericTargets},
    {nxtInt16, &TnxInt16Mapper::ClassInfo, kNumericTargets},
    {nxtInt32, &TnxInt32Mapper::ClassInfo, kNumericTargets},
    {nxtInt64, &TnxInt64Mapper::ClassInfo, kNumericTargets},
    {nxtAutoInc, &TnxWord32Mapper::ClassInfo, kNumericTargets},
    {nxtRecRev, &TnxWord32Mapper::ClassInfo, kNumericTargets},
    {nxtRefNr, &TnxInt64Mapper::ClassInfo, kFieldMapperRegistrationsRefNrTargets},
    {nxtByteArray, &TnxByteArrayMapper::ClassInfo, kByteArrayTargets},
    {nxtShortString, &TnxShortStringToShortStringMapper::ClassInfo, kShortStringTarget},
    {nxtShortString, &TnxShortStringToNullStringMapper::ClassInfo, kNullStringTarget},
    {nxtShortString, &TnxAnsiStringToWideStringMapper::ClassInfo, kWideStringTarget},
    {nxtNullString, &TnxNullStringToNullStringMapper::ClassInfo, kNullStringTarget},
    {nxtNullString, &TnxNullStringToShortStringMapper::ClassInfo, kShortStringTarget},
    {nxtNullString, &TnxAnsiStringToWideStringMapper::ClassInfo, kWideStringTarget},
    {nxtWideString, &TnxWideStringToAnsiStringMapper::ClassInfo, kAnsiStringTargets},
    {nxtWideString, &TnxWideStringToWideStringMapper::ClassInfo, kWideStringTarget},
    {nxtDate, &TnxDateMapper::ClassInfo, kDateOrTimeTargets},
    {nxtTime, &TnxTimeMapper::ClassInfo, kDateOrTimeTargets},
    {nxtDateTime, &TnxDateTimeMapper::ClassInfo, kDateTimeTargets},
    {nxtGuid, &TnxGuidMapper::ClassInfo, kGuidTargets},
    {nxtShortString, &TnxShortStringMapper::ClassInfo, kFieldMapperRegistrationsTextTargets},
    {nxtNullString, &TnxNullStringMapper::ClassInfo, kFieldMapperRegistrationsTextTargets},
    {nxtWideString, &TnxWideStringMapper::ClassInfo, kFieldMapperRegistrationsTextTargets},
    {nxtSingle, &TnxSingleMapper::ClassInfo, kNumericTargets},
    {nxtDouble, &TnxDoubleMapper::ClassInfo, kNumericTargets},
    {nxtDouble, &TnxDoubleMapper::ClassInfo, kDateTimeTarget},
    {nxtExtended, &TnxExtendedMapper::ClassInfo, kNumericTargets},
    {nxtCurrency, &TnxCurrencyMapper::ClassInfo, kNumericTargets},
    {nxtBCD, &TnxCurrencyMapper::ClassInfo, kNumericTargets},
    {nxtByte, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtWord16, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtWord32, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtInt8, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtInt16, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtInt32, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtInt64, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtAutoInc, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtRecRev, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtSingle, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtDouble, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtExtended, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtCurrency, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtBCD, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTarget},
    {nxtFmtBCD, &TnxFmtBCDMapper::ClassInfo, kFmtBcdTargets},
};

// Sums the target counts of all rows; the first twelve rows alone, each with kNumericTargets,
// contribute 12 × 21 = 252 entries.
template <std::size_t kRows>
constexpr std::size_t RegistrationCount(const Row (&aRows)[kRows]) {
  std::size_t n = 0;
  for (const Row& row : aRows) n += row.Targets.size();
  return n;
}

template <std::size_t kCount, std::size_t kRows>
constexpr std::array<TnxFieldMapperRegistration, kCount> Expand(const Row (&aRows)[kRows]) {
  // Writes one entry per target, row by row, so entries keep the row order. kCount comes from
  // RegistrationCount over the same rows, so i ends exactly at kCount.
  std::array<TnxFieldMapperRegistration, kCount> result{};
  std::size_t i = 0;
  for (const Row& row : aRows)
    for (TnxFieldType target : row.Targets) result[i++] = {row.Source, target, row.Class};
  return result;
}

// Evaluated at compile time into static storage, which keeps the span returned below valid.
constexpr auto kGeneralRegistrations = Expand<RegistrationCount(kGeneralRows)>(kGeneralRows);

}  // namespace

std::span<const TnxFieldMapperRegistration> nxGeneralFieldMapperRegistrations() noexcept {
  return kGeneralRegistrations;
}

void nxRegisterGeneralFieldMappers() {
  // Registers in table order; an exception from nxRegisterFieldMapper stops the loop with the
  // earlier entries already registered.
  for (const TnxFieldMapperRegistration& r : kGeneralRegistrations) nxRegisterFieldMapper(r.Class, r.Source, r.Target);
}

}  // namespace revurov
