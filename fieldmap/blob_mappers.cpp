/*
 * Builds the field mappers that move data into and out of BLOB fields between server cursors:
 * whole-BLOB copies, memo conversions between code pages and to or from wide memo, text fields
 * written into a new BLOB, and BLOB text handed to a string mapper for a text field.
 * TnxBlobMapperOf holds both sides' fields and cursors with the read and copy helpers, and its
 * TargetBlob writes a new BLOB piece by piece and deletes it unless kept. Each ClassInfo binds a
 * class name to a TryCreateBlobMapper instantiation that checks the field types, after which Make
 * picks the mapper by the class's address. kBlobRows expands into the 40 registrations that
 * nxRegisterBlobFieldMappers hands over.
 */
#include "fieldmap/blob_mappers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "dictionary/descriptors/field_descriptor.h"
#include "engine/sql_engine_classes.h"
#include "fieldmap/code_page_text.h"
#include "fieldmap/string_mappers.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/stream.h"

namespace revurov {

namespace {

using platform::LoadLE;
using platform::StoreLE;
using platform::TCodePageConverter;

constexpr uint32_t kBlobMappersMapped = 0;
// Nothing to write: the field mapper engine gives the target its default
// or null. An empty value loses nothing, so this holds under every action.
constexpr uint32_t kNothingToWrite = 1;
// The largest 32-bit length: the copy limit passed to sbcBlobCopyFrom, and the bound on target
// offsets that TargetBlob::Write checks.
constexpr uint32_t kCopyAll = 0xFFFFFFFFu;

constexpr TnxFieldTypes kBlobs = nxBlobFieldTypes;
// The byte-oriented BLOB types. Wide memo is left out because its text is UTF-16; only these types
// feed NullString, ShortString and WideString targets through the Ansi string mappers.
constexpr TnxFieldTypes kByteBlobs = nxFieldTypeBit(nxtBlob) | nxFieldTypeBit(nxtBlobMemo) | nxFieldTypeBit(nxtBlobGraphic);
constexpr TnxFieldTypes kMemo = nxFieldTypeBit(nxtBlobMemo);
constexpr TnxFieldTypes kWideMemo = nxFieldTypeBit(nxtBlobWideMemo);
constexpr TnxFieldTypes kBlobMappersShort = nxFieldTypeBit(nxtShortString);
constexpr TnxFieldTypes kNull = nxFieldTypeBit(nxtNullString);
constexpr TnxFieldTypes kWide = nxFieldTypeBit(nxtWideString);

bool Has(TnxFieldTypes aSet, TnxFieldType aType) noexcept { return (aSet & nxFieldTypeBit(aType)) != 0; }

// A BLOB field in a record holds its BLOB number as a 64-bit little-endian value, and 0 is taken
// as no BLOB.
TnxBlobNr LoadNr(const void* aField) noexcept { return LoadLE<uint64_t>(aField); }
void StoreNr(void* aField, TnxBlobNr aNr) noexcept { StoreLE<uint64_t>(aField, aNr); }

// What a BLOB read delivers, appended to a buffer the mapper reuses.
class TAppendStream final : public platform::TStream {
public:
  explicit TAppendStream(std::string& aBytes) : asBytes(aBytes) {}
  // Only Write does anything here: Read delivers nothing, and Seek answers the bytes appended so
  // far for any origin.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    // Zero or negative counts append nothing and answer 0.
    if (aCount <= 0) return 0;
    asBytes.append(static_cast<const char*>(aBuffer), static_cast<size_t>(aCount));
    return aCount;
  }
  int64_t Seek(int64_t, platform::TSeekOrigin) override { return static_cast<int64_t>(asBytes.size()); }

private:
  std::string& asBytes;
};

// Appends each unit as two little-endian bytes, so u"A" becomes the bytes 0x41 0x00; the buffer is
// resized once and filled in place.
void AppendUnits(std::u16string_view aUnits, std::string& aBytes) {
  const size_t start = aBytes.size();
  aBytes.resize(start + 2 * aUnits.size());
  char* p = aBytes.data() + start;
  for (size_t i = 0; i < aUnits.size(); ++i) StoreLE<uint16_t>(p + 2 * i, aUnits[i]);
}

// aBytes (after a byte left over from the piece before) as whole UTF-16
// units; an odd last byte waits in aCarry for the next piece.
void TakeUnits(std::string_view aBytes, std::string& aCarry, std::u16string& aUnits) {
  aUnits.clear();
  std::string_view rest = aBytes;
  // Example: a carried byte x and the piece abcd give the unit from x and a, then the unit from b
  // and c, and d waits in aCarry. With an empty piece the carried byte stays where it is.
  if (!aCarry.empty() && !rest.empty()) {
    const char pair[2] = {aCarry[0], rest[0]};
    aUnits.push_back(LoadLE<uint16_t>(pair));
    aCarry.clear();
    rest.remove_prefix(1);
  }
  const size_t n = rest.size() / 2;
  aUnits.resize(aUnits.size() + n);
  char16_t* out = aUnits.data() + aUnits.size() - n;
  for (size_t i = 0; i < n; ++i) out[i] = LoadLE<uint16_t>(rest.data() + 2 * i);
  if (rest.size() % 2 != 0) aCarry.assign(1, rest.back());
}

// Casts to a server cursor; any other cursor raises an error naming the mapper class, because BLOB
// reads and writes need the server-cursor workers.
TnxSqlAbstractCursor* BlobMappersServerCursor(TnxAbstractCursor* aCursor, const TnxFieldMapperClass& aClass) {
  auto* cursor = dynamic_cast<TnxSqlAbstractCursor*>(aCursor);
  if (!cursor)
    throw EnxBaseFieldMapperException(nxeInvalidParameter,
                                      std::u16string(aClass.Name) + u" maps BLOBs only between server cursors");
  return cursor;
}

// ---- what every BLOB mapper keeps ----

class TnxBlobMapperOf : public TnxBaseFieldMapper {
public:
  TnxBlobMapperOf(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSourceField,
                  TnxAbstractCursor* aSourceCursor, TnxFieldDescriptor& aTargetField,
                  TnxAbstractCursor* aTargetCursor)
      : bmSourceField(&aSourceField), bmTargetField(&aTargetField), bmClass(&aClass) {
    // Only a side whose field is a BLOB needs a server cursor; a text side keeps a null cursor
    // that the mapper never touches.
    if (aSourceField.IsBlob()) bmSourceCursor = BlobMappersServerCursor(aSourceCursor, aClass);
    if (aTargetField.IsBlob()) bmTargetCursor = BlobMappersServerCursor(aTargetCursor, aClass);
  }

