/*
 * Registers the dictionary layer's descriptor, engine, filter, validation, fulltext,
 * referential-integrity and audit classes so that later lookups by class name or given name find
 * them. It also builds the field type name lists and runs the BCD format unit. Each unit is a
 * start-up and shut-down pair, and kUnits lists thirteen of them. The exported functions at the
 * end pass every call to one TnxUnitTable, which holds these pairs together with the low-level
 * layer's pair. Each shut-down function undoes its own start-up in reverse, either by a reverse
 * walk over the same static array or by hand-written lines in mirrored order.
 */
#include "dictionary/startup.h"

#include <array>

#include "dictionary/default_value_engines.h"
#include "dictionary/descriptors/audit_descriptor.h"
#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/descriptors/mapper_descriptors.h"
#include "dictionary/descriptors/referential_integrity.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "dictionary/descriptors/validation_descriptors.h"
#include "dictionary/field_types.h"
#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/filters/sql_filter.h"
#include "dictionary/fmt_bcd.h"
#include "dictionary/keys/comp_key_engines.h"
#include "dictionary/keys/int64_key_engines.h"
#include "dictionary/keys/key_field_engines.h"
#include "dictionary/keys/token_key_engines.h"
#include "dictionary/validation_engines.h"
#include "lowlevel/startup.h"
#include "lowlevel/sync/unit_table.h"

