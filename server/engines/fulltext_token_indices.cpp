/*
 * Keeps the token indices of a fulltext index in step with record changes. For each update, an
 * engine reads the tokens of the old and the new record from its token sources and normalizes them
 * into sorted, duplicate-free lists held in reusable containers. It then either diffs the two
 * lists or removes every old token and adds every new one. The bit-array engine maps each token to
 * a bit array per segment of the record's location, reached through forward and reverse key
 * indices or a write buffer, and can keep a segment-level array of the segments in use. The
 * main-index engine inserts or deletes one key per token and record and notifies cursor listeners.
 * A process-wide hook can refuse any write.
 */
#include "server/engines/fulltext_token_indices.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "dictionary/keys/token_key_engines.h"
#include "engine/abstract_cursor.h"
#include "index/index_engines.h"
#include "index/index_path.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "server/engines/bit_array_storage.h"
#include "server/engines/bit_array_write_buffer.h"
#include "server/engines/fulltext_cursor_engine.h"
#include "server/engines/fulltext_table_engine.h"

namespace revurov {

namespace {

// A 32-bit location splits into a segment, its top 13 bits (0 to 8191), and a bit within that
// segment, its low 19 bits. For example, location 1,000,000 is segment 1, bit 475,712, since
// 1,000,000 − 524,288 = 475,712.
constexpr uint32_t kSegmentBits = 19;
// 524,287: the low 19 bits set.
constexpr uint32_t kBitMask = (1u << kSegmentBits) - 1;
// Marks a token's segment-level array. Real segments stop at 8191, so they never collide with this
// value.
constexpr uint16_t kSegmentLevel = 65535;
// The field number used for the combined list that spans all fields.
constexpr int16_t kAllFields = -1;
// 32 MiB of pending writes, after which bticeUpdateIndex flushes the write buffer.
constexpr size_t kWriteBufferBytes = size_t{32} << 20;
// NORM_IGNORECASE.
constexpr uint32_t kIgnoreCase = 1;
// Every unit below it is a starter that composes with nothing before it:
// a text of them is precomposed as it stands.
constexpr char16_t kFirstComposingUnit = 0x300;

// Null means every write is allowed. The variable is atomic so the hook can be replaced while
// other threads are checking it.
std::atomic<TnxTokenIndexWriteHook> gWriteHook{nullptr};

bool WriteAllowed(TnxTokenIndexWrite aWrite) { return nxTokenIndexWriteAllowed(aWrite); }

// The field a fulltext index locates its records by: key field 0 of its
// location index.
TnxFieldDescriptor& LocationFieldOf(TnxBaseTokenIndexCursorEngine& aEngine) {
  // Walks from the token index up to its fulltext index's location index. A missing location
  // index, a key that is not compound, a key without fields, or a field without a descriptor all
  // end in the same descriptor error.
  TnxFulltextIndexDescriptor& index =
      aEngine.TokenIndexTableEngine().ParentFulltextIndexTableEngine().FulltextIndexDescriptor();
  TnxIndexDescriptor* location = index.LocationIndex();
  auto* key = location ? dynamic_cast<TnxCompKeyDescriptor*>(location->KeyDescriptor()) : nullptr;
  TnxFieldDescriptor* field = key && key->KeyFieldCount() > 0 ? key->ckdGetKeyField(0)->Field() : nullptr;
  if (!field)
    throw EnxBaseTokenIndexCursorEngineException(nxeInvalidDescriptor, u"Fulltext index %s has no location field",
                                                 {index.Name()});
  return *field;
}

// The fields descriptor related to the token index's descriptor; if there is none, that is a
// descriptor error.
TnxFieldsDescriptor& FieldsOf(TnxBaseTokenIndexCursorEngine& aEngine) {
  auto* fields = aEngine.TokenIndexTableEngine().TokenIndexDescriptor().FindRelated<TnxFieldsDescriptor>();
  if (!fields)
    throw EnxBaseTokenIndexCursorEngineException(nxeInvalidDescriptor, u"Token index %s belongs to no table",
                                                 {aEngine.ClassName()});
  return *fields;
}

// Reads the location as a 4-byte little-endian value at the field's offset, whatever the host's
// byte order. Callers check that the field is not null first.
uint32_t ReadLocation(const TnxFieldDescriptor& aField, const uint8_t* aRecord) {
  return platform::LoadLE<uint32_t>(aRecord + aField.Offset());
}

}  // namespace

// The acquire load pairs with the release store in nxSetTokenIndexWriteHook, so a hook set by
// another thread is seen together with the writes made before it was stored.
bool nxTokenIndexWriteAllowed(TnxTokenIndexWrite aWrite) {
  const TnxTokenIndexWriteHook hook = gWriteHook.load(std::memory_order_acquire);
  return !hook || hook(aWrite);
}

void nxSetTokenIndexWriteHook(TnxTokenIndexWriteHook aHook) noexcept {
  gWriteHook.store(aHook, std::memory_order_release);
}

// ---- TnxUniqueTokenContainer ----

void TnxTokenNormalizer::Normalize(const TnxWideString& aToken, TnxWideString& aResult) const {
  // Only the byte-order normalizer built without a locale takes this shortcut. Units below 0x300
  // also exclude surrogates (0xD800 and up), so a plain cut gives the same result as precompose
  // followed by truncate; for example, "cafe" with MaxTokenSize 3 becomes "caf". A negative size
  // cuts to nothing.
  if (PrecomposeThenCut &&
      std::all_of(aToken.begin(), aToken.end(), [](char16_t aUnit) { return aUnit < kFirstComposingUnit; })) {
    // No unit here takes part in composition: only the cut is left, and it
    // cannot land inside a surrogate pair.
    aResult.assign(aToken, 0, static_cast<size_t>(std::max<int32_t>(MaxTokenSize, 0)));
    return;
  }
  // Otherwise the full transformer runs; with a locale, that is the truncate step alone.
  Transformer->Transform(aToken, aResult);
}

TnxUniqueTokenContainer::TnxUniqueTokenContainer(TnxBaseTokenSourceCursorEngine& aTokenSource,
                                                 const TnxTokenNormalizer& aNormalizer, bool aCombined,
                                                 bool aPerField) {
  Refill(aTokenSource, aNormalizer, aCombined, aPerField);
}

// Rebuilds the lists from scratch for the source's current record, after sending the previous
// fill's strings to the spare pool so their heap buffers are reused. When both kinds of list are
// wanted, the combined list is built afterwards from the sorted per-field lists, so a token enters
// it once per field that holds it and is then deduplicated. With neither kind wanted, the source
// is read and every token is dropped.
void TnxUniqueTokenContainer::Refill(TnxBaseTokenSourceCursorEngine& aTokenSource,
                                     const TnxTokenNormalizer& aNormalizer, bool aCombined, bool aPerField) {
  Recycle(utcCombined);
  for (size_t field = 0; field < utcFieldCount; ++field) Recycle(utcPerField[field]);
  utcFieldCount = 0;
  utcHasCombined = aCombined;
  // Rewinds the source so the whole record is read, even if it was read before.
  aTokenSource.Reset();
  while (InxTokenRef token = aTokenSource.NextToken()) {
    TList* list = nullptr;
    if (aPerField) {
      const int32_t field = token->TokenField();
      // Extractor hubs number their tokens from 0; another number is a
      // broken chain, not a token to drop.
      if (field < 0)
        throw EnxBaseTokenIndexCursorEngineException(nxeInvalidDescriptor, u"Token field %d is out of range",
                                                     {field});
      const size_t at = static_cast<size_t>(field);
      // For a field past the current count, the vectors grow if needed, and every entry in between
      // is emptied and has its flag cleared, since it may still carry a flag from an earlier fill.
      // For example, count 2 and field 5 empties entries 2 to 5 and sets the count to 6.
      if (at >= utcFieldCount) {
        if (at >= utcPerField.size()) {
          utcPerField.resize(at + 1);
          utcHasField.resize(at + 1);
        }
        for (size_t f = utcFieldCount; f <= at; ++f) {
          Recycle(utcPerField[f]);
          utcHasField[f] = false;
        }
        utcFieldCount = at + 1;
      }
      utcHasField[at] = true;
      list = &utcPerField[at];
    } else if (aCombined) {
      list = &utcCombined;
    } else {
      continue;
    }
    aNormalizer.Normalize(token->TokenText(), NewString(*list));
  }
  // Each list is sorted once, after all its tokens are in, rather than on every insert.
  for (size_t field = 0; field < utcFieldCount; ++field) SortUnique(aNormalizer, utcPerField[field]);
  if (aPerField && aCombined) {
    // Each string passes the transformer again, as it did when the
    // combined list took it from its field's list.
    for (size_t field = 0; field < utcFieldCount; ++field)
      for (const TnxWideString& token : utcPerField[field]) aNormalizer.Normalize(token, NewString(utcCombined));
  }
  // The combined list is sorted and deduplicated last, after any per-field tokens have been added
  // to it.
  SortUnique(aNormalizer, utcCombined);
  // A record with very many tokens leaves no lasting heap of strings.
  constexpr size_t kMaxSpare = 4096;
  if (utcSpare.size() > kMaxSpare) utcSpare.resize(kMaxSpare);
}

// When the pool holds a spare string, that string is moved in and cleared, which keeps its
// capacity.
TnxWideString& TnxUniqueTokenContainer::NewString(TList& aList) {
  if (utcSpare.empty()) return aList.emplace_back();
  TnxWideString& result = aList.emplace_back(std::move(utcSpare.back()));
  utcSpare.pop_back();
  result.clear();
  return result;
}

// Only strings with a heap buffer are worth pooling: a capacity no larger than a
// default-constructed string's has nothing to reuse. The list is left empty.
void TnxUniqueTokenContainer::Recycle(TList& aList) {
  for (TnxWideString& token : aList)
    if (token.capacity() > TnxWideString().capacity()) utcSpare.push_back(std::move(token));
  aList.clear();
}

TnxUniqueTokenContainer::~TnxUniqueTokenContainer() = default;

namespace {

// The byte comparer's order (memory order of the units, then length).
bool BytesLess(const TnxWideString& a, const TnxWideString& b) noexcept {
  // memcmp compares the units' bytes in memory order. A tie on the shared part puts the shorter
  // string first, so "ab" sorts before "abc".
  const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()) * sizeof(char16_t));
  return r != 0 ? r < 0 : a.size() < b.size();
}