  // The mapping method's entry point: aData is the mapper stored with it in Make or in the
  // BLOB-to-text constructor, and the call goes on to that mapper's Map.
  static uint32_t Run(const void* aData, const void* aSource, void* aTarget) {
    return static_cast<const TnxBlobMapperOf*>(aData)->Map(aSource, aTarget);
  }

protected:
  TnxSqlAbstractCursor* bmSourceCursor = nullptr;
  TnxSqlAbstractCursor* bmTargetCursor = nullptr;
  TnxFieldDescriptor* bmSourceField = nullptr;
  TnxFieldDescriptor* bmTargetField = nullptr;
  // What a null or empty source answers; see kNothingToWrite.
  uint32_t bmNullError = kNothingToWrite;
  const TnxFieldMapperClass* bmClass = nullptr;

  virtual uint32_t Map(const void* aSource, void* aTarget) const = 0;

  TnxMapperContext Context(std::u16string_view aRoutine) const { return {bmClass->Name, aRoutine}; }

  uint32_t SourceLength(TnxBlobNr aNr, uint32_t& aLength) const {
    // aLength is zeroed first, so no earlier record's length is left in it if the worker does not
    // set it.
    aLength = 0;
    return bmSourceCursor->sbcBlobGetLength(nxNullRecID, bmSourceField->Number(), aNr, aLength, false, nullptr);
  }
  // Up to aLen bytes from aOffset into aBytes (emptied first).
  uint32_t ReadSource(TnxBlobNr aNr, uint32_t aOffset, uint32_t aLen, std::string& aBytes) const {
    aBytes.clear();
    TAppendStream stream(aBytes);
    return bmSourceCursor->sbcBlobRead(nxNullRecID, bmSourceField->Number(), aNr, aOffset, aLen, stream, false,
                                       nullptr);
  }

  // The new target BLOB, written piece by piece at growing offsets. It is
  // created with the first bytes and deleted again unless kept: after a
  // failed write, and when a conversion raises half way.
  class TargetBlob {
  public:
    explicit TargetBlob(const TnxBlobMapperOf& aMapper) : tbMapper(aMapper) {}
    ~TargetBlob() { Abandon(); }
    TargetBlob(const TargetBlob&) = delete;
    TargetBlob& operator=(const TargetBlob&) = delete;

    // An empty piece writes nothing and creates no BLOB, so output that stays empty ends with Keep
    // answering kNothingToWrite.
    uint32_t Write(const void* aBytes, size_t aLen) {
      if (aLen == 0) return kBlobMappersMapped;
      // Example: after 0xFFFFFF00 bytes have been written, a piece of 0x200 bytes would pass the
      // 32-bit offset range, so it is refused before anything is created or written.
      if (aLen > kCopyAll - tbOffset)
        return EnxBaseException::nxSetMessage(nxeInvalidFieldTransformation,
                                              u"The converted text is too long for a BLOB");
      TnxSqlAbstractCursor& cursor = *tbMapper.bmTargetCursor;
      const int32_t field = tbMapper.bmTargetField->Number();
      // The BLOB is created with the first non-empty piece; a failed create leaves tbNr at 0, so
      // there is nothing to delete.
      if (tbNr == 0) {
        TnxBlobNr created = 0;
        if (const uint32_t result = cursor.sbcBlobCreate(nxNullRecID, field, created)) return result;
        tbNr = created;
      }
      const auto len = static_cast<uint32_t>(aLen);
      // A failed write deletes the BLOB made so far before its code is answered.
      if (const uint32_t result = cursor.sbcBlobWrite(nxNullRecID, field, tbNr, tbOffset, len, aBytes)) {
        Abandon();
        return result;
      }
      tbOffset += len;
      return kBlobMappersMapped;
    }
    // Stores the BLOB number in the target field; nothing written answers
    // that there is nothing to write.
    uint32_t Keep(void* aTarget) {
      if (tbNr == 0) return kNothingToWrite;
      StoreNr(aTarget, tbNr);
      // Clearing tbNr hands the BLOB over to the target field, so the destructor no longer deletes
      // it.
      tbNr = 0;
      return kBlobMappersMapped;
    }

