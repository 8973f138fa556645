/*
 * Turns records into tokens for fulltext indexing. An extractor hub holds one extractor cursor
 * engine per extractor of its table engine and pulls their tokens in order, stamping each with
 * that extractor's position as its field. A field extractor reads one string, memo or wide memo
 * field of the record primed by Initialize and yields at most one token per record, converting
 * bytes through the field's storage code page or widening them byte by byte. An extractor whose
 * table engine has a filter hub sends its raw tokens through that hub by way of a redirector, so
 * callers of NextToken see filtered tokens.
 */
#include "server/engines/fulltext_extractors.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "engine/abstract_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/strings/utils_locale.h"
#include "lowlevel/wide_strings/wide_string.h"
#include "platform/nls.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/stream.h"
#include "server/engines/fulltext_engine_base.h"
#include "server/engines/fulltext_filters.h"
#include "server/engines/fulltext_table_engine.h"
#include "storage/deadline.h"

namespace revurov {

constinit TnxClassRegistry nxTokenExtractorCursorEngines;

namespace {

// The cursor class name is the table engine class name with "TableEngine" replaced by
// "CursorEngine"; a missing class or a missing Create raises the unknown-engine error.
const TnxTokenExtractorCursorEngineClass& ExtractorClassFor(const TnxBaseTokenExtractorTableEngine& aTableEngine) {
  const std::u16string name = nxReplaceEngineWord(aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
  const auto* engineClass =
      nxFindClassAs<TnxTokenExtractorCursorEngineClass>(TnxBaseTokenExtractorCursorEngine::ClassInfo(), name);
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxBaseTokenExtractorCursorEngineException>(u"TokenExtractor", name);
  return *engineClass;
}

// Collects what a BLOB read delivers, never more than was asked for.
class TBlobBytesStream final : public platform::TStream {
public:
  explicit TBlobBytesStream(std::string& aBytes, size_t aLimit) : bbBytes(aBytes), bbLimit(aLimit) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // Bytes beyond the limit are dropped, but the full count is still reported, so the blob read
  // never sees a short write. The stored text never grows past bbLimit, because n is at most the
  // room left.
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (aCount <= 0) return 0;
    const size_t room = bbLimit - bbBytes.size();
    const size_t n = std::min(room, static_cast<size_t>(aCount));
    bbBytes.append(static_cast<const char*>(aBuffer), n);
    return aCount;
  }
  // Seeking does not move anything; it only reports how many bytes have been collected.
  int64_t Seek(int64_t, platform::TSeekOrigin) override { return static_cast<int64_t>(bbBytes.size()); }

private:
  std::string& bbBytes;
  size_t bbLimit;
};

class TTimeoutNesting {
public:
  // Enters timeout nesting on construction and leaves it on destruction, so the nesting is
  // balanced on every way out, including exceptions.
  TTimeoutNesting() noexcept { nxEnterTimeoutNesting(); }
  ~TTimeoutNesting() { nxLeaveTimeoutNesting(); }
  TTimeoutNesting(const TTimeoutNesting&) = delete;
  TTimeoutNesting& operator=(const TTimeoutNesting&) = delete;
};

std::u16string Widen(std::string_view aBytes) {
  std::u16string result(aBytes.size(), u'\0');
  for (size_t i = 0; i < aBytes.size(); ++i) result[i] = static_cast<uint8_t>(aBytes[i]);
  return result;
}

std::u16string Convert(std::string_view aBytes, uint16_t aCodePage, std::u16string_view aContext) {
  // Empty input returns at once, because MultiByteToWideChar answers 0 for it, and 0 would be
  // taken as a failure.
  if (aBytes.empty()) return {};
  const int len = static_cast<int>(aBytes.size());
  // The first call only measures the output length; the second call fills a buffer of exactly that
  // size. Either call failing raises the last OS error with aContext.
  const int n = platform::MultiByteToWideChar(aCodePage, 0, aBytes.data(), len, nullptr, 0);
  if (n == 0) nxRaiseLastOSError(aContext, 0);
  std::u16string result(static_cast<size_t>(n), u'\0');
  if (platform::MultiByteToWideChar(aCodePage, 0, aBytes.data(), len, result.data(), n) == 0)
    nxRaiseLastOSError(aContext, 0);
  return result;
}

constexpr std::u16string_view kShortStringContext =
    u"TnxFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar";
constexpr std::u16string_view kNullStringContext =
    u"TnxFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar";

}  // namespace

// ---- redirector ----

void TnxTokenExtractorSourceRedirectorCursorEngine::Reset() { tesrceParent.ResetInternal(); }
// Reaches the parent's internal token source directly, so the filter hub reads raw tokens and does
// not loop back into the parent's NextToken, which would go to that same filter hub.
InxTokenRef TnxTokenExtractorSourceRedirectorCursorEngine::NextToken() { return tesrceParent.NextTokenInternal(); }

// ---- TnxBaseTokenExtractorCursorEngine ----

TnxBaseTokenExtractorCursorEngine::TnxBaseTokenExtractorCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                                     TnxBaseTokenExtractorTableEngine& aTableEngine,
                                                                     TnxAbstractCursor* aCursor,
                                                                     TnxTokenExtractorHubCursorEngine* aHub)
    : TnxBaseTokenSourceCursorEngine(aParent),
      bteceParentTokenExtractorHubCursorEngine(aHub),
      bteceTokenExtractorTableEngine(aTableEngine),
      bteceCursor(aCursor) {}