// The first four units as a number in the byte comparer's order: each
// unit's low byte counts first, a missing unit is 0. Different prefixes
// order two tokens as their bytes do; equal ones leave it to the bytes.
uint64_t BytesPrefix(const TnxWideString& aToken) noexcept {
  // Each unit's two bytes are swapped so its low byte ranks above its high byte, and four units
  // fill the 64 bits. For example, "A" (0x0041) gives 0x4100 followed by three zero units.
  uint64_t prefix = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint16_t unit = i < aToken.size() ? static_cast<uint16_t>(aToken[i]) : 0;
    prefix = prefix << 16 | static_cast<uint16_t>((unit & 0xFF) << 8 | unit >> 8);
  }
  return prefix;
}

}  // namespace

// Uses the member scratch vectors utcKeyed and utcSorted, so repeated calls reuse their storage.
void TnxUniqueTokenContainer::SortUniqueBytes(TList& aList) {
  // Equal tokens are the same units here, so which of them stays does not
  // matter. Sorting small records instead of the strings spares moving
  // them and most comparisons of their units.
  std::vector<TKeyed>& keyed = utcKeyed;
  keyed.clear();
  // The pointers point into aList, which stays untouched until the swap below.
  for (TnxWideString& token : aList) keyed.push_back({BytesPrefix(token), &token});
  std::sort(keyed.begin(), keyed.end(), [](const TKeyed& a, const TKeyed& b) {
    return a.Prefix != b.Prefix ? a.Prefix < b.Prefix : BytesLess(*a.Token, *b.Token);
  });
  TList& sorted = utcSorted;
  sorted.clear();
  // Keeps a token when it is the first, when its prefix differs from the previous one, or when it
  // differs from the last string kept. Because the records are sorted, equal tokens sit next to
  // each other, so comparing with the last kept string is enough.
  for (size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || keyed[i].Prefix != keyed[i - 1].Prefix || *keyed[i].Token != sorted.back())
      sorted.push_back(std::move(*keyed[i].Token));
  // aList takes the kept strings, and the scratch list takes what remains, including the strings
  // whose contents were moved out.
  aList.swap(sorted);
  // What stayed behind are the duplicates, still holding their room.
  Recycle(sorted);
}

