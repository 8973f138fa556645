// The library dataset's blob field classes: the framework's blob, memo,
// wide memo and graphic fields that can be marked for fetching with their
// records, and a memo field that reads and writes its text in the engine
// field's storage (wide, or a code page).
//
// Contract:
// - Marked reads and sets the dataset's mark of the field by name. While
//   the field loads from a form file the value is only kept; Loaded marks
//   the field when it was set. Without a library dataset it is the value
//   kept.
// - Writing a value frees its blob stream through nxFreeBlobStream, so a
//   failing write-back raises instead of being lost.
// - TnxMemoField: text access converts between the stored bytes (UTF-16
//   for a wide engine field, else its storage code page) and text,
//   whatever the field's Transliterate says; an empty text makes the field
//   null. The 8-bit forms are the framework's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/dataset_base/field_classes.h"

namespace revurov {

// What the four blob field classes share: the mark for fetching with the
// records, and writing bytes through nxFreeBlobStream.
template <class TFieldBase>
class TnxMarkedBlobField : public TFieldBase {
public:
  using TFieldBase::TFieldBase;
  bool Marked();
  void SetMarked(bool aValue);
  void SetAsBytes(const TBytes& aValue) override;

protected:
  void Loaded() override;

private:
  // The mark set while loading, applied by Loaded.
  bool mbfLoadedMarked = false;
};

class TnxBlobField : public TnxMarkedBlobField<TBlobField> {
  REVUROV_COMPONENT_CLASS(TnxBlobField, TBlobField)
  explicit TnxBlobField(platform::TComponent* aOwner);
};

class TnxMemoField : public TnxMarkedBlobField<TMemoField> {
  REVUROV_COMPONENT_CLASS(TnxMemoField, TMemoField)
  explicit TnxMemoField(platform::TComponent* aOwner);

  void Bind(bool aBinding) override;
  bool IsWide() const noexcept { return mfIsWide; }
  uint16_t CodePage() const noexcept { return mfCodePage; }
  std::u16string AsString() override;
  void SetAsString(std::u16string_view aValue) override;
  std::u16string AsWideString() override { return AsString(); }
  void SetAsWideString(std::u16string_view aValue) override { SetAsString(aValue); }
  // The framework's, reading a wide field's text in the thread's code page.
  std::string AsAnsiString() override;
  void SetAsAnsiString(std::string_view aValue) override;
  platform::TnxVariant AsVariant() override;

protected:
  void SetVarValue(const platform::TnxVariant& aValue) override;

private:
  bool mfIsWide = false;
  uint16_t mfCodePage = 0;
};

class TnxWideMemoField : public TnxMarkedBlobField<TWideMemoField> {
  REVUROV_COMPONENT_CLASS(TnxWideMemoField, TWideMemoField)
  explicit TnxWideMemoField(platform::TComponent* aOwner);
};

class TnxGraphicField : public TnxMarkedBlobField<TGraphicField> {
  REVUROV_COMPONENT_CLASS(TnxGraphicField, TGraphicField)
  explicit TnxGraphicField(platform::TComponent* aOwner);
};

extern template class TnxMarkedBlobField<TBlobField>;
extern template class TnxMarkedBlobField<TMemoField>;
extern template class TnxMarkedBlobField<TWideMemoField>;
extern template class TnxMarkedBlobField<TGraphicField>;

}  // namespace revurov
