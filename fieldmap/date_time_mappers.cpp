/*
 * Converts Time, Date, DateTime and GUID field values into other field types.
 * TryCreateDateTimeMapper, instantiated once per source type, checks the pair of fields and picks
 * a routine. Stateless routines get the class record as their data. Date and time values going to
 * text get a TnxDateTimeTextMapperOf instance, which holds the format settings, the target length
 * and the narrowing converter. Every routine answers one of the codes defined below, and the
 * returned instance must outlive the calls made through aMapper.
 */
#include "fieldmap/date_time_mappers.h"

#include <cmath>
#include <cstring>
#include <string>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "fieldmap/code_page_text.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/guid.h"
#include "platform/locale.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::StoreLE;

constexpr uint32_t kDateTimeMappersMapped = 0;
constexpr uint32_t kDateTimeMappersNoValue = 1;
constexpr uint32_t kDateTimeMappersLost = nxeInvalidFieldTransformation;
constexpr uint32_t kDateTimeMappersNeutralLocale = 2048;
// Held as long double so the day and time splits below divide and subtract without double rounding
// on large millisecond counts.
constexpr long double kMSecsPerDay = platform::MSecsPerDay;
// Day numbers of 0001-01-01 and 9999-12-31.
constexpr int32_t kFirstDay = 1;
constexpr int32_t kLastDay = 3652059;

template <int kBytes>
uint32_t Copy(const void*, const void* aSource, void* aTarget) {
  // Copies the raw bytes of the source, so the value is preserved exactly whenever the creation
  // step has found kBytes of room in the target.
  std::memcpy(aTarget, aSource, kBytes);
  return kDateTimeMappersMapped;
}

// A time has no date part, so under best fit a Time mapped to a Date or DateTime yields no value
// instead of a guessed day.
uint32_t NoDate(const void*, const void*, void*) { return kDateTimeMappersNoValue; }

uint32_t Midnight(const void*, const void*, void* aTarget) {
  // A date has no time part, so the best-fit time is midnight, which is zero milliseconds.
  StoreLE<int32_t>(aTarget, 0);
  return kDateTimeMappersMapped;
}

uint32_t DateToDateTime(const void*, const void* aSource, void* aTarget) {
  // The multiply is done in int64 so a large day count cannot overflow int32 before the
  // conversion; for example, day 3 becomes 3 × MSecsPerDay milliseconds.
  StoreLE<double>(aTarget, static_cast<double>(int64_t{LoadLE<int32_t>(aSource)} * platform::MSecsPerDay));
  return kDateTimeMappersMapped;
}

// The time stamp of a DateTime value; false for one outside the calendar.
bool SplitDateTime(double aMs, platform::TTimeStamp& aStamp) noexcept {
  // NaN and infinities have no day, so they are refused before truncl.
  if (!std::isfinite(aMs)) return false;
  const long double ms = aMs;
  const long double day = std::truncl(ms / kMSecsPerDay);
  const long double time = std::truncl(ms - day * kMSecsPerDay);
  // The truncation goes toward zero, so a negative ms gives a negative time or a day below
  // kFirstDay; both are refused here. For example, 1.5 × MSecsPerDay splits into day 1 and time
  // 0.5 × MSecsPerDay, which passes.
  if (day < kFirstDay || day > kLastDay || time < 0 || time >= kMSecsPerDay) return false;
  aStamp = {static_cast<int32_t>(time), static_cast<int32_t>(day)};
  return true;
}

platform::TDateTime DateTimeOf(const platform::TTimeStamp& aStamp) noexcept {
  const double days = aStamp.Date - platform::DateDelta;
  const double fraction = aStamp.Time / static_cast<double>(platform::MSecsPerDay);
  // The fraction is always pushed away from zero, so the integer part stays the day even for
  // negative days. Days -2 with a fraction of 0.25 give -2.25, not -1.75.
  return days < 0 ? days - fraction : days + fraction;
}

uint32_t DateTimeToDouble(const void*, const void* aSource, void* aTarget) {
  // Splits the value the same way SplitDateTime does but checks no calendar range, so any finite
  // input maps to a double.
  const long double ms = LoadLE<double>(aSource);
  const long double day = std::truncl(ms / kMSecsPerDay);
  const long double time = std::truncl(ms - day * kMSecsPerDay);
  const long double days = day - platform::DateDelta;
  StoreLE<double>(aTarget, static_cast<double>(days < 0 ? days - time / kMSecsPerDay : days + time / kMSecsPerDay));
  return kDateTimeMappersMapped;
}