  private:
    const TnxBlobMapperOf& tbMapper;
    TnxBlobNr tbNr = 0;
    uint32_t tbOffset = 0;

    void Abandon() noexcept {
      // tbNr is cleared before the delete, so a second call, such as the destructor's after a
      // failed write, does nothing.
      if (tbNr == 0) return;
      const TnxBlobNr nr = tbNr;
      tbNr = 0;
      // The failure that led here is the one to report, not the delete's.
      uint32_t code = 0;
      std::u16string message;
      EnxBaseException::GetLastConvertedException(code, message);
      try {
        tbMapper.bmTargetCursor->sbcBlobDelete(nxNullRecID, tbMapper.bmTargetField->Number(), nr);
      } catch (...) {
        // Workers answer codes; the caller's rollback takes a blob left.
      }
      EnxBaseException::SetLastConvertedException(code, message);
    }
  };

  // Copies the whole BLOB, up to kCopyAll bytes, into a new BLOB of the target field in one
  // server-side call. Its number goes into aTarget only on success, which is why callers zero
  // aTarget first.
  uint32_t CopyWhole(const void* aSource, void* aTarget) const {
    const TnxBlobNr source = LoadNr(aSource);
    if (source == 0) return bmNullError;
    TnxBlobNr copy = 0;
    if (const uint32_t result = bmTargetCursor->sbcBlobCopyFrom(bmSourceCursor, bmSourceField->Number(), source,
                                                                bmTargetField->Number(), copy, kCopyAll))
      return result;
    StoreNr(aTarget, copy);
    return kBlobMappersMapped;
  }

  static std::unique_ptr<TCodePageConverter> Open(uint16_t aCodePage, const TnxMapperContext& aContext,
                                                  std::u16string_view aFunction) {
    // Resolves the field's code page first, then opens a converter in the direction aFunction
    // names, with aContext for its error reports.
    return nxOpenMapperConverter(nxResolvedCodePage(aCodePage), aContext, aFunction);
  }
};

// ---- BLOB to BLOB ----

class TnxBlobCopyMapper final : public TnxBlobMapperOf {
public:
  using TnxBlobMapperOf::TnxBlobMapperOf;

private:
  uint32_t Map(const void* aSource, void* aTarget) const override {
    // The target holds 0 when the source is null or the copy fails.
    StoreNr(aTarget, 0);
    return CopyWhole(aSource, aTarget);
  }
};

// Memo to memo across code pages, memo to wide memo and back: the source
// in pieces through one converter pair, each piece's result written before
// the next is read.
class TnxBlobConvertMapper final : public TnxBlobMapperOf {
public:
  enum Kind { MemoToMemo, MemoToWideMemo, WideMemoToMemo };

  TnxBlobConvertMapper(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSourceField,
                       TnxAbstractCursor* aSourceCursor, TnxFieldDescriptor& aTargetField,
                       TnxAbstractCursor* aTargetCursor, Kind aKind)
      : TnxBlobMapperOf(aClass, aSourceField, aSourceCursor, aTargetField, aTargetCursor), bcKind(aKind) {
    const uint16_t sourceCp = aSourceField.GetUsedStorageCodePage();
    const uint16_t targetCp = aTargetField.GetUsedStorageCodePage();
    switch (aKind) {
      case MemoToMemo:
        // Equal code pages, or a field without one, keep the bytes.
        bcConvert = sourceCp != 0 && targetCp != 0 && sourceCp != targetCp;
        bcContext = Context(u"ToBlobMemoConvert");
        if (bcConvert) {
          bcWiden = Open(sourceCp, bcContext, nxWidenFunction);
          bcNarrow = Open(targetCp, bcContext, nxNarrowFunction);
        }
        break;
      // The wide memo's UTF-16 output is stored as bytes by AppendUnits, so only a widener is
      // needed here; WideMemoToMemo needs only a narrower.
      case MemoToWideMemo:
        bcContext = Context(u"ToBlobWideMemoConvert");
        bcWiden = Open(sourceCp, bcContext, nxWidenFunction);
        break;
      case WideMemoToMemo:
        bcContext = Context(u"ToBlobMemoConvert");
        bcNarrow = Open(targetCp, bcContext, nxNarrowFunction);
        break;
    }
  }

private:
  Kind bcKind;
  // Only MemoToMemo can turn this off; the other kinds always convert.
  bool bcConvert = true;
  TnxMapperContext bcContext;
  std::unique_ptr<TCodePageConverter> bcWiden;
  std::unique_ptr<TCodePageConverter> bcNarrow;
  // Reused from record to record: one piece each, whatever the BLOB's size.
  mutable std::string bcIn;
  // An odd byte of wide-memo text left at the end of one piece, waiting to be joined to the next
  // piece's first byte.
  mutable std::string bcCarry;
  mutable std::u16string bcWide;
  mutable std::string bcOut;

