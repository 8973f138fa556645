/*
 * Defines a key engine for fixed-length keys of four packed integer fields: BLOB number (64-bit at
 * offset 0), field number (32-bit at 8), reference number (64-bit at 12) and insert LSN (64-bit at
 * 20). Records use the same layout at their start: BuildKey copies the key length from the record,
 * and every key, record and key-to-record comparison goes through the same field-by-field
 * CompareFields. Fields are found by case-insensitive ASCII name or by index, and they are exposed
 * to filters and as variants. A descriptor is accepted only when its class derives from the blob
 * cache key descriptor.
 */
#include "server/engines/blob_cache_key_engine.h"

#include <cstring>

#include "dictionary/descriptors/key_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/strings/utils_compare.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Name, type and byte offset of one key field, the single table that every field accessor reads.
struct TFieldInfo {
  std::u16string_view Name;
  TnxFieldType Type;
  int32_t Offset;
  bool Wide;  // 64 bits, else 32
};

// The offsets follow from packing without padding: 0 + 8, 8 + 4, 12 + 8, 20 + 8.
constexpr TFieldInfo kFields[TnxBlobCacheKeyEngine::kFieldCount] = {
    {u"BlobNr", nxtInt64, 0, true},
    {u"FieldNo", nxtInt32, 8, false},
    {u"RefNr", nxtInt64, 12, true},
    {u"InsertLSN", nxtInt64, 20, true},
};

// Case-insensitive ASCII match; -1 for an unknown name.
int32_t FieldIndexOf(std::u16string_view aName) noexcept {
  for (int32_t i = 0; i < TnxBlobCacheKeyEngine::kFieldCount; ++i)
    if (platform::AsciiSameText(aName, kFields[i].Name)) return i;
  return -1;
}

int64_t Load64(const uint8_t* p) noexcept { return static_cast<int64_t>(platform::LoadU64(p)); }
int32_t Load32(const uint8_t* p) noexcept { return static_cast<int32_t>(platform::LoadU32(p)); }

// A field count of 0 or less compares all four fields, in table order, as signed values. For
// example, a count of 2 compares BlobNr and then FieldNo, so keys that differ only in RefNr or
// InsertLSN compare equal.
int CompareFields(const uint8_t* a, const uint8_t* b, int32_t aFieldCount) noexcept {
  const int32_t n = aFieldCount <= 0 ? TnxBlobCacheKeyEngine::kFieldCount : aFieldCount;
  int r = nxCmpInt64(Load64(a), Load64(b));
  if (r != 0 || n < 2) return r;
  r = nxCmpInteger(Load32(a + 8), Load32(b + 8));
  if (r != 0 || n < 3) return r;
  r = nxCmpInt64(Load64(a + 12), Load64(b + 12));
  if (r != 0 || n < 4) return r;
  return nxCmpInt64(Load64(a + 20), Load64(b + 20));
}

// The 64-bit fields become Int64 variants, and FieldNo becomes an Integer variant.
platform::TnxVariant FieldAsVariant(const uint8_t* aKey, int32_t aField) {
  const TFieldInfo& f = kFields[aField];
  return f.Wide ? platform::TnxVariant::FromInt64(Load64(aKey + f.Offset))
                : platform::TnxVariant::FromInteger(Load32(aKey + f.Offset));
}

}  // namespace

TnxBlobCacheKeyEngine::TnxBlobCacheKeyEngine(TnxBaseKeyDescriptor& aDescriptor) : TnxBaseKeyEngine(aDescriptor) {
  SetKeyLength(kKeyLength);
}

// Raises an invalid cast unless the descriptor's class is, or derives from, the blob cache key
// descriptor class.
void TnxBlobCacheKeyEngine::CheckValidDescriptor(TnxBaseKeyDescriptor& aDescriptor) {
  if (!aDescriptor.ClassType().InheritsFrom(TnxBlobCacheKeyDescriptor::ClassInfo()))
    throw platform::EInvalidCast(platform::SInvalidCast);
}

// RefNr and InsertLSN come from the record ID, in the layout that CompareFields reads.
void TnxBlobCacheKeyEngine::StoreKey(uint8_t* aKey, TnxBlobNr aBlobNr, int32_t aFieldNo,
                                     const TnxRecID& aRecID) noexcept {
  platform::StoreU64(aKey, static_cast<uint64_t>(aBlobNr));
  platform::StoreU32(aKey + 8, static_cast<uint32_t>(aFieldNo));
  platform::StoreU64(aKey + 12, static_cast<uint64_t>(aRecID.ridRefNr));
  platform::StoreU64(aKey + 20, static_cast<uint64_t>(aRecID.ridInsertLSN));
}

