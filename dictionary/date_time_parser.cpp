/*
 * Parses the three fixed ISO texts by checking only their lengths and separator positions, reading
 * each numeric field with nxDigitsValue and passing the numbers to the platform's TryEncodeDate
 * and TryEncodeTime, which reject out-of-range parts. Quotes are stripped first, and the timestamp
 * parser reuses the date and time parsers on its two halves. Each check and its conversion share
 * one parser; the conversion turns a false result into an exception.
 */
#include "dictionary/date_time_parser.h"

#include <string>

#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {

using platform::TDateTime;

// Stops at aStart + aCount or at the text's end, whichever comes first, so a short text yields the
// digits it has and an empty range yields 0; "1a2" from 0 with count 3 gives 12.
int32_t nxDigitsValue(std::u16string_view aText, size_t aStart, size_t aCount) noexcept {
  int32_t v = 0;
  for (size_t i = aStart; i < aStart + aCount && i < aText.size(); ++i)
    if (aText[i] >= u'0' && aText[i] <= u'9') v = v * 10 + (aText[i] - u'0');
  return v;
}

namespace {

std::u16string_view Unquoted(std::u16string_view aText) noexcept {
  // Strips only a matching pair at both ends; a lone quote, or a quote at one end only, leaves the
  // text as it is.
  if (aText.size() >= 2 && aText.front() == u'\'' && aText.back() == u'\'') return aText.substr(1, aText.size() - 2);
  return aText;
}

// The date of 10 characters at aText's start.
bool ParseDate(std::u16string_view t, TDateTime& aValue) noexcept {
  // Only a lower bound on the length is checked here, so the timestamp parser can pass its whole
  // text; the callers check the exact length.
  if (t.size() < 10 || t[4] != u'-' || t[7] != u'-') return false;
  return platform::TryEncodeDate(nxDigitsValue(t, 0, 4), nxDigitsValue(t, 5, 2), nxDigitsValue(t, 8, 2), aValue);
}

// A time of 8 characters, or 12 with milliseconds after a ".".
bool ParseTime(std::u16string_view t, TDateTime& aValue) noexcept {
  if ((t.size() != 8 && t.size() != 12) || t[2] != u':' || t[5] != u':') return false;
  // A 12-character text without "." at position 8 gets 0 milliseconds; with it, "12:30:45.5x7"
  // gives 57 because the x is skipped.
  const int32_t ms = t.size() == 12 && t[8] == u'.' ? nxDigitsValue(t, 9, 3) : 0;
  return platform::TryEncodeTime(nxDigitsValue(t, 0, 2), nxDigitsValue(t, 3, 2), nxDigitsValue(t, 6, 2), ms,
                                 aValue);
}

bool ParseIsoDate(std::u16string_view aText, TDateTime& aValue) noexcept {
  const std::u16string_view t = Unquoted(aText);
  return t.size() == 10 && ParseDate(t, aValue);
}

bool ParseIsoTime(std::u16string_view aText, TDateTime& aValue) noexcept { return ParseTime(Unquoted(aText), aValue); }

bool ParseIsoDateTime(std::u16string_view aText, TDateTime& aValue) noexcept {
  const std::u16string_view t = Unquoted(aText);
  TDateTime date, time;
  // The time half starts after the space at position 10, so it is 8 or 12 characters long,
  // matching what ParseTime accepts.
  if ((t.size() != 19 && t.size() != 23) || t[10] != u' ' || !ParseDate(t, date) || !ParseTime(t.substr(11), time))
    return false;
  // The time's fraction is added away from zero: date -1 with time 0.25 gives -1.25, not -0.75.
  aValue = date >= 0 ? date + time : date - time;
  return true;
}

template <bool (*Parse)(std::u16string_view, TDateTime&) noexcept>
TDateTime Converted(std::u16string_view aText, const char16_t* aMessage) {
  TDateTime v;
  if (!Parse(aText, v)) throw platform::Exception(platform::Format(aMessage, {aText}));
  return v;
}

constexpr char16_t kInvalidDate[] = u"Invalid date format %s";
constexpr char16_t kInvalidTime[] = u"Invalid time format %s";
constexpr char16_t kInvalidDateTime[] = u"Invalid date/time format %s";

}  // namespace

bool nxIsIsoDate(std::u16string_view aText) noexcept {
  TDateTime v;
  return ParseIsoDate(aText, v);
}

bool nxIsIsoTime(std::u16string_view aText) noexcept {
  TDateTime v;
  return ParseIsoTime(aText, v);
}

bool nxIsIsoDateTime(std::u16string_view aText) noexcept {
  TDateTime v;
  return ParseIsoDateTime(aText, v);
}

TDateTime nxIsoDateToDateTime(std::u16string_view aText) { return Converted<ParseIsoDate>(aText, kInvalidDate); }
TDateTime nxIsoTimeToDateTime(std::u16string_view aText) { return Converted<ParseIsoTime>(aText, kInvalidTime); }
TDateTime nxIsoDateTimeToDateTime(std::u16string_view aText) {
  return Converted<ParseIsoDateTime>(aText, kInvalidDateTime);
}

TDateTime nxVariantToIsoDate(const platform::TnxVariant& aValue) { return nxIsoDateToDateTime(aValue.AsString()); }
TDateTime nxVariantToIsoTime(const platform::TnxVariant& aValue) { return nxIsoTimeToDateTime(aValue.AsString()); }
TDateTime nxVariantToIsoDateTime(const platform::TnxVariant& aValue) {
  return nxIsoDateTimeToDateTime(aValue.AsString());
}

}  // namespace revurov
