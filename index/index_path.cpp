/*
 * Keeps a cursor's place in one index (position, record numbers, deleted flag and a key buffer)
 * and turns that state into bookmark bytes and back. A path with an engine gets its key buffer
 * from the engine's key engine when built and frees it when destroyed. A stand-alone path has no
 * buffer and stands for index -1. Clear keeps the buffer and drops KeyValid, so the key bytes
 * count only while that flag is set. Bookmark checks, comparison and conversion go to the engine's
 * bookmark handler.
 */
#include "index/index_path.h"

#include <cstring>
#include <iterator>

#include "dictionary/engine_records.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_text.h"
#include "platform/rtl/endian.h"

namespace revurov {

using L = TnxBookmarkLayout;

// Only a path with an engine gets a key buffer; Key stays null otherwise, which the destructor
// tests.
TnxBaseIndexPath::TnxBaseIndexPath(TnxBaseIndexEngine* aIndexEngine) : bipIndexEngine(aIndexEngine) {
  if (bipIndexEngine) Key = bipIndexEngine->KeyEngine().AllocKey();
}

TnxBaseIndexPath::~TnxBaseIndexPath() {
  if (Key) bipIndexEngine->KeyEngine().FreeKey(Key);
}

std::unique_ptr<TnxBaseIndexPath> TnxBaseIndexPath::CreateStandalone() {
  return std::make_unique<TnxBaseIndexPath>(nullptr);
}

// Subclasses override this so Duplicate yields a path of their own class; the base makes a plain
// path.
std::unique_ptr<TnxBaseIndexPath> TnxBaseIndexPath::NewPath(TnxBaseIndexEngine* aIndexEngine) const {
  return std::make_unique<TnxBaseIndexPath>(aIndexEngine);
}

std::unique_ptr<TnxBaseIndexPath> TnxBaseIndexPath::Duplicate() const {
  // NewPath runs before Assign so the copy already has its own key buffer from the same engine
  // when the key bytes are copied into it.
  std::unique_ptr<TnxBaseIndexPath> path = NewPath(bipIndexEngine);
  path->Assign(this);
  return path;
}

const TnxBaseKeyEngine* TnxBaseIndexPath::KeyEngine() const noexcept {
  return bipIndexEngine ? &bipIndexEngine->KeyEngine() : nullptr;
}

const TnxBookmarkHandler& TnxBaseIndexPath::Handler() const noexcept {
  // One shared handler for every path without an engine; its -1 matches the index ID that
  // GetBookmark writes for such paths.
  static const TnxBookmarkHandler standalone(-1, nullptr);
  return bipIndexEngine ? bipIndexEngine->BookmarkHandler() : standalone;
}

void TnxBaseIndexPath::Assign(const TnxPersistent* aSource) {
  // Returning early matters: Clear below would wipe this path's state before it could be read as
  // the source.
  if (aSource == this) return;
  const auto* source = dynamic_cast<const TnxBaseIndexPath*>(aSource);
  // Only a path of the same engine is copied field by field; any other source goes to the base
  // Assign.
  if (!source || source->bipIndexEngine != bipIndexEngine) return TnxPersistent::Assign(aSource);
  Clear();
  RefNr = source->RefNr;
  CacheRefNr = source->CacheRefNr;
  Position = source->Position;
  KeyValid = source->KeyValid;
  // When the source's key is invalid, KeyValid is copied as false and this buffer's old bytes no
  // longer count.
  if (KeyValid && bipIndexEngine) bipIndexEngine->KeyEngine().CopyKey(source->Key, Key);
  Deleted = source->Deleted;
}

void TnxBaseIndexPath::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  // Names indexed by position value, in order from ippUnknown (0) to ippEof (5).
  static constexpr std::u16string_view kPositions[] = {u"ippUnknown",       u"ippBof", u"ippOnCrackBefore",
                                                       u"ippOnCrackAfter", u"ippOnKey", u"ippEof"};
  TnxPersistent::GetExceptionData(aContainer, aFlag);
  aContainer.AddObject(u"IndexEngine", bipIndexEngine, aFlag);
  aContainer.AddInteger(u"RefNr", RefNr);
  aContainer.AddInteger(u"CacheRefNr", CacheRefNr);
  aContainer.AddBoolean(u"KeyValid", KeyValid);
  if (KeyValid && bipIndexEngine) {
    TnxExceptionDataRef key = aContainer.AddContainer(u"Key");
    bipIndexEngine->KeyEngine().KeyAsExceptionData(Key, *key);
  }
  // A negative position turns into a huge size_t, so any value outside 0 to 5 is reported as "?"
  // and the table is never read past its end.
  const auto position = static_cast<size_t>(Position);
  aContainer.AddString(u"Position", position < std::size(kPositions) ? std::u16string(kPositions[position]) : u"?");
  aContainer.AddBoolean(u"Deleted", Deleted);
}

