/*
 * Builds and runs the validation rules declared on a record layout. A handler made for one fields
 * descriptor holds list engines: one for record-level rules and one for each field that has rules
 * or is required. Each list engine holds rule engines, each created by finding a registered engine
 * class through the rule descriptor's class name. Only rules whose apply-at mask includes the
 * requested place are kept. Checks run from the handler to the list engines to the rules, and any
 * failure throws through ValidationFailed, which words the message and raises the exception type
 * of the rule class. CHECK rules pass their work to a statement object made by a factory that is
 * installed process-wide at run time.
 */
#include "dictionary/validation_engines.h"

#include <atomic>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/descriptors/validation_descriptors.h"
#include "dictionary/keys/key_field_engines.h"

namespace revurov {

// Registry of the rule engine classes that CreateFor searches. Because it is constinit, it is
// constant-initialized, so static initializers in other translation units can register into it
// regardless of initialization order.
constinit TnxClassRegistry nxValidationEngines;

namespace {

// Null until nxSetSqlCheckStatementClass installs a factory. While it is null, CHECK engines are
// built without a statement and raise on use.
std::atomic<TnxSqlCheckStatementFactory> gSqlCheckStatementClass{nullptr};

// The compare of a rule that watches its field through a key field.
template <class E>
std::unique_ptr<TnxCompositeKeyFieldEngine> KeyFieldEngineOf(const TnxBaseFieldValidationDescriptor* aDescriptor,
                                                             std::u16string_view aName) {
  // A descriptor of another class, or one without a key field, throws E. This happens from the
  // min/max and no-change constructor initializer lists, so neither engine can exist without a
  // compare engine.
  const auto* rule = dynamic_cast<const TnxKeyFieldValidationDescriptor*>(aDescriptor);
  if (!rule || !rule->KeyField())
    throw E(nxeInvalidFieldDescriptor, u"Validation \"%s\" has no key field to compare with", {aName});
  return TnxCompositeKeyFieldEngine::CreateEngine(*rule->KeyField());
}

// Compares the field values a and b (buffer form) as the key field does.
int CompareValues(const TnxCompositeKeyFieldEngine& aEngine, const void* a, const void* b) {
  // Callers use only the sign of the result: below zero means a sorts before b, above zero means
  // after, and zero means equal.
  return aEngine.CompareFieldDirect(aEngine, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b));
}

}  // namespace

// ---- TnxBaseValidationEngine ----

TnxBaseValidationEngine::TnxBaseValidationEngine(const TnxBaseFieldValidationDescriptor* aDescriptor,
                                                 std::u16string_view aName, std::u16string_view aFieldName)
    : bveDescriptor(aDescriptor), bveName(aName), bfvFieldName(aFieldName) {}

// Returns null instead of throwing for a null descriptor or a rule that does not apply here.
// AddRules drops those silently. For example, a rule whose mask has only the server bit yields
// null when aApplyAt is the client.
std::unique_ptr<TnxBaseValidationEngine> TnxBaseValidationEngine::CreateFor(
    const TnxBaseFieldValidationDescriptor* aDescriptor, const TnxFieldDescriptor* aField, TnxApplyAt aApplyAt) {
  if (!aDescriptor || !(aDescriptor->GetApplyAt() & nxApplyAtBit(aApplyAt))) return nullptr;
  // The descriptor's class name is mapped to an engine class name and looked up under the base
  // engine's class info. A name with no class or no factory raises an unknown-engine error rather
  // than skipping the rule.
  const std::u16string name = nxEngineNameForDescriptor(aDescriptor->ClassName());
  const auto* cls = nxFindClassAs<TnxValidationEngineClass>(TnxBaseValidationEngine::ClassInfo(), name);
  if (!cls || !cls->CreateInstance) nxRaiseUnknownEngine<EnxBaseValidationEngineException>(u"Validation", name);
  // Record-level rules get an empty field name, and ValidationFailed uses that emptiness to pick
  // its wording.
  return cls->CreateInstance(aDescriptor, aDescriptor->Name(), aField ? aField->Name() : std::u16string_view());
}

// This is the generic message tag; the CHECK engine replaces it with its own configured text.
std::u16string TnxBaseValidationEngine::GetErrorMessage() const { return nxOriginalMessageTag(); }