  uint32_t Map(const void* aSource, void* aTarget) const override {
    // Zeroing first leaves the target null on every early answer.
    StoreNr(aTarget, 0);
    if (!bcConvert) return CopyWhole(aSource, aTarget);
    const TnxBlobNr source = LoadNr(aSource);
    if (source == 0) return bmNullError;
    uint32_t length = 0;
    if (const uint32_t result = SourceLength(source, length)) return result;
    // A zero-length BLOB maps like a null one, and no target BLOB is created.
    if (length == 0) return bmNullError;
    // Converter state and the carried byte are reset, so nothing from the previous record's last
    // piece reaches this record.
    if (bcWiden) bcWiden->Reset();
    if (bcNarrow) bcNarrow->Reset();
    bcCarry.clear();
    // Declared before the loop: an early return on a failed read or write, or a conversion that
    // raises, destroys it and so deletes the partly written target BLOB.
    TargetBlob target(*this);
    uint32_t offset = 0;
    for (bool last = false; !last;) {
      // Example: a length of two and a half chunks reads two full pieces, then a half one. The
      // third read sets last, which tells the converters to flush.
      const uint32_t want = std::min(nxBlobMapperChunkSize, length - offset);
      if (const uint32_t result = ReadSource(source, offset, want, bcIn)) return result;
      offset += static_cast<uint32_t>(bcIn.size());
      // A BLOB that ends before its length said ends the text there too.
      last = bcIn.empty() || offset >= length;
      // With last set and an empty piece, the conversion still runs, so the converters flush
      // whatever they still hold.
      if (const uint32_t result = ConvertPiece(last)) return result;
      if (const uint32_t result = target.Write(bcOut.data(), bcOut.size())) return result;
    }
    // Answers kNothingToWrite when every piece converted to nothing.
    return target.Keep(aTarget);
  }

  // bcIn into bcOut.
  uint32_t ConvertPiece(bool aLast) const {
    // bcOut is cleared for each piece; its bytes are written before the next piece is converted.
    bcOut.clear();
    switch (bcKind) {
      case MemoToMemo:
        Widen(aLast);
        Narrow(bcWide, aLast);
        break;
      case MemoToWideMemo:
        Widen(aLast);
        AppendUnits(bcWide, bcOut);
        break;
      case WideMemoToMemo:
        // An odd last byte is no code unit.
        TakeUnits(bcIn, bcCarry, bcWide);
        Narrow(bcWide, aLast);
        break;
    }
    return kBlobMappersMapped;
  }
  // A failed conversion raises through bcContext instead of answering a code. Map does not catch
  // it, and the TargetBlob's destructor deletes the BLOB.
  void Widen(bool aLast) const {
    bcWide.clear();
    if (!bcWiden->ToUnicodeChunk(bcIn, aLast, bcWide)) bcContext.Raise(nxWidenFunction, nxErrorNoUnicodeTranslation);
  }
  void Narrow(std::u16string_view aText, bool aLast) const {
    if (!bcNarrow->FromUnicodeChunk(aText, aLast, bcOut)) bcContext.Raise(nxNarrowFunction, nxErrorNoUnicodeTranslation);
  }
};

// ---- text fields to BLOB ----

class TnxTextToBlobMapper final : public TnxBlobMapperOf {
public:
  TnxTextToBlobMapper(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSourceField,
                      TnxAbstractCursor* aSourceCursor, TnxFieldDescriptor& aTargetField,
                      TnxAbstractCursor* aTargetCursor)
      : TnxBlobMapperOf(aClass, aSourceField, aSourceCursor, aTargetField, aTargetCursor),
        tbSourceType(aSourceField.FieldType()),
        tbTargetType(aTargetField.FieldType()),
        tbSourceLength(std::max(aSourceField.Length(), 0)) {
    const uint16_t sourceCp = aSourceField.GetUsedStorageCodePage();
    const uint16_t targetCp = aTargetField.GetUsedStorageCodePage();
    // A wide source is narrowed only for a memo target; for any other BLOB target its UTF-16 is
    // stored as little-endian bytes. An Ansi source is widened for a wide memo, widened and
    // narrowed for a memo of another code page, and otherwise stored unchanged.
    if (tbSourceType == nxtWideString) {
      if (tbTargetType == nxtBlobMemo) {
        tbContext = Context(u"ToBlobMemoConvert");
        tbNarrow = Open(targetCp, tbContext, nxNarrowFunction);
      }
    } else if (tbTargetType == nxtBlobWideMemo) {
      tbContext = Context(u"ToBlobWideMemoConvert");
      tbWiden = Open(sourceCp, tbContext, nxWidenFunction);
    } else if (tbTargetType == nxtBlobMemo && sourceCp != 0 && targetCp != 0 && sourceCp != targetCp) {
      tbContext = Context(u"ToBlobMemoConvert");
      tbWiden = Open(sourceCp, tbContext, nxWidenFunction);
      tbNarrow = Open(targetCp, tbContext, nxNarrowFunction);
    }
  }

private:
  TnxFieldType tbSourceType;
  TnxFieldType tbTargetType;
  // The source field's length in bytes, never below 0; it bounds what AnsiText and WideText read.
  size_t tbSourceLength;
  TnxMapperContext tbContext;
  std::unique_ptr<TCodePageConverter> tbWiden;
  std::unique_ptr<TCodePageConverter> tbNarrow;
  mutable std::u16string tbWide;
  mutable std::string tbOut;

