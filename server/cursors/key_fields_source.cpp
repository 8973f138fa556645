/*
 * Answers field questions about the owning cursor's index key by forwarding each one to the key
 * engine of that cursor's index engine. The index engine is looked up again on every call, so a
 * change of index is seen at once. With no index engine every answer is empty: 0 fields, offset 0,
 * -1 for a name, a nil descriptor, an empty variant and false for a filter field.
 */
#include "server/cursors/key_fields_source.h"

#include "dictionary/keys/key_engine.h"
#include "index/index_engines.h"
#include "platform/rtl/variant.h"
#include "server/cursors/server_table_cursor.h"

namespace revurov {

const TnxBaseKeyEngine* TnxKeyFieldsSource::KeyEngine() const noexcept {
  TnxBaseIndexEngine* index = kfsOwner.IndexEngine();
  // Nil when the owner has no index engine; each method below tests for that before use.
  return index ? &index->KeyEngine() : nullptr;
}

int32_t TnxKeyFieldsSource::GetFieldCount() const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  return keys ? keys->GetFieldCount() : 0;
}

bool TnxKeyFieldsSource::GetFieldForFilter(int32_t aField, const char* aName, const uint8_t* aData, uint16_t& aType,
                                           uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                           uint16_t& aCodePage) const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  // False also when there is no index engine, so a filter sees the field as unavailable.
  return keys && keys->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
}

platform::TnxVariant TnxKeyFieldsSource::GetFieldAsVariant(const uint8_t* aKey, int32_t aField) const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  return keys ? keys->KeyAsVariant(aKey, aField) : platform::TnxVariant();
}

int32_t TnxKeyFieldsSource::GetFieldFromName(std::u16string_view aName) const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  // -1 marks a name that is not found, and also the case of no index engine.
  return keys ? keys->GetKeyFieldIndex(aName) : -1;
}

InxFieldDescriptor* TnxKeyFieldsSource::GetFieldDescriptor(int32_t aField) const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  return keys ? keys->GetKeyFieldEngine(aField) : nullptr;
}

int32_t TnxKeyFieldsSource::GetFieldsOffset() const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  return keys ? keys->GetFieldsOffset() : 0;
}

}  // namespace revurov