// The base raises the generic validation exception. Each rule engine overrides this to raise its
// own exception class with the same code and text.
void TnxBaseValidationEngine::RaiseFailure(uint32_t aErrorCode, const std::u16string& aMessage) const {
  throw EnxBaseValidationEngineException(aErrorCode, u"%s", {aMessage});
}

// Never returns. For rule "R" on field "Age" the text reads: Field validation "R" for field "Age"
// failed: followed by GetErrorMessage().
void TnxBaseValidationEngine::ValidationFailed(uint32_t aErrorCode) const {
  std::u16string message;
  if (!bfvFieldName.empty())
    message = u"Field validation \"" + bveName + u"\" for field \"" + bfvFieldName + u"\" failed: ";
  else
    message = u"Fields validation \"" + bveName + u"\" failed: ";
  message += GetErrorMessage();
  RaiseFailure(aErrorCode, message);
  // An override that does not raise still fails the rule.
  throw EnxBaseValidationEngineException(aErrorCode, u"%s", {message});
}

// ---- the rule engines ----

void TnxNotNullValidationEngine::ValidateField(const void*, const void*, const void* aNewField, const void*) {
  // A null new field covers both a null value in the new record and a missing new record, because
  // the field list engine passes null for either.
  if (!aNewField) ValidationFailed(nxeFieldValueRequired);
}

void TnxNotNullValidationEngine::RaiseFailure(uint32_t aErrorCode, const std::u16string& aMessage) const {
  throw EnxNotNullValidationEngineException(aErrorCode, u"%s", {aMessage});
}

// The key field engine is created in the initializer list, so a bad descriptor throws before the
// body runs. A descriptor that is not a min/max descriptor leaves the bounds unset.
TnxMinMaxValidationEngine::TnxMinMaxValidationEngine(const TnxBaseFieldValidationDescriptor* aDescriptor,
                                                     std::u16string_view aName, std::u16string_view aFieldName)
    : TnxBaseValidationEngine(aDescriptor, aName, aFieldName),
      mmveKeyFieldEngine(KeyFieldEngineOf<EnxMinMaxValidationEngineException>(aDescriptor, aName)) {
  const auto* rule = dynamic_cast<const TnxMinMaxValidationDescriptor*>(aDescriptor);
  if (!rule) return;
  // The compare reads a whole field from each side.
  const auto length = static_cast<size_t>(mmveKeyFieldEngine->FieldLength());
  // Each bound is copied only when present. The has-flags, not the buffer contents, decide whether
  // a bound is checked.
  mmveHasMin = rule->Min().has_value();
  mmveHasMax = rule->Max().has_value();
  if (mmveHasMin) mmveMin = *rule->Min();
  if (mmveHasMax) mmveMax = *rule->Max();
  // Both buffers are sized to the field length so the compare can read a whole field. For example,
  // an 8-byte field with a 4-byte Min gets four zero bytes appended, and an absent bound becomes
  // eight zero bytes that are never compared.
  mmveMin.resize(length);
  mmveMax.resize(length);
}

TnxMinMaxValidationEngine::~TnxMinMaxValidationEngine() = default;

void TnxMinMaxValidationEngine::ValidateField(const void*, const void*, const void* aNewField, const void*) {
  // A null value passes, so min/max never rejects null; requiring a value is left to a not-null
  // rule.
  if (!aNewField) return;
  // The minimum is tested first. Since ValidationFailed throws, a value fails with only one code.
  if (mmveHasMin && CompareValues(*mmveKeyFieldEngine, aNewField, mmveMin.data()) < 0)
    ValidationFailed(nxeMinimumValidity);
  if (mmveHasMax && CompareValues(*mmveKeyFieldEngine, aNewField, mmveMax.data()) > 0)
    ValidationFailed(nxeMaximumValidity);
}

void TnxMinMaxValidationEngine::RaiseFailure(uint32_t aErrorCode, const std::u16string& aMessage) const {
  throw EnxMinMaxValidationEngineException(aErrorCode, u"%s", {aMessage});
}

// Shares the min/max rule that the descriptor must carry a key field; otherwise construction
// throws.
TnxNoChangeValidationEngine::TnxNoChangeValidationEngine(const TnxBaseFieldValidationDescriptor* aDescriptor,
                                                         std::u16string_view aName, std::u16string_view aFieldName)
    : TnxBaseValidationEngine(aDescriptor, aName, aFieldName),
      ncveKeyFieldEngine(KeyFieldEngineOf<EnxNoChangeValidationEngineException>(aDescriptor, aName)) {}

