/*
 * Implements the two fulltext token key descriptors: setters that guard against read-only items,
 * key lengths worked out from the token size and options, equality over all settings, and
 * versioned stream formats. Each class writes its base key data first and then a version word
 * followed by its own fields, and its loader reads them back in that same order. Token sizes from
 * both setters and streams pass through nxClampTokenSize.
 */
#include "dictionary/descriptors/token_key_descriptors.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/tagged_stream.h"

namespace revurov {

// Pulls any size into 1 to nxMaxTokenSize. For example, 0 or a negative value becomes 1, and 5000
// becomes 1024.
int32_t nxClampTokenSize(int32_t aValue) noexcept { return std::clamp(aValue, int32_t{1}, nxMaxTokenSize); }

// ---- TnxBitArrayTokenKeyDescriptor ----

void TnxBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue) {
  // Each setter calls CheckReadOnly before it changes anything, so a read-only descriptor keeps
  // its value.
  CheckReadOnly();
  batkdMaxTokenSize = nxClampTokenSize(aValue);
}
void TnxBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool aValue) {
  CheckReadOnly();
  batkdPerFieldIndex = aValue;
}
void TnxBitArrayTokenKeyDescriptor::SetReverse(bool aValue) {
  CheckReadOnly();
  batkdReverse = aValue;
}
void TnxBitArrayTokenKeyDescriptor::SetLocale(uint32_t aValue) {
  CheckReadOnly();
  batkdLocale = aValue;
}
void TnxBitArrayTokenKeyDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  batkdFlags = aValue;
}

// Two bytes per UTF-16 code unit of token, 4 bytes for the segment and length words, and 2 more
// when a field number is kept. For example, a size of 20 with PerFieldIndex gives 2*20+4+2 = 46.
uint32_t TnxBitArrayTokenKeyDescriptor::GetKeyLen() const {
  return 2 * static_cast<uint32_t>(batkdMaxTokenSize) + 4 + (batkdPerFieldIndex ? 2 : 0);
}

// Base key settings must match first; an item of another class fails the cast and compares
// unequal.
bool TnxBitArrayTokenKeyDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseKeyDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxBitArrayTokenKeyDescriptor*>(aItem);
  return other && batkdMaxTokenSize == other->batkdMaxTokenSize &&
         batkdPerFieldIndex == other->batkdPerFieldIndex && batkdReverse == other->batkdReverse &&
         batkdLocale == other->batkdLocale && batkdFlags == other->batkdFlags;
}

// The version word is always 1 here; LoadFromReader rejects any other value and reads the fields
// in this order.
void TnxBitArrayTokenKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteInteger(batkdMaxTokenSize);
  aWriter.WriteBoolean(batkdPerFieldIndex);
  aWriter.WriteBoolean(batkdReverse);
  aWriter.WriteInteger(static_cast<int32_t>(batkdLocale));
  aWriter.WriteInteger(static_cast<int32_t>(batkdFlags));
}

void TnxBitArrayTokenKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseKeyDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EnxBitArrayTokenKeyDescriptorException(nxeIncompatibleStream);
  // A stream value outside 1 to nxMaxTokenSize is clamped rather than refused.
  batkdMaxTokenSize = nxClampTokenSize(aReader.ReadInteger());
  batkdPerFieldIndex = aReader.ReadBoolean();
  batkdReverse = aReader.ReadBoolean();
  batkdLocale = static_cast<uint32_t>(aReader.ReadInteger());
  batkdFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

// ---- TnxMainIndexTokenKeyDescriptor ----

void TnxMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue) {
  CheckReadOnly();
  mitkdMaxTokenSize = nxClampTokenSize(aValue);
}
void TnxMainIndexTokenKeyDescriptor::SetIncludeLocation(bool aValue) {
  CheckReadOnly();
  mitkdIncludeLocation = aValue;
}
void TnxMainIndexTokenKeyDescriptor::SetLocale(uint32_t aValue) {
  CheckReadOnly();
  mitkdLocale = aValue;
}
void TnxMainIndexTokenKeyDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  mitkdFlags = aValue;
}

uint32_t TnxMainIndexTokenKeyDescriptor::GetKeyLen() const {
  // Two bytes per code unit, a 2-byte length word, and 4 bytes for the location. For example, a
  // size of 20 gives 42, or 46 with a location.
  return 2 * static_cast<uint32_t>(mitkdMaxTokenSize) + 2 + (mitkdIncludeLocation ? 4 : 0);
}

bool TnxMainIndexTokenKeyDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseKeyDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxMainIndexTokenKeyDescriptor*>(aItem);
  return other && mitkdMaxTokenSize == other->mitkdMaxTokenSize &&
         mitkdIncludeLocation == other->mitkdIncludeLocation && mitkdLocale == other->mitkdLocale &&
         mitkdFlags == other->mitkdFlags;
}

void TnxMainIndexTokenKeyDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // Refused before anything reaches the writer, so an old reader never gets a partial item.
  if (mitkdIncludeLocation && aClientVersion < nxClientVersionTokenLocation)
    throw EnxMainIndexTokenKeyDescriptorException(nxeIncompatibleVersion);
  TnxBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Version 2 marks the trailing boolean written below; version 1 streams end after the flags.
  aWriter.WriteInteger(int32_t{mitkdIncludeLocation ? 2 : 1});
  aWriter.WriteInteger(mitkdMaxTokenSize);
  aWriter.WriteInteger(static_cast<int32_t>(mitkdLocale));
  aWriter.WriteInteger(static_cast<int32_t>(mitkdFlags));
  if (mitkdIncludeLocation) aWriter.WriteBoolean(true);
}

void TnxMainIndexTokenKeyDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxBaseKeyDescriptor::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EnxMainIndexTokenKeyDescriptorException(nxeIncompatibleStream);
  mitkdMaxTokenSize = nxClampTokenSize(aReader.ReadInteger());
  mitkdLocale = static_cast<uint32_t>(aReader.ReadInteger());
  mitkdFlags = static_cast<uint32_t>(aReader.ReadInteger());
  // Short-circuit evaluation means the boolean is read only for version 2; a version 1 stream
  // leaves the location off.
  mitkdIncludeLocation = version == 2 && aReader.ReadBoolean();
}

}  // namespace revurov
