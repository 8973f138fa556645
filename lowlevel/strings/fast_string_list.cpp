/*
 * Ordinal comparison for the fast string lists. The base list chooses between code-unit and
 * ASCII-folded comparison from its CaseSensitive flag, while the CS and IC variants each fix one
 * of the two and ignore the flag. Each CreateSorted builds an empty list and makes it sorted with
 * the given duplicates rule.
 */
#include "lowlevel/strings/fast_string_list.h"

#include "lowlevel/heap/memory_manager.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Folds u16string_view::compare, whose result may be any negative or positive value, into -1, 0 or
// 1; for example u"ab" against u"abc" gives -1, because a prefix orders first.
int CompareOrdinal(std::u16string_view a, std::u16string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::unique_ptr<TnxFastStringList> TnxFastStringList::CreateSorted(platform::TDuplicates aDups) {
  auto list = std::make_unique<TnxFastStringList>();
  list->MakeSorted(aDups);
  return list;
}

void TnxFastStringList::MakeSorted(platform::TDuplicates aDups) {
  SetDuplicates(aDups);
  SetSorted(true);
}

int TnxFastStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const {
  return CaseSensitive() ? CompareOrdinal(a, b) : platform::AsciiCompareText(a, b);
}

// Objects are cast to TnxObject before deletion, so a list emptied with aFreeObjects true must
// hold only TnxObject pointers or nil; nil entries are deleted harmlessly.
void TnxFastStringList::Clear(bool aFreeObjects) {
  if (aFreeObjects) {
    for (int i = 0; i < Count(); ++i) {
      // Taken out of the line first, so a failing destructor cannot leave a
      // freed object behind in the list.
      auto* object = static_cast<TnxObject*>(Objects(i));
      SetObjects(i, nullptr);
      delete object;
    }
  }
  // The lines themselves go only after every object has been freed, so each Objects(i) above still
  // matches its line.
  Clear();
}

std::unique_ptr<TnxFastStringListCS> TnxFastStringListCS::CreateSorted(platform::TDuplicates aDups) {
  auto list = std::make_unique<TnxFastStringListCS>();
  list->MakeSorted(aDups);
  return list;
}

int TnxFastStringListCS::CompareStrings(std::u16string_view a, std::u16string_view b) const {
  return CompareOrdinal(a, b);
}

std::unique_ptr<TnxFastStringListIC> TnxFastStringListIC::CreateSorted(platform::TDuplicates aDups) {
  auto list = std::make_unique<TnxFastStringListIC>();
  list->MakeSorted(aDups);
  return list;
}

int TnxFastStringListIC::CompareStrings(std::u16string_view a, std::u16string_view b) const {
  return platform::AsciiCompareText(a, b);
}

}  // namespace revurov