template <bool kBestFit>
uint32_t DateTimeToDate(const void*, const void* aSource, void* aTarget) {
  const double ms = LoadLE<double>(aSource);
  if (!std::isfinite(ms)) return kBestFit ? kDateTimeMappersNoValue : kDateTimeMappersLost;
  long double day;
  // Best fit drops the time of day by truncating. The checking branch accepts only a whole day
  // within 1E-16: 2.5 days is lost, 2.0 days gives 2.
  if constexpr (kBestFit) {
    day = std::truncl(static_cast<long double>(ms) / kMSecsPerDay);
  } else {
    const double d = ms / platform::MSecsPerDay;
    if (std::fabs(d - std::trunc(d)) > 1E-16) return kDateTimeMappersLost;
    day = std::trunc(d);
  }
  // A day count outside int32 cannot be stored; best fit reports no value, while checking reports
  // the value as lost.
  if (day < INT32_MIN || day > INT32_MAX) return kBestFit ? kDateTimeMappersNoValue : kDateTimeMappersLost;
  StoreLE<int32_t>(aTarget, static_cast<int32_t>(day));
  return kDateTimeMappersMapped;
}

template <bool kBestFit>
uint32_t DateTimeToTime(const void*, const void* aSource, void* aTarget) {
  const double ms = LoadLE<double>(aSource);
  if (!std::isfinite(ms)) return kBestFit ? kDateTimeMappersNoValue : kDateTimeMappersLost;
  long double time;
  // Best fit keeps only the fraction of the day, so 2.25 days gives 0.25 × MSecsPerDay. The
  // checking branch accepts only values whose whole-day part is zero, so 2.25 days is lost.
  if constexpr (kBestFit) {
    const long double d = static_cast<long double>(ms) / kMSecsPerDay;
    time = std::truncl((d - std::truncl(d)) * kMSecsPerDay);
  } else {
    const double d = ms / platform::MSecsPerDay;
    if (std::fabs(std::trunc(d)) > 1E-16) return kDateTimeMappersLost;
    time = std::trunc((d - std::trunc(d)) * platform::MSecsPerDay);
  }
  StoreLE<int32_t>(aTarget, static_cast<int32_t>(time));
  return kDateTimeMappersMapped;
}

// ---- text ----

enum class TextTarget { Short, Null, Wide };

TextTarget TextTargetOf(TnxFieldType aType) noexcept {
  // Any type other than the two narrow strings counts as Wide; the callers reach it only after
  // IsText has passed.
  return aType == nxtShortString ? TextTarget::Short : aType == nxtNullString ? TextTarget::Null : TextTarget::Wide;
}

bool IsText(TnxFieldType aType) noexcept {
  return aType == nxtShortString || aType == nxtNullString || aType == nxtWideString;
}

// Characters the target holds besides its length byte or terminator.
int32_t TextRoom(TextTarget aKind, int32_t aLength) noexcept {
  // The length is in bytes. A wide target of 40 bytes holds 19 characters plus a terminator, and a
  // narrow target of 40 bytes holds 39.
  return aKind == TextTarget::Wide ? aLength / 2 - 1 : aLength - 1;
}

template <TextTarget kKind>
uint32_t GuidToText(const void*, const void* aSource, void* aTarget) {
  // Writes no length check of its own; it relies on the creation step having refused any target of
  // 38 units or fewer.
  const std::u16string text = platform::GUIDToString(platform::GUIDFromBytes(static_cast<const uint8_t*>(aSource)));
  auto* t = static_cast<uint8_t*>(aTarget);
  if constexpr (kKind == TextTarget::Wide) {
    for (size_t i = 0; i < text.size(); ++i) StoreLE<uint16_t>(t + 2 * i, text[i]);
    StoreLE<uint16_t>(t + 2 * text.size(), 0);
  } else {
    // A short string keeps its length in byte 0 and its characters after it; a null string keeps
    // its characters from byte 0 and ends them with a zero byte.
    uint8_t* chars = kKind == TextTarget::Short ? t + 1 : t;
    for (size_t i = 0; i < text.size(); ++i) chars[i] = static_cast<uint8_t>(text[i]);
    if constexpr (kKind == TextTarget::Short)
      t[0] = static_cast<uint8_t>(text.size());
    else
      chars[text.size()] = 0;
  }
  return kDateTimeMappersMapped;
}

