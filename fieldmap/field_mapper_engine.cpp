/*
 * Builds and runs the per-field engine that copies one source record field into one target record
 * field. The constructor looks up both fields by name in the cursors' field dictionaries. It
 * precomputes their offsets and null-bit positions and gets a mapping routine from
 * TnxBaseFieldMapper::CreateMapper. It can also add a default-value engine and a special engine
 * registered for the target field type. For each record, MapField calls the routine, and Converted
 * turns its result into a null or defaulted target, a special-engine pass, or an error code that
 * AddErrorContext enriches. BeforeFirstRecord and BeforeCommit only forward to the special engine.
 */
#include "fieldmap/field_mapper_engine.h"

#include <cstring>

#include "dictionary/default_value_engines.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/abstract_cursor.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "platform/rtl/variant.h"

namespace revurov {

// constinit gives this registry its value at compile time, so registrations made during any
// translation unit's dynamic initialization find it ready.
constinit TnxClassRegistry nxFieldMapperEngines;

namespace {

// Written only by the start-up chain; read without a lock.
const TnxFieldMapperEngineClass* gSpecialEngines[nxFieldTypeCount] = {};

// A null cursor and a cursor without a table descriptor both raise nxeInvalidParameter naming the
// side, as in "No target cursor" after the original-message tag.
TnxFieldsDescriptor& FieldsOf(TnxAbstractCursor* aCursor, std::u16string_view aSide) {
  TnxBaseTableDescriptor* table = aCursor ? aCursor->TableDescriptor() : nullptr;
  if (!table)
    throw EnxFieldMapperEngineException(nxeInvalidParameter, nxOriginalMessageTag() + u" No " +
                                                                 std::u16string(aSide) + u" cursor");
  return table->FieldsDescriptor();
}

// A negative index means the name is not in the dictionary and raises nxeInvalidFieldName, so
// callers can use the result directly as a field number.
int32_t FieldOrRaise(const TnxFieldsDescriptor& aFields, std::u16string_view aName, std::u16string_view aSide) {
  const int32_t n = aFields.GetFieldFromName(aName);
  if (n < 0) throw EnxFieldMapperEngineException(nxeInvalidFieldName, nxFieldNotInDictionaryText(aName, aSide));
  return n;
}

// Single quotes around, inner ones doubled.
std::u16string Quoted(std::u16string_view aText) {
  // Example: it's becomes 'it''s', with the opening and closing quotes added around the doubled
  // inner one.
  std::u16string s(1, u'\'');
  for (char16_t c : aText) {
    s += c;
    if (c == u'\'') s += c;
  }
  s += u'\'';
  return s;
}

}  // namespace

std::u16string nxFieldNotInDictionaryText(std::u16string_view aName, std::u16string_view aSide) {
  std::u16string s = nxOriginalMessageTag();
  s += u" Field \"";
  s += aName;
  s += u"\" not in ";
  s += aSide;
  s += u" dictionary";
  return s;
}

// ---- TnxBaseFieldMapperEngine ----

TnxBaseFieldMapperEngine::~TnxBaseFieldMapperEngine() = default;

// Finds the engine class by the name derived from the descriptor's class name, and its Create
// builds the engine. A missing class, or one with no Create function, goes to nxRaiseUnknownEngine
// instead.
std::unique_ptr<TnxBaseFieldMapperEngine> TnxBaseFieldMapperEngine::CreateFor(TnxFieldMapperDescriptor& aDescriptor,
                                                                              TnxAbstractCursor* aSourceCursor,
                                                                              TnxAbstractCursor* aTargetCursor) {
  const std::u16string name = nxEngineNameForDescriptor(aDescriptor.ClassName());
  const auto* cls = nxFindClassAs<TnxFieldMapperEngineClass>(ClassInfo(), name);
  if (!cls || !cls->Create) nxRaiseUnknownEngine<EnxBaseFieldMapperEngineException>(u"FieldMapper", name);
  return cls->Create(aDescriptor, aSourceCursor, aTargetCursor);
}

bool TnxBaseFieldMapperEngine::HasSpecialMapper(TnxFieldType aFieldType) noexcept {
  // The bounds test comes first, so a type at or past nxFieldTypeCount never indexes the table.
  return aFieldType < nxFieldTypeCount && gSpecialEngines[aFieldType] != nullptr;
}

void RegisterSpecialFieldMapperEngine(const TnxFieldMapperEngineClass& aClass, TnxFieldType aFieldType) {
  if (aFieldType >= nxFieldTypeCount) throw EnxBaseFieldMapperEngineException(nxeInvalidParameter);
  const TnxFieldMapperEngineClass*& cell = gSpecialEngines[aFieldType];
  // Registering the same class twice for a type is accepted; only a different class in an occupied
  // cell raises.
  if (cell && cell != &aClass)
    throw EnxBaseFieldMapperEngineException(u"A special Field Mapper has already been registered for this FieldType");
  cell = &aClass;
}

void UnregisterSpecialFieldMapperEngine(const TnxFieldMapperEngineClass& aClass, TnxFieldType aFieldType) noexcept {
  // Clears the cell only while it still holds this class, so one class never removes another's
  // registration; out-of-range types are ignored.
  if (aFieldType < nxFieldTypeCount && gSpecialEngines[aFieldType] == &aClass) gSpecialEngines[aFieldType] = nullptr;
}

std::unique_ptr<TnxBaseFieldMapperEngine> CreateSpecialFieldMapperEngine(TnxFieldType aFieldType,
                                                                         TnxFieldMapperDescriptor& aDescriptor,
                                                                         TnxAbstractCursor* aSourceCursor,
                                                                         TnxAbstractCursor* aTargetCursor) {
  // Returns null instead of raising for an out-of-range type or an empty cell, so the engine
  // constructor can call this for every target field.
  if (aFieldType >= nxFieldTypeCount) return nullptr;
  const TnxFieldMapperEngineClass* cls = gSpecialEngines[aFieldType];
  if (!cls || !cls->Create) return nullptr;
  return cls->Create(aDescriptor, aSourceCursor, aTargetCursor);
}

// ---- TnxFieldMapperEngine ----

TnxFieldMapperEngine::TnxFieldMapperEngine(TnxFieldMapperDescriptor& aDescriptor, TnxAbstractCursor* aSourceCursor,
                                           TnxAbstractCursor* aTargetCursor)
    : fmeDataLossAction(aDescriptor.DataLossAction()) {
  // The target side is mandatory: a missing target cursor, table or field raises here, before any
  // source work.
  fmeTargetFieldsDescriptor = &FieldsOf(aTargetCursor, u"target");
  fmeTargetFieldNumber = FieldOrRaise(*fmeTargetFieldsDescriptor, aDescriptor.TargetName(), u"target");
  fmeTargetFieldDesc = fmeTargetFieldsDescriptor->FieldDescriptor(fmeTargetFieldNumber);
  fmeTargetFieldOffset = fmeTargetFieldDesc->Offset();
  // Null flags form a bitmap after the logical record, one bit per field number: field 11 uses
  // byte LogicalRecordLength + 1 with mask 0x08.
  fmeTargetNullByte = fmeTargetFieldsDescriptor->LogicalRecordLength() + (fmeTargetFieldNumber >> 3);
  fmeTargetNullMask = static_cast<uint8_t>(1u << (fmeTargetFieldNumber & 7));

  // With no source name, the source members and fmeFieldMapperMethod stay unset, and MapField then
  // only applies the default.
  if (!aDescriptor.SourceName().empty()) {
    fmeSourceFieldsDescriptor = &FieldsOf(aSourceCursor, u"source");
    fmeSourceFieldNumber = FieldOrRaise(*fmeSourceFieldsDescriptor, aDescriptor.SourceName(), u"source");
    fmeSourceFieldDesc = fmeSourceFieldsDescriptor->FieldDescriptor(fmeSourceFieldNumber);
    fmeSourceFieldOffset = fmeSourceFieldDesc->Offset();
    fmeSourceNullByte = fmeSourceFieldsDescriptor->LogicalRecordLength() + (fmeSourceFieldNumber >> 3);
    fmeSourceNullMask = static_cast<uint8_t>(1u << (fmeSourceFieldNumber & 7));
    fmeFieldMapper = TnxBaseFieldMapper::CreateMapper(*fmeSourceFieldDesc, aSourceCursor, *fmeTargetFieldDesc,
                                                      aTargetCursor, &aDescriptor, fmeFieldMapperMethod);
    // CreateMapper may return no object for stateless routines, so the test is on the method, not
    // on fmeFieldMapper. An unassigned method means no mapper accepted this pair of fields.
    if (!fmeFieldMapperMethod.Assigned())
      throw EnxFieldMapperEngineException(nxeInvalidFieldTransformation,
                                          nxOriginalMessageTag() + u"\r\n\r\nNo valid Field Mapper available.\r\n\r\n" +
                                              u"Source Field: " + fmeSourceFieldDesc->ToString() + u"\r\n" +
                                              u"Target Field: " + fmeTargetFieldDesc->ToString());
  }

  // A default-value engine exists only when the descriptor asks for defaults and the target field
  // declares one; ApplyDefault tests for it.
  if (aDescriptor.ApplyDefault() && fmeTargetFieldDesc->DefaultValue())
    fmeDefaultValueEngine = TnxBaseDefaultValueEngine::CreateFor(*fmeTargetFieldDesc->DefaultValue(),
                                                                 dynamic_cast<InxDefaultValueCursor*>(aTargetCursor));
  // May stay null; every use of fmeSpecialMapperEngine is guarded by a null test.
  fmeSpecialMapperEngine =
      CreateSpecialFieldMapperEngine(fmeTargetFieldDesc->FieldType(), aDescriptor, aSourceCursor, aTargetCursor);
}

TnxFieldMapperEngine::~TnxFieldMapperEngine() = default;

void TnxFieldMapperEngine::BeforeFirstRecord() {
  if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeFirstRecord();
}

void TnxFieldMapperEngine::BeforeCommit() {
  if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeCommit();
}

// With a default engine, the target's null bit follows whether a default was written. Without one,
// aForceNull zeroes the field bytes and sets the null bit; otherwise the target is left as it was.
void TnxFieldMapperEngine::ApplyDefault(uint8_t* aTarget, bool aForceNull) {
  uint8_t* field = aTarget + fmeTargetFieldOffset;
  if (fmeDefaultValueEngine) {
    const bool written = fmeDefaultValueEngine->SetDefaultValue(field);
    fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, !written);
  } else if (aForceNull) {
    // What a failed routine left there is no value: a null field holds zeros.
    std::memset(field, 0, static_cast<size_t>(fmeTargetFieldDesc->Length()));
    aTarget[fmeTargetNullByte] |= fmeTargetNullMask;
  }
}