namespace revurov {

namespace {

// First entry in kUnits, so the name lists are built before any class is registered; the partner
// below frees them.
void FieldTypeNamesStartup() { nxBuildFieldTypeNameLists(); }
void FieldTypeNamesShutdown() { nxFreeFieldTypeNameLists(); }

// In the order the classes were always registered; shut-down runs backwards.
const std::array<const TnxRegisterableClass*, 39>& DescriptorClasses() {
  // A function-local static, built on first call, so start-up and shut-down walk the very same
  // list. The declared size must equal the number of entries: std::array fills missing ones with
  // null pointers, and both loops call through every entry. Adding a class means raising the 39
  // too.
  static const std::array<const TnxRegisterableClass*, 39> classes = {
      &TnxFileDescriptor::ClassInfo(),
      &TnxFilesDescriptor::ClassInfo(),
      &TnxLocaleDescriptor::ClassInfo(),
      &TnxConstDefaultValueDescriptor::ClassInfo(),
      &TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo(),
      &TnxCurrentUserDefaultValueDescriptor::ClassInfo(),
      &TnxAutoGuidDefaultValueDescriptor::ClassInfo(),
      &TnxEmptyDefaultValueDescriptor::ClassInfo(),
      &TnxNextLSNDefaultValueDescriptor::ClassInfo(),
      &TnxSqlCheckValidationDescriptor::ClassInfo(),
      &TnxFieldDescriptor::ClassInfo(),
      &TnxRefKeyDescriptor::ClassInfo(),
      &TnxInt64KeyDescriptor::ClassInfo(),
      &TnxBlobCacheKeyDescriptor::ClassInfo(),
      &TnxCompKeyDescriptor::ClassInfo(),
      &TnxNoNullCompKeyDescriptor::ClassInfo(),
      &TnxKeyFieldDescriptor::ClassInfo(),
      &TnxTextKeyFieldDescriptor::ClassInfo(),
      &TnxExtTextKeyFieldDescriptor::ClassInfo(),
      &TnxIndexDescriptor::ClassInfo(),
      &TnxFieldsDescriptor::ClassInfo(),
      &TnxBaseIndicesDescriptor::ClassInfo(),
      &TnxMainIndicesDescriptor::ClassInfo(),
      &TnxInternalIndicesDescriptor::ClassInfo(),
      &TnxBaseBlockHeapDescriptor::ClassInfo(),
      &TnxBaseHeapDescriptor::ClassInfo(),
      &TnxBaseRecordDescriptor::ClassInfo(),
      &TnxHeapRecordDescriptor::ClassInfo(),
      &TnxBaseBlobDescriptor::ClassInfo(),
      &TnxHeapBlobDescriptor::ClassInfo(),
      &TnxBaseCustomDescriptor::ClassInfo(),
      &TnxBaseAutoIncDescriptor::ClassInfo(),
      &TnxAdvAutoIncDescriptor::ClassInfo(),
      &TnxBaseStreamDescriptor::ClassInfo(),
      &TnxCustomDescsDescriptor::ClassInfo(),
      &TnxTablesDescriptor::ClassInfo(),
      &TnxNestedTableDescriptor::ClassInfo(),
      &TnxMinMaxValidationDescriptor::ClassInfo(),
      &TnxNoChangeValidationDescriptor::ClassInfo(),
  };
  // Returns a reference to the static, so callers never copy the array.
  return classes;
}

// Streams name descriptor classes; readers find them here.
void DescriptorClassesStartup() {
  // Runs before the loop, so the locale switches are read before any descriptor class is
  // registered.
  nxReadLocaleSwitches();
  for (const TnxRegisterableClass* cls : DescriptorClasses()) cls->Register();
  // Kept out of the 39-entry list and registered after it. The shut-down below unregisters it
  // first, so the reverse order still holds for the whole unit.
  TnxBaseRecordCompressionDescriptor::ClassInfo().Register();
}
void DescriptorClassesShutdown() {
  TnxBaseRecordCompressionDescriptor::ClassInfo().Unregister();
  const auto& classes = DescriptorClasses();
  // The reverse iterators walk from the last entry to the first. TnxNoChangeValidationDescriptor
  // is unregistered first and TnxFileDescriptor last, the mirror of start-up.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) (*it)->Unregister();
}

const std::array<const TnxRegisterableClass*, 6>& DefaultValueEngineClasses() {
  // Six engines, listed in the same order as the six default value descriptors in
  // DescriptorClasses, which is the unit registered just before this one in kUnits.
  static const std::array<const TnxRegisterableClass*, 6> classes = {
      &TnxConstDefaultValueEngine::ClassInfo(),     &TnxCurrentDateTimeDefaultValueEngine::ClassInfo(),
      &TnxCurrentUserDefaultValueEngine::ClassInfo(), &TnxAutoGuidDefaultValueEngine::ClassInfo(),
      &TnxEmptyDefaultValueEngine::ClassInfo(),     &TnxNextLSNDefaultValueEngine::ClassInfo()};
  return classes;
}

void DefaultValueEnginesStartup() {
  for (const TnxRegisterableClass* cls : DefaultValueEngineClasses()) cls->Register();
}
void DefaultValueEnginesShutdown() {
  const auto& classes = DefaultValueEngineClasses();
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) (*it)->Unregister();
}

// Key field engines by the names key field descriptors give; the plain
// engine, named by the empty name, under its class name.
void KeyFieldEnginesStartup() {
  // The only one here registered without an explicit name. The other five are registered under the
  // string literals below, and those literals are the names they are found by. Changing a literal
  // changes the lookup name.
  TnxCompositeKeyFieldEngine::ClassInfo().Register();
  TnxNumbersOnlyCKFE::ClassInfo().Register(u"NumbersOnly");
  TnxDateOnlyCKFE::ClassInfo().Register(u"DateOnly");
  TnxDateOnlyWeekCKFE::ClassInfo().Register(u"DateOnlyWeek");
  TnxDateOnlyMonthCKFE::ClassInfo().Register(u"DateOnlyMonth");
  TnxDateOnlyYearCKFE::ClassInfo().Register(u"DateOnlyYear");
}
void KeyFieldEnginesShutdown() {
  // Written out by hand in reverse of the start-up lines. A new engine needs a line in both
  // functions, with this one placed to keep the mirror order.
  TnxDateOnlyYearCKFE::ClassInfo().Unregister();
  TnxDateOnlyMonthCKFE::ClassInfo().Unregister();
  TnxDateOnlyWeekCKFE::ClassInfo().Unregister();
  TnxDateOnlyCKFE::ClassInfo().Unregister();
  TnxNumbersOnlyCKFE::ClassInfo().Unregister();
  TnxCompositeKeyFieldEngine::ClassInfo().Unregister();
}

// Key engines under their class names, which the key descriptors' names
// lead to.
void KeyEnginesStartup() {
  TnxInt64KeyEngine::ClassInfo().Register();
  TnxRefKeyEngine::ClassInfo().Register();
  TnxCompKeyEngine::ClassInfo().Register();
  TnxNoNullCompKeyEngine::ClassInfo().Register();
}
void KeyEnginesShutdown() {
  // Hand-mirrored reverse of the four registrations above, so the order of these lines must track
  // that list.
  TnxNoNullCompKeyEngine::ClassInfo().Unregister();
  TnxCompKeyEngine::ClassInfo().Unregister();
  TnxRefKeyEngine::ClassInfo().Unregister();
  TnxInt64KeyEngine::ClassInfo().Unregister();
}

// Record mappers register themselves in the field-mapping subsystem.
void MapperClassesStartup() { TnxBaseTableMapperDescriptor::ClassInfo().Register(); }
// A one-class unit, so its shut-down is simply the single Unregister call.
void MapperClassesShutdown() { TnxBaseTableMapperDescriptor::ClassInfo().Unregister(); }

// Filter descriptors and engines by class name: streams and descriptors
// lead to them.
const std::array<const TnxRegisterableClass*, 8>& FilterClasses() {
  // Eight entries, as descriptor and engine pairs; the declared size must track the count, as with
  // the descriptor list. The start-up and shut-down functions for this array appear after the
  // validation unit, but kUnits still runs filters before validation.
  static const std::array<const TnxRegisterableClass*, 8> classes = {
      &TnxCallbackFilterDescriptor::ClassInfo(),         &TnxCallbackFilterEngine::ClassInfo(),
      &TnxSimpleExpressionFilterDescriptor::ClassInfo(), &TnxSimpleExpressionFilterEngine::ClassInfo(),
      &TnxFilterDescriptorHub::ClassInfo(),              &TnxFilterEngineHub::ClassInfo(),
      &TnxSqlFilterDescriptor::ClassInfo(),              &TnxSqlFilterEngine::ClassInfo()};
  return classes;
}
// Its matching descriptors (SQL check, min/max, no-change) were already registered by the
// descriptor unit, which comes earlier in kUnits.
void ValidationEnginesStartup() {
  TnxFieldsValidationsEngine::ClassInfo().Register();
  TnxFieldValidationsEngine::ClassInfo().Register();
  TnxMinMaxValidationEngine::ClassInfo().Register();
  TnxNoChangeValidationEngine::ClassInfo().Register();
  TnxNotNullValidationEngine::ClassInfo().Register();
  TnxSqlCheckValidationEngine::ClassInfo().Register();
}
void ValidationEnginesShutdown() {
  // Strict reverse of the six registrations above.
  TnxSqlCheckValidationEngine::ClassInfo().Unregister();
  TnxNotNullValidationEngine::ClassInfo().Unregister();
  TnxNoChangeValidationEngine::ClassInfo().Unregister();
  TnxMinMaxValidationEngine::ClassInfo().Unregister();
  TnxFieldValidationsEngine::ClassInfo().Unregister();
  TnxFieldsValidationsEngine::ClassInfo().Unregister();
}

void FilterClassesStartup() {
  // Registers in array order, so each descriptor comes just before its engine.
  for (const TnxRegisterableClass* cls : FilterClasses()) cls->Register();
}
void FilterClassesShutdown() {
  const auto& classes = FilterClasses();
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) (*it)->Unregister();
}