void TnxUniqueTokenContainer::SortUnique(const TnxTokenNormalizer& aNormalizer, TList& aList) {
  // Empty and single-element lists are already sorted and unique.
  if (aList.size() < 2) return;
  // In byte order, equal tokens are identical units, which SortUniqueBytes relies on when it
  // compares strings directly.
  if (aNormalizer.ByteOrder) {
    SortUniqueBytes(aList);
    return;
  }
  const InxWideStringComparer& comparer = *aNormalizer.Comparer;
  // Stable, so that of equal tokens the first one met is the one kept.
  std::stable_sort(aList.begin(), aList.end(),
                   [&](const TnxWideString& a, const TnxWideString& b) { return comparer.Compare(a, b) < 0; });
  // std::unique only removes adjacent duplicates; sorting with the same comparer puts equal tokens
  // next to each other.
  aList.erase(std::unique(aList.begin(), aList.end(),
                          [&](const TnxWideString& a, const TnxWideString& b) { return comparer.Compare(a, b) == 0; }),
              aList.end());
}

// ---- TnxBaseProcessingTokenIndexCursorEngine ----

TnxBaseProcessingTokenIndexCursorEngine::~TnxBaseProcessingTokenIndexCursorEngine() = default;

// With a locale, tokens are compared by a locale comparer using the engine's compare flags plus
// the locale's own flags, and are only truncated. Without a locale, or with locale 0, tokens are
// precomposed, then truncated, then compared by bytes, which enables the shortcuts in Normalize
// and SortUnique. Each Build calls this last, because GetMaxTokenSize reads the key engines found
// earlier.
void TnxBaseProcessingTokenIndexCursorEngine::BuildProcessing() {
  TnxLocaleDescriptor* locale = TokenIndexTableEngine().TokenIndexDescriptor().GetUsedLocaleDescriptor();
  const int32_t maxTokenSize = GetMaxTokenSize();
  const auto truncate = InxWideStringTransformerRef(nxCreate<TnxWideStringTruncateTransformer>(maxTokenSize));
  // Resets the normalizer first, so no flag or reference from an earlier build carries over.
  bpticeNormalizer = {};
  bpticeNormalizer.MaxTokenSize = maxTokenSize;
  if (locale && locale->Locale() != 0) {
    bpticeNormalizer.Comparer = InxWideStringComparerRef(nxCreate<TnxWideStringCompareStringWComparer>(
        locale->Locale(), static_cast<uint32_t>(GetCompareFlags()) | locale->GetFlags()));
    bpticeNormalizer.Transformer = truncate;
  } else {
    bpticeNormalizer.Comparer = InxWideStringComparerRef(nxCreate<TnxWideStringByteComparer>());
    std::vector<InxWideStringTransformerRef> steps;
    steps.push_back(InxWideStringTransformerRef(nxCreate<TnxWideStringPreComposeTransformer>()));
    steps.push_back(truncate);
    bpticeNormalizer.Transformer = InxWideStringTransformerRef(nxCreate<TnxWideStringTransformerHub>(std::move(steps)));
    bpticeNormalizer.PrecomposeThenCut = true;
    bpticeNormalizer.ByteOrder = true;
  }
}

// Slot 0 holds the old record's container and slot 1 the new record's. If an update throws before
// KeepContainer, the container is destroyed and the slot stays empty, so the next call builds a
// fresh one.
std::unique_ptr<TnxUniqueTokenContainer> TnxBaseProcessingTokenIndexCursorEngine::NewContainer(
    TnxBaseTokenSourceCursorEngine& aSource, bool aCombined, bool aPerField, size_t aSlot) {
  // Taken out while in use: a nested update (a listener writing through
  // this cursor) gets a container of its own.
  std::unique_ptr<TnxUniqueTokenContainer> kept = std::move(bpticeKept[aSlot]);
  if (!kept) return std::make_unique<TnxUniqueTokenContainer>(aSource, bpticeNormalizer, aCombined, aPerField);
  kept->Refill(aSource, bpticeNormalizer, aCombined, aPerField);
  return kept;
}

void TnxBaseProcessingTokenIndexCursorEngine::KeepContainer(std::unique_ptr<TnxUniqueTokenContainer> aContainer,
                                                            size_t aSlot) noexcept {
  // A null container, as for a side that had no record, leaves whatever the slot already holds.
  if (aContainer) bpticeKept[aSlot] = std::move(aContainer);
}

