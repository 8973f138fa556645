/*
 * Keeps a record mapper's field mappings in a vector of (filed name, mapping) pairs sorted by
 * target name without case, so that Find can binary-search it. Every addition goes through Insert,
 * which places the entry at the slot Find reports and rejects a name already filed. AddMapping,
 * both MapAllFields methods, UpdateTargetName and LoadFromReader all rely on Insert. Name lookups
 * go through FieldMapperIndexOf and IndexOrRaise, which turn a miss into -1 or the list's index
 * error. SaveToWriter and LoadFromReader handle the base data, then the mapping list in stored
 * order, then the apply-default flag, and both must keep that order.
 */
#include "fieldmap/record_mapper_descriptor.h"

#include <algorithm>

#include "dictionary/descriptors/fields_descriptor.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// The offending index goes into the message, and it may be negative, such as the -1 that
// IndexOrRaise passes on from FieldMapperIndexOf.
[[noreturn]] void RaiseIndexError(int32_t aInx) {
  throw platform::EStringListError(platform::Format(platform::SListIndexError, {aInx}));
}

// The names of a field list, sorted A to Z without case.
std::vector<std::u16string_view> SortedNames(const TnxFieldsDescriptor& aFields) {
  std::vector<std::u16string_view> names;
  names.reserve(static_cast<size_t>(aFields.FieldCount()));
  for (int32_t i = 0; i < aFields.FieldCount(); ++i) names.push_back(aFields.FieldDescriptor(i)->Name());
  // Both lists are sorted by the same comparison, so MapAllFieldsByName can pair them in one merge
  // pass. The stable sort keeps names that are equal without case in their field order.
  std::stable_sort(names.begin(), names.end(),
                   [](std::u16string_view a, std::u16string_view b) { return platform::AsciiCompareText(a, b) < 0; });
  return names;
}

}  // namespace

TnxRecordMapperDescriptor::~TnxRecordMapperDescriptor() = default;

int32_t TnxRecordMapperDescriptor::Find(std::u16string_view aTargetName) const noexcept {
  // This search is only correct while the vector stays sorted by AsciiCompareText on the filed
  // names. It yields the first entry not less than aTargetName.
  const auto it = std::lower_bound(
      rmdFieldMapperDescriptors.begin(), rmdFieldMapperDescriptors.end(), aTargetName,
      [](const Entry& e, std::u16string_view n) { return platform::AsciiCompareText(e.first, n) < 0; });
  const auto pos = static_cast<int32_t>(it - rmdFieldMapperDescriptors.begin());
  if (it != rmdFieldMapperDescriptors.end() && platform::AsciiCompareText(it->first, aTargetName) == 0) return pos;
  // The insertion point is encoded so that the result is always negative: position 0 gives -1 and
  // position 3 gives -4. Insert reverses this with -1 - found.
  return -1 - pos;
}

int32_t TnxRecordMapperDescriptor::Insert(std::u16string_view aTargetName,
                                          std::unique_ptr<TnxFieldMapperDescriptor>& aDescriptor) {
  const int32_t found = Find(aTargetName);
  // The throw comes before emplace, so aDescriptor still owns the mapping, and the list is
  // unchanged.
  if (found >= 0) throw platform::EStringListError(platform::SDuplicateString);
  const int32_t pos = -1 - found;
  // The entry is filed under a copy of aTargetName, not under the descriptor's own TargetName. On
  // success aDescriptor is left empty.
  rmdFieldMapperDescriptors.emplace(rmdFieldMapperDescriptors.begin() + pos, std::u16string(aTargetName),
                                    std::move(aDescriptor));
  return pos;
}

int32_t TnxRecordMapperDescriptor::IndexOrRaise(std::u16string_view aTargetName) const {
  const int32_t i = FieldMapperIndexOf(aTargetName);
  if (i < 0) RaiseIndexError(i);
  return i;
}

TnxFieldMapperDescriptor* TnxRecordMapperDescriptor::AddMapping(std::u16string_view aSourceName,
                                                                std::u16string_view aTargetName,
                                                                TnxDataLossAction aDataLossAction,
                                                                const TnxFieldMapperDescriptorClass* aDescriptorClass) {
  if (!aDescriptorClass) aDescriptorClass = &TnxFieldMapperDescriptor::ClassInfo();
  std::unique_ptr<TnxFieldMapperDescriptor> item = aDescriptorClass->Create(aSourceName, aTargetName, aDataLossAction);
  // The raw pointer is taken before Insert empties item. The vector holds unique_ptrs, so later
  // inserts and erases move the pointers but not the mapping object.
  TnxFieldMapperDescriptor* result = item.get();
  // On a duplicate, item still owns the new descriptor and frees it during unwinding, and nothing
  // is added.
  Insert(aTargetName, item);
  return result;
}

void TnxRecordMapperDescriptor::DeleteMapping(std::u16string_view aTargetName) {
  const int32_t i = IndexOrRaise(aTargetName);
  rmdFieldMapperDescriptors.erase(rmdFieldMapperDescriptors.begin() + i);
}