TnxNoChangeValidationEngine::~TnxNoChangeValidationEngine() = default;

void TnxNoChangeValidationEngine::ValidateField(const void* aOldField, const void* aOldRecord,
                                                const void* aNewField, const void* aNewRecord) {
  // Inserts, deletes and values never set pass.
  if (!aOldRecord || !aNewRecord || !aOldField) return;
  // On an update of a value that was set, clearing it or changing it by the key field's compare
  // fails. An equal value passes, even if the bytes compare equal only under the field's
  // collation.
  if (!aNewField || CompareValues(*ncveKeyFieldEngine, aOldField, aNewField) != 0)
    ValidationFailed(nxeReadOnlyField);
}

void TnxNoChangeValidationEngine::RaiseFailure(uint32_t aErrorCode, const std::u16string& aMessage) const {
  throw EnxNoChangeValidationEngineException(aErrorCode, u"%s", {aMessage});
}

// ---- CHECK rules ----

void nxSetSqlCheckStatementClass(TnxSqlCheckStatementFactory aFactory) noexcept {
  // Release pairs with the acquire in nxSqlCheckStatementClass, so a factory installed on one
  // thread is seen fully formed on another.
  gSqlCheckStatementClass.store(aFactory, std::memory_order_release);
}

TnxSqlCheckStatementFactory nxSqlCheckStatementClass() noexcept {
  return gSqlCheckStatementClass.load(std::memory_order_acquire);
}

// Field metadata is copied here so that Evaluate can read it without going back to the descriptor.
// For a record-level CHECK there is no field, and these members keep their defaults. The
// constraint text is not used by this base constructor.
TnxBaseSqlCheckStatement::TnxBaseSqlCheckStatement(const TnxFieldsDescriptor* aFieldsDescriptor,
                                                   TnxFieldDescriptor* aFieldDescriptor, const std::u16string&)
    : bscsFieldsDescriptor(aFieldsDescriptor), bscsFieldDescriptor(aFieldDescriptor) {
  if (!aFieldDescriptor) return;
  bscsFieldIndex = aFieldDescriptor->Number();
  bscsFieldSize = aFieldDescriptor->Length();
  bscsFieldType = aFieldDescriptor->FieldType();
  bscsFieldUnits = aFieldDescriptor->Units();
  bscsFieldDecPl = aFieldDescriptor->DecPl();
  // The codepage is set only when the field resolves a locale; otherwise it keeps its default.
  if (const TnxLocaleDescriptor* locale = aFieldDescriptor->GetUsedLocaleDescriptor())
    bscsFieldCodepage = static_cast<uint16_t>(locale->GetStorageCodepage());
}

bool TnxBaseSqlCheckStatement::ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                                             const void* aNewRecord) noexcept {
  // The four pointers are valid only for the duration of Evaluate, which reads them through the
  // members.
  bscsOldField = aOldField;
  bscsOldRecord = aOldRecord;
  bscsNewField = aNewField;
  bscsNewRecord = aNewRecord;
  bool result = false;
  try {
    result = Evaluate();
  } catch (...) {
    result = false;
  }
  // Cleared so that no pointer into caller buffers outlives the call.
  bscsOldField = bscsOldRecord = bscsNewField = bscsNewRecord = nullptr;
  return result;
}

TnxSqlCheckValidationEngine::TnxSqlCheckValidationEngine(const TnxBaseFieldValidationDescriptor* aDescriptor,
                                                         std::u16string_view aName, std::u16string_view aFieldName)
    : TnxBaseValidationEngine(aDescriptor, aName, aFieldName) {
  // A descriptor that is not a CHECK descriptor leaves both the message and the statement empty,
  // so ValidateField then raises capability-not-supported.
  const auto* rule = dynamic_cast<const TnxSqlCheckValidationDescriptor*>(aDescriptor);
  if (!rule) return;
  scveErrorMessage = rule->ErrorMessage();
  const TnxSqlCheckStatementFactory factory = nxSqlCheckStatementClass();
  // With no factory installed, construction still succeeds; the missing SQL engine is reported
  // only when the rule is evaluated.
  if (!factory) return;
  TnxPersistent* fields = nullptr;
  TnxPersistent* field = nullptr;
  // Walks up from the rule to its enclosing fields and field descriptors. For a record-level rule
  // the field lookup finds none and stays null.
  rule->FindParentOfType(TnxFieldsDescriptor::ClassInfo(), fields);
  rule->FindParentOfType(TnxFieldDescriptor::ClassInfo(), field);
  scveSqlCheckStatement = factory(static_cast<TnxFieldsDescriptor*>(fields), static_cast<TnxFieldDescriptor*>(field),
                                  rule->Constraint());
}