TnxBaseTokenExtractorCursorEngine::~TnxBaseTokenExtractorCursorEngine() {
  // The chain reads from the redirector.
  bteceTokenFilterHub.reset();
  bteceTokenFilterHubSource.reset();
}

std::unique_ptr<TnxBaseTokenExtractorCursorEngine> TnxBaseTokenExtractorCursorEngine::CreateFor(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenExtractorTableEngine& aTableEngine,
    TnxAbstractCursor* aCursor) {
  // Used for a hub directly under a fulltext index: no parent hub is given.
  return ExtractorClassFor(aTableEngine).Create(aParent, aTableEngine, aCursor, nullptr);
}

std::unique_ptr<TnxBaseTokenExtractorCursorEngine> TnxBaseTokenExtractorCursorEngine::CreateFor(
    TnxTokenExtractorHubCursorEngine& aParentHub, TnxBaseTokenExtractorTableEngine& aTableEngine,
    TnxAbstractCursor* aCursor) {
  // Used for a hub's child extractors: the child gets the hub and the hub's fulltext index engine
  // as its parents.
  return ExtractorClassFor(aTableEngine)
      .Create(aParentHub.ParentFulltextIndexCursorEngine(), aTableEngine, aCursor, &aParentHub);
}

void TnxBaseTokenExtractorCursorEngine::Build() {
  TnxTokenFilterHubTableEngine* filters = bteceTokenExtractorTableEngine.TokenFilterHub();
  // Without a filter hub, Reset and NextToken use the extractor's own internal source.
  if (!filters) return;
  bteceTokenFilterHubSource =
      std::make_unique<TnxTokenExtractorSourceRedirectorCursorEngine>(ParentFulltextIndexCursorEngine(), *this);
  bteceTokenFilterHub = TnxTokenFilterHubCursorEngine::CreateFor(ParentFulltextIndexCursorEngine(), *filters,
                                                                 *bteceTokenFilterHubSource);
}

void TnxBaseTokenExtractorCursorEngine::Reset() {
  if (bteceTokenFilterHub)
    bteceTokenFilterHub->Reset();
  else
    ResetInternal();
}

InxTokenRef TnxBaseTokenExtractorCursorEngine::NextToken() {
  return bteceTokenFilterHub ? bteceTokenFilterHub->NextToken() : NextTokenInternal();
}

void TnxBaseTokenExtractorCursorEngine::Initialize(const uint8_t*, const TnxRecID&, bool) {}

// ---- TnxTokenExtractorHubCursorEngine ----

TnxTokenExtractorHubCursorEngine::TnxTokenExtractorHubCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                                   TnxBaseTokenExtractorTableEngine& aTableEngine,
                                                                   TnxAbstractCursor* aCursor,
                                                                   TnxTokenExtractorHubCursorEngine* aHub)
    : TnxBaseTokenExtractorCursorEngine(aParent, aTableEngine, aCursor, aHub),
      tehceTokenExtractorHubTableEngine(dynamic_cast<TnxTokenExtractorHubTableEngine&>(aTableEngine)) {}

