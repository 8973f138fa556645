// Turns a field's transliteration off for a scope, so that the stored bytes
// pass the framework's text access untranslated while a library field
// converts them itself; the field's setting comes back however the scope
// ends.
#pragma once

#include "client/dataset_base/fields.h"

namespace revurov {

class TransliterationOff {
public:
  explicit TransliterationOff(TField& aField) noexcept : field_(aField), saved_(aField.Transliterate()) {
    aField.SetTransliterate(false);
  }
  ~TransliterationOff() { field_.SetTransliterate(saved_); }
  TransliterationOff(const TransliterationOff&) = delete;
  TransliterationOff& operator=(const TransliterationOff&) = delete;

private:
  TField& field_;
  bool saved_;
};

}  // namespace revurov