class TnxDateTimeTextMapperOf final : public TnxBaseFieldMapper {
public:
  TnxDateTimeTextMapperOf(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSource,
                          TnxFieldDescriptor& aTarget, bool aBestFit, TnxMappingMethod& aMapper)
      : dtmSourceType(aSource.FieldType()), dtmTargetLength(aTarget.Length()) {
    const TnxLocaleDescriptor* locale = aTarget.GetFieldLocaleDescriptor();
    // A missing locale descriptor, or one whose locale is zero, falls back to
    // kDateTimeMappersNeutralLocale.
    dtmFormatSettings = platform::LocaleFormatSettings(locale && locale->Locale() ? locale->Locale() : kDateTimeMappersNeutralLocale);
    const TextTarget kind = TextTargetOf(aTarget.FieldType());
    if (kind != TextTarget::Wide) {
      // The routine name, with Check appended for the checking routine, goes into the context
      // given to the converter and to the narrowing calls.
      dtmRoutine = aTarget.FieldType() == nxtShortString ? u"ToShortString" : u"ToNullString";
      if (!aBestFit) dtmRoutine += u"Check";
      dtmContext = {aClass.Name, dtmRoutine};
      // Only narrow targets need a converter; wide targets copy UTF-16 units directly, so dtmAnsi
      // stays empty for them.
      dtmAnsi = nxOpenMapperConverter(nxResolvedCodePage(0), dtmContext, nxNarrowFunction);
    }
    TnxMappingRoutine r = nullptr;
    switch (kind) {
      case TextTarget::Short: r = aBestFit ? &ToText<TextTarget::Short, true> : &ToText<TextTarget::Short, false>; break;
      case TextTarget::Null: r = aBestFit ? &ToText<TextTarget::Null, true> : &ToText<TextTarget::Null, false>; break;
      case TextTarget::Wide: r = aBestFit ? &ToText<TextTarget::Wide, true> : &ToText<TextTarget::Wide, false>; break;
    }
    // The instance itself is the routine's data, so aMapper stays valid only while the returned
    // unique_ptr lives.
    aMapper = {r, this};
  }

private:
  TnxFieldType dtmSourceType;
  int32_t dtmTargetLength;
  platform::TFormatSettings dtmFormatSettings;
  std::u16string dtmRoutine;
  TnxMapperContext dtmContext;
  std::unique_ptr<platform::TCodePageConverter> dtmAnsi;

  static const TnxDateTimeTextMapperOf& Self(const void* aData) {
    return *static_cast<const TnxDateTimeTextMapperOf*>(aData);
  }

  // The value's text; false for a value outside the calendar or the day.
  bool Text(const void* aSource, std::u16string& aText) const {
    platform::TTimeStamp stamp;
    std::u16string_view format;
    switch (dtmSourceType) {
      case nxtTime:
        // A time is formatted on the day of platform::DateDelta, so DateTimeOf gives zero days
        // plus the fraction for the time alone.
        stamp = {LoadLE<int32_t>(aSource), platform::DateDelta};
        if (stamp.Time < 0 || stamp.Time >= platform::MSecsPerDay) return false;
        format = dtmFormatSettings.LongTimeFormat;
        break;
      case nxtDate:
        // A date carries time zero and must lie between 0001-01-01 and 9999-12-31 to be formatted.
        stamp = {0, LoadLE<int32_t>(aSource)};
        if (stamp.Date < kFirstDay || stamp.Date > kLastDay) return false;
        format = dtmFormatSettings.ShortDateFormat;
        break;
      default:
        if (!SplitDateTime(LoadLE<double>(aSource), stamp)) return false;
        format = u"c";
        break;
    }
    aText = platform::FormatDateTime(format, DateTimeOf(stamp), dtmFormatSettings);
    return true;
  }

  template <TextTarget kKind, bool kBestFit>
  static uint32_t ToText(const void* aData, const void* aSource, void* aTarget) {
    const auto& self = Self(aData);
    std::u16string text;
    if (!self.Text(aSource, text)) return kBestFit ? kDateTimeMappersNoValue : kDateTimeMappersLost;
    // The room is clamped at zero, so a target too short for even its terminator gets empty text
    // rather than a negative count.
    const int32_t room = std::max(TextRoom(kKind, self.dtmTargetLength), 0);
    auto* t = static_cast<uint8_t*>(aTarget);
    if constexpr (kKind == TextTarget::Wide) {
      int32_t n = static_cast<int32_t>(text.size());
      // Checking refuses text that does not fit, while best fit cuts it to the room.
      if (n > room) {
        if constexpr (!kBestFit) return kDateTimeMappersLost;
        n = room;
      }
      for (int32_t i = 0; i < n; ++i) StoreLE<uint16_t>(t + 2 * i, text[i]);
      StoreLE<uint16_t>(t + 2 * n, 0);
    } else {
      // Narrowed aside: a refused text leaves the target as it was.
      std::string bytes(static_cast<size_t>(room), '\0');
      int32_t n;
      if constexpr (kBestFit) {
        n = nxNarrowTextCut(*self.dtmAnsi, text, bytes.data(), room, self.dtmContext);
      } else {
        n = nxNarrowTextCheck(*self.dtmAnsi, text, bytes.data(), room, self.dtmContext);
        // The checking narrower answers more than room when the text does not fit, and the target
        // is left untouched in that case.
        if (n > room) return kDateTimeMappersLost;
      }
      uint8_t* chars = kKind == TextTarget::Short ? t + 1 : t;
      std::memcpy(chars, bytes.data(), static_cast<size_t>(n));
      if constexpr (kKind == TextTarget::Short)
        t[0] = static_cast<uint8_t>(n);
      else
        chars[n] = 0;
    }
    return kDateTimeMappersMapped;
  }
};

