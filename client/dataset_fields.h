// The library dataset's own field classes where the engine stores a value
// otherwise than the framework's class assumes: text fields in the engine
// field's storage code page, large integers that convert to and from BCD
// digit for digit, and the calculated field that shows the current key.
//
// Contract:
// - TnxStringField: text access decodes and encodes the stored bytes with
//   the engine field's storage code page (taken when a library dataset
//   binds the field; 0, the thread's code page, otherwise), whatever the
//   field's Transliterate says; the 8-bit forms are the framework's. A text
//   longer than Size bytes in that code page is cut after the last whole
//   character that fits, never inside one. A null field reads as a Null
//   variant, an empty stored text as an empty text.
// - TnxLargeintField: AsBCD gives every digit of the value (0 when null);
//   SetAsBCD rounds a fraction to the nearest integer, ties to even, and
//   refuses a value outside 64 bits (SInvalidBcdValue) and a malformed BCD
//   ("BCD overflow").
// - TnxKeyAsVariantField ("_Key"): reads its dataset's KeyAsVariant; text
//   joins the elements of a key of several fields with ", "; writes are
//   ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/dataset_base/field_classes.h"

namespace revurov {

class TnxStringField : public TStringField {
  REVUROV_COMPONENT_CLASS(TnxStringField, TStringField)
  explicit TnxStringField(platform::TComponent* aOwner);

  uint16_t CodePage() const noexcept { return sfCodePage; }
  void Bind(bool aBinding) override;

  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  std::u16string AsWideString() override { return AsString(); }
  void SetAsWideString(std::u16string_view aValue) override { SetAsString(aValue); }
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  uint16_t sfCodePage = 0;
};

class TnxLargeintField : public TLargeintField {
  REVUROV_COMPONENT_CLASS(TnxLargeintField, TLargeintField)
  explicit TnxLargeintField(platform::TComponent* aOwner);

  platform::TBcd AsBCD() override;
  void SetAsBCD(const platform::TBcd& aValue) override;
};

class TnxKeyAsVariantField : public TVariantField {
  REVUROV_COMPONENT_CLASS(TnxKeyAsVariantField, TVariantField)
  explicit TnxKeyAsVariantField(platform::TComponent* aOwner);

  platform::TnxVariant AsVariant() override;
  std::u16string AsString() override;
  std::u16string AsWideString() override { return AsString(); }

protected:
  void SetVarValue(const platform::TnxVariant&) override {}
};

}  // namespace revurov