TnxTokenExtractorHubCursorEngine::~TnxTokenExtractorHubCursorEngine() {
  for (auto& extractor : tehceTokenExtractors) extractor.reset();
}

std::unique_ptr<TnxTokenExtractorHubCursorEngine> TnxTokenExtractorHubCursorEngine::CreateFor(
    TnxFulltextIndexCursorEngine* aParent, TnxTokenExtractorHubTableEngine& aTableEngine, TnxAbstractCursor* aCursor) {
  std::unique_ptr<TnxBaseTokenExtractorCursorEngine> engine =
      TnxBaseTokenExtractorCursorEngine::CreateFor(aParent, aTableEngine, aCursor);
  // The class found by name may build some other extractor type. The unique_ptr keeps ownership
  // until the cast succeeds, so a refused engine is freed, and release only hands it over
  // afterwards.
  auto* hub = dynamic_cast<TnxTokenExtractorHubCursorEngine*>(engine.get());
  if (!hub) throw platform::EInvalidCast(platform::SInvalidCast);
  engine.release();
  return std::unique_ptr<TnxTokenExtractorHubCursorEngine>(hub);
}

void TnxTokenExtractorHubCursorEngine::Build() {
  // The hub's own filter hub is set up before its child extractors are created.
  TnxBaseTokenExtractorCursorEngine::Build();
  CreateTokenExtractors();
}

void TnxTokenExtractorHubCursorEngine::CreateTokenExtractors() {
  const int32_t count = tehceTokenExtractorHubTableEngine.TokenExtractorCount();
  tehceTokenExtractors.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    tehceTokenExtractors.push_back(TnxBaseTokenExtractorCursorEngine::CreateFor(
        *this, *tehceTokenExtractorHubTableEngine.tehteGetTokenExtractor(i), Cursor()));
}

void TnxTokenExtractorHubCursorEngine::Initialize(const uint8_t* aRecord, const TnxRecID& aRecID, bool aReadOrg) {
  TnxBaseTokenExtractorCursorEngine::Initialize(aRecord, aRecID, aReadOrg);
  // Every child receives the same record, RecID and aReadOrg flag.
  for (auto& extractor : tehceTokenExtractors) extractor->Initialize(aRecord, aRecID, aReadOrg);
}

void TnxTokenExtractorHubCursorEngine::ResetInternal() {
  for (auto& extractor : tehceTokenExtractors) extractor->Reset();
  // Restarts the walk at the first child extractor.
  tehceCurrentExtractor = 0;
}

InxTokenRef TnxTokenExtractorHubCursorEngine::NextTokenInternal() {
  InxTokenRef result;
  // Children are drained in order: a child that answers no token is skipped, and the next child is
  // asked within the same call.
  while (!result && tehceCurrentExtractor < TokenExtractorCount()) {
    result = tehceTokenExtractors[static_cast<size_t>(tehceCurrentExtractor)]->NextToken();
    if (!result) {
      ++tehceCurrentExtractor;
    } else if (result->TokenField() != tehceCurrentExtractor) {
      result = TnxToken::New(result->TokenText(), result->TokenDistance(),
                             static_cast<int16_t>(tehceCurrentExtractor));
    }
  }
  return result;
}

// ---- TnxFieldTokenExtractorCursorEngine ----

TnxFieldTokenExtractorCursorEngine::TnxFieldTokenExtractorCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                                       TnxBaseTokenExtractorTableEngine& aTableEngine,
                                                                       TnxAbstractCursor* aCursor,
                                                                       TnxTokenExtractorHubCursorEngine* aHub)
    : TnxBaseTokenExtractorCursorEngine(aParent, aTableEngine, aCursor, aHub) {}

