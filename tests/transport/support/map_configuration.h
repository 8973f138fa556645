// A component configuration held in a map and a settings list held in a
// vector, for configuration tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lowlevel/components/component_settings.h"
#include "platform/rtl/variant.h"

namespace revurov::testing {

// Keeps values in a map keyed by name. GetValue returns the stored value, or aDefault when the
// name was never set, and SetValue inserts or overwrites.
class TMapConfiguration : public TnxBaseComponentConfiguration {
public:
  TMapConfiguration() : TnxBaseComponentConfiguration(nullptr) {}
  std::map<std::u16string, platform::TnxVariant> values;
  platform::TnxVariant GetValue(std::u16string_view aName, const platform::TnxVariant& aDefault) override {
    auto it = values.find(std::u16string(aName));
    return it == values.end() ? aDefault : it->second;
  }
  void SetValue(std::u16string_view aName, const platform::TnxVariant& aValue) override {
    values[std::u16string(aName)] = aValue;
  }
};

// AddSetting takes ownership into items and returns the raw pointer. That pointer stays valid
// while the list lives, even when the vector grows, because each setting sits on the heap.
class TListedSettings : public TnxBaseSettings {
public:
  std::vector<std::unique_ptr<TnxBaseSetting>> items;
  TnxBaseSetting* AddSetting(std::unique_ptr<TnxBaseSetting> aSetting) override {
    items.push_back(std::move(aSetting));
    return items.back().get();
  }
};

}  // namespace revurov::testing