// ---- class set-up ----

template <TnxFieldType kSource>
std::unique_ptr<TnxBaseFieldMapper> TryCreateDateTimeMapper(const TnxFieldMapperClass& aClass,
                                                            TnxFieldDescriptor& aSourceField, TnxAbstractCursor*,
                                                            TnxFieldDescriptor& aTargetField, TnxAbstractCursor*,
                                                            const TnxFieldMapperDescriptor* aMapperDesc,
                                                            TnxMappingMethod& aMapper) {
  aMapper.Clear();
  // A declining class must leave aMapper unassigned, which the Clear above guarantees.
  if (aSourceField.FieldType() != kSource) return nullptr;
  const bool bestFit = nxMapperWantsBestFit(aMapperDesc);
  const TnxFieldType target = aTargetField.FieldType();
  if (IsText(target)) {
    if constexpr (kSource == nxtGuid) {
      // A GUID goes to text only when the target has more than 38 units; otherwise the class
      // declines.
      if (aTargetField.Units() <= 38) return nullptr;
      switch (TextTargetOf(target)) {
        case TextTarget::Short: aMapper = {&GuidToText<TextTarget::Short>, &aClass}; break;
        case TextTarget::Null: aMapper = {&GuidToText<TextTarget::Null>, &aClass}; break;
        case TextTarget::Wide: aMapper = {&GuidToText<TextTarget::Wide>, &aClass}; break;
      }
      // GUID text routines keep no state, so the class record serves as their data and no instance
      // is returned.
      return nullptr;
    } else {
      return std::make_unique<TnxDateTimeTextMapperOf>(aClass, aSourceField, aTargetField, bestFit, aMapper);
    }
  }
  TnxMappingRoutine r = nullptr;
  if (target == nxtByteArray) {
    if constexpr (kSource == nxtGuid) {
      if (aTargetField.Units() >= 16) r = &Copy<16>;
    } else if (aTargetField.Units() >= 8) {
      r = kSource == nxtDateTime ? &Copy<8> : &Copy<4>;
    }
  } else if (target == kSource) {
    r = kSource == nxtGuid ? &Copy<16> : kSource == nxtDateTime ? &Copy<8> : &Copy<4>;
  } else if constexpr (kSource == nxtTime) {
    // A Time source maps to Date or DateTime only under best fit, and then always to no value.
    if (bestFit && (target == nxtDate || target == nxtDateTime)) r = &NoDate;
  } else if constexpr (kSource == nxtDate) {
    if (target == nxtTime && bestFit) r = &Midnight;
    if (target == nxtDateTime) r = &DateToDateTime;
  } else if constexpr (kSource == nxtDateTime) {
    if (target == nxtDouble) r = &DateTimeToDouble;
    if (target == nxtDate) r = bestFit ? &DateTimeToDate<true> : &DateTimeToDate<false>;
    if (target == nxtTime) r = bestFit ? &DateTimeToTime<true> : &DateTimeToTime<false>;
  }
  // An unmatched pair leaves aMapper unassigned, so CreateMapper goes on to the classes registered
  // earlier.
  if (r) aMapper = {r, &aClass};
  return nullptr;
}

}  // namespace

// Each record pairs the class name with its instantiation; its address is the data that the
// stateless routines receive.
const TnxFieldMapperClass TnxTimeMapper::ClassInfo{u"TnxTimeMapper", &TryCreateDateTimeMapper<nxtTime>};
const TnxFieldMapperClass TnxDateMapper::ClassInfo{u"TnxDateMapper", &TryCreateDateTimeMapper<nxtDate>};
const TnxFieldMapperClass TnxDateTimeMapper::ClassInfo{u"TnxDateTimeMapper", &TryCreateDateTimeMapper<nxtDateTime>};
const TnxFieldMapperClass TnxGuidMapper::ClassInfo{u"TnxGuidMapper", &TryCreateDateTimeMapper<nxtGuid>};

}  // namespace revurov