void TnxFieldTokenExtractorCursorEngine::Build() {
  TnxBaseTokenExtractorCursorEngine::Build();
  auto& tableEngine = dynamic_cast<TnxFieldTokenExtractorTableEngine&>(TokenExtractorTableEngine());
  TnxFieldTokenExtractorDescriptor& descriptor = tableEngine.FieldTokenExtractorDescriptor();
  fteceField = descriptor.Field();
  // Without a field, or without a related fields descriptor, no token function is chosen, so
  // NextTokenInternal answers null for every record.
  if (!fteceField) return;
  fteceFieldsDescriptor = descriptor.FindRelated<TnxFieldsDescriptor>();
  if (!fteceFieldsDescriptor) {
    fteceField = nullptr;
    return;
  }
  const uint32_t codePage = fteceField->GetUsedStorageCodePage();
  fteceCodepage = static_cast<uint16_t>(codePage);
  switch (fteceField->FieldType()) {
    // A nonzero storage code page chooses a converting function; code page 0 chooses byte
    // widening.
    case nxtShortString:
      fteceFieldToToken = fteceCodepage ? &TnxFieldTokenExtractorCursorEngine::ShortStringConvert
                                        : &TnxFieldTokenExtractorCursorEngine::ShortStringWiden;
      break;
    case nxtNullString:
      fteceFieldToToken = fteceCodepage ? &TnxFieldTokenExtractorCursorEngine::NullStringConvert
                                        : &TnxFieldTokenExtractorCursorEngine::NullStringWiden;
      break;
    case nxtWideString:
      fteceFieldToToken = &TnxFieldTokenExtractorCursorEngine::WideStringToken;
      break;
    case nxtBlobMemo:
      fteceFieldToToken = fteceCodepage ? &TnxFieldTokenExtractorCursorEngine::BlobMemoConvert
                                        : &TnxFieldTokenExtractorCursorEngine::BlobMemoWiden;
      break;
    case nxtBlobWideMemo:
      fteceFieldToToken = &TnxFieldTokenExtractorCursorEngine::BlobWideMemoToken;
      break;
    default:
      // Any other field type leaves no token function, so it yields no tokens.
      return;
  }
  // A code page the platform cannot convert would otherwise fail every
  // record with an OS error; the cursor refuses to open instead.
  const bool converts = fteceFieldToToken == &TnxFieldTokenExtractorCursorEngine::ShortStringConvert ||
                        fteceFieldToToken == &TnxFieldTokenExtractorCursorEngine::NullStringConvert ||
                        fteceFieldToToken == &TnxFieldTokenExtractorCursorEngine::BlobMemoConvert;
  // The code page was kept in 16 bits, so a larger value is refused rather than used truncated;
  // for example, 65537 would otherwise become 1.
  if (converts && (codePage > 0xFFFF || !nxIsCodePageInstalled(codePage)))
    throw EnxFieldTokenExtractorCursorEngineException(nxeInvalidLanguageDriver, u"Invalid codepage: %d",
                                                      {int64_t{codePage}});
}