void TnxBaseProcessingTokenIndexCursorEngine::ProcessList(TnxBaseTransaction& aTrans,
                                                          const TnxUniqueTokenContainer::TList* aList, int16_t aField,
                                                          const void* aLocation, bool aAdd) {
  // A missing list adds or removes nothing.
  if (!aList) return;
  for (const TnxWideString& token : *aList) ProcessToken(aTrans, token, aField, aLocation, aAdd);
}

void TnxBaseProcessingTokenIndexCursorEngine::CompareLists(TnxBaseTransaction& aTrans,
                                                           const TnxUniqueTokenContainer::TList* aOld,
                                                           const TnxUniqueTokenContainer::TList* aNew, int16_t aField,
                                                           const void* aOldLocation, const void* aNewLocation) {
  // A missing list counts as empty, so that side produces no calls.
  const size_t oldCount = aOld ? aOld->size() : 0;
  const size_t newCount = aNew ? aNew->size() : 0;
  const InxWideStringComparer& comparer = *bpticeNormalizer.Comparer;
  // A merge walk over two lists: the smaller token exists only on its own side. For example, old
  // {a, b, d} and new {b, c, d} remove a at the old location and add c at the new one, leaving b
  // and d untouched.
  size_t i = 0, j = 0;
  // Both lists hold transformed strings in comparer order already.
  while (i < oldCount && j < newCount) {
    const TnxWideString& oldToken = (*aOld)[i];
    const TnxWideString& newToken = (*aNew)[j];
    const int8_t order = comparer.Compare(oldToken, newToken);
    if (order < 0) {
      ProcessToken(aTrans, oldToken, aField, aOldLocation, false);
      ++i;
    } else if (order > 0) {
      ProcessToken(aTrans, newToken, aField, aNewLocation, true);
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  // Whatever one list has left after the other runs out exists only in that list.
  for (; i < oldCount; ++i) ProcessToken(aTrans, (*aOld)[i], aField, aOldLocation, false);
  for (; j < newCount; ++j) ProcessToken(aTrans, (*aNew)[j], aField, aNewLocation, true);
}

void TnxBaseProcessingTokenIndexCursorEngine::ProcessChanges(TnxBaseTransaction& aTrans,
                                                             const TnxUniqueTokenContainer* aOld,
                                                             const void* aOldLocation,
                                                             const TnxUniqueTokenContainer* aNew,
                                                             const void* aNewLocation, bool aSameIdentity) {
  // Diffing happens only when both records exist and the caller found them to be the same index
  // entry, so unchanged tokens cost no writes. Per-field lists are compared up to the larger field
  // count of the two sides.
  if (aOld && aNew && aSameIdentity) {
    CompareLists(aTrans, aOld->Combined(), aNew->Combined(), kAllFields, aOldLocation, aNewLocation);
    const int32_t fields = std::max(aOld->PerFieldCount(), aNew->PerFieldCount());
    for (int32_t field = 0; field < fields; ++field)
      CompareLists(aTrans, aOld->PerField(field), aNew->PerField(field), static_cast<int16_t>(field), aOldLocation,
                   aNewLocation);
    return;
  }
  // Otherwise every old token is removed before any new token is added.
  if (aOld) {
    ProcessList(aTrans, aOld->Combined(), kAllFields, aOldLocation, false);
    for (int32_t field = 0; field < aOld->PerFieldCount(); ++field)
      ProcessList(aTrans, aOld->PerField(field), static_cast<int16_t>(field), aOldLocation, false);
  }
  if (aNew) {
    ProcessList(aTrans, aNew->Combined(), kAllFields, aNewLocation, true);
    for (int32_t field = 0; field < aNew->PerFieldCount(); ++field)
      ProcessList(aTrans, aNew->PerField(field), static_cast<int16_t>(field), aNewLocation, true);
  }
}

// ---- TnxBitArrayTokenIndexCursorEngine ----

TnxBitArrayTokenIndexCursorEngine::TnxBitArrayTokenIndexCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                                     TnxBaseTokenIndexTableEngine& aTableEngine,
                                                                     TnxBaseTokenSourceCursorEngine& aTokenSourceOld,
                                                                     TnxBaseTokenSourceCursorEngine& aTokenSourceNew,
                                                                     TnxTokenIndexHubCursorEngine* aHub)
    : TnxBaseProcessingTokenIndexCursorEngine(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew, aHub),
      baticeBitArrayTokenIndexTableEngine(dynamic_cast<TnxBitArrayTokenIndexTableEngine&>(aTableEngine)) {}

// Key buffers exist only for the sides Build found, so each is freed through its own key engine.
TnxBitArrayTokenIndexCursorEngine::~TnxBitArrayTokenIndexCursorEngine() {
  if (baticeReverseKeyEngine) baticeReverseKeyEngine->FreeKey(baticeReverseKeyBuffer);
  if (baticeKeyEngine) baticeKeyEngine->FreeKey(baticeKeyBuffer);
}

// Index engines are looked up only when the descriptor asks for per-field or per-location arrays,
// and the storage handler only when at least one index engine exists. Without a storage handler,
// updates do nothing.
void TnxBitArrayTokenIndexCursorEngine::Build() {
  TnxBaseTokenIndexCursorEngine::Build();
  baticeFieldsDescriptor = &FieldsOf(*this);
  baticeLocationField = &LocationFieldOf(*this);
  TnxBitArrayTokenIndexDescriptor& descriptor = baticeBitArrayTokenIndexTableEngine.BitArrayTokenIndexDescriptor();
  baticePerFieldIndex = descriptor.PerFieldIndex();
  baticePerLocationIndex = descriptor.PerLocationIndex();
  baticeSegmentIndex = descriptor.SegmentIndex();
  if (baticePerFieldIndex || baticePerLocationIndex) {
    baticeIndexEngine = baticeBitArrayTokenIndexTableEngine.IndexEngine();
    baticeReverseIndexEngine = baticeBitArrayTokenIndexTableEngine.ReverseIndexEngine();
    if (baticeIndexEngine || baticeReverseIndexEngine)
      baticeBitArrayStorageHandlerTableEngine = baticeBitArrayTokenIndexTableEngine.BitArrayStorageHandler();
  }
  // Both indices must hold bit-array token keys; any other key engine is a descriptor error.
  const auto keyEngineOf = [](TnxBaseIndexEngine& aIndex) {
    auto* keys = dynamic_cast<TnxBitArrayTokenKeyEngine*>(&aIndex.KeyEngine());
    if (!keys)
      throw EnxBitArrayTokenIndexCursorEngineException(nxeInvalidDescriptor,
                                                       u"Index %s does not hold bit-array token keys",
                                                       {aIndex.IndexName()});
    return keys;
  };
  if (baticeIndexEngine) {
    baticeKeyEngine = keyEngineOf(*baticeIndexEngine);
    baticeIndexPath = baticeIndexEngine->CreateIndexPath();
    baticeKeyBuffer = baticeKeyEngine->AllocKey();
  }
  if (baticeReverseIndexEngine) {
    baticeReverseKeyEngine = keyEngineOf(*baticeReverseIndexEngine);
    baticeReverseIndexPath = baticeReverseIndexEngine->CreateIndexPath();
    baticeReverseKeyBuffer = baticeReverseKeyEngine->AllocKey();
  }
  BuildProcessing();
}

// The forward side's limit takes precedence; the result is 0 when neither side exists.
int32_t TnxBitArrayTokenIndexCursorEngine::GetMaxTokenSize() const {
  if (baticeKeyEngine) return baticeKeyEngine->MaxTokenSize();
  if (baticeReverseKeyEngine) return baticeReverseKeyEngine->MaxTokenSize();
  return 0;
}

// No record, or a null location field, means the record has no place in this index.
bool TnxBitArrayTokenIndexCursorEngine::LocationOf(const uint8_t* aRecord, uint32_t& aLocation) const {
  if (!aRecord || baticeFieldsDescriptor->IsRecordFieldNull(baticeLocationField->Number(), aRecord)) return false;
  aLocation = ReadLocation(*baticeLocationField, aRecord);
  return true;
}

uint32_t TnxBitArrayTokenIndexCursorEngine::bticeUpdateIndex(TnxBaseTransaction& aTrans, const uint8_t* aOldRecord,
                                                             const TnxRecID&, const uint8_t* aNewRecord,
                                                             const TnxRecID&) {
  // Without a storage handler there are no bit arrays to maintain.
  if (!baticeBitArrayStorageHandlerTableEngine) return 0;
  uint32_t oldLocation = 0, newLocation = 0;
  const bool hasOld = LocationOf(aOldRecord, oldLocation);
  const bool hasNew = LocationOf(aNewRecord, newLocation);
  if (!hasOld && !hasNew) return 0;
  std::unique_ptr<TnxUniqueTokenContainer> oldTokens, newTokens;
  // The combined list feeds the per-location arrays and the per-field lists feed the per-field
  // arrays, each only when the descriptor has that kind.
  if (hasOld) oldTokens = NewContainer(TokenSourceOld(), baticePerLocationIndex, baticePerFieldIndex, 0);
  if (hasNew) newTokens = NewContainer(TokenSourceNew(), baticePerLocationIndex, baticePerFieldIndex, 1);
  // The two records count as one entry only when both have the same location; then only the
  // difference in tokens is written.
  ProcessChanges(aTrans, oldTokens.get(), &oldLocation, newTokens.get(), &newLocation,
                 hasOld && hasNew && oldLocation == newLocation);
  KeepContainer(std::move(oldTokens), 0);
  KeepContainer(std::move(newTokens), 1);
  // A long operation writes what it gathered when it has gathered much.
  if (TnxBitArrayWriteBuffer* buffer = baticeBitArrayTokenIndexTableEngine.WriteBuffer())
    if (buffer->ActiveFor(aTrans) && buffer->PendingBytes() > kWriteBufferBytes) buffer->Flush(aTrans);
  // Errors are thrown rather than returned, so the result is 0 on every path.
  return 0;
}

// Bundles one index with its key engine, key buffer and path, so that ProcessKey can treat the
// forward and reverse indices alike.
TnxBitArrayTokenIndexCursorEngine::Side TnxBitArrayTokenIndexCursorEngine::ForwardSide() const noexcept {
  return {baticeIndexEngine, baticeKeyEngine, baticeKeyBuffer, baticeIndexPath.get()};
}

TnxBitArrayTokenIndexCursorEngine::Side TnxBitArrayTokenIndexCursorEngine::ReverseSide() const noexcept {
  return {baticeReverseIndexEngine, baticeReverseKeyEngine, baticeReverseKeyBuffer, baticeReverseIndexPath.get()};
}

// Writes one token's bit for a location. When that changes whether the token has an array in the
// segment, the same step repeats one level up. For example, a new array at segment 1 for location
// 1,000,000 then sets bit 1 of the token's array at segment 65535. The loop runs at most twice.
void TnxBitArrayTokenIndexCursorEngine::ProcessToken(TnxBaseTransaction& aTrans, const TnxWideString& aToken,
                                                     int16_t aField, const void* aLocation, bool aAdd) {
  // aLocation is the uint32_t that bticeUpdateIndex passed by address.
  const uint32_t location = *static_cast<const uint32_t*>(aLocation);
  uint16_t segment = static_cast<uint16_t>(location >> kSegmentBits);
  uint32_t bit = location & kBitMask;
  const Side forward = ForwardSide();
  const Side reverse = ReverseSide();
  TnxBitArrayWriteBuffer* buffer = baticeBitArrayTokenIndexTableEngine.WriteBuffer();
  // A write buffer that belongs to another transaction is bypassed.
  if (buffer && !buffer->ActiveFor(aTrans)) buffer = nullptr;
  for (;;) {
    bool changed = false;
    // The buffer takes precedence. Otherwise the forward index is primary with the reverse index
    // kept in step, or the reverse index is used alone. With none of these, nothing is written and
    // changed stays false.
    if (buffer)
      changed = ProcessBuffered(aTrans, *buffer, segment, aToken, aField, bit, aAdd);
    else if (forward.Index)
      changed = ProcessKey(aTrans, forward, reverse.Index ? &reverse : nullptr, segment, aToken, aField, bit, aAdd);
    else if (reverse.Index)
      changed = ProcessKey(aTrans, reverse, nullptr, segment, aToken, aField, bit, aAdd);
    // The segment-level array of the token notes which segments hold it.
    if (!changed || !baticeSegmentIndex || segment == kSegmentLevel) return;
    // The segment number becomes the bit at the segment level.
    bit = segment;
    segment = kSegmentLevel;
  }
}

// Finds the token's array through the primary index. If it is absent, only an add is valid: a new
// array holding the bit is created and its key is inserted in both indices. If it is present, an
// add sets the bit and reports no change, while a clear reports a change only when ClearBit
// returns true, in which case both keys are deleted. Each write first asks the write hook, and a
// refusal throws the same key violation as a failed write.
bool TnxBitArrayTokenIndexCursorEngine::ProcessKey(TnxBaseTransaction& aTrans, const Side& aPrimary,
                                                   const Side* aSecondary, uint16_t aSegment,
                                                   const TnxWideString& aToken, int16_t aField, uint32_t aBit,
                                                   bool aAdd) {
  const auto violation = [&](std::u16string_view aWhat) {
    return EnxBitArrayTokenIndexCursorEngineException(
        nxeKeyViolation, u"Key violation: %s (token \"%s\", field %d, segment %d, bit %d)",
        {aWhat, aToken, int32_t(aField), int32_t(aSegment), int64_t(aBit)});
  };
  const auto insertKey = [&](const Side& aSide, TnxBitArrayRef aRef) {
    aSide.KeyEngine->ClearKey(aSide.Key);
    aSide.KeyEngine->InternalBuildKey(aSegment, aToken, aField, aSide.Key);
    if (!WriteAllowed(TnxTokenIndexWrite::KeyInsert) || !aSide.Index->InsertKey(aTrans, aSide.Key, aRef, 0, nullptr))
      throw violation(u"the key cannot be inserted");
  };
  const auto deleteKey = [&](const Side& aSide, TnxBitArrayRef aRef) {
    aSide.KeyEngine->ClearKey(aSide.Key);
    aSide.KeyEngine->InternalBuildKey(aSegment, aToken, aField, aSide.Key);
    if (!WriteAllowed(TnxTokenIndexWrite::KeyDelete) || !aSide.Index->DeleteKey(aTrans, aSide.Key, aRef, 0, nullptr))
      throw violation(u"the key cannot be deleted");
  };
  TnxBaseBitArrayStorageHandlerTableEngine& storage = *baticeBitArrayStorageHandlerTableEngine;

  aPrimary.KeyEngine->ClearKey(aPrimary.Key);
  aPrimary.KeyEngine->InternalBuildKey(aSegment, aToken, aField, aPrimary.Key);
  // The skaEqualFirst search fills the path; when the key is found, the path's RefNr is the array
  // reference.
  if (!aPrimary.Index->FindKey(&aTrans, aPrimary.Key, 0, 0, 0, *aPrimary.Path, skaEqualFirst, nullptr)) {
    if (!aAdd) throw violation(u"the token is not stored");
    if (!WriteAllowed(TnxTokenIndexWrite::BitArrayNew)) throw violation(u"the bit array cannot be created");
    const TnxBitArrayRef ref = storage.CreateNew(aTrans, aBit);
    insertKey(aPrimary, ref);
    if (aSecondary) insertKey(*aSecondary, ref);
    return true;
  }
  const TnxBitArrayRef ref = aPrimary.Path->RefNr;
  if (aAdd) {
    if (!WriteAllowed(TnxTokenIndexWrite::BitSet)) throw violation(u"the bit cannot be set");
    try {
      storage.SetBit(aTrans, ref, aBit);
    } catch (const EnxBaseException& e) {
      // Other errors, and duplicates at the segment level, pass through unchanged. The message
      // rebuilds the location: for example, segment 1 and bit 475,712 give 1,000,000.
      if (e.ErrorCode() != nxeKeyViolation || aSegment == kSegmentLevel) throw;
      // The bit of this location is set already: another record sits at
      // the same location.
      throw EnxBitArrayTokenIndexCursorEngineException(
          nxeKeyViolation,
          u"Key violation: location %d already holds token \"%s\" in another record; the location field must hold "
          u"a value unique to each record",
          {int64_t((uint32_t(aSegment) << kSegmentBits) | aBit), aToken});
    }
    return false;
  }
  if (!WriteAllowed(TnxTokenIndexWrite::BitClear)) throw violation(u"the bit cannot be cleared");
  // When ClearBit returns false, the keys stay in place.
  if (!storage.ClearBit(aTrans, ref, aBit)) return false;
  deleteKey(aPrimary, ref);
  if (aSecondary) deleteKey(*aSecondary, ref);
  return true;
}

// The same steps as ProcessKey on the buffered array; its keys change at
// the flush.
bool TnxBitArrayTokenIndexCursorEngine::ProcessBuffered(TnxBaseTransaction& aTrans, TnxBitArrayWriteBuffer& aBuffer,
                                                        uint16_t aSegment, const TnxWideString& aToken,
                                                        int16_t aField, uint32_t aBit, bool aAdd) {
  const auto violation = [&](std::u16string_view aWhat) {
    return EnxBitArrayTokenIndexCursorEngineException(
        nxeKeyViolation, u"Key violation: %s (token \"%s\", field %d, segment %d, bit %d)",
        {aWhat, aToken, int32_t(aField), int32_t(aSegment), int64_t(aBit)});
  };
  // Returns the buffer's entry for this segment, token and field; Exists tells whether it already
  // holds an array.
  TnxBitArrayWriteBuffer::TArray& array = aBuffer.Find(aTrans, aSegment, aToken, aField);
  if (!array.Exists) {
    if (!aAdd) throw violation(u"the token is not stored");
    if (!WriteAllowed(TnxTokenIndexWrite::BitArrayNew)) throw violation(u"the bit array cannot be created");
    aBuffer.Create(array, aBit);
    return true;
  }
  if (aAdd) {
    if (!WriteAllowed(TnxTokenIndexWrite::BitSet)) throw violation(u"the bit cannot be set");
    try {
      aBuffer.SetBit(aTrans, array, aBit);
    } catch (const EnxBaseException& e) {
      if (e.ErrorCode() != nxeKeyViolation || aSegment == kSegmentLevel) throw;
      throw EnxBitArrayTokenIndexCursorEngineException(
          nxeKeyViolation,
          u"Key violation: location %d already holds token \"%s\" in another record; the location field must hold "
          u"a value unique to each record",
          {int64_t((uint32_t(aSegment) << kSegmentBits) | aBit), aToken});
    }
    return false;
  }
  if (!WriteAllowed(TnxTokenIndexWrite::BitClear)) throw violation(u"the bit cannot be cleared");
  // The buffer's ClearBit result decides whether the segment level is updated.
  return aBuffer.ClearBit(aTrans, array, aBit);
}

// ---- TnxMainIndexTokenIndexCursorEngine ----

TnxMainIndexTokenIndexCursorEngine::TnxMainIndexTokenIndexCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                                       TnxBaseTokenIndexTableEngine& aTableEngine,
                                                                       TnxBaseTokenSourceCursorEngine& aTokenSourceOld,
                                                                       TnxBaseTokenSourceCursorEngine& aTokenSourceNew,
                                                                       TnxTokenIndexHubCursorEngine* aHub)
    : TnxBaseProcessingTokenIndexCursorEngine(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew, aHub),
      miticeMainIndexTokenIndexTableEngine(dynamic_cast<TnxMainIndexTokenIndexTableEngine&>(aTableEngine)) {}

