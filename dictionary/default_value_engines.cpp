/*
 * Builds the per-field default value engines of a table and applies them to record buffers.
 * TnxDefaultValueHandler::CreateFor walks the fields and asks TnxBaseDefaultValueEngine::CreateFor
 * for an engine for each default that applies at the given point. It owns those engines and sorts
 * them into insert and modify lists. The Set... methods then write each engine's bytes at its
 * field's offset and set the record's null flag from whether the engine produced a value. Engines
 * that need the time, the user or the next LSN reach them through the optional cursor.
 */
#include "dictionary/default_value_engines.h"

#include <cmath>
#include <cstring>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "platform/guid.h"
#include "platform/rtl/variant.h"

namespace revurov {

constinit TnxClassRegistry nxDefaultValueEngines;

namespace {

// The field descriptor above the default value descriptor, found by type; each engine keeps a
// reference to it.
TnxFieldDescriptor& ValueEnginesFieldOf(TnxBaseDefaultValueDescriptor& aDescriptor) {
  return *static_cast<TnxFieldDescriptor*>(aDescriptor.GetParentOfType(TnxFieldDescriptor::ClassInfo()));
}

// The field's bytes of aValue, as long as the field.
std::vector<uint8_t> FieldBytes(TnxFieldDescriptor& aField, const platform::TnxVariant& aValue) {
  // The buffer is zero-filled first, so any bytes the conversion leaves untouched stay 0.
  std::vector<uint8_t> bytes(static_cast<size_t>(aField.Length()), 0);
  aField.fdSetBufferAsVariant(bytes.data(), aValue);
  return bytes;
}

}  // namespace

// ---- TnxBaseDefaultValueEngine ----

TnxBaseDefaultValueEngine::TnxBaseDefaultValueEngine(TnxBaseDefaultValueDescriptor& aDescriptor,
                                                     InxDefaultValueCursor*)
    : bdceDescriptor(aDescriptor), bdceFieldDescriptor(ValueEnginesFieldOf(aDescriptor)) {}

std::unique_ptr<TnxBaseDefaultValueEngine> TnxBaseDefaultValueEngine::CreateFor(
    TnxBaseDefaultValueDescriptor& aDescriptor, InxDefaultValueCursor* aCursor) {
  // The class found by name is cached on the descriptor, so the registry lookup runs once per
  // descriptor; an unknown name raises and caches nothing.
  const auto* cls = static_cast<const TnxDefaultValueEngineClass*>(aDescriptor.CachedEngineClass());
  if (!cls) {
    const std::u16string name = nxEngineNameForDescriptor(aDescriptor.ClassName());
    cls = nxFindClassAs<TnxDefaultValueEngineClass>(TnxBaseDefaultValueEngine::ClassInfo(), name);
    if (!cls) nxRaiseUnknownEngine<EnxBaseDefaultValueEngineException>(u"DefaultValue", name);
    aDescriptor.SetCachedEngineClass(cls);
  }
  // A class without a factory gives null, and the handler then skips that field.
  return cls->CreateInstance ? cls->CreateInstance(aDescriptor, aCursor) : nullptr;
}

TnxCursorDefaultValueEngine::TnxCursorDefaultValueEngine(TnxBaseDefaultValueDescriptor& aDescriptor,
                                                         InxDefaultValueCursor* aCursor)
    : TnxBaseDefaultValueEngine(aDescriptor, aCursor), cdceCursor(aCursor) {}

// ---- the engines ----

TnxConstDefaultValueEngine::TnxConstDefaultValueEngine(TnxBaseDefaultValueDescriptor& aDescriptor,
                                                       InxDefaultValueCursor* aCursor)
    : TnxBaseDefaultValueEngine(aDescriptor, aCursor) {
  // Through the variant, so that a constant stored for an older setup of
  // its field comes out as the field is now.
  cdveValue = FieldBytes(FieldDescriptor(), static_cast<TnxConstDefaultValueDescriptor&>(aDescriptor).AsVariant());
}

bool TnxConstDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  std::memcpy(aFieldValue, cdveValue.data(), cdveValue.size());
  return true;
}

bool TnxCurrentDateTimeDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  // Without a cursor there is no clock, so this returns false and the caller marks the field null.
  if (!Cursor()) return false;
  const platform::TTimeStamp now = platform::DateTimeToTimeStamp(Cursor()->GetNow());
  switch (FieldDescriptor().FieldType()) {
    case nxtDate:
      std::memcpy(aFieldValue, &now.Date, 4);
      break;
    case nxtTime:
      std::memcpy(aFieldValue, &now.Time, 4);
      break;
    case nxtDateTime: {
      // Milliseconds counted from the timestamp's day zero: Date 2 and Time 1000 give 2 * 86400000
      // + 1000 = 172801000.
      const double value = double(now.Date) * platform::MSecsPerDay + now.Time;
      std::memcpy(aFieldValue, &value, 8);
      break;
    }
    // Other field types leave the buffer as it was but still report a value.
    default:
      break;
  }
  return true;
}

TnxCurrentUserDefaultValueEngine::TnxCurrentUserDefaultValueEngine(TnxBaseDefaultValueDescriptor& aDescriptor,
                                                                   InxDefaultValueCursor* aCursor)
    : TnxCursorDefaultValueEngine(aDescriptor, aCursor) {
  // The name is read once, when the engine is built, and is kept as the field's bytes that every
  // call copies; without a cursor it is the empty string.
  const std::u16string user = aCursor ? aCursor->GetUserName() : std::u16string();
  cudveUserName = FieldBytes(FieldDescriptor(), platform::TnxVariant::FromString(user));
}