  uint32_t Map(const void* aSource, void* aTarget) const override {
    StoreNr(aTarget, 0);
    tbOut.clear();
    // Each conversion is one whole call with the last flag set, after a Reset that drops any state
    // left from the previous record.
    if (tbSourceType == nxtWideString) {
      const std::u16string_view text = WideText(aSource);
      // Empty text maps like null, and no target BLOB is made.
      if (text.empty()) return bmNullError;
      if (tbNarrow) {
        tbNarrow->Reset();
        if (!tbNarrow->FromUnicodeChunk(text, true, tbOut))
          tbContext.Raise(nxNarrowFunction, nxErrorNoUnicodeTranslation);
      } else {
        AppendUnits(text, tbOut);
      }
    } else {
      const std::string_view text = AnsiText(aSource);
      if (text.empty()) return bmNullError;
      if (tbWiden) {
        tbWiden->Reset();
        tbWide.clear();
        if (!tbWiden->ToUnicodeChunk(text, true, tbWide)) tbContext.Raise(nxWidenFunction, nxErrorNoUnicodeTranslation);
        if (tbNarrow) {
          tbNarrow->Reset();
          if (!tbNarrow->FromUnicodeChunk(tbWide, true, tbOut))
            tbContext.Raise(nxNarrowFunction, nxErrorNoUnicodeTranslation);
        } else {
          AppendUnits(tbWide, tbOut);
        }
      } else {
        tbOut.assign(text);
      }
    }
    TargetBlob target(*this);
    if (const uint32_t result = target.Write(tbOut.data(), tbOut.size())) return result;
    // Keep answers something other than mapped only when nothing was written, and that becomes
    // bmNullError.
    return target.Keep(aTarget) == kBlobMappersMapped ? kBlobMappersMapped : bmNullError;
  }

  // At most the field's length less one: a length byte or a terminator
  // that lies will not take the read beyond the field.
  std::string_view AnsiText(const void* aSource) const noexcept {
    const auto* p = static_cast<const char*>(aSource);
    // Example: a ShortString field of length 11 gives room 10, so a length byte of 200 reads only
    // the 10 bytes after it. A NullString with no terminator in its first 10 bytes is cut at 10.
    const size_t room = tbSourceLength > 0 ? tbSourceLength - 1 : 0;
    if (tbSourceType == nxtShortString) return {p + 1, std::min<size_t>(static_cast<uint8_t>(p[0]), room)};
    return {p, strnlen(p, room)};
  }
  std::u16string_view WideText(const void* aSource) const {
    const auto* p = static_cast<const uint8_t*>(aSource);
    // Example: a field of 42 bytes gives at most 20 units, and reading stops at the first zero
    // unit.
    const size_t units = tbSourceLength >= 2 ? tbSourceLength / 2 - 1 : 0;
    tbWide.clear();
    for (size_t i = 0; i < units; ++i) {
      const char16_t unit = LoadLE<uint16_t>(p + 2 * i);
      if (unit == 0) break;
      tbWide.push_back(unit);
    }
    // The view points into tbWide. Nothing in Map's wide branch changes tbWide afterwards, so the
    // view stays valid while it is used.
    return tbWide;
  }
};

// ---- BLOB to text fields ----

// Reads the whole text and hands it, terminated, to a string mapper made
// with the BLOB field as its source, so that the mapper checks or cuts the
// text as a whole.
class TnxBlobToTextMapper final : public TnxBlobMapperOf {
public:
  TnxBlobToTextMapper(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSourceField,
                      TnxAbstractCursor* aSourceCursor, TnxFieldDescriptor& aTargetField,
                      TnxAbstractCursor* aTargetCursor, const TnxFieldMapperDescriptor* aMapperDesc,
                      const TnxFieldMapperClass& aNestedClass, TnxMappingMethod& aMapper)
      : TnxBlobMapperOf(aClass, aSourceField, aSourceCursor, aTargetField, aTargetCursor),
        btWide(aSourceField.FieldType() == nxtBlobWideMemo) {
    // The nested string mapper sees the BLOB field as its source and the gathered text as that
    // field's bytes. If it gives no mapping method, aMapper stays unassigned and Make drops this
    // mapper.
    btStringMapper = nxCreateStringMapper(aNestedClass, aSourceField, aTargetField, aMapperDesc, btMappingMethod);
    if (btMappingMethod.Assigned()) aMapper = {&Run, this};
  }

private:
  bool btWide;
  std::unique_ptr<TnxBaseFieldMapper> btStringMapper;
  TnxMappingMethod btMappingMethod;
  mutable std::string btText;
  mutable std::string btPiece;