// Frees the key buffer only when Build found the key engine.
TnxMainIndexTokenIndexCursorEngine::~TnxMainIndexTokenIndexCursorEngine() {
  if (miticeKeyEngine) miticeKeyEngine->FreeKey(miticeKeyBuffer);
}

// Unlike in the bit-array engine, a missing main index is an error here. The location field is
// looked up only when keys include a location; otherwise LocationOf returns 0 for every record.
// Listeners are found through the parent fulltext cursor, when there is one.
void TnxMainIndexTokenIndexCursorEngine::Build() {
  TnxBaseTokenIndexCursorEngine::Build();
  miticeIndexEngine = miticeMainIndexTokenIndexTableEngine.MainIndexEngine();
  if (!miticeIndexEngine)
    throw EnxMainIndexTokenIndexCursorEngineException(nxeInvalidDescriptor, u"Token index %s has no main index",
                                                      {ClassName()});
  miticeKeyEngine = dynamic_cast<TnxMainIndexTokenKeyEngine*>(&miticeIndexEngine->KeyEngine());
  if (!miticeKeyEngine)
    throw EnxMainIndexTokenIndexCursorEngineException(nxeInvalidDescriptor,
                                                      u"Index %s does not hold main-index token keys",
                                                      {miticeIndexEngine->IndexName()});
  miticeIndexPath = miticeIndexEngine->CreateIndexPath();
  miticeKeyBuffer = miticeKeyEngine->AllocKey();
  if (miticeKeyEngine->IncludeLocation()) {
    miticeFieldsDescriptor = &FieldsOf(*this);
    miticeLocationField = &LocationFieldOf(*this);
  }
  if (TnxFulltextIndexCursorEngine* parent = ParentFulltextIndexCursorEngine())
    if (TnxAbstractCursor* cursor = parent->ParentFulltextCursorEngine().FulltextCursor())
      miticeNotify = cursor->GetNotifyFor(eaRecordFulltextUpdate);
  BuildProcessing();
}