uint32_t TnxFieldMapperEngine::MapField(const uint8_t* aSource, uint8_t* aTarget) {
  // The test short-circuits before reading the source null byte, which is unset when there is no
  // source field. A null source gets the default without forcing null, then passes through
  // Converted as a success so the special engine still runs.
  if (!fmeFieldMapperMethod.Assigned() || (aSource[fmeSourceNullByte] & fmeSourceNullMask)) {
    ApplyDefault(aTarget, false);
    return Converted(0, aSource, aTarget);
  }
  const uint32_t r = fmeFieldMapperMethod(aSource + fmeSourceFieldOffset, aTarget + fmeTargetFieldOffset);
  // A set bit means null, so a successful routine clears the target field's bit.
  if (r == 0) aTarget[fmeTargetNullByte] &= static_cast<uint8_t>(~fmeTargetNullMask);
  return Converted(r, aSource, aTarget);
}

bool TnxFieldMapperEngine::GetStep(TStep& aStep) const noexcept {
  // A step runs outside MapField, so it is withheld when a special engine must see each record or
  // when there is no routine at all.
  if (!fmeFieldMapperMethod.Assigned() || fmeSpecialMapperEngine) return false;
  aStep = {fmeFieldMapperMethod, fmeSourceFieldOffset, fmeTargetFieldOffset, fmeSourceNullByte,
           fmeTargetNullByte, fmeSourceNullMask, fmeTargetNullMask};
  return true;
}

