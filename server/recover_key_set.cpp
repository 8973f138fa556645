/*
 * Keeps a set of composite index keys in one arena. Each key is copied into ksArena at slot times
 * ksKeyLength, with its hash in ksHashes and its chain link in ksNext. ksHeads maps the low bits
 * of a hash to the newest slot of that bucket. Contains hashes the key's byte-order form and walks
 * one chain, comparing keys through the key engine. Add appends an entry, doubling the buckets
 * first once the entries reach the bucket count. Truncate drops the newest entries back to a given
 * count.
 */
#include "server/recover_key_set.h"

#include <cstring>

#include "dictionary/comp_key_engines.h"
#include "index/index_engines.h"

namespace revurov {

namespace {

// Marks an empty bucket and the end of a chain.
constexpr uint32_t kNone = UINT32_MAX;

const TnxCompKeyEngine& CompKeysOf(TnxBaseIndexEngine& aIndex) {
  return dynamic_cast<const TnxCompKeyEngine&>(aIndex.KeyEngine());
}

}  // namespace

TnxRecoverKeySet::TnxRecoverKeySet(TnxBaseIndexEngine& aIndex)
    : ksIndex(aIndex),
      ksKeys(CompKeysOf(aIndex)),
      ksKeyLength(ksKeys.KeyLength()),
      ksForm(size_t(ksKeys.ByteOrderKeyLength()) + 8, 0) {
  // The bucket count starts at 1024 and only ever doubles, so it stays a power of two and hash &
  // (size - 1) picks a bucket.
  ksHeads.assign(1024, kNone);
}

// The constructor's reference dynamic_cast raises for an index whose key engine is not a
// composite-key engine; this check lets a caller ask first.
bool TnxRecoverKeySet::Usable(const TnxBaseIndexEngine& aIndex) noexcept {
  const auto* keys = dynamic_cast<const TnxCompKeyEngine*>(&aIndex.KeyEngine());
  return keys && keys->ByteOrderKeyLength() > 0;
}

bool TnxRecoverKeySet::Refuses(const uint8_t* aKey) const noexcept {
  // True when the index takes no duplicates at all, or takes them only for keys with nulls and
  // this key has none.
  if (!ksIndex.Dups()) return true;
  return ksIndex.DupsNullOnly() && !ksKeys.KeyContainsNulls(aKey);
}

uint64_t TnxRecoverKeySet::HashOf(const uint8_t* aKey) const {
  // Keys the engine finds equal have equal forms, so equal hashes.
  const size_t length = size_t(ksKeys.ByteOrderKeyLength());
  ksKeys.BuildByteOrderKey(aKey, ksForm.data());
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
  for (size_t at = 0; at < length; at += 8) {
    uint64_t word = 0;
    // The form is mixed in 8-byte words, and the last word takes only the bytes left: a 13-byte
    // form mixes bytes 0 to 7, then bytes 8 to 12 with the high bytes zero.
    std::memcpy(&word, ksForm.data() + at, length - at < 8 ? length - at : 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  return hash;
}

bool TnxRecoverKeySet::Contains(const uint8_t* aKey) const {
  const uint64_t hash = HashOf(aKey);
  // Only entries with the same full hash reach CompareKey; the rest of the chain is skipped on the
  // hash alone.
  for (uint32_t at = ksHeads[hash & (ksHeads.size() - 1)]; at != kNone; at = ksNext[at])
    if (ksHashes[at] == hash && ksKeys.CompareKey(aKey, ksArena.data() + size_t(at) * ksKeyLength, 0, 0) == 0)
      return true;
  return false;
}

void TnxRecoverKeySet::Add(const uint8_t* aKey) {
  // With 1024 buckets, the Add of the 1025th key doubles them to 2048 before linking it.
  if (ksHashes.size() >= ksHeads.size()) Grow();
  const uint64_t hash = HashOf(aKey);
  // The slot is the entry count before the push, so its key starts at at * ksKeyLength in the
  // arena.
  const auto at = uint32_t(ksHashes.size());
  ksArena.insert(ksArena.end(), aKey, aKey + ksKeyLength);
  ksHashes.push_back(hash);
  uint32_t& head = ksHeads[hash & (ksHeads.size() - 1)];
  ksNext.push_back(head);
  head = at;
}

void TnxRecoverKeySet::Truncate(size_t aSize) noexcept {
  // Newest first: each is its bucket's head when it goes.
  while (ksHashes.size() > aSize) {
    const size_t at = ksHashes.size() - 1;
    // Setting the head back to the link the entry saved when it was added unlinks it. Truncate(0)
    // empties the set, but the bucket count stays as it grew.
    ksHeads[ksHashes[at] & (ksHeads.size() - 1)] = ksNext[at];
    ksHashes.pop_back();
    ksNext.pop_back();
    ksArena.resize(at * ksKeyLength);
  }
}

void TnxRecoverKeySet::Grow() {
  // Every chain is dropped and relinked; ksNext is overwritten in place.
  ksHeads.assign(ksHeads.size() * 2, kNone);
  // Oldest first, so the newest of each bucket ends as its head.
  for (size_t at = 0; at < ksHashes.size(); ++at) {
    uint32_t& head = ksHeads[ksHashes[at] & (ksHeads.size() - 1)];
    ksNext[at] = head;
    head = uint32_t(at);
  }
}

size_t TnxRecoverKeySet::Bytes() const noexcept {
  // Counts capacities rather than sizes: the arena bytes, 8 per hash, and 4 per link and per
  // bucket.
  return ksArena.capacity() + ksHashes.capacity() * 8 + ksNext.capacity() * 4 + ksHeads.capacity() * 4;
}

}  // namespace revurov