// Adds kIgnoreCase to the base flags when the descriptor asks for case-insensitive tokens. Only
// the locale comparer that BuildProcessing builds uses these flags.
int32_t TnxMainIndexTokenIndexCursorEngine::GetCompareFlags() const {
  const int32_t flags = TnxBaseProcessingTokenIndexCursorEngine::GetCompareFlags();
  return miticeMainIndexTokenIndexTableEngine.MainIndexTokenIndexDescriptor().IgnoreCase()
             ? flags | static_cast<int32_t>(kIgnoreCase)
             : flags;
}

int32_t TnxMainIndexTokenIndexCursorEngine::GetMaxTokenSize() const {
  return miticeKeyEngine ? miticeKeyEngine->MaxTokenSize() : 0;
}

// A record with ref number 0 or no buffer counts as absent, and so does one that the key engine's
// filter rejects.
bool TnxMainIndexTokenIndexCursorEngine::Present(const uint8_t* aRecord, const TnxRecID& aRecID) const {
  if (aRecID.ridRefNr == 0 || !aRecord) return false;
  TnxBaseFilterEngine* filter = miticeKeyEngine->Filter();
  return !filter || filter->MatchesBuffer(aRecord);
}

// Returns 0 when keys carry no location or the field is null.
uint32_t TnxMainIndexTokenIndexCursorEngine::LocationOf(const uint8_t* aRecord) const {
  if (!miticeLocationField || miticeFieldsDescriptor->IsRecordFieldNull(miticeLocationField->Number(), aRecord))
    return 0;
  return ReadLocation(*miticeLocationField, aRecord);
}

