/*
 * Resolves record compression engines by name and implements three of them. Null rejects
 * decompression. Smart stores the record's bitmap followed by each field whose bit is clear, with
 * strings trimmed to their used bytes. Compressor passes the whole record through a compressor
 * that the descriptor's compress type picks. CreateEngine returns a Null engine when there is no
 * descriptor; otherwise it looks the descriptor's engine name up in the family registry. Smart
 * builds a per-field table (offset, length, kind) in Prepare, and CompressRecord and
 * DecompressRecord walk that table in the same order, so the stored form follows the field layout
 * exactly.
 */
#include "storage/engines/record_compression.h"

#include <cstring>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "dictionary/field_types.h"
#include "lowlevel/errors/error_codes.h"

namespace revurov {

constinit TnxClassRegistry nxRecordCompressionEngines;

namespace {

constexpr std::u16string_view kFamilyWord = u"RecordCompression";

// The record compression descriptor hangs below the record descriptor,
// which hangs below its table.
TnxFieldsDescriptor& RecordCompressionFieldsOf(TnxBaseRecordCompressionDescriptor* aDescriptor) {
  // Climbs two parents: compression descriptor, then record, then table. A null descriptor or a
  // parent of the wrong kind ends in the invalid-parameter error.
  auto* record = aDescriptor ? dynamic_cast<TnxDictionaryItem*>(aDescriptor->DirectParent()) : nullptr;
  auto* table = record ? dynamic_cast<TnxBaseTableDescriptor*>(record->DirectParent()) : nullptr;
  if (!table)
    throw EnxBaseRecordCompressionEngineException(nxeInvalidParameter,
                                                  u"Record compression descriptor without a table");
  return table->FieldsDescriptor();
}

// A registered class without a CreateCompression factory is treated as unknown.
const TnxRecordCompressionEngineClass& FindOrRaise(std::u16string_view aName) {
  const TnxSubEngineClass* c = TnxBaseRecordCompressionEngine::ClassInfo().FindEngineClass(aName);
  const auto* found = static_cast<const TnxRecordCompressionEngineClass*>(c);
  if (!found || !found->CreateCompression)
    nxRaiseUnknownEngine<EnxBaseRecordCompressionEngineException>(kFamilyWord, aName);
  return *found;
}

}  // namespace

const TnxRecordCompressionEngineClass& TnxBaseRecordCompressionEngine::ClassInfo() noexcept {
  static const TnxRecordCompressionEngineClass info{
      {{u"TnxBaseRecordCompressionEngine", &TnxBaseSubEngine::ClassInfo(), &nxRecordCompressionEngines}}};
  return info;
}

// Without a descriptor the engine gets ID 0.
TnxBaseRecordCompressionEngine::TnxBaseRecordCompressionEngine(TnxBaseRecordCompressionDescriptor* aDescriptor,
                                                               int32_t aTableVersion)
    : TnxBaseSubEngine(aDescriptor ? aDescriptor->ID() : 0, aTableVersion), brceDescriptor(aDescriptor) {}

std::unique_ptr<TnxBaseRecordCompressionEngine> TnxBaseRecordCompressionEngine::CreateEngine(
    TnxBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
  // No descriptor needs no registry lookup; it always yields a Null engine.
  if (!aDescriptor) return std::make_unique<TnxNullRecordCompressionEngine>(nullptr, aTableVersion);
  return FindOrRaise(aDescriptor->RecordCompressionEngine()).CreateCompression(aDescriptor, aTableVersion);
}

void TnxBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(TnxBaseRecordCompressionDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  FindOrRaise(aDescriptor->RecordCompressionEngine()).DoCheckValidDescriptor(*aDescriptor);
}

// ---- Null ----

std::unique_ptr<TnxBaseRecordCompressionEngine> TnxNullRecordCompressionEngine::New(
    TnxBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
  return std::make_unique<TnxNullRecordCompressionEngine>(aDescriptor, aTableVersion);
}

// Always throws: the Null engine has no stored form to read back.
void TnxNullRecordCompressionEngine::DecompressRecord(const uint8_t*, uint16_t, uint8_t*) {
  throw EnxNullRecordCompressionEngineException(
      nxeCapabilityNotSupported, u"DecompressRecord is not supported by TnxNullRecordCompressionEngine");
}

// ---- Smart ----

TnxSmartRecordCompressionEngine::TnxSmartRecordCompressionEngine(TnxBaseRecordCompressionDescriptor* aDescriptor,
                                                                 int32_t aTableVersion)
    : TnxBaseRecordCompressionEngine(aDescriptor, aTableVersion), srceFieldsDescriptor(RecordCompressionFieldsOf(aDescriptor)) {
  // Prepare fills the field table and the bitmap geometry; CompressRecord and DecompressRecord
  // depend on both.
  Prepare();
}

// Builds straight from a fields descriptor with no compression descriptor, so the ID is 0.
TnxSmartRecordCompressionEngine::TnxSmartRecordCompressionEngine(TnxFieldsDescriptor& aFields, int32_t aTableVersion)
    : TnxBaseRecordCompressionEngine(nullptr, aTableVersion), srceFieldsDescriptor(aFields) {
  Prepare();
}

std::unique_ptr<TnxBaseRecordCompressionEngine> TnxSmartRecordCompressionEngine::New(
    TnxBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
  return std::make_unique<TnxSmartRecordCompressionEngine>(aDescriptor, aTableVersion);
}

// Each field's offset and length are copied once. Any type other than the three string types is
// copied at full length. The bitmap sits at the logical record length and takes one bit per field,
// rounded up to whole bytes: 10 fields need (10+7)/8 = 2 bytes.
void TnxSmartRecordCompressionEngine::Prepare() {
  const TnxFieldsDescriptor& fields = srceFieldsDescriptor;
  const int32_t n = fields.FieldCount();
  srceFields.clear();
  srceFields.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const TnxFieldDescriptor& f = *fields.FieldDescriptor(i);
    TKind kind = TKind::Fixed;
    switch (f.FieldType()) {
      case nxtShortString: kind = TKind::ShortString; break;
      case nxtNullString: kind = TKind::NullString; break;
      case nxtWideString: kind = TKind::WideString; break;
      default: break;
    }
    srceFields.push_back({static_cast<uint32_t>(f.Offset()), static_cast<uint32_t>(f.Length()), kind});
  }
  srceBitmapOffset = static_cast<uint32_t>(fields.LogicalRecordLength());
  srceBitmapBytes = static_cast<uint32_t>((n + 7) / 8);
}

