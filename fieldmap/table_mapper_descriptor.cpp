/*
 * Fills a table mapper descriptor by matching names, and streams its own version mark. Mapping
 * adds a record mapper for the fields, then walks both tables' nested tables in name order, as in
 * a merge. Each pair whose names match gets a nested table mapper, filled by the same method in
 * turn. Saving and loading run the base part first, then this class's integer.
 */
#include "fieldmap/table_mapper_descriptor.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary/descriptors/table_descriptors.h"
#include "fieldmap/record_mapper_descriptor.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

using NamedTable = std::pair<std::u16string_view, const TnxBaseTableDescriptor*>;

// Lists the nested tables with their names, ordered by the same AsciiCompareText that the merge
// uses. The merge relies on both lists sharing that order.
std::vector<NamedTable> SortedTables(const TnxBaseTableDescriptor& aTable) {
  const TnxTablesDescriptor& tables = aTable.TablesDescriptor();
  std::vector<NamedTable> list;
  list.reserve(static_cast<size_t>(tables.TableCount()));
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    const TnxNestedTableDescriptor* t = tables.TableDescriptor(i);
    list.emplace_back(t->Name(), t);
  }
  std::stable_sort(list.begin(), list.end(), [](const NamedTable& a, const NamedTable& b) {
    return platform::AsciiCompareText(a.first, b.first) < 0;
  });
  return list;
}

}  // namespace

void TnxTableMapperDescriptor::MapAllTablesAndFieldsByName(const TnxBaseTableDescriptor& aOldTable,
                                                           const TnxBaseTableDescriptor& aNewTable,
                                                           TnxDataLossAction aDataLossAction) {
  // A new record mapper is added on each call, and the field mapping goes into it.
  auto* record = static_cast<TnxRecordMapperDescriptor*>(AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()));
  record->MapAllFieldsByName(aOldTable.FieldsDescriptor(), aNewTable.FieldsDescriptor(), aDataLossAction);

  const auto olds = SortedTables(aOldTable);
  const auto news = SortedTables(aNewTable);
  // Names found on only one side are skipped. A match advances both lists, so each new table is
  // paired at most once.
  size_t i = 0, j = 0;
  while (i < olds.size() && j < news.size()) {
    const int c = platform::AsciiCompareText(olds[i].first, news[j].first);
    if (c < 0) {
      ++i;
    } else if (c == 0) {
      // The nested mapper is named after the old table and filled from that pair.
      auto* nested = static_cast<TnxTableMapperDescriptor*>(AddTable(olds[i].first, &ClassInfo()));
      nested->MapAllTablesAndFieldsByName(*olds[i].second, *news[j].second, aDataLossAction);
      ++i;
      ++j;
    } else {
      ++j;
    }
  }
}

void TnxTableMapperDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseTableMapperDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Version 1 follows the base part, and LoadFromReader reads it in the same order.
  aWriter.WriteInteger(int32_t{1});
}

void TnxTableMapperDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseTableMapperDescriptor::LoadFromReader(aReader);
  // Any other value raises nxeIncompatibleStream.
  if (aReader.ReadInteger() != 1) throw EnxTableMapperDescriptorException(nxeIncompatibleStream);
}

}  // namespace revurov
