/*
 * Keeps TStringList's lines as a vector of text and object pairs. A sorted mode routes additions
 * through a binary search and forbids edits by position. Edits to texts or order end in Changed,
 * which raises OnChange only while no BeginUpdate bracket is open. AddStrings and SetText open
 * their own bracket, so listeners hear once per bulk operation. All matching and ordering goes
 * through the virtual CompareStrings, so Find, IndexOf, IndexOfName and Sort change together. Text
 * joins lines with CR LF, SetText splits them with SplitLines, and LoadFromFile decodes through
 * ReadTextFile and records the encoding.
 */
#include "platform/rtl/string_list.h"

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/locale_text.h"
#include "platform/os_error.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov::platform {

// Scans to the next CR or LF, keeps the text before it as a line, then steps over CR LF as one
// break or over a lone CR or LF. The loop ends once start reaches the end, so a final break adds
// no empty line and empty text yields no lines; "a\r\n\nb" gives "a", "" and "b".
std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  const size_t n = text.size();
  while (start < n) {
    size_t end = start;
    while (end < n && text[end] != u'\r' && text[end] != u'\n') ++end;
    lines.emplace_back(text.substr(start, end - start));
    if (end < n) end += (text[end] == u'\r' && end + 1 < n && text[end + 1] == u'\n') ? 2 : 1;
    start = end;
  }
  return lines;
}

void TStringList::Changed() {
  if (update_count_ == 0 && OnChange) OnChange(*this);
}

void TStringList::EndUpdate() {
  // An EndUpdate with no open bracket is ignored; closing the outermost one calls Changed even if
  // nothing changed inside.
  if (update_count_ > 0 && --update_count_ == 0) Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

// The view is copied into a new string before AddObject inserts, so a view of one of the list's
// own lines is read before items_ can reallocate.
int TStringList::AddText(std::u16string_view text) { return AddObject(std::u16string(text), nullptr); }

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EStringListError(Format(SListIndexError, {index}));
}

void TStringList::CheckNotSorted() const {
  if (sorted_) throw EStringListError(SSortedListError);
}

const std::u16string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].text;
}

void TStringList::SetStrings(int index, std::u16string text) {
  CheckNotSorted();
  CheckIndex(index);
  items_[static_cast<size_t>(index)].text = std::move(text);
  Changed();
}

void* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].object;
}

void TStringList::SetObjects(int index, void* object) {
  CheckIndex(index);
  // Replacing only the object does not call Changed, so no OnChange follows.
  items_[static_cast<size_t>(index)].object = object;
}

int TStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const {
  return case_sensitive_ ? AnsiCompareStr(a, b) : AnsiCompareText(a, b);
}

int TStringList::AddObject(std::u16string text, void* object) {
  // Unsorted lists append. On a sorted list Find overwrites index with the match or the insertion
  // point, so under dupAccept a found text goes in before its first equal.
  int index = Count();
  if (sorted_) {
    if (Find(text, index)) {
      if (duplicates_ == TDuplicates::dupIgnore) return index;
      if (duplicates_ == TDuplicates::dupError) throw EStringListError(SDuplicateString);
    }
  }
  items_.insert(items_.begin() + index, Item{std::move(text), object});
  Changed();
  return index;
}