void TnxSmartRecordCompressionEngine::RaiseBadForm() const {
  throw EnxBaseRecordCompressionEngineException(nxeCorruptFile, u"Damaged compressed record");
}

namespace {

// Fixed fields of the common sizes move as one value.
inline void CopyField(uint8_t* aTo, const uint8_t* aFrom, uint32_t aLength) noexcept {
  switch (aLength) {
    case 1: *aTo = *aFrom; break;
    case 2: std::memcpy(aTo, aFrom, 2); break;
    case 4: std::memcpy(aTo, aFrom, 4); break;
    case 8: std::memcpy(aTo, aFrom, 8); break;
    default: std::memcpy(aTo, aFrom, aLength); break;
  }
}

// Bytes of a zero-terminated string of aUnit-byte characters inside
// aLength bytes, the terminator included; aLength (rounded down to whole
// characters) when there is none.
inline uint32_t TerminatedBytes(const uint8_t* aText, uint32_t aLength, uint32_t aUnit) noexcept {
  // Rounds down to whole characters, so a 7-byte wide field is scanned as 6 bytes. Wide
  // terminators are only looked for at even offsets: bytes 41 00 00 00 give 4, not 2, because the
  // pair at offset 1 is never tested.
  const uint32_t whole = aLength - aLength % aUnit;
  if (aUnit == 1) {
    const void* zero = std::memchr(aText, 0, whole);
    return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - aText) + 1 : whole;
  }
  for (uint32_t at = 0; at < whole; at += 2)
    if (aText[at] == 0 && aText[at + 1] == 0) return at + 2;
  return whole;
}

}  // namespace

// The target receives the bitmap bytes followed by each field whose bit is clear, so it needs room
// for the bitmap plus every field length. The returned size is cut to 16 bits.
uint16_t TnxSmartRecordCompressionEngine::CompressRecord(const uint8_t* aSource, uint8_t* aTarget) {
  const uint8_t* bitmap = aSource + srceBitmapOffset;
  std::memcpy(aTarget, bitmap, srceBitmapBytes);
  uint8_t* to = aTarget + srceBitmapBytes;
  for (size_t i = 0; i < srceFields.size(); ++i) {
    // Bit i lives in byte i/8 at bit position i%8; a set bit means the field is left out.
    if ((bitmap[i >> 3] >> (i & 7)) & 1) continue;
    const TField& f = srceFields[i];
    const uint8_t* from = aSource + f.Offset;
    uint32_t bytes = f.Length;
    switch (f.Kind) {
      case TKind::Fixed: break;
      case TKind::ShortString: {
        if (f.Length == 0) {
          bytes = 0;
          break;
        }
        // A length byte beyond the field is cut to the field.
        const uint32_t n = std::min<uint32_t>(*from, f.Length - 1);
        *to = static_cast<uint8_t>(n);
        std::memcpy(to + 1, from + 1, n);
        to += 1 + n;
        continue;
      }
      // Only the bytes up to and including the terminator are kept. For "ab\0" in a 10-byte field
      // that is 3 bytes.
      case TKind::NullString: bytes = TerminatedBytes(from, f.Length, 1); break;
      case TKind::WideString: bytes = TerminatedBytes(from, f.Length, 2); break;
    }
    CopyField(to, from, bytes);
    to += bytes;
  }
  return static_cast<uint16_t>(to - aTarget);
}