bool TnxCurrentUserDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  std::memcpy(aFieldValue, cudveUserName.data(), cudveUserName.size());
  return true;
}

bool TnxAutoGuidDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  // The field holds the GUID's 16 bytes as the platform keeps them.
  const platform::TGUID guid = platform::CreateGUID();
  std::memcpy(aFieldValue, &guid, sizeof guid);
  return true;
}

bool TnxEmptyDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  // Reports a value, so the field ends up non-null with every byte zero.
  std::memset(aFieldValue, 0, static_cast<size_t>(FieldDescriptor().Length()));
  return true;
}

bool TnxNextLSNDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  int64_t lsn = 0;
  // Returns false when there is no cursor or the cursor yields no LSN, and the field is then
  // marked null.
  if (!Cursor() || !Cursor()->GetNextLSN(lsn)) return false;
  std::memcpy(aFieldValue, &lsn, 8);
  return true;
}

// ---- TnxDefaultValueHandler ----

std::unique_ptr<TnxDefaultValueHandler> TnxDefaultValueHandler::CreateFor(TnxFieldsDescriptor& aFieldsDescriptor,
                                                                          TnxApplyAt aApplyAt,
                                                                          InxDefaultValueCursor* aCursor) {
  std::unique_ptr<TnxDefaultValueHandler> handler(new TnxDefaultValueHandler(aFieldsDescriptor));
  // One slot per field, filled only where an engine exists, for SetDefaultValue's lookup by field
  // index.
  handler->dvhEnginesByIndex.assign(static_cast<size_t>(aFieldsDescriptor.FieldCount()), nullptr);
  for (int32_t i = 0; i < aFieldsDescriptor.FieldCount(); ++i) {
    TnxBaseDefaultValueDescriptor* value = aFieldsDescriptor.FieldDescriptor(i)->DefaultValue();
    // Skips fields without a default, and defaults whose ApplyAt mask lacks this point's bit.
    if (!value || !(value->ApplyAt() & nxApplyAtBit(aApplyAt))) continue;
    std::unique_ptr<TnxBaseDefaultValueEngine> engine = TnxBaseDefaultValueEngine::CreateFor(*value, aCursor);
    if (!engine) continue;
    TnxBaseDefaultValueEngine* e = engine.get();
    // dvhEngines owns every engine, and the other lists hold raw pointers into it that stay valid
    // for the handler's life. One engine may sit in both the insert list and the modify list.
    handler->dvhEngines.push_back(std::move(engine));
    // Index 0 holds engines that fill only null fields, and index 1 holds those that overwrite any
    // value.
    const size_t overwrite = value->OverwriteNonNull() ? 1 : 0;
    if (value->ApplyOnInsert()) handler->dvhEnginesInsert[overwrite].push_back(e);
    if (value->ApplyOnModify()) handler->dvhEnginesModify[overwrite].push_back(e);
    handler->dvhEnginesByIndex[static_cast<size_t>(i)] = e;
  }
  // Null when no field has an applicable engine, so callers can skip default handling entirely.
  if (handler->dvhEngines.empty()) return nullptr;
  return handler;
}

void TnxDefaultValueHandler::Run(TnxBaseDefaultValueEngine& aEngine, void* aRecord) const {
  const TnxFieldDescriptor& field = aEngine.FieldDescriptor();
  const bool produced = aEngine.SetDefaultValue(static_cast<uint8_t*>(aRecord) + field.Offset());
  // The null flag follows the engine's result, so a failed engine leaves the field null even if it
  // held a value.
  dvhFieldsDescriptor.SetRecordFieldNull(field.Number(), aRecord, !produced);
}

void TnxDefaultValueHandler::Fill(void* aRecord, const Engines (&aEngines)[2]) const {
  // Fill-if-null engines run first, each only while its field's null flag is set; the overwriting
  // engines then run on every record.
  for (TnxBaseDefaultValueEngine* engine : aEngines[0])
    if (dvhFieldsDescriptor.IsRecordFieldNull(engine->FieldDescriptor().Number(), aRecord)) Run(*engine, aRecord);
  for (TnxBaseDefaultValueEngine* engine : aEngines[1]) Run(*engine, aRecord);
}

void TnxDefaultValueHandler::SetDefaultValuesInsert(void* aRecord) const { Fill(aRecord, dvhEnginesInsert); }

void TnxDefaultValueHandler::SetDefaultValuesModify(void* aRecord) const { Fill(aRecord, dvhEnginesModify); }

bool TnxDefaultValueHandler::SetDefaultValue(void* aRecord, int32_t aField) const {
  // An index out of range, or a field without an engine, returns false and leaves the record
  // untouched.
  if (aField < 0 || aField >= static_cast<int32_t>(dvhEnginesByIndex.size())) return false;
  TnxBaseDefaultValueEngine* engine = dvhEnginesByIndex[static_cast<size_t>(aField)];
  if (!engine) return false;
  const TnxFieldDescriptor& field = engine->FieldDescriptor();
  const bool produced = engine->SetDefaultValue(static_cast<uint8_t*>(aRecord) + field.Offset());
  dvhFieldsDescriptor.SetRecordFieldNull(aField, aRecord, !produced);
  return produced;
}

}  // namespace revurov