void TnxBaseIndexPath::Clear() {
  RefNr = 0;
  CacheRefNr = 0;
  KeyValid = false;
  Position = ippUnknown;
  Deleted = false;
}

void TnxBaseIndexPath::SetToEof() {
  Clear();
  Position = ippEof;
}

void TnxBaseIndexPath::SetToBof() {
  Clear();
  Position = ippBof;
}

void TnxBaseIndexPath::SetToCrackBefore() {
  // Only a path on a key or on a crack moves; at Bof, Eof or unknown the call does nothing.
  if (!IsOnCrack() && !IsOnKey()) return;
  Position = ippOnCrackBefore;
  Deleted = false;
}

void TnxBaseIndexPath::SetToCrackAfter() {
  if (!IsOnCrack() && !IsOnKey()) return;
  Position = ippOnCrackAfter;
  Deleted = false;
}

void TnxBaseIndexPath::SetToDeleted() {
  // Leaves the path on the crack before the deleted entry with Deleted set, so CheckCurrentState
  // reports nxeRecordDeleted until the path is moved again.
  if (!IsOnKey()) return;
  Position = ippOnCrackBefore;
  Deleted = true;
}

uint32_t TnxBaseIndexPath::SetToRecord(const uint8_t* aRecord, TnxRefNr aRefNr) {
  // Clear comes first, so a failed build leaves the path at ippUnknown with RefNr 0 and no valid
  // key.
  Clear();
  uint32_t r = 0;
  if (bipIndexEngine) {
    r = bipIndexEngine->KeyEngine().BuildKey(aRecord, Key, aRefNr, true);
    KeyValid = r == 0;
    // A null record that BuildKey answers with nxeInvalidParameter is still accepted: the path
    // goes onto aRefNr, only without a valid key.
    if (r == nxeInvalidParameter && !aRecord) r = 0;
    const int32_t offset = bipIndexEngine->IndicesEngine().RefNrOffset();
    // A negative offset means the record holds no cache record number, and CacheRefNr stays 0.
    if (aRecord && offset >= 0) CacheRefNr = static_cast<TnxRefNr>(platform::LoadU64(aRecord + offset));
  }
  // A stand-alone path builds no key, so r stays 0 and it always lands on aRefNr.
  if (r == 0) {
    RefNr = aRefNr;
    Position = ippOnKey;
  }
  return r;
}

uint32_t TnxBaseIndexPath::CheckCurrentState() const noexcept {
  // Deleted is tested before the position because SetToDeleted leaves a crack position, which
  // would otherwise read as no current record.
  if (Deleted) return nxeRecordDeleted;
  switch (Position) {
    case ippBof: return nxeAtBeginningOfTable;
    case ippOnKey: return 0;
    case ippEof: return nxeAtEndOfTable;
    default: return nxeNoCurrentRecord;
  }
}

