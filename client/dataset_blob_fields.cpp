/*
 * Implements the library's blob field classes on a few free helpers. The mark helpers send a
 * field's fetch mark either to a kept flag or to the owning library dataset. The byte helpers read
 * or write a whole blob through the dataset's blob stream. The shared template forwards Marked,
 * SetMarked, SetAsBytes and Loaded to these helpers, so a mark set while the field loads reaches
 * the dataset only when Loaded runs. TnxMemoField learns at Bind whether its engine field is wide
 * and which code page it stores in, and converts bytes with those two values while transliteration
 * is off around the stream.
 */
#include "client/dataset_blob_fields.h"

#include <cstring>
#include <memory>

#include "client/blob_stream.h"
#include "client/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "client/transliteration_off.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/native_variant_converter.h"
#include "lowlevel/wide_strings/wide_string.h"

namespace revurov {

namespace {

using platform::TnxVariant;

// Null when the field has no dataset or the dataset is not a library one; the mark helpers then
// keep the flag in the field.
TnxDataset* LibraryDataset(const TField& aField) noexcept { return dynamic_cast<TnxDataset*>(aField.DataSet()); }

// While loading, and without a library dataset, the mark is the value kept.
bool GetMarked(TField& aField, bool aKept) {
  TnxDataset* dataset = LibraryDataset(aField);
  if (aField.IsLoading() || !dataset) return aKept;
  return dataset->dsGetBlobMarked(aField);
}

void SetMarked(TField& aField, bool& aKept, bool aValue) {
  TnxDataset* dataset = LibraryDataset(aField);
  if (aField.IsLoading() || !dataset) {
    aKept = aValue;
    return;
  }
  dataset->dsSetBlobMarked(aField, aValue);
}

// An unset kept mark does nothing, so loading never clears a mark the dataset already holds.
void MarkLoaded(TField& aField, bool aKept) {
  if (!aKept) return;
  if (TnxDataset* dataset = LibraryDataset(aField)) dataset->dsSetBlobMarked(aField, true);
}

// Reports SDataSetMissing through DatabaseErrorFmt when the field has no dataset. Otherwise it
// reads 4096-byte chunks until Read returns 0 or less, so a 10000-byte blob arrives as 4096, 4096
// and 1808 bytes.
TBytes ReadBytes(TField& aField) {
  if (!aField.DataSet()) DatabaseErrorFmt(SDataSetMissing, {aField.DisplayName()}, &aField);
  std::unique_ptr<platform::TStream> stream = aField.DataSet()->CreateBlobStream(aField, bmRead);
  TBytes bytes;
  uint8_t chunk[4096];
  for (int64_t n; (n = stream->Read(chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  nxFreeBlobStream(stream);
  return bytes;
}

// The stream is freed through the routine that reports a failed write-back.
void WriteBytes(TField& aField, const void* aData, size_t aSize) {
  if (!aField.DataSet()) DatabaseErrorFmt(SDataSetMissing, {aField.DisplayName()}, &aField);
  std::unique_ptr<platform::TStream> stream = aField.DataSet()->CreateBlobStream(aField, bmWrite);
  // An empty value writes nothing but still opens the write stream and frees it through
  // nxFreeBlobStream.
  if (aSize > 0) stream->WriteBuffer(aData, static_cast<int64_t>(aSize));
  nxFreeBlobStream(stream);
}

// Only these three string variant types count as text. Any other type goes to the framework's
// SetVarValue.
bool BlobFieldsIsTextVariant(const TnxVariant& aValue) {
  const platform::TVarType t = aValue.VarType();
  return t == platform::varUString || t == platform::varOleStr || t == platform::varString;
}

}  // namespace

// ---- the shared blob field behaviour ----

template <class TFieldBase>
bool TnxMarkedBlobField<TFieldBase>::Marked() {
  return GetMarked(*this, mbfLoadedMarked);
}

template <class TFieldBase>
void TnxMarkedBlobField<TFieldBase>::SetMarked(bool aValue) {
  revurov::SetMarked(*this, mbfLoadedMarked, aValue);
}

template <class TFieldBase>
void TnxMarkedBlobField<TFieldBase>::SetAsBytes(const TBytes& aValue) {
  WriteBytes(*this, aValue.data(), aValue.size());
}

template <class TFieldBase>
void TnxMarkedBlobField<TFieldBase>::Loaded() {
  TFieldBase::Loaded();
  MarkLoaded(*this, mbfLoadedMarked);
}

// Explicit instantiations for the four field bases, matching the extern declarations in the
// header.
template class TnxMarkedBlobField<TBlobField>;
template class TnxMarkedBlobField<TMemoField>;
template class TnxMarkedBlobField<TWideMemoField>;
template class TnxMarkedBlobField<TGraphicField>;

TnxBlobField::TnxBlobField(platform::TComponent* aOwner) : TnxMarkedBlobField(aOwner) {}
TnxWideMemoField::TnxWideMemoField(platform::TComponent* aOwner) : TnxMarkedBlobField(aOwner) {}
TnxGraphicField::TnxGraphicField(platform::TComponent* aOwner) : TnxMarkedBlobField(aOwner) {}

// ---- TnxMemoField ----

TnxMemoField::TnxMemoField(platform::TComponent* aOwner) : TnxMarkedBlobField(aOwner) {}

void TnxMemoField::Bind(bool aBinding) {
  TMemoField::Bind(aBinding);
  // Nothing changes when unbinding, for a field number below 1, without a library dataset or
  // descriptor, or for a number past the descriptor's count. mfIsWide and mfCodePage then keep
  // their earlier values.
  if (!aBinding || FieldNo() < 1) return;
  TnxDataset* dataset = LibraryDataset(*this);
  TnxFieldsDescriptor* fields = dataset ? dataset->FieldsDescriptor() : nullptr;
  if (!fields || FieldNo() > fields->FieldCount()) return;
  // FieldNo is 1-based and the descriptor index 0-based.
  TnxFieldDescriptor* fd = fields->FieldDescriptor(FieldNo() - 1);
  mfIsWide = fd->FieldType() == nxtBlobWideMemo;
  mfCodePage = fd->GetUsedStorageCodePage();
}

std::u16string TnxMemoField::AsString() {
  TBytes bytes;
  {
    // Turning transliteration off makes CreateBlobStream skip the memo wrapper, so the raw stored
    // bytes are read. The scope ends before the conversion, which does not need it.
    TransliterationOff off(*this);
    bytes = ReadBytes(*this);
  }
  if (!mfIsWide) {
    return nxStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                mfCodePage);
  }
  // An odd last byte is half a character.
  std::u16string text(bytes.size() / 2, u'\0');
  // Copies whole UTF-16 units in host byte order: 7 bytes give 3 characters, and the 7th byte is
  // dropped.
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TnxMemoField::SetAsString(std::u16string_view aValue) {
  // An empty text clears the field to null instead of writing a zero-length blob.
  if (aValue.empty()) {
    Clear();
    return;
  }
  TransliterationOff off(*this);
  if (mfIsWide) {
    // Writes the UTF-16 units as they lie in memory, twice the character count in bytes.
    WriteBytes(*this, aValue.data(), aValue.size() * 2);
  } else {
    const std::string stored = nxWideStringToString(aValue, mfCodePage);
    WriteBytes(*this, stored.data(), stored.size());
  }
}

std::string TnxMemoField::AsAnsiString() {
  // For a wide field, the 8-bit form is this class's text narrowed with code page 0. Otherwise the
  // framework's own conversion runs.
  if (mfIsWide) return nxWideStringToString(AsString(), 0);
  return TMemoField::AsAnsiString();
}

void TnxMemoField::SetAsAnsiString(std::string_view aValue) {
  if (mfIsWide) return SetAsString(nxStringToWideString(aValue, 0));
  TMemoField::SetAsAnsiString(aValue);
}

TnxVariant TnxMemoField::AsVariant() {
  if (IsNull()) return TnxVariant::Null();
  return TnxVariant::FromString(AsString());
}

void TnxMemoField::SetVarValue(const TnxVariant& aValue) {
  // Empty or null variants clear the field. String variants go through SetAsString and therefore
  // through the storage conversion.
  if (nxVarIsEmptyOrNull(aValue)) return Clear();
  if (BlobFieldsIsTextVariant(aValue)) return SetAsString(aValue.AsString());
  TMemoField::SetVarValue(aValue);
}

}  // namespace revurov