  uint32_t Map(const void* aSource, void* aTarget) const override {
    const TnxBlobNr source = LoadNr(aSource);
    if (source == 0) return bmNullError;
    uint32_t length = 0;
    if (const uint32_t result = SourceLength(source, length)) return result;
    if (length == 0) return bmNullError;
    btText.clear();
    // Reads pieces until the length is reached, a read delivers nothing, or a terminator shows up;
    // a failed read answers its code with nothing mapped.
    for (uint32_t offset = 0; offset < length;) {
      const uint32_t want = std::min(nxBlobMapperChunkSize, length - offset);
      if (const uint32_t result = ReadSource(source, offset, want, btPiece)) return result;
      if (btPiece.empty()) break;
      offset += static_cast<uint32_t>(btPiece.size());
      btText.append(btPiece);
      // The text ends at its terminator: what follows is never read.
      if (EndsInside(btPiece)) break;
    }
    if (btWide) {
      // Wide text is cut to whole units before two zero bytes end it, while Ansi text gets one
      // zero byte. Either way the text ends in a terminator.
      btText.resize(btText.size() & ~size_t{1});
      btText.append(2, '\0');
    } else {
      btText.push_back('\0');
    }
    // The nested mapper reads the buffer as its source record data and writes aTarget; its answer
    // is this mapper's answer.
    return btMappingMethod(btText.data(), aTarget);
  }

  bool EndsInside(std::string_view aPiece) const noexcept {
    if (!btWide) return aPiece.find('\0') != std::string_view::npos;
    // Units start at even offsets of the text; pieces are even but a last
    // one, so the text's units are the piece's too.
    const size_t start = btText.size() - aPiece.size();
    for (size_t i = (start % 2 == 0 ? 0 : 1); i + 1 < aPiece.size(); i += 2)
      if (aPiece[i] == 0 && aPiece[i + 1] == 0) return true;
    return false;
  }
};

// ---- the classes ----

std::unique_ptr<TnxBaseFieldMapper> Make(const TnxFieldMapperClass& aClass, TnxFieldDescriptor& aSource,
                                         TnxAbstractCursor* aSourceCursor, TnxFieldDescriptor& aTarget,
                                         TnxAbstractCursor* aTargetCursor, const TnxFieldMapperDescriptor* aDesc,
                                         TnxMappingMethod& aMapper) {
  using Convert = TnxBlobConvertMapper;
  // The mapper is picked by the address of the class info; TryCreateBlobMapper has already checked
  // the field types.
  std::unique_ptr<TnxBlobMapperOf> mapper;
  // BLOB-to-text mappers set aMapper in their constructor. If the nested string mapper gave no
  // method, aMapper is still clear, because TryCreateBlobMapper cleared it, so the new mapper is
  // freed and null is answered.
  auto nested = [&](const TnxFieldMapperClass& aNested) -> std::unique_ptr<TnxBaseFieldMapper> {
    auto m = std::make_unique<TnxBlobToTextMapper>(aClass, aSource, aSourceCursor, aTarget, aTargetCursor, aDesc,
                                                    aNested, aMapper);
    if (!aMapper.Assigned()) return nullptr;
    return m;
  };
  if (&aClass == &TnxBlobMapper::ClassInfo)
    mapper = std::make_unique<TnxBlobCopyMapper>(aClass, aSource, aSourceCursor, aTarget, aTargetCursor);
  else if (&aClass == &TnxBlobMemoToBlobMemoMapper::ClassInfo)
    mapper = std::make_unique<Convert>(aClass, aSource, aSourceCursor, aTarget, aTargetCursor, Convert::MemoToMemo);
  else if (&aClass == &TnxBlobMemoToBlobWideMemoMapper::ClassInfo)
    mapper =
        std::make_unique<Convert>(aClass, aSource, aSourceCursor, aTarget, aTargetCursor, Convert::MemoToWideMemo);
  else if (&aClass == &TnxBlobWideMemoToBlobMemoMapper::ClassInfo)
    mapper =
        std::make_unique<Convert>(aClass, aSource, aSourceCursor, aTarget, aTargetCursor, Convert::WideMemoToMemo);
  else if (&aClass == &TnxNullStringToBlobMapper::ClassInfo || &aClass == &TnxShortStringToBlobMapper::ClassInfo ||
           &aClass == &TnxWideStringToBlobMapper::ClassInfo)
    mapper = std::make_unique<TnxTextToBlobMapper>(aClass, aSource, aSourceCursor, aTarget, aTargetCursor);
  // The whole text goes through the string mappers as NullString text
  // (zero-terminated, any length): a ShortString layout would cut it to
  // 255 bytes before the check could see it.
  else if (&aClass == &TnxBlobToNullStringMapper::ClassInfo)
    return nested(TnxNullStringToNullStringMapper::ClassInfo);
  else if (&aClass == &TnxBlobToShortStringMapper::ClassInfo)
    return nested(TnxNullStringToShortStringMapper::ClassInfo);
  else if (&aClass == &TnxBlobToWideStringMapper::ClassInfo)
    return nested(TnxAnsiStringToWideStringMapper::ClassInfo);
  else if (&aClass == &TnxBlobWideMemoToAnsiStringMapper::ClassInfo)
    return nested(TnxWideStringToAnsiStringMapper::ClassInfo);
  else if (&aClass == &TnxBlobWideMemoToWideStringMapper::ClassInfo)
    return nested(TnxWideStringToWideStringMapper::ClassInfo);
  // A class not named above answers null, with aMapper left clear.
  if (!mapper) return nullptr;
  // The mapping method carries the mapper itself as its data, so the mapper has to outlive every
  // call; the caller owns it through the returned pointer.
  aMapper = {&TnxBlobMapperOf::Run, mapper.get()};
  return mapper;
}

template <TnxFieldTypes kSources, TnxFieldTypes kTargets>
std::unique_ptr<TnxBaseFieldMapper> TryCreateBlobMapper(const TnxFieldMapperClass& aClass,
                                                        TnxFieldDescriptor& aSourceField,
                                                        TnxAbstractCursor* aSourceCursor,
                                                        TnxFieldDescriptor& aTargetField,
                                                        TnxAbstractCursor* aTargetCursor,
                                                        const TnxFieldMapperDescriptor* aMapperDesc,
                                                        TnxMappingMethod& aMapper) {
  // Cleared first, so that every null answer leaves no method behind.
  aMapper.Clear();
  // Example: the WideMemoToAnsiString instantiation accepts a wide-memo source with a NullString
  // or ShortString target, and answers null for any other pair.
  if (!Has(kSources, aSourceField.FieldType()) || !Has(kTargets, aTargetField.FieldType())) return nullptr;
  return Make(aClass, aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper);
}

}  // namespace