int32_t TnxRecordMapperDescriptor::FieldMapperIndexOf(std::u16string_view aTargetName) const noexcept {
  const int32_t i = Find(aTargetName);
  // A miss is collapsed from the insertion-point encoding to a plain -1.
  return i >= 0 ? i : -1;
}

TnxFieldMapperDescriptor* TnxRecordMapperDescriptor::rmdGetMapper(int32_t aInx) const {
  if (aInx < 0 || aInx >= FieldMapperCount()) RaiseIndexError(aInx);
  return rmdFieldMapperDescriptors[static_cast<size_t>(aInx)].second.get();
}

TnxFieldMapperDescriptor* TnxRecordMapperDescriptor::UpdateSourceName(std::u16string_view aTargetName,
                                                                      std::u16string_view aNewSourceName) {
  TnxFieldMapperDescriptor* item = rmdGetMapper(IndexOrRaise(aTargetName));
  item->SetSourceName(aNewSourceName);
  return item;
}

TnxFieldMapperDescriptor* TnxRecordMapperDescriptor::UpdateTargetName(std::u16string_view aOldTargetName,
                                                                      std::u16string_view aNewTargetName) {
  int32_t old = IndexOrRaise(aOldTargetName);
  // A rename that differs only in case keeps the entry in its slot and its filed spelling. Only
  // the mapping's target name changes.
  if (platform::AsciiCompareText(aOldTargetName, aNewTargetName) != 0) {
    // The mapping is taken out of its old slot so that Insert can file it under the new name.
    // Until it is erased, the old entry holds a null pointer.
    std::unique_ptr<TnxFieldMapperDescriptor> moving = std::move(rmdFieldMapperDescriptors[size_t(old)].second);
    try {
      const int32_t pos = Insert(aNewTargetName, moving);
      // An insertion at or before the old slot shifts the old entry right by one. For example,
      // with the old entry at 2 and the new name going to 1, the old entry moves to 3.
      if (pos <= old) ++old;
    } catch (...) {
      // If Insert throws, old has not been shifted yet, so the mapping goes back into its original
      // slot and the list is as before.
      rmdFieldMapperDescriptors[size_t(old)].second = std::move(moving);
      throw;
    }
    rmdFieldMapperDescriptors.erase(rmdFieldMapperDescriptors.begin() + old);
    // Erasing the old entry can move the new one down by one place, so it is looked up again
    // instead of reusing pos.
    old = FieldMapperIndexOf(aNewTargetName);
  }
  TnxFieldMapperDescriptor* item = rmdFieldMapperDescriptors[size_t(old)].second.get();
  item->SetTargetName(aNewTargetName);
  return item;
}

void TnxRecordMapperDescriptor::MapAllFieldsByName(const TnxFieldsDescriptor& aOldFields,
                                                   const TnxFieldsDescriptor& aNewFields,
                                                   TnxDataLossAction aDataLossAction) {
  const auto olds = SortedNames(aOldFields);
  const auto news = SortedNames(aNewFields);
  size_t i = 0, j = 0;
  // The merge pairs names that are equal without case. For example, olds {A, b, C} and news {B, c,
  // D} give mappings b→B and C→c, with the new field's spelling as the target.
  while (i < olds.size() && j < news.size()) {
    const int c = platform::AsciiCompareText(olds[i], news[j]);
    if (c < 0) {
      ++i;
    } else if (c == 0) {
      AddMapping(olds[i], news[j], aDataLossAction);
      ++i;
      ++j;
    } else {
      ++j;
    }
  }
}

void TnxRecordMapperDescriptor::MapAllFieldsByPosition(const TnxFieldsDescriptor& aOldFields,
                                                       const TnxFieldsDescriptor& aNewFields,
                                                       TnxDataLossAction aDataLossAction) {
  // The loop stops at the shorter list, so trailing fields of the longer one stay unmapped. Target
  // names that repeat without case raise the duplicate error in AddMapping.
  for (int32_t i = 0; i < aOldFields.FieldCount() && i < aNewFields.FieldCount(); ++i)
    AddMapping(aOldFields.FieldDescriptor(i)->Name(), aNewFields.FieldDescriptor(i)->Name(), aDataLossAction);
}

void TnxRecordMapperDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseRecordMapperDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteListBegin();
  for (const auto& entry : rmdFieldMapperDescriptors) entry.second->WriteToWriter(aWriter, aClientVersion);
  aWriter.WriteListEnd();
  aWriter.WriteBoolean(rmdApplyDefaultForUnmapped);
}

void TnxRecordMapperDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseRecordMapperDescriptor::LoadFromReader(aReader);
  // Existing mappings are dropped first, so a load replaces the list instead of merging into it.
  rmdFieldMapperDescriptors.clear();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    std::unique_ptr<TnxFieldMapperDescriptor> item = TnxFieldMapperDescriptor::CreateFromReader(aReader);
    // Insert empties item, so the name is copied out before the call. A repeated name in the
    // stream raises the duplicate error and keeps the mappings read up to that point.
    const std::u16string name = item->TargetName();
    Insert(name, item);
  }
  aReader.ReadListEnd();
  // The flag is read last, matching SaveToWriter.
  rmdApplyDefaultForUnmapped = aReader.ReadBoolean();
}

}  // namespace revurov