// The keys of the fulltext token indices and their engines.
void TokenKeyClassesStartup() {
  // Both descriptors are registered before either engine.
  TnxBitArrayTokenKeyDescriptor::ClassInfo().Register();
  TnxMainIndexTokenKeyDescriptor::ClassInfo().Register();
  TnxBitArrayTokenKeyEngine::ClassInfo().Register();
  TnxMainIndexTokenKeyEngine::ClassInfo().Register();
}
void TokenKeyClassesShutdown() {
  // Undoes start-up in reverse: engines first, then descriptors.
  TnxMainIndexTokenKeyEngine::ClassInfo().Unregister();
  TnxBitArrayTokenKeyEngine::ClassInfo().Unregister();
  TnxMainIndexTokenKeyDescriptor::ClassInfo().Unregister();
  TnxBitArrayTokenKeyDescriptor::ClassInfo().Unregister();
}

// Referential integrity: the custom descriptor and the classes its
// streams name.
const std::array<const TnxRegisterableClass*, 15>& RefIntegrityClasses() {
  // Fifteen entries; as with the other static lists, the declared size must match the initializer
  // count, or null entries reach the loops.
  static const std::array<const TnxRegisterableClass*, 15> classes = {
      &TnxRefIntegrityDescriptor::ClassInfo(),           &TnxReferenceDescriptor::ClassInfo(),
      &TnxCloneTargetCursorDescriptor::ClassInfo(),      &TnxTableTargetCursorDescriptor::ClassInfo(),
      &TnxRelativeTargetCursorDescriptor::ClassInfo(),   &TnxFieldSourceDescriptor::ClassInfo(),
      &TnxCascadeDeleteActionDescriptor::ClassInfo(),    &TnxClearDeleteActionDescriptor::ClassInfo(),
      &TnxSetDefaultDeleteActionDescriptor::ClassInfo(), &TnxBlockDeleteActionDescriptor::ClassInfo(),
      &TnxCascadeModifyActionDescriptor::ClassInfo(),    &TnxClearModifyActionDescriptor::ClassInfo(),
      &TnxSetDefaultModifyActionDescriptor::ClassInfo(), &TnxBlockModifyActionDescriptor::ClassInfo(),
      &TnxTargetRequiredActionDescriptor::ClassInfo()};
  return classes;
}
void RefIntegrityClassesStartup() {
  // The referential-integrity descriptor is registered before the classes its streams name.
  for (const TnxRegisterableClass* cls : RefIntegrityClasses()) cls->Register();
}
void RefIntegrityClassesShutdown() {
  const auto& classes = RefIntegrityClasses();
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) (*it)->Unregister();
}

