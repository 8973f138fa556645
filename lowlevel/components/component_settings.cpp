/*
 * Default bodies for the settings types. Label derives a readable label from a setting's name. The
 * settings collection throws an abstract error for every operation. The base configuration store
 * answers an unassigned variant and ignores writes. nxFormatGrouped formats a 64-bit integer with
 * the locale's thousands separator.
 */
#include "lowlevel/components/component_settings.h"

#include "platform/locale_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {

TnxBaseSetting::TnxBaseSetting(std::u16string aName, TnxSettingType aType,
                               platform::TnxVariant aDefaultValue, std::u16string aPropertyName,
                               std::u16string aHint)
    : fDefaultValue(std::move(aDefaultValue)),
      fPropertyName(std::move(aPropertyName)),
      fName(std::move(aName)),
      fHint(std::move(aHint)),
      fSettingType(aType) {}

// Example: fName "MaxRamPages" with no fLabel gives "Max Ram Pages"; only ASCII capitals count, so
// "IPAddress" gives "I P Address", and a leading capital never gets a blank.
std::u16string TnxBaseSetting::Label() const {
  if (!fLabel.empty()) return fLabel;
  std::u16string label;
  for (size_t i = 0; i < fName.size(); ++i) {
    if (i > 0 && fName[i] >= u'A' && fName[i] <= u'Z') label += u' ';
    label += fName[i];
  }
  return label;
}

namespace {
// Each collection operation below throws the platform's abstract error, so calling one on the base
// fails the way a call to an abstract method does.
[[noreturn]] void AbstractCall() { throw platform::EAbstractError(platform::SAbstractError); }
}  // namespace

TnxBaseSetting* TnxBaseSettings::GetSetting(int) { AbstractCall(); }
void TnxBaseSettings::SetSetting(int, TnxBaseSetting*) { AbstractCall(); }
TnxBaseSetting* TnxBaseSettings::AddSetting(std::unique_ptr<TnxBaseSetting>) { AbstractCall(); }
void TnxBaseSettings::RemoveSetting(int) { AbstractCall(); }

// Ignores the default and returns an unassigned variant; callers such as
// TnxStateComponent::LoadConfig test IsEmpty to keep their current value.
platform::TnxVariant TnxBaseComponentConfiguration::GetValue(std::u16string_view,
                                                             const platform::TnxVariant&) {
  return {};
}
void TnxBaseComponentConfiguration::SetValue(std::u16string_view, const platform::TnxVariant&) {}
void TnxBaseComponentConfiguration::GetValueStream(std::u16string_view, platform::TStream&) {}
void TnxBaseComponentConfiguration::SetValueStream(std::u16string_view, platform::TStream&) {}

std::u16string nxFormatGrouped(int64_t aValue) {
  // Grouped from the integer's own digits: going through a double ("%.0n")
  // would round values beyond 2^53.
  const uint64_t magnitude =
      aValue < 0 ? ~static_cast<uint64_t>(aValue) + 1 : static_cast<uint64_t>(aValue);
  // The magnitude comes from unsigned two's-complement negation, so INT64_MIN becomes
  // 9223372036854775808 without signed overflow.
  std::u16string digits = platform::Format(u"%d", {magnitude});
  const char16_t separator = platform::FormatSettings().ThousandSeparator;
  // Inserts from the right so earlier positions stay valid; "1234567" (size 7) gets a separator at
  // 4, then at 1, giving "1,234,567" with a comma separator.
  for (size_t pos = digits.size(); pos > 3; pos -= 3) digits.insert(pos - 3, 1, separator);
  return aValue < 0 ? u"-" + digits : digits;
}

}  // namespace revurov