// A non-empty name wins over aIndex. For an unknown field the answer is false, with size 0, a null
// value and code page 0, while aType and aIsNull are left untouched. A null key is reported as
// null with a null value; aSize stays 0 even on success.
bool TnxBlobCacheKeyEngine::GetKeyFieldForFilter(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey,
                                                 uint16_t& aType, uint16_t& aSize, bool& aIsNull,
                                                 const void*& aValue, uint16_t& aCodePage) const {
  const int32_t field = aName.empty() ? aIndex : FieldIndexOf(aName);
  aSize = 0;
  aCodePage = 0;
  aValue = nullptr;
  if (field < 0 || field >= kFieldCount) return false;
  aType = kFields[field].Type;
  aIsNull = aKey == nullptr;
  if (aKey) aValue = aKey + kFields[field].Offset;
  return true;
}

int32_t TnxBlobCacheKeyEngine::GetKeyFieldIndex(std::u16string_view aName) const { return FieldIndexOf(aName); }

InxFieldDescriptor* TnxBlobCacheKeyEngine::GetKeyFieldEngine(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= kFieldCount) return nullptr;
  return &bckeFields[aIndex];
}

int32_t TnxBlobCacheKeyEngine::GetKeyFieldOffset(int32_t aIndex) const noexcept {
  return aIndex >= 0 && aIndex < kFieldCount ? kFields[aIndex].Offset : -1;
}

void TnxBlobCacheKeyEngine::CopyKey(const uint8_t* aFrom, uint8_t* aTo) const noexcept {
  std::memmove(aTo, aFrom, kKeyLength);
}

void TnxBlobCacheKeyEngine::ClearKey(uint8_t* aKey) const noexcept {
  if (aKey) std::memset(aKey, 0, kKeyLength);
}

// The record's leading bytes already hold the key layout, so the reference number and flag are
// ignored. A null argument gives an error code in the return value rather than an exception.
uint32_t TnxBlobCacheKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, TnxRefNr, bool) const {
  if (!aRecord || !aKey) return nxeInvalidParameter;
  std::memcpy(aKey, aRecord, kKeyLength);
  return 0;
}

int TnxBlobCacheKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                                      int32_t) const {
  return CompareFields(aKey1, aKey2, aFieldCount);
}

int TnxBlobCacheKeyEngine::CompareKeyToRecord(const uint8_t* aKey, const uint8_t* aRecord, TnxRefNr,
                                              int32_t aFieldCount, int32_t) const {
  return CompareFields(aKey, aRecord, aFieldCount);
}

int TnxBlobCacheKeyEngine::CompareKeyToRecord(const uint8_t* aKey, const uint8_t* aRecord, TnxRefNr) const {
  return CompareFields(aKey, aRecord, 0);
}

int TnxBlobCacheKeyEngine::CompareRecord(const uint8_t* aRecord1, TnxRefNr, const uint8_t* aRecord2, TnxRefNr,
                                         int32_t aFieldCount, int32_t) const {
  return CompareFields(aRecord1, aRecord2, aFieldCount);
}

int TnxBlobCacheKeyEngine::CompareRecord(const uint8_t* aRecord1, TnxRefNr, const uint8_t* aRecord2,
                                         TnxRefNr) const {
  return CompareFields(aRecord1, aRecord2, 0);
}

int TnxBlobCacheKeyEngine::CompareRecord(const uint8_t* aRecord1, const uint8_t* aRecord2) const {
  return CompareFields(aRecord1, aRecord2, 0);
}

// Field -1 means the whole key as a variant array of four elements; indexes outside -1 to 3 go to
// nxCheckError first.
platform::TnxVariant TnxBlobCacheKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField) const {
  if (aField < -1 || aField >= kFieldCount) nxCheckError(nxeInvalidDescriptorNumber);
  if (!aKey) return platform::TnxVariant::Null();
  if (aField >= 0) return FieldAsVariant(aKey, aField);
  auto v = platform::TnxVariant::VarArrayCreate({{0, kFieldCount - 1}}, 0x000C /* varVariant */);
  for (int32_t i = 0; i < kFieldCount; ++i) v.PutElement({i}, FieldAsVariant(aKey, i));
  return v;
}

// Every field is a plain integer with no null flag.
bool TnxBlobCacheKeyEngine::KeyContainsNulls(const uint8_t*) const noexcept { return false; }

std::u16string TnxBlobCacheKeyEngine::TKeyField::GetName() { return std::u16string(kFields[kfIndex].Name); }

TnxFieldType TnxBlobCacheKeyEngine::TKeyField::GetFieldType() { return kFields[kfIndex].Type; }

// Registers the engine's class info at startup and removes it at shutdown.
void nxBlobCacheKeyEngineStartup() { TnxBlobCacheKeyEngine::ClassInfo().Register(); }
void nxBlobCacheKeyEngineShutdown() { TnxBlobCacheKeyEngine::ClassInfo().Unregister(); }

}  // namespace revurov