// Each class info pairs a class name with the instantiation whose source and target type sets that
// class accepts.
const TnxFieldMapperClass TnxBlobMapper::ClassInfo{u"TnxBlobMapper", &TryCreateBlobMapper<kBlobs, kBlobs>};
const TnxFieldMapperClass TnxBlobMemoToBlobMemoMapper::ClassInfo{u"TnxBlobMemoToBlobMemoMapper",
                                                                 &TryCreateBlobMapper<kMemo, kMemo>};
const TnxFieldMapperClass TnxBlobMemoToBlobWideMemoMapper::ClassInfo{u"TnxBlobMemoToBlobWideMemoMapper",
                                                                     &TryCreateBlobMapper<kMemo, kWideMemo>};
const TnxFieldMapperClass TnxBlobWideMemoToBlobMemoMapper::ClassInfo{u"TnxBlobWideMemoToBlobMemoMapper",
                                                                     &TryCreateBlobMapper<kWideMemo, kMemo>};
const TnxFieldMapperClass TnxNullStringToBlobMapper::ClassInfo{u"TnxNullStringToBlobMapper",
                                                               &TryCreateBlobMapper<kNull, kBlobs>};
const TnxFieldMapperClass TnxShortStringToBlobMapper::ClassInfo{u"TnxShortStringToBlobMapper",
                                                                &TryCreateBlobMapper<kBlobMappersShort, kBlobs>};
const TnxFieldMapperClass TnxWideStringToBlobMapper::ClassInfo{u"TnxWideStringToBlobMapper",
                                                               &TryCreateBlobMapper<kWide, kBlobs>};
const TnxFieldMapperClass TnxBlobToNullStringMapper::ClassInfo{u"TnxBlobToNullStringMapper",
                                                               &TryCreateBlobMapper<kByteBlobs, kNull>};
const TnxFieldMapperClass TnxBlobToShortStringMapper::ClassInfo{u"TnxBlobToShortStringMapper",
                                                                &TryCreateBlobMapper<kByteBlobs, kBlobMappersShort>};
const TnxFieldMapperClass TnxBlobToWideStringMapper::ClassInfo{u"TnxBlobToWideStringMapper",
                                                               &TryCreateBlobMapper<kByteBlobs, kWide>};
const TnxFieldMapperClass TnxBlobWideMemoToAnsiStringMapper::ClassInfo{
    u"TnxBlobWideMemoToAnsiStringMapper", &TryCreateBlobMapper<kWideMemo, kBlobMappersShort | kNull>};