void TStringList::AddStrings(const TStringList& other) {
  // The bracket is closed on both paths, so a dupError part-way keeps the lines already added and
  // still sends one OnChange.
  BeginUpdate();
  try {
    for (const Item& it : other.items_) AddObject(it.text, it.object);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStringList::InsertObject(int index, std::u16string text, void* object) {
  CheckNotSorted();
  // Unlike CheckIndex, index may equal Count, which appends.
  if (index < 0 || index > Count()) throw EStringListError(Format(SListIndexError, {index}));
  items_.insert(items_.begin() + index, Item{std::move(text), object});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
  Changed();
}

void TStringList::Move(int cur_index, int new_index) {
  if (cur_index == new_index) return;
  CheckNotSorted();
  CheckIndex(cur_index);
  CheckIndex(new_index);
  // Both indices are checked against the full list. For [A,B,C], Move(0,2) takes A, erases to
  // [B,C] and inserts at 2, giving [B,C,A].
  Item item = std::move(items_[static_cast<size_t>(cur_index)]);
  items_.erase(items_.begin() + cur_index);
  items_.insert(items_.begin() + new_index, std::move(item));
  Changed();
}

void TStringList::Exchange(int a, int b) {
  CheckNotSorted();
  CheckIndex(a);
  CheckIndex(b);
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
  Changed();
}

int TStringList::IndexOf(std::u16string_view text) const {
  if (sorted_) {
    int index = 0;
    return Find(text, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (CompareStrings(items_[static_cast<size_t>(i)].text, text) == 0) return i;
  }
  return -1;
}

int TStringList::IndexOfObject(const void* object) const noexcept {
  for (int i = 0; i < Count(); ++i) {
    if (items_[static_cast<size_t>(i)].object == object) return i;
  }
  return -1;
}

bool TStringList::Find(std::u16string_view text, int& index) const {
  // The list must be ordered by CompareStrings. lo ends at the first position not less than the
  // key, which is the insertion point on a miss; on a hit without dupAccept the loop stops at once
  // with lo on the match.
  int lo = 0;
  int hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareStrings(items_[static_cast<size_t>(mid)].text, text);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // With duplicates accepted the first equal item is reported.
        if (duplicates_ != TDuplicates::dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TStringList::Sort() {
  // stable_sort keeps equal texts in their previous relative order.
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
  Changed();
}

void TStringList::SetSorted(bool sorted) {
  // Sorting happens only on the change from false to true, before sorted_ is set; turning Sorted
  // off keeps the current order.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool cs) {
  if (cs == case_sensitive_) return;
  case_sensitive_ = cs;
  // A new comparison can reorder a sorted list, so it is sorted again.
  if (sorted_) Sort();
}

std::u16string TStringList::Names(int index) const {
  const std::u16string& s = Strings(index);
  // The first '=' splits, so "a=b=c" has name "a" and value "b=c". A line without '=' has an empty
  // name and value.
  const size_t eq = s.find(u'=');
  return eq == std::u16string::npos ? std::u16string() : s.substr(0, eq);
}

std::u16string TStringList::ValueFromIndex(int index) const {
  const std::u16string& s = Strings(index);
  const size_t eq = s.find(u'=');
  return eq == std::u16string::npos ? std::u16string() : s.substr(eq + 1);
}

int TStringList::IndexOfName(std::u16string_view name) const {
  // Linear even on a sorted list. Lines without '=' never match, and names compare through
  // CompareStrings, so case is ignored by default.
  for (int i = 0; i < Count(); ++i) {
    const std::u16string& s = items_[static_cast<size_t>(i)].text;
    const size_t eq = s.find(u'=');
    if (eq != std::u16string::npos && CompareStrings(std::u16string_view(s).substr(0, eq), name) == 0) return i;
  }
  return -1;
}

std::u16string TStringList::Values(std::u16string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::u16string() : ValueFromIndex(i);
}

void TStringList::SetValues(std::u16string_view name, std::u16string_view value) {
  const int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::u16string line = std::u16string(name) + u"=" + std::u16string(value);
  if (i >= 0) {
    items_[static_cast<size_t>(i)].text = std::move(line);
    Changed();
  } else {
    // A new line goes through AddObject, so a sorted list places it and applies Duplicates.
    Add(std::move(line));
  }
}

std::u16string TStringList::Text() const {
  std::u16string out;
  for (const Item& it : items_) {
    out += it.text;
    // The last line also gets CR LF, and SplitLines drops a trailing break, so SetText(Text())
    // gives back the same lines when none holds CR or LF.
    out += u"\r\n";
  }
  return out;
}

void TStringList::SetText(std::u16string_view text) {
  BeginUpdate();
  try {
    // Clear and every Add fall inside the bracket, so listeners get one OnChange for the whole
    // replacement.
    Clear();
    for (std::u16string& line : SplitLines(text)) Add(std::move(line));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStringList::LoadFromFile(const std::string& path, std::optional<TTextEncoding> forced, TFileOps& ops) {
  std::optional<TDecodedText> decoded = ReadTextFile(path, forced, ops);
  if (!decoded) throw EFOpenError(Format(SFOpenErrorEx, {path, SysErrorMessage(ENOENT)}));
  SetText(decoded->Text);
  // The encoding is stored only after SetText succeeds; a decode error from ReadTextFile leaves
  // the lines and Encoding untouched.
  encoding_ = decoded->Encoding;
}

void TStringList::SaveToFile(const std::string& path, TTextEncoding encoding, bool with_bom, TFileOps& ops) const {
  WriteTextFile(path, Text(), encoding, with_bom, ops);
}

}  // namespace revurov::platform