uint32_t TnxBaseIndexPath::GetBookmark(uint8_t* aBookmark, uint32_t aSize, bool aIsCache) const {
  const TnxBaseKeyEngine* keys = KeyEngine();
  const uint32_t keyLen = keys ? keys->KeyLength() : 0;
  // For example, a key of 8 bytes needs bmKey + 8 bytes; a smaller buffer gets nxeInvalidParameter
  // and nothing is written.
  if (!aBookmark || aSize < L::bmKey + keyLen) return nxeInvalidParameter;
  // Header bytes that no field writes stay zero, so they hash the same every time.
  std::memset(aBookmark, 0, L::bmKey);
  platform::StoreU32(aBookmark + L::bmIndexID,
                     static_cast<uint32_t>(bipIndexEngine ? bipIndexEngine->IndexNumber() : -1));
  aBookmark[L::bmPos] = Position;
  aBookmark[L::bmKeyValid] = KeyValid;
  aBookmark[L::bmDeleted] = Deleted;
  // aIsCache picks which record number is stored; SetToBookmark must get the same flag to read it
  // back into the same field.
  platform::StoreU64(aBookmark + L::bmRefNr, static_cast<uint64_t>(aIsCache ? CacheRefNr : RefNr));
  platform::StoreU32(aBookmark + L::bmKeyLen, keyLen);
  if (keys) {
    if (KeyValid)
      keys->CopyKey(Key, aBookmark + L::bmKey);
    else
      keys->ClearKey(aBookmark + L::bmKey);
  }
  // Written last because the hash spans keyLen + 20 bytes from the index ID on, so every field it
  // covers must already be set.
  platform::StoreU32(aBookmark + L::bmHash, nxHashElf(aBookmark + L::bmIndexID, keyLen + 20));
  return 0;
}

uint32_t TnxBaseIndexPath::CheckBookmark(const uint8_t* aBookmark, uint32_t aSize) const noexcept {
  return Handler().CheckBookmark(aBookmark, aSize);
}

uint32_t TnxBaseIndexPath::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, uint32_t aSize,
                                            int& aCompResult) const noexcept {
  return Handler().CompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
}

uint32_t TnxBaseIndexPath::BookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize,
                                             platform::TnxVariant& aVariant) const noexcept {
  return Handler().BookmarkAsVariant(aBookmark, aSize, aVariant);
}

uint32_t TnxBaseIndexPath::SetToBookmark(const uint8_t* aBookmark, uint32_t aSize, bool aIsCache) {
  // Any code from the handler's check is returned before anything is read or changed.
  if (uint32_t r = CheckBookmark(aBookmark, aSize)) return r;
  const uint8_t pos = aBookmark[L::bmPos];
  // A hash is no signature: a client can make any byte pass it.
  if (pos > ippEof) return nxeBookmarkMismatch;
  const auto refNr = static_cast<TnxRefNr>(platform::LoadU64(aBookmark + L::bmRefNr));
  const bool deleted = aBookmark[L::bmDeleted] != 0;
  const bool keyValid = aBookmark[L::bmKeyValid] != 0;
  const TnxBaseKeyEngine* keys = KeyEngine();
  // When the bookmark names the path's own position, record number and deleted flag, the path
  // keeps its state; only the key may be filled in or compared.
  if (keys && Position == pos && (aIsCache ? CacheRefNr : RefNr) == refNr && Deleted == deleted) {
    if (!KeyValid) {
      if (keyValid) {
        keys->CopyKey(aBookmark + L::bmKey, Key);
        KeyValid = true;
      }
      return 0;
    }
    // An invalid bookmark key counts as agreeing; keys that differ fall through to the full reset
    // below.
    if (!keyValid || keys->CompareKey(Key, aBookmark + L::bmKey, 0, 0) == 0) return 0;
  }
  // Clear zeroes the record number that aIsCache does not name, so only one of RefNr and
  // CacheRefNr comes from the bookmark.
  Clear();
  Position = static_cast<TnxIndexPathPosition>(pos);
  if (aIsCache)
    CacheRefNr = refNr;
  else
    RefNr = refNr;
  Deleted = deleted;
  // A stand-alone path never keeps a key, whatever the bookmark says.
  KeyValid = keyValid && keys;
  if (keys) {
    if (KeyValid)
      keys->CopyKey(aBookmark + L::bmKey, Key);
    else
      keys->ClearKey(Key);
  }
  return 0;
}

}  // namespace revurov