void TnxFieldTokenExtractorCursorEngine::Initialize(const uint8_t* aRecord, const TnxRecID& aRecID, bool aReadOrg) {
  TnxBaseTokenExtractorCursorEngine::Initialize(aRecord, aRecID, aReadOrg);
  // Only the pointer is kept: the record is read later, when tokens are pulled, not while it is
  // stored here.
  fteceRecord = aRecord;
  fteceRecID = aRecID;
  fteceReadOrg = aReadOrg;
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::NextTokenInternal() {
  // At most one token is made per record; fteceUsed is set after the token function has run.
  if (fteceUsed || !fteceRecord || !fteceFieldToToken) return nullptr;
  InxTokenRef token = (this->*fteceFieldToToken)();
  fteceUsed = true;
  return token;
}

const uint8_t* TnxFieldTokenExtractorCursorEngine::FieldBytes() const {
  // A null record, or a field that is null in the record, gives no bytes, and so no token.
  if (!fteceRecord || fteceFieldsDescriptor->IsRecordFieldNull(fteceField->Number(), fteceRecord)) return nullptr;
  return fteceRecord + fteceField->Offset();
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::MakeToken(std::u16string aText) const {
  // Empty text yields no token instead of an empty one.
  if (aText.empty()) return nullptr;
  return TnxToken::New(std::move(aText), fteceDistance, static_cast<int16_t>(fteceFieldNumber));
}

namespace {

// The length byte is read from the record: never past the field.
std::string_view ShortStringBytes(const uint8_t* aBytes, int32_t aFieldLength) {
  // For a field length of 10, room is 9, so a length byte of 200 reads only 9 bytes; a field
  // length of 1 or less reads nothing.
  const size_t room = aFieldLength > 1 ? static_cast<size_t>(aFieldLength - 1) : 0;
  const size_t length = std::min<size_t>(aBytes[0], room);
  return {reinterpret_cast<const char*>(aBytes + 1), length};
}

std::string_view NullStringBytes(const uint8_t* aBytes, int32_t aFieldLength) {
  const size_t room = aFieldLength > 0 ? static_cast<size_t>(aFieldLength) : 0;
  // The text ends at the first zero byte within the field; if there is none, the whole field
  // length is used.
  const void* end = std::memchr(aBytes, 0, room);
  const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - aBytes) : room;
  return {reinterpret_cast<const char*>(aBytes), length};
}

}  // namespace

InxTokenRef TnxFieldTokenExtractorCursorEngine::ShortStringConvert() {
  const uint8_t* bytes = FieldBytes();
  if (!bytes) return nullptr;
  return MakeToken(Convert(ShortStringBytes(bytes, fteceField->Length()), fteceCodepage, kShortStringContext));
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::ShortStringWiden() {
  const uint8_t* bytes = FieldBytes();
  if (!bytes) return nullptr;
  return MakeToken(Widen(ShortStringBytes(bytes, fteceField->Length())));
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::NullStringConvert() {
  const uint8_t* bytes = FieldBytes();
  if (!bytes) return nullptr;
  return MakeToken(Convert(NullStringBytes(bytes, fteceField->Length()), fteceCodepage, kNullStringContext));
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::NullStringWiden() {
  const uint8_t* bytes = FieldBytes();
  if (!bytes) return nullptr;
  return MakeToken(Widen(NullStringBytes(bytes, fteceField->Length())));
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::WideStringToken() {
  const uint8_t* bytes = FieldBytes();
  if (!bytes) return nullptr;
  // Only whole 16-bit units count: a field length of 7 gives 3 units. Reading stops at the first
  // zero unit.
  const size_t units = fteceField->Length() > 0 ? static_cast<size_t>(fteceField->Length()) / 2 : 0;
  size_t length = 0;
  while (length < units && platform::LoadLE<char16_t>(bytes + 2 * length) != 0) ++length;
  if (length == 0) return nullptr;
  fteceText.resize(length);
  for (size_t i = 0; i < length; ++i) fteceText[i] = platform::LoadLE<char16_t>(bytes + 2 * i);
  // The text is copied into the member buffer fteceText, which is reused across records, before
  // the token is made.
  return fteceTokens.Make(fteceText, fteceDistance, static_cast<int16_t>(fteceFieldNumber));
}

bool TnxFieldTokenExtractorCursorEngine::ReadBlob(std::string& aBytes) const {
  aBytes.clear();
  TnxAbstractCursor* cursor = Cursor();
  const uint8_t* bytes = FieldBytes();
  if (!bytes || !cursor) return false;
  // The field holds a little-endian 64-bit blob number; 0 means no blob, so no token.
  const TnxBlobNr blobNr = platform::LoadLE<int64_t>(bytes);
  if (blobNr == 0) return false;
  const int32_t field = fteceField->Number();
  // The nesting covers both the length query and the read.
  TTimeoutNesting nesting;
  uint32_t length = 0;
  // An error, or a blob of length 0, gives no token rather than raising.
  if (cursor->sbcBlobGetLength(fteceRecID, field, blobNr, length, fteceReadOrg, nullptr) != 0 || length == 0)
    return false;
  aBytes.reserve(length);
  // The stream keeps at most the reported length, even if the read delivers more.
  TBlobBytesStream stream(aBytes, length);
  if (cursor->sbcBlobRead(fteceRecID, field, blobNr, 0, length, stream, fteceReadOrg, nullptr) != 0) return false;
  return !aBytes.empty();
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::BlobMemoConvert() {
  std::string bytes;
  if (!ReadBlob(bytes)) return nullptr;
  // Blob memos convert through nxStringToWideString and the field's code page, not through
  // Convert.
  return MakeToken(nxStringToWideString(bytes, fteceCodepage));
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::BlobMemoWiden() {
  std::string bytes;
  if (!ReadBlob(bytes)) return nullptr;
  return MakeToken(Widen(bytes));
}

InxTokenRef TnxFieldTokenExtractorCursorEngine::BlobWideMemoToken() {
  std::string bytes;
  if (!ReadBlob(bytes)) return nullptr;
  // An odd byte count drops the last byte; for example, 5 bytes give 2 units, read little-endian.
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = platform::LoadLE<char16_t>(bytes.data() + 2 * i);
  return MakeToken(std::move(text));
}

}  // namespace revurov
