/*
 * Tests map Date, Time, DateTime and Guid fields into each other, into numbers and byte arrays,
 * and into text laid out by the target's locale. Helpers build the expected bytes: Le gives a
 * value's raw bytes, and DateTimeShort, Null and Wide give a length-prefixed, zero-terminated or
 * two-byte-per-character string. Each row sets a target locale, runs CreateMapper under best fit
 * or fail, and expects either no method (kNoMapper) or a return code and leading bytes. The fill
 * bytes past the field must stay untouched. A last test checks that a Time-to-text check judges
 * each value's own text length.
 */
#include "fieldmap/date_time_mappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dictionary/descriptors/locale_descriptor.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "mapper_fields.h"
#include "platform/rtl/date_time.h"

namespace revurov {
namespace {

using testing::MakeField;
using DateTimeBytes = std::vector<uint8_t>;

constexpr uint32_t kDateTimeLost = nxeInvalidFieldTransformation;
// Best fit returns this when a value has no form in the target and nothing is written.
constexpr uint32_t kNoValue = 1;
constexpr uint8_t kDateTimeFill = 0xA5;
constexpr size_t kDateTimeGuard = 8;
// Sentinel in a row's Result meaning CreateMapper should assign no method; it never comes back
// from a mapping method.
constexpr uint32_t kNoMapper = 0xFFFFFFFF;

// Copies the value's bytes in host order, which the rows use as the field layout.
template <class T>
DateTimeBytes Le(T aValue) {
  DateTimeBytes b(sizeof(T));
  std::memcpy(b.data(), &aValue, sizeof(T));
  return b;
}
// Expected prefix meaning the method wrote none of these bytes.
DateTimeBytes DateTimeUntouched(size_t aCount) { return DateTimeBytes(aCount, kDateTimeFill); }
// Every byte starts as the length and the text then overwrites from index 1, so "13:05:06" gives 8
// followed by its eight characters.
DateTimeBytes DateTimeShort(std::string_view aText) {
  DateTimeBytes b(1 + aText.size(), static_cast<uint8_t>(aText.size()));
  std::copy(aText.begin(), aText.end(), b.begin() + 1);
  return b;
}
DateTimeBytes Null(std::string_view aText) {
  DateTimeBytes b(aText.begin(), aText.end());
  b.push_back(0);
  return b;
}
// Each ASCII character becomes a two-byte unit, low byte first, followed by a zero unit; only
// ASCII input is meant.
DateTimeBytes Wide(std::string_view aAscii) {
  DateTimeBytes b;
  for (char c : aAscii) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  b.insert(b.end(), {0, 0});
  return b;
}
// Day number as platform::DateTimeToTimeStamp gives it; the rows show day 693594 as 12/30/1899 and
// day 1 as 01.01.0001.
int32_t DayOf(int aYear, int aMonth, int aDay) {
  return platform::DateTimeToTimeStamp(platform::EncodeDate(aYear, aMonth, aDay)).Date;
}
// Day and time of day as one millisecond count, the form DateTime rows use; Ms(693594, 21600000)
// is a quarter day past 1899-12-30.
double Ms(int32_t aDay, int32_t aTime) { return aDay * 86400000.0 + aTime; }

// Raw bytes of the Guid; rows expect them copied unchanged into Guid and 16-byte targets.
const uint8_t kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// 38 characters, so a ShortString or NullString target needs 39 units and ShortString[38] gets no
// mapper.
constexpr std::string_view kGuidText = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

struct DateTimeCase {
  const char* Name;
  TnxFieldType Source;
  DateTimeBytes Value;
  TnxFieldType Target;
  int32_t Units;
  // 0 adds no locale descriptor to the target.
  uint32_t Locale;  // of the target
  bool BestFit;
  uint32_t Result;  // kNoMapper: CreateMapper offers none
  DateTimeBytes Leading;
};

// Rows marked "mended" differ from the old behaviour on purpose.
std::vector<DateTimeCase> Cases() {
  const int32_t christmas = DayOf(2023, 12, 24);
  // 13:05:06 in milliseconds: (46800 + 300 + 6) * 1000 = 47106000.
  const int32_t pm = (13 * 3600 + 5 * 60 + 6) * 1000;
  const DateTimeBytes guid(kGuid, kGuid + 16);
  // Day 0 and a Time of 86400000 have no text: check reports loss, while best fit returns kNoValue
  // and leaves the field alone. A DateTime at noon fails the check into Date, but best fit drops
  // the time. As a Double, 693594 plus a quarter day gives 0.25, and the day before gives -1.25,
  // not -0.75, so the fraction moves away from zero.
  return {
      {"Date into DateTime", nxtDate, Le<int32_t>(693594), nxtDateTime, 0, 0, false, 0, Le(Ms(693594, 0))},
      {"Date into US ShortString", nxtDate, Le<int32_t>(693594), nxtShortString, 20, 1033, false, 0,
       DateTimeShort("12/30/1899")},
      {"Date into German NullString", nxtDate, Le<int32_t>(christmas), nxtNullString, 20, 1031, true, 0,
       Null("24.12.2023")},
      {"Date of year 1 into WideString", nxtDate, Le<int32_t>(1), nxtWideString, 20, 1031, false, 0,
       Wide("01.01.0001")},
      {"Date day 0 has no text, check", nxtDate, Le<int32_t>(0), nxtShortString, 20, 1031, false, kDateTimeLost,
       DateTimeUntouched(1)},
      {"Date day 0 has no text, best fit", nxtDate, Le<int32_t>(0), nxtShortString, 20, 1031, true, kNoValue,
       DateTimeUntouched(1)},
      {"Date into Time, best fit keeps midnight (mended)", nxtDate, Le<int32_t>(christmas), nxtTime, 0, 0, true, 0,
       Le<int32_t>(0)},
      {"Date into Time, check", nxtDate, Le<int32_t>(christmas), nxtTime, 0, 0, false, kNoMapper, {}},
      {"Date into 8 bytes", nxtDate, Le<int32_t>(christmas), nxtByteArray, 8, 0, false, 0,
       {Le<int32_t>(christmas)[0], Le<int32_t>(christmas)[1], Le<int32_t>(christmas)[2], Le<int32_t>(christmas)[3],
        kDateTimeFill}},
      {"Date into 4 bytes", nxtDate, Le<int32_t>(christmas), nxtByteArray, 4, 0, false, kNoMapper, {}},
      {"Time into Date, best fit is no value (mended)", nxtTime, Le<int32_t>(pm), nxtDate, 0, 0, true, kNoValue,
       DateTimeUntouched(4)},
      {"Time into DateTime, best fit is no value (mended)", nxtTime, Le<int32_t>(pm), nxtDateTime, 0, 0, true,
       kNoValue, DateTimeUntouched(8)},
      {"Time into Date, check", nxtTime, Le<int32_t>(pm), nxtDate, 0, 0, false, kNoMapper, {}},
      {"Time into 4 bytes", nxtTime, Le<int32_t>(pm), nxtByteArray, 4, 0, true, kNoMapper, {}},
      {"Time into Time", nxtTime, Le<int32_t>(pm), nxtTime, 0, 0, false, 0, Le<int32_t>(pm)},
      {"Time into German ShortString", nxtTime, Le<int32_t>(pm), nxtShortString, 20, 1031, false, 0,
       DateTimeShort("13:05:06")},
      {"Time into US WideString", nxtTime, Le<int32_t>(pm), nxtWideString, 20, 1033, false, 0, Wide("1:05:06 PM")},
      {"Time into Japanese NullString", nxtTime, Le<int32_t>(pm), nxtNullString, 20, 1041, false, 0,
       Null("13:05:06")},
      {"Time of a whole day has no text", nxtTime, Le<int32_t>(86400000), nxtNullString, 20, 1031, false, kDateTimeLost,
       DateTimeUntouched(1)},
      {"DateTime into DateTime", nxtDateTime, Le(Ms(christmas, pm)), nxtDateTime, 0, 0, false, 0,
       Le(Ms(christmas, pm))},
      {"DateTime midnight into Date, check", nxtDateTime, Le(Ms(christmas, 0)), nxtDate, 0, 0, false, 0,
       Le<int32_t>(christmas)},
      {"DateTime noon into Date, check", nxtDateTime, Le(Ms(christmas, 43200000)), nxtDate, 0, 0, false, kDateTimeLost,
       DateTimeUntouched(4)},
      {"DateTime noon into Date, best fit", nxtDateTime, Le(Ms(christmas, 43200000)), nxtDate, 0, 0, true, 0,
       Le<int32_t>(christmas)},
      {"DateTime into Time, best fit", nxtDateTime, Le(Ms(christmas, pm)), nxtTime, 0, 0, true, 0, Le<int32_t>(pm)},
      {"DateTime with a date into Time, check", nxtDateTime, Le(Ms(christmas, pm)), nxtTime, 0, 0, false, kDateTimeLost,
       DateTimeUntouched(4)},
      {"DateTime without a date into Time, check", nxtDateTime, Le(Ms(0, pm)), nxtTime, 0, 0, false, 0,
       Le<int32_t>(pm)},
      {"DateTime NaN into Date, check", nxtDateTime, Le(std::nan("")), nxtDate, 0, 0, false, kDateTimeLost, DateTimeUntouched(4)},
      {"DateTime NaN into Date, best fit", nxtDateTime, Le(std::nan("")), nxtDate, 0, 0, true, kNoValue,
       DateTimeUntouched(4)},
      {"DateTime into Double", nxtDateTime, Le(Ms(693594, 21600000)), nxtDouble, 0, 0, false, 0, Le(0.25)},
      {"DateTime before 1899-12-30 into Double", nxtDateTime, Le(Ms(693593, 21600000)), nxtDouble, 0, 0, false, 0,
       Le(-1.25)},
      {"DateTime into German NullString", nxtDateTime, Le(Ms(christmas, 43200000)), nxtNullString, 30, 1031, false,
       0, Null("24.12.2023 12:00:00")},
      {"DateTime at midnight leaves the time out", nxtDateTime, Le(Ms(christmas, 0)), nxtNullString, 30, 1031, false,
       0, Null("24.12.2023")},
      {"DateTime before 1899-12-30 into text", nxtDateTime, Le(Ms(693593, 21600000)), nxtWideString, 30, 1031, false,
       0, Wide("29.12.1899 06:00:00")},
      {"DateTime outside the calendar has no text", nxtDateTime, Le(Ms(3652060, 0)), nxtWideString, 30, 1031, true,
       kNoValue, DateTimeUntouched(2)},
      {"DateTime into 8 bytes", nxtDateTime, Le(Ms(christmas, pm)), nxtByteArray, 8, 0, false, 0,
       Le(Ms(christmas, pm))},
      {"Guid into Guid", nxtGuid, guid, nxtGuid, 0, 0, false, 0, guid},
      {"Guid into 16 bytes", nxtGuid, guid, nxtByteArray, 16, 0, false, 0, guid},
      {"Guid into 15 bytes", nxtGuid, guid, nxtByteArray, 15, 0, true, kNoMapper, {}},
      {"Guid into ShortString[38]", nxtGuid, guid, nxtShortString, 38, 0, true, kNoMapper, {}},
      {"Guid into ShortString[39]", nxtGuid, guid, nxtShortString, 39, 0, false, 0, DateTimeShort(kGuidText)},
      {"Guid into NullString[39]", nxtGuid, guid, nxtNullString, 39, 0, true, 0, Null(kGuidText)},
      {"Guid into WideString[39]", nxtGuid, guid, nxtWideString, 39, 0, false, 0, Wide(kGuidText)},
  };
}

class DateTimeMappers : public ::testing::Test {
protected:
  TnxFieldMapStartupGuard fieldMap;
};

TEST_F(DateTimeMappers, Cases) {
  for (const DateTimeCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    // Date, Time, DateTime and Guid sources take their length from the type, so no units are
    // given.
    auto source = MakeField(c.Source);
    auto target = MakeField(c.Target, c.Units);
    if (c.Locale) target->AddLocaleDescriptor()->SetLocale(c.Locale);
    const TnxFieldMapperDescriptor desc{u"a", u"b", c.BestFit ? dlaBestFit : dlaFail};
    TnxMappingMethod method;
    auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &desc, method);
    // A row expects a method exactly when its Result is not kNoMapper.
    ASSERT_EQ(method.Assigned(), c.Result != kNoMapper);
    if (c.Result == kNoMapper) continue;
    DateTimeBytes field(static_cast<size_t>(target->Length()) + kDateTimeGuard, kDateTimeFill);
    EXPECT_EQ(method(c.Value.data(), field.data()), c.Result);
    EXPECT_EQ(DateTimeBytes(field.begin(), field.begin() + c.Leading.size()), c.Leading);
    // The last kDateTimeGuard bytes are exactly those past target->Length(), since the buffer was
    // sized that way.
    EXPECT_TRUE(std::all_of(field.end() - kDateTimeGuard, field.end(), [](uint8_t b) { return b == kDateTimeFill; }));
  }
}

// The check judges each value's own text, not the text of the moment the
// mapper was made (mended); best fit cuts.
TEST_F(DateTimeMappers, TheTextCheckLooksAtEachValue) {
  auto source = MakeField(nxtTime);
  auto target = MakeField(nxtShortString, 10);
  // A ten-character ShortString with locale 1033 holds "1:05:06 AM" exactly but not the 11
  // characters of "11:05:06 PM".
  target->AddLocaleDescriptor()->SetLocale(1033);
  const int32_t early = (1 * 3600 + 5 * 60 + 6) * 1000, late = early + 22 * 3600000;  // 1:05:06 AM, 11:05:06 PM
  for (bool bestFit : {false, true}) {
    const TnxFieldMapperDescriptor desc{u"a", u"b", bestFit ? dlaBestFit : dlaFail};
    TnxMappingMethod method;
    // Both policies get a method, because whether the text fits depends on each value rather than
    // on the field shapes.
    auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &desc, method);
    ASSERT_TRUE(method.Assigned());
    // Length byte plus 10 characters; the first call is expected to write all 11.
    uint8_t field[11];
    // The source is read straight from the int32 value's address.
    EXPECT_EQ(method(&early, field), 0u);
    EXPECT_EQ(DateTimeBytes(field, field + 11), DateTimeShort("1:05:06 AM"));
    std::memset(field, kDateTimeFill, sizeof field);
    // Under check the late value reports loss; best fit cuts it to its first 10 characters.
    EXPECT_EQ(method(&late, field), bestFit ? 0u : kDateTimeLost);
    // Check leaves every byte as the fill set just before; best fit writes "11:05:06 P" with
    // length 10.
    EXPECT_EQ(DateTimeBytes(field, field + 11), bestFit ? DateTimeShort("11:05:06 P") : DateTimeUntouched(11));
  }
}

}  // namespace
}  // namespace revurov