// Fulltext: the custom descriptor, its B*-tree index list, and the classes
// its streams name.
const std::array<const TnxRegisterableClass*, 19>& FulltextClasses() {
  // Nineteen entries, beginning with the fulltext descriptor and its token index list. The rest
  // are token extractors, token filters and token index classes, in the order they are registered.
  static const std::array<const TnxRegisterableClass*, 19> classes = {
      &TnxFulltextDescriptor::ClassInfo(),
      &TnxTokenIndicesDescriptor::ClassInfo(),
      &TnxFulltextIndexDescriptor::ClassInfo(),
      &TnxTokenExtractorHubDescriptor::ClassInfo(),
      &TnxFieldTokenExtractorDescriptor::ClassInfo(),
      &TnxTokenFilterHubDescriptor::ClassInfo(),
      &TnxWideCharSeparatorTokenFilterDescriptor::ClassInfo(),
      &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo(),
      &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo(),
      &TnxUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo(),
      &TnxCustomLocaleMappingTokenFilterDescriptor::ClassInfo(),
      &TnxPreComposeFoldStringTokenFilterDescriptor::ClassInfo(),
      &TnxDecomposeFoldStringTokenFilterDescriptor::ClassInfo(),
      &TnxCustomFoldStringTokenFilterDescriptor::ClassInfo(),
      &TnxStringReplaceTokenFilterDescriptor::ClassInfo(),
      &TnxTokenIndexHubDescriptor::ClassInfo(),
      &TnxSimpleBitArrayStorageHandlerDescriptor::ClassInfo(),
      &TnxBitArrayTokenIndexDescriptor::ClassInfo(),
      &TnxMainIndexTokenIndexDescriptor::ClassInfo()};
  return classes;
}
void FulltextClassesStartup() {
  for (const TnxRegisterableClass* cls : FulltextClasses()) cls->Register();
}
void FulltextClassesShutdown() {
  const auto& classes = FulltextClasses();
  // Reverse walk, so TnxMainIndexTokenIndexDescriptor is unregistered first and
  // TnxFulltextDescriptor last.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) (*it)->Unregister();
}

// The last unit in kUnits, so it is the last to register and, going backwards, the first to shut
// down.
void AuditClassesStartup() { TnxAuditDescriptor::ClassInfo().Register(); }
void AuditClassesShutdown() { TnxAuditDescriptor::ClassInfo().Unregister(); }

// The units in start-up order; shut-down runs backwards.
constexpr TnxUnitPair kUnits[] = {
    {&FieldTypeNamesStartup, &FieldTypeNamesShutdown},
    {&nxFmtBcdStartup, &nxFmtBcdShutdown},
    {&DescriptorClassesStartup, &DescriptorClassesShutdown},
    {&DefaultValueEnginesStartup, &DefaultValueEnginesShutdown},
    {&MapperClassesStartup, &MapperClassesShutdown},
    {&KeyFieldEnginesStartup, &KeyFieldEnginesShutdown},
    {&KeyEnginesStartup, &KeyEnginesShutdown},
    {&FilterClassesStartup, &FilterClassesShutdown},
    {&ValidationEnginesStartup, &ValidationEnginesShutdown},
    {&FulltextClassesStartup, &FulltextClassesShutdown},
    {&TokenKeyClassesStartup, &TokenKeyClassesShutdown},
    {&RefIntegrityClassesStartup, &RefIntegrityClassesShutdown},
    {&AuditClassesStartup, &AuditClassesShutdown},
};

// A namespace-scope object with internal linkage, built when this file's statics are initialized.
// It is given the thirteen pairs of kUnits and, as a separate argument, the low-level layer's
// start-up and shut-down pair.
TnxUnitTable gDictionaryUnits(kUnits, TnxUnitPair{&nxLowLevelStartup, &nxLowLevelShutdown});

}  // namespace

// Every public entry point goes through gDictionaryUnits; none of them calls a unit function
// directly.
void nxDictionaryStartup() { gDictionaryUnits.Startup(); }
void nxDictionaryShutdown() { gDictionaryUnits.Shutdown(); }
// Reports whatever count the unit table keeps, and is declared noexcept.
int nxDictionaryStartupCount() noexcept { return gDictionaryUnits.Count(); }

}  // namespace revurov
