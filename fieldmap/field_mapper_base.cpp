/*
 * Holds the registry of mapper classes, indexed by source and target field type, and the two
 * CreateMapper entry points. The entry point that takes cursors resolves field names to
 * descriptors. The entry point that takes descriptors validates both fields, then asks the classes
 * registered for the pair, newest first, until one assigns aMapper. Registration and clearing
 * belong to start-up and shut-down, so lookups run lock-free.
 */
#include "fieldmap/field_mapper_base.h"

#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/field_setup.h"
#include "engine/abstract_cursor.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"

namespace revurov {

namespace {

// Written only while the start-up chain runs, so lookups take no lock.
std::vector<TnxBaseFieldMapperClass> gRegistry[nxFieldTypeCount][nxFieldTypeCount];

// The field of aCursor's table named aName; 10038 when there is none.
TnxFieldDescriptor& NamedField(TnxAbstractCursor& aCursor, std::u16string_view aName) {
  TnxBaseTableDescriptor* table = aCursor.TableDescriptor();
  // A cursor without a table descriptor is treated like a missing name, so the dereference below
  // happens only when the lookup has succeeded.
  const int32_t number = table ? table->FieldsDescriptor().GetFieldFromName(aName) : -1;
  if (number < 0) throw EnxBaseFieldMapperException(nxeInvalidFieldName);
  return *table->FieldsDescriptor().FieldDescriptor(number);
}

}  // namespace

std::unique_ptr<TnxBaseFieldMapper> TnxBaseFieldMapper::CreateMapper(TnxAbstractCursor& aSourceCursor,
                                                                     TnxAbstractCursor& aTargetCursor,
                                                                     const TnxFieldMapperDescriptor& aMapperDesc,
                                                                     TnxMappingMethod& aMapper) {
  aMapper.Clear();
  // The source name is resolved first, so when both names are missing the error is raised for the
  // source.
  TnxFieldDescriptor& source = NamedField(aSourceCursor, aMapperDesc.SourceName());
  TnxFieldDescriptor& target = NamedField(aTargetCursor, aMapperDesc.TargetName());
  return CreateMapper(source, &aSourceCursor, target, &aTargetCursor, &aMapperDesc, aMapper);
}

std::unique_ptr<TnxBaseFieldMapper> TnxBaseFieldMapper::CreateMapper(
    TnxFieldDescriptor& aSourceField, TnxAbstractCursor* aSourceCursor, TnxFieldDescriptor& aTargetField,
    TnxAbstractCursor* aTargetCursor, const TnxFieldMapperDescriptor* aMapperDesc, TnxMappingMethod& aMapper) {
  aMapper.Clear();
  // The routines size nothing themselves: they trust each field's length
  // to be the one its units give, so a field nobody validated is checked
  // as validation would before any routine is chosen.
  nxCheckFieldSetup(aSourceField);
  nxCheckFieldSetup(aTargetField);
  const auto classes = nxRegisteredFieldMappers(aSourceField.FieldType(), aTargetField.FieldType());
  // Iterating in reverse asks the most recently registered class first.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    auto mapper = (*it)->TryCreateMapper(**it, aSourceField, aSourceCursor, aTargetField, aTargetCursor,
                                         aMapperDesc, aMapper);
    // Success is judged by aMapper and not by the pointer, because stateless routines return
    // nullptr while still assigning a routine.
    if (aMapper.Assigned()) return mapper;
  }
  return nullptr;
}

bool nxMapperWantsBestFit(const TnxFieldMapperDescriptor* aMapperDesc) noexcept {
  return aMapperDesc && aMapperDesc->DataLossAction() == dlaBestFit;
}

void nxRegisterFieldMapper(TnxBaseFieldMapperClass aClass, TnxFieldType aSourceType, TnxFieldType aTargetType) {
  gRegistry[aSourceType][aTargetType].push_back(aClass);
}

void nxClearFieldMapperRegistry() noexcept {
  for (auto& row : gRegistry)
    for (auto& cell : row) std::vector<TnxBaseFieldMapperClass>().swap(cell);
}

std::span<const TnxBaseFieldMapperClass> nxRegisteredFieldMappers(TnxFieldType aSourceType,
                                                                  TnxFieldType aTargetType) noexcept {
  // Type values beyond the table give an empty span, so no class is asked.
  if (aSourceType >= nxFieldTypeCount || aTargetType >= nxFieldTypeCount) return {};
  return gRegistry[aSourceType][aTargetType];
}

int nxFieldMapperRegistrationCount() noexcept {
  // Counts every registration across all pairs, including a class registered twice for the same
  // pair.
  size_t n = 0;
  for (const auto& row : gRegistry)
    for (const auto& cell : row) n += cell.size();
  return static_cast<int>(n);
}

}  // namespace revurov