// InitRecord runs first, so fields with a set bit and the bytes past each stored string keep
// whatever InitRecord writes. The bitmap is copied into the target and then read from there.
void TnxSmartRecordCompressionEngine::DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) {
  srceFieldsDescriptor.InitRecord(aTarget);
  if (aSize < srceBitmapBytes) RaiseBadForm();
  uint8_t* bitmap = aTarget + srceBitmapOffset;
  std::memcpy(bitmap, aSource, srceBitmapBytes);
  const uint8_t* from = aSource + srceBitmapBytes;
  const uint8_t* const end = aSource + aSize;
  for (size_t i = 0; i < srceFields.size(); ++i) {
    if ((bitmap[i >> 3] >> (i & 7)) & 1) continue;
    const TField& f = srceFields[i];
    uint8_t* to = aTarget + f.Offset;
    const uint32_t left = static_cast<uint32_t>(end - from);
    uint32_t bytes = f.Length;
    switch (f.Kind) {
      case TKind::Fixed: break;
      case TKind::ShortString:
        if (f.Length == 0) {
          bytes = 0;
        } else {
          // A missing length byte, or one larger than the field can hold, is damage.
          if (left < 1 || *from > f.Length - 1) RaiseBadForm();
          bytes = 1u + *from;
        }
        break;
      case TKind::NullString:
      case TKind::WideString: {
        const uint32_t unit = f.Kind == TKind::NullString ? 1 : 2;
        // The search is limited to the bytes that remain, so it never reads past aSize.
        bytes = TerminatedBytes(from, std::min(left, f.Length), unit);
        // No terminator in what is there: the whole field must be.
        const uint32_t whole = f.Length - f.Length % unit;
        // A string without a terminator is accepted only when it fills the whole field. For
        // example, an 8-byte NullString with only "abc" left gives 3 bytes, no terminator and a
        // whole of 8, so it raises.
        const bool terminated = bytes >= unit && std::memcmp(from + bytes - unit, "\0\0", unit) == 0;
        if (!terminated && bytes != whole) RaiseBadForm();
        break;
      }
    }
    // This bounds fixed fields and short strings against the end of the stored form.
    if (bytes > left) RaiseBadForm();
    CopyField(to, from, bytes);
    from += bytes;
  }
}

// ---- Compressor ----

TnxCompressorRecordCompressionEngine::TnxCompressorRecordCompressionEngine(
    TnxBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : TnxBaseRecordCompressionEngine(aDescriptor, aTableVersion),
      srceFieldsDescriptor(RecordCompressionFieldsOf(aDescriptor)),
      srceRecordLength(static_cast<uint32_t>(srceFieldsDescriptor.RecordLength())) {
  // A type from 1 to 255 indexes nxCompressorClasses; any other type, or an empty slot, throws. A
  // null descriptor has already thrown in RecordCompressionFieldsOf during member initialisation.
  const int32_t type = aDescriptor->GetCompressType();
  if (type >= 1 && type <= 255) srceCompressor = nxCompressorClasses[static_cast<size_t>(type)];
  if (!srceCompressor)
    throw EnxCompressorRecordCompressionEngineException(u"Unknown CompressType \"%d\"", {static_cast<int64_t>(type)});
}

std::unique_ptr<TnxBaseRecordCompressionEngine> TnxCompressorRecordCompressionEngine::New(
    TnxBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
  return std::make_unique<TnxCompressorRecordCompressionEngine>(aDescriptor, aTableVersion);
}

uint16_t TnxCompressorRecordCompressionEngine::CompressRecord(const uint8_t* aSource, uint8_t* aTarget) {
  // The source length and the limit are both the full record length, and the result is cut to 16
  // bits.
  return static_cast<uint16_t>(srceCompressor->Compress(aSource, aTarget, srceRecordLength, srceRecordLength));
}

void TnxCompressorRecordCompressionEngine::DecompressRecord(const uint8_t* aSource, uint16_t aSize,
                                                            uint8_t* aTarget) {
  // A stored form that does not decode to a whole record is damage.
  if (!srceCompressor->Uncompress(aSource, aTarget, aSize, srceRecordLength))
    throw EnxCompressorRecordCompressionEngineException(nxeCorruptFile, u"Damaged compressed record");
}

// The family is registered before its three named classes; shutdown removes them in the opposite
// order.
void nxRecordCompressionStartup() {
  TnxBaseRecordCompressionEngine::ClassInfo().RegisterFamily();
  TnxNullRecordCompressionEngine::ClassInfo().Register(u"Null");
  TnxSmartRecordCompressionEngine::ClassInfo().Register(u"Smart");
  TnxCompressorRecordCompressionEngine::ClassInfo().Register(u"Compressor");
}

void nxRecordCompressionShutdown() noexcept {
  TnxCompressorRecordCompressionEngine::ClassInfo().Unregister();
  TnxSmartRecordCompressionEngine::ClassInfo().Unregister();
  TnxNullRecordCompressionEngine::ClassInfo().Unregister();
  TnxBaseRecordCompressionEngine::ClassInfo().UnregisterFamily();
}

}  // namespace revurov