const TnxFieldMapperClass TnxBlobWideMemoToWideStringMapper::ClassInfo{u"TnxBlobWideMemoToWideStringMapper",
                                                                       &TryCreateBlobMapper<kWideMemo, kWide>};

namespace {

// Target lists for kBlobRows; each row pairs one source type and class with one of these lists.
constexpr TnxFieldType kAllBlobs[] = {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic};
constexpr TnxFieldType kByteBlobTargets[] = {nxtBlob, nxtBlobGraphic};
constexpr TnxFieldType kWideMemoCopyTargets[] = {nxtBlob, nxtBlobWideMemo, nxtBlobGraphic};
constexpr TnxFieldType kMemoTarget[] = {nxtBlobMemo};
constexpr TnxFieldType kWideMemoTarget[] = {nxtBlobWideMemo};
constexpr TnxFieldType kNullTarget[] = {nxtNullString};
constexpr TnxFieldType kShortTarget[] = {nxtShortString};
constexpr TnxFieldType kWideTarget[] = {nxtWideString};
constexpr TnxFieldType kAnsiTargets[] = {nxtNullString, nxtShortString};

struct Row {
  TnxFieldType Source;
  TnxBaseFieldMapperClass Class;
  std::span<const TnxFieldType> Targets;
};

// Memo gets the plain copy only toward Blob and Graphic, and wide memo only toward Blob, WideMemo
// and Graphic. Memo-to-memo and every memo/wide-memo pair go through the converting classes
// instead.
constexpr Row kBlobRows[] = {
    {nxtBlob, &TnxBlobMapper::ClassInfo, kAllBlobs},
    {nxtBlob, &TnxBlobToNullStringMapper::ClassInfo, kNullTarget},
    {nxtBlob, &TnxBlobToShortStringMapper::ClassInfo, kShortTarget},
    {nxtBlob, &TnxBlobToWideStringMapper::ClassInfo, kWideTarget},
    {nxtBlobMemo, &TnxBlobMapper::ClassInfo, kByteBlobTargets},
    {nxtBlobMemo, &TnxBlobMemoToBlobMemoMapper::ClassInfo, kMemoTarget},
    {nxtBlobMemo, &TnxBlobMemoToBlobWideMemoMapper::ClassInfo, kWideMemoTarget},
    {nxtBlobMemo, &TnxBlobToNullStringMapper::ClassInfo, kNullTarget},
    {nxtBlobMemo, &TnxBlobToShortStringMapper::ClassInfo, kShortTarget},
    {nxtBlobMemo, &TnxBlobToWideStringMapper::ClassInfo, kWideTarget},
    {nxtBlobGraphic, &TnxBlobMapper::ClassInfo, kAllBlobs},
    {nxtBlobGraphic, &TnxBlobToNullStringMapper::ClassInfo, kNullTarget},
    {nxtBlobGraphic, &TnxBlobToShortStringMapper::ClassInfo, kShortTarget},
    {nxtBlobGraphic, &TnxBlobToWideStringMapper::ClassInfo, kWideTarget},
    {nxtShortString, &TnxShortStringToBlobMapper::ClassInfo, kAllBlobs},
    {nxtNullString, &TnxNullStringToBlobMapper::ClassInfo, kAllBlobs},
    {nxtWideString, &TnxWideStringToBlobMapper::ClassInfo, kAllBlobs},
    {nxtBlobWideMemo, &TnxBlobMapper::ClassInfo, kWideMemoCopyTargets},
    {nxtBlobWideMemo, &TnxBlobWideMemoToBlobMemoMapper::ClassInfo, kMemoTarget},
    {nxtBlobWideMemo, &TnxBlobWideMemoToAnsiStringMapper::ClassInfo, kAnsiTargets},
    {nxtBlobWideMemo, &TnxBlobWideMemoToWideStringMapper::ClassInfo, kWideTarget},
};

// The Blob, Memo, Graphic and WideMemo sources give 7 pairs each and the three string types 4
// each, so 28 + 12 = 40. The assertion catches any edit of the rows that changes this count.
constexpr size_t kBlobRegistrationCount = [] {
  size_t n = 0;
  for (const Row& row : kBlobRows) n += row.Targets.size();
  return n;
}();
static_assert(kBlobRegistrationCount == 40);

// Expands the rows at compile time into one registration per target, in row order.
constexpr auto kBlobRegistrations = [] {
  std::array<TnxFieldMapperRegistration, kBlobRegistrationCount> result{};
  size_t i = 0;
  for (const Row& row : kBlobRows)
    for (TnxFieldType target : row.Targets) result[i++] = {row.Source, target, row.Class};
  return result;
}();

}  // namespace

std::span<const TnxFieldMapperRegistration> nxBlobFieldMapperRegistrations() noexcept { return kBlobRegistrations; }

void nxRegisterBlobFieldMappers() {
  // Registers every pair in table order through nxRegisterFieldMapper.
  for (const TnxFieldMapperRegistration& r : kBlobRegistrations) nxRegisterFieldMapper(r.Class, r.Source, r.Target);
}

}  // namespace revurov