TnxSqlCheckValidationEngine::~TnxSqlCheckValidationEngine() = default;

void TnxSqlCheckValidationEngine::ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                                                const void* aNewRecord) {
  // Raised directly, not through ValidationFailed, so the message does not name the rule or field.
  if (!scveSqlCheckStatement)
    throw EnxSqlCheckValidationEngineException(nxeCapabilityNotSupported,
                                               u"Evaluation of CHECK constraint requires an SQL engine");
  if (!scveSqlCheckStatement->ValidateField(aOldField, aOldRecord, aNewField, aNewRecord))
    ValidationFailed(nxeExpressionValidity);
}

std::u16string TnxSqlCheckValidationEngine::GetErrorMessage() const {
  // A configured message replaces the generic tag. An empty one falls back to it.
  return scveErrorMessage.empty() ? TnxBaseValidationEngine::GetErrorMessage() : scveErrorMessage;
}

void TnxSqlCheckValidationEngine::RaiseFailure(uint32_t aErrorCode, const std::u16string& aMessage) const {
  throw EnxSqlCheckValidationEngineException(aErrorCode, u"%s", {aMessage});
}

// ---- list engines ----

constinit TnxClassRegistry nxFieldValidationsEngines;
// Separate registries for field list engines and record list engines. CreateFor on the handler
// searches them through each family's class info.
constinit TnxClassRegistry nxFieldsValidationsEngines;

namespace {

// The list engine of aList's class in aFamily's registry; 15503 when none.
std::unique_ptr<TnxBaseValidationsEngine> CreateListEngine(const TnxValidationsEngineClass& aFamily,
                                                           std::u16string_view aListClassName,
                                                           const TnxFieldsDescriptor& aFieldsDescriptor,
                                                           int32_t aFieldIndex, TnxApplyAt aApplyAt) {
  // Uses the same name mapping as the rule engines, but searches only the given family. A list
  // class with no registered engine raises instead of being skipped.
  const std::u16string name = nxEngineNameForDescriptor(aListClassName);
  const auto* cls = nxFindClassAs<TnxValidationsEngineClass>(aFamily, name);
  if (!cls || !cls->CreateInstance) nxRaiseUnknownEngine<EnxBaseValidationEngineException>(u"Validations", name);
  return cls->CreateInstance(aFieldsDescriptor, aFieldIndex, aApplyAt);
}

}  // namespace

TnxBaseValidationsEngine::~TnxBaseValidationsEngine() = default;

void TnxBaseValidationsEngine::AddRules(const TnxFieldValidationsDescriptor* aList, const TnxFieldDescriptor* aField,
                                        TnxApplyAt aApplyAt) {
  // A null list adds no rules. Rules not applicable at aApplyAt are skipped by CreateFor returning
  // null.
  if (!aList) return;
  for (int32_t r = 0; r < aList->ValidationCount(); ++r)
    if (auto engine = TnxBaseValidationEngine::CreateFor(aList->ValidationDescriptor(r), aField, aApplyAt))
      veEngines.push_back(std::move(engine));
}

TnxFieldsValidationsEngine::TnxFieldsValidationsEngine(const TnxFieldsDescriptor& aFieldsDescriptor, int32_t,
                                                       TnxApplyAt aApplyAt)
    : TnxBaseValidationsEngine(aFieldsDescriptor) {
  // Record-level rules are given no field, so their failure messages use the "Fields validation"
  // wording. The field index argument is ignored.
  AddRules(aFieldsDescriptor.Validations(), nullptr, aApplyAt);
}

void TnxFieldsValidationsEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord) const {
  // Rules run in list order. The first failure throws and the remaining rules do not run.
  for (const auto& rule : veEngines) rule->ValidateRecord(aOldRecord, aNewRecord);
}