uint32_t TnxMainIndexTokenIndexCursorEngine::bticeUpdateIndex(TnxBaseTransaction& aTrans, const uint8_t* aOldRecord,
                                                              const TnxRecID& aOldRecID, const uint8_t* aNewRecord,
                                                              const TnxRecID& aNewRecID) {
  const bool hasOld = Present(aOldRecord, aOldRecID);
  const bool hasNew = Present(aNewRecord, aNewRecID);
  if (!hasOld && !hasNew) return 0;
  // Each side's location carries its record ID, because ProcessToken keys the index entry by that
  // ID's ref number.
  const Location oldLocation{&aOldRecID, hasOld ? LocationOf(aOldRecord) : 0u};
  const Location newLocation{&aNewRecID, hasNew ? LocationOf(aNewRecord) : 0u};
  std::unique_ptr<TnxUniqueTokenContainer> oldTokens, newTokens;
  // Only the combined list is built, since these keys carry no field number.
  if (hasOld) oldTokens = NewContainer(TokenSourceOld(), true, false, 0);
  if (hasNew) newTokens = NewContainer(TokenSourceNew(), true, false, 1);
  // Diffing applies only to the same ref number at the same location.
  ProcessChanges(aTrans, oldTokens.get(), &oldLocation, newTokens.get(), &newLocation,
                 hasOld && hasNew && aOldRecID.ridRefNr == aNewRecID.ridRefNr &&
                     oldLocation.Value == newLocation.Value);
  KeepContainer(std::move(oldTokens), 0);
  KeepContainer(std::move(newTokens), 1);
  return 0;
}