uint32_t TnxFieldMapperEngine::Converted(uint32_t r, const uint8_t* aSource, uint8_t* aTarget) {
  // Result 1 means the source held no value and always yields the default or null; any other
  // nonzero code does so only under dlaNull. Example: nxeInvalidFieldTransformation with dlaNull
  // returns 0 with a null or defaulted target; under another action it returns with context.
  if (r != 0 && (r == 1 || fmeDataLossAction == dlaNull)) {
    ApplyDefault(aTarget, true);
    r = 0;
  }
  // The special engine runs only after a successful or absorbed conversion, and its own nonzero
  // result also gets context.
  if (r == 0 && fmeSpecialMapperEngine) r = fmeSpecialMapperEngine->MapField(aSource, aTarget);
  return r == 0 ? 0 : AddErrorContext(r, aSource);
}

std::u16string TnxFieldMapperEngine::SourceValueText(const uint8_t* aSource) const {
  // Text for error messages: "EMPTY" without a source field, "NULL" for a null value, string
  // variants quoted, other values in their variant text.
  if (!fmeSourceFieldDesc) return u"EMPTY";
  try {
    const platform::TnxVariant v = fmeSourceFieldsDescriptor->fsdGetFieldByIndexAsVariant(aSource, fmeSourceFieldNumber);
    if (v.IsNull()) return u"NULL";
    if (v.IsEmpty()) return u"EMPTY";
    switch (v.VarType()) {
      case platform::varOleStr:
      case platform::varString:
      case platform::varUString:
        return Quoted(v.AsString());
      default:
        return v.AsString();
    }
  } catch (const platform::Exception& e) {
    // Reading the value for a message must not replace the error being reported, so a failure here
    // becomes part of the text.
    return u"[Error: " + e.Message() + u"]";
  }
}

uint32_t TnxFieldMapperEngine::AddErrorContext(uint32_t aErrorCode, const uint8_t* aSource) {
  // Only invalid-transformation errors get context; other codes pass through unchanged.
  if (aErrorCode != nxeInvalidFieldTransformation) return aErrorCode;
  uint32_t lastCode = 0;
  std::u16string text;
  EnxBaseException::GetLastConvertedException(lastCode, text);
  // Reuses the last converted exception's message when it has the same code and is not empty;
  // otherwise it starts from the original-message tag.
  if (lastCode != nxeInvalidFieldTransformation || text.empty()) text = nxOriginalMessageTag();
  text += u"\r\n\r\nSource Field: ";
  if (fmeSourceFieldDesc) text += fmeSourceFieldDesc->ToString();
  text += u"\r\nTarget Field: ";
  text += fmeTargetFieldDesc->ToString();
  text += u"\r\nSource Value: ";
  text += SourceValueText(aSource);
  // The enriched text is stored back as the last converted exception under the same code that is
  // returned.
  EnxBaseException::SetLastConvertedException(nxeInvalidFieldTransformation, text);
  return nxeInvalidFieldTransformation;
}

}  // namespace revurov