TnxFieldValidationsEngine::TnxFieldValidationsEngine(const TnxFieldsDescriptor& aFieldsDescriptor,
                                                     int32_t aFieldIndex, TnxApplyAt aApplyAt)
    : TnxBaseValidationsEngine(aFieldsDescriptor), veFieldIndex(aFieldIndex) {
  // The index is used without a bounds check and must name an existing field.
  const TnxFieldDescriptor* field = aFieldsDescriptor.FieldDescriptor(aFieldIndex);
  veFieldOffset = field->Offset();
  // Clients leave required fields to the server.
  if (field->Required() && aApplyAt == aaServer)
    veEngines.push_back(std::make_unique<TnxNotNullValidationEngine>(nullptr, u"$required", field->Name()));
  AddRules(field->Validations(), field, aApplyAt);
}

void TnxFieldValidationsEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord) const {
  // Gives null for a missing record or a field marked null; otherwise it points at the field's
  // bytes at its offset inside the record.
  const auto fieldOf = [&](const void* aRecord) -> const void* {
    if (!aRecord || bveFieldsDescriptor.IsRecordFieldNull(veFieldIndex, aRecord)) return nullptr;
    return static_cast<const uint8_t*>(aRecord) + veFieldOffset;
  };
  const void* oldField = fieldOf(aOldRecord);
  const void* newField = fieldOf(aNewRecord);
  // Every rule sees the same old and new pointers. The order in the engine list decides which
  // failure is reported.
  for (const auto& rule : veEngines) rule->ValidateField(oldField, aOldRecord, newField, aNewRecord);
}

// ---- TnxValidationsHandler ----

std::unique_ptr<TnxValidationsHandler> TnxValidationsHandler::CreateFor(const TnxFieldsDescriptor& aFieldsDescriptor,
                                                                        TnxApplyAt aApplyAt) {
  std::unique_ptr<TnxValidationsHandler> handler(new TnxValidationsHandler());
  // One slot per field, null by default, so ValidateField can index by field number without a
  // search.
  handler->vhEnginesByIndex.assign(static_cast<size_t>(aFieldsDescriptor.FieldCount()), nullptr);
  if (const TnxFieldsValidationsDescriptor* list = aFieldsDescriptor.Validations()) {
    // The record-level list engine is given index -1. It is kept only if at least one rule applies
    // at aApplyAt.
    auto engine = CreateListEngine(TnxFieldsValidationsEngine::ClassInfo(), list->ClassName(), aFieldsDescriptor, -1,
                                   aApplyAt);
    if (engine->EngineCount() > 0) {
      handler->vhFieldsEngine = engine.get();
      handler->vhEngines.push_back(std::move(engine));
    }
  }
  for (int32_t i = 0; i < aFieldsDescriptor.FieldCount(); ++i) {
    const TnxFieldDescriptor* field = aFieldsDescriptor.FieldDescriptor(i);
    std::unique_ptr<TnxBaseValidationsEngine> engine;
    // A field with a rules list uses its registered list engine. A required field without one gets
    // a plain field engine, which at the client holds no rules and is dropped by the count test
    // below.
    if (const TnxFieldValidationsDescriptor* list = field->Validations())
      engine = CreateListEngine(TnxFieldValidationsEngine::ClassInfo(), list->ClassName(), aFieldsDescriptor, i,
                                aApplyAt);
    else if (field->Required())
      engine = std::make_unique<TnxFieldValidationsEngine>(aFieldsDescriptor, i, aApplyAt);
    if (!engine || engine->EngineCount() == 0) continue;
    handler->vhEnginesByIndex[static_cast<size_t>(i)] = engine.get();
    handler->vhEngines.push_back(std::move(engine));
  }
  // Null means nothing to validate for this layout at this place, so callers need no handler at
  // all.
  if (handler->vhEngines.empty()) return nullptr;
  return handler;
}

void TnxValidationsHandler::ValidateRecord(const void* aOldRecord, const void* aNewRecord) const {
  // The record-level engine runs first because it was added first; field engines follow in field
  // index order.
  for (const auto& engine : vhEngines) engine->ValidateRecord(aOldRecord, aNewRecord);
}

void TnxValidationsHandler::ValidateField(const void* aOldRecord, const void* aNewRecord, int32_t aField) const {
  // A negative index selects the record-level engine. An index past the field count, or a field
  // with no rules, selects nothing and the call does nothing.
  const TnxBaseValidationsEngine* engine =
      aField < 0 ? vhFieldsEngine
                 : (aField < static_cast<int32_t>(vhEnginesByIndex.size()) ? vhEnginesByIndex[static_cast<size_t>(aField)]
                                                                          : nullptr);
  if (engine) engine->ValidateRecord(aOldRecord, aNewRecord);
}

}  // namespace revurov