void TnxMainIndexTokenIndexCursorEngine::ProcessToken(TnxBaseTransaction& aTrans, const TnxWideString& aToken,
                                                      int16_t, const void* aLocation, bool aAdd) {
  // aLocation points to a Location built by bticeUpdateIndex.
  const Location& location = *static_cast<const Location*>(aLocation);
  miticeKeyEngine->ClearKey(miticeKeyBuffer);
  miticeKeyEngine->InternalBuildKey(aToken, location.Value, miticeKeyBuffer);
  // Listeners receive pointers to copies of the token and record ID, not to the originals. They
  // hear of the change before the key is written, so they are told even when the write then fails.
  if (miticeNotify) {
    TnxWideString token = aToken;
    TnxRecID recID = *location.RecID;
    const TnxEngineArg args[] = {int32_t(miticeIndexEngine->IndexNumber()), static_cast<void*>(&token),
                                 static_cast<void*>(&recID), int64_t(location.Value), aAdd};
    // Listeners hear of the change; they cannot stop it.
    miticeNotify(eaRecordFulltextUpdate, true, args);
  }
  const TnxRefNr refNr = location.RecID->ridRefNr;
  // A hook refusal and a failed insert or delete both end in the same exception.
  const bool done =
      aAdd ? WriteAllowed(TnxTokenIndexWrite::KeyInsert) &&
                 miticeIndexEngine->InsertKey(aTrans, miticeKeyBuffer, refNr, 0, nullptr)
           : WriteAllowed(TnxTokenIndexWrite::KeyDelete) &&
                 miticeIndexEngine->DeleteKey(aTrans, miticeKeyBuffer, refNr, 0, nullptr);
  if (!done)
    throw EnxMainIndexTokenIndexCursorEngineException(
        nxeKeyViolation, u"Key violation: the key of token \"%s\" for record %d cannot be %s", {aToken, int64_t(refNr),
        std::u16string_view(aAdd ? u"inserted" : u"deleted")});
}

// ---- copies ----

uint32_t nxFulltextRecordCopied(TnxBaseFulltextCursorEngine* aEngine, TnxBaseTransaction& aTrans,
                                const uint8_t* aRecord, TnxRefNr aRefNr) {
  // A copied record is indexed like an insert: there is no old record, and the old side has ref
  // number 0. A null engine does nothing and returns 0.
  return aEngine ? aEngine->UpdateIndex(aTrans, nullptr, 0, aRecord, aRefNr) : 0;
}

// ---- start-up ----

namespace {

// Registered in this order and unregistered in reverse.
const TnxRegisterableClass* const kTokenIndexClasses[] = {
    &TnxBitArrayTokenIndexCursorEngine::ClassInfo(),
    &TnxMainIndexTokenIndexCursorEngine::ClassInfo(),
};

}  // namespace

// If a Register call fails, the classes already registered are unregistered newest first and the
// error is rethrown, so none stay registered.
void nxFulltextTokenIndicesStartup() {
  size_t done = 0;
  try {
    for (const TnxRegisterableClass* c : kTokenIndexClasses) {
      c->Register();
      ++done;
    }
  } catch (...) {
    while (done > 0) kTokenIndexClasses[--done]->Unregister();
    throw;
  }
}

void nxFulltextTokenIndicesShutdown() noexcept {
  // Unregisters every class, newest first, without throwing.
  for (size_t i = std::size(kTokenIndexClasses); i > 0; --i) kTokenIndexClasses[i - 1]->Unregister();
}

}  // namespace revurov
