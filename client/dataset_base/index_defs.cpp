/*
 * Keeps index definitions as owned items and answers lookups by name or by field list. Items and
 * Find raise through DatabaseErrorFmt, naming the dataset, in the cases where IndexOf and
 * GetIndexForFields answer -1 or null. GetIndexForFields calls Update first, so the dataset's
 * UpdateIndexDefs can fill the list before any search. AddIndexDef and Assign create items through
 * NewItem, so a descendant's item class is kept.
 */
#include "client/dataset_base/index_defs.h"

#include "client/dataset_base/dataset.h"
#include "client/dataset_base/db_errors.h"
#include "platform/locale_text.h"

namespace revurov {

TIndexDef& TIndexDefs::Items(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= Count()) DatabaseErrorFmt(SListIndexError, {aIndex}, FDataSet);
  return *FItems[size_t(aIndex)];
}

const TIndexDef& TIndexDefs::Items(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) DatabaseErrorFmt(SListIndexError, {aIndex}, FDataSet);
  return *FItems[size_t(aIndex)];
}

TIndexDef& TIndexDefs::AddIndexDef() {
  FItems.push_back(NewItem());
  return *FItems.back();
}

TIndexDef& TIndexDefs::Add(std::u16string aName, std::u16string aFields, TIndexOptions aOptions) {
  TIndexDef& def = AddIndexDef();
  def.Name = std::move(aName);
  def.Fields = std::move(aFields);
  def.Options = aOptions;
  return def;
}

void TIndexDefs::Assign(const TIndexDefs& aSource) {
  if (&aSource == this) return;
  // The copies are built in a separate vector and moved in last, so a throw from NewItem or
  // AssignFrom leaves this list as it was.
  std::vector<std::unique_ptr<TIndexDef>> copy;
  for (const auto& def : aSource.FItems) {
    copy.push_back(NewItem());
    copy.back()->AssignFrom(*def);
  }
  FItems = std::move(copy);
}

void TIndexDefs::Update() {
  if (FUpdated) return;
  if (FDataSet) FDataSet->UpdateIndexDefs();
  FUpdated = true;
}

int32_t TIndexDefs::IndexOf(std::u16string_view aName) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (platform::AnsiSameText(FItems[i]->Name, aName)) return int32_t(i);
  return -1;
}

TIndexDef& TIndexDefs::Find(std::u16string_view aName) {
  const int32_t i = IndexOf(aName);
  if (i < 0) DatabaseErrorFmt(SIndexNotFound, {aName}, FDataSet);
  return *FItems[size_t(i)];
}

TIndexDef* TIndexDefs::GetIndexForFields(std::u16string_view aFields, bool aCaseInsensitive) {
  Update();
  const size_t length = aFields.size();
  // The exact pass runs over every definition before any prefix match is tried, so an exact match
  // later in the list wins over an earlier prefix. For "A;B" with "A;B;C" listed before "A;B", the
  // second is returned. With only "A;B;C", fields[3] is ';', so the prefix pass returns it. "A;BC"
  // is skipped because fields[3] is 'C'. An empty list matches only in the exact pass.
  for (bool exact : {true, false}) {
    for (const auto& def : FItems) {
      if ((def->Options & ixExpression) != 0) continue;
      if (aCaseInsensitive && (def->Options & ixCaseInsensitive) == 0) continue;
      const std::u16string_view fields = def->Fields;
      if (exact) {
        if (platform::AnsiSameText(fields, aFields)) return def.get();
      } else if (length > 0 && fields.size() > length && fields[length] == u';' &&
                 platform::AnsiSameText(fields.substr(0, length), aFields)) {
        return def.get();
      }
    }
  }
  return nullptr;
}

TIndexDef& TIndexDefs::FindIndexForFields(std::u16string_view aFields) {
  TIndexDef* def = GetIndexForFields(aFields, false);
  if (!def) DatabaseErrorFmt(SNoFieldIndexes, {aFields}, FDataSet);
  return *def;
}

}  // namespace revurov
