/*
 * Keeps fixed-length keys in one arena and answers membership with the key engine's comparison.
 * While each key arrives above the last, the set stays sorted and is searched by bisection. The
 * first key equal to or below the last switches it for good to a chained hash over byte-order
 * forms. Buckets link newest first, which lets Truncate unlink removed keys straight from the
 * bucket heads.
 */
#include "server/maintenance/recover_key_set.h"

#include <cstring>

#include "dictionary/keys/comp_key_engines.h"
#include "index/index_engines.h"

namespace revurov {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

const TnxCompKeyEngine& CompKeysOf(TnxBaseIndexEngine& aIndex) {
  return dynamic_cast<const TnxCompKeyEngine&>(aIndex.KeyEngine());
}

}  // namespace

TnxRecoverKeySet::TnxRecoverKeySet(TnxBaseIndexEngine& aIndex)
    : ksIndex(aIndex),
      ksKeys(CompKeysOf(aIndex)),
      ksKeyLength(ksKeys.KeyLength()),
      ksForm(size_t(ksKeys.ByteOrderKeyLength()) + 8, 0) {}

bool TnxRecoverKeySet::Usable(const TnxBaseIndexEngine& aIndex) noexcept {
  const auto* keys = dynamic_cast<const TnxCompKeyEngine*>(&aIndex.KeyEngine());
  return keys && keys->ByteOrderKeyLength() > 0;
}

bool TnxRecoverKeySet::Refuses(const uint8_t* aKey) const noexcept {
  if (!ksIndex.Dups()) return true;
  // Without duplicates every key is refused; with NULL-only duplicates, only a key that holds no
  // NULL is refused.
  return ksIndex.DupsNullOnly() && !ksKeys.KeyContainsNulls(aKey);
}

uint64_t TnxRecoverKeySet::HashOf(const uint8_t* aKey) const {
  // Keys the engine finds equal have equal forms, so equal hashes.
  const size_t length = size_t(ksKeys.ByteOrderKeyLength());
  ksKeys.BuildByteOrderKey(aKey, ksForm.data());
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
  for (size_t at = 0; at < length; at += 8) {
    uint64_t word = 0;
    // A short tail copies only its remaining bytes over a zeroed word: a 20-byte form mixes words
    // at 0, 8 and 16, and the last of these takes 4 bytes.
    std::memcpy(&word, ksForm.data() + at, length - at < 8 ? length - at : 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  return hash;
}

int TnxRecoverKeySet::Compare(const uint8_t* aKey, size_t aAt) const {
  return ksKeys.CompareKey(aKey, KeyAt(aAt), 0, 0);
}

bool TnxRecoverKeySet::Contains(const uint8_t* aKey) const {
  if (ksSorted) {
    if (ksCount == 0) return false;
    // The newest key is checked first, so ascending lookups end in one comparison; below it,
    // bisection covers only the earlier keys.
    const int last = Compare(aKey, ksCount - 1);
    if (last >= 0) return last == 0;
    size_t low = 0, high = ksCount - 1;
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      const int c = Compare(aKey, middle);
      if (c == 0) return true;
      if (c < 0) high = middle;
      else low = middle + 1;
    }
    return false;
  }
  const uint64_t hash = HashOf(aKey);
  for (uint32_t at = ksHeads[hash & (ksHeads.size() - 1)]; at != kNone; at = ksNext[at])
    if (ksHashes[at] == hash && Compare(aKey, at) == 0) return true;
  return false;
}

void TnxRecoverKeySet::Add(const uint8_t* aKey) {
  // Hash rehashes the held keys before this one is appended, so the append below then takes the
  // hashed path.
  if (ksSorted && ksCount > 0 && Compare(aKey, ksCount - 1) <= 0) Hash();
  ksArena.insert(ksArena.end(), aKey, aKey + ksKeyLength);
  ++ksCount;
  if (ksSorted) return;
  ksHashes.push_back(HashOf(aKey));
  ksNext.push_back(kNone);
  if (ksCount > ksHeads.size()) Grow();
  else Link(uint32_t(ksCount - 1));
}

void TnxRecoverKeySet::Link(uint32_t aAt) {
  uint32_t& head = ksHeads[ksHashes[aAt] & (ksHeads.size() - 1)];
  ksNext[aAt] = head;
  head = aAt;
}

void TnxRecoverKeySet::Hash() {
  ksSorted = false;
  ksHashes.resize(ksCount);
  ksNext.assign(ksCount, kNone);
  for (size_t at = 0; at < ksCount; ++at) ksHashes[at] = HashOf(KeyAt(at));
  Grow();
}

void TnxRecoverKeySet::Truncate(size_t aSize) noexcept {
  // Newest first: each is its bucket's head when it goes.
  while (ksCount > aSize) {
    const size_t at = --ksCount;
    if (!ksSorted) {
      ksHeads[ksHashes[at] & (ksHeads.size() - 1)] = ksNext[at];
      ksHashes.pop_back();
      ksNext.pop_back();
    }
  }
  ksArena.resize(ksCount * ksKeyLength);
}

void TnxRecoverKeySet::Grow() {
  size_t buckets = 1024;
  while (buckets < ksCount * 2) buckets *= 2;
  ksHeads.assign(buckets, kNone);
  // Oldest first, so the newest of each bucket ends as its head.
  for (size_t at = 0; at < ksCount; ++at) Link(uint32_t(at));
}

size_t TnxRecoverKeySet::Bytes() const noexcept {
  return ksArena.capacity() + ksHashes.capacity() * 8 + ksNext.capacity() * 4 + ksHeads.capacity() * 4;
}

}  // namespace revurov
