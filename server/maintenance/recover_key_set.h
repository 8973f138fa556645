// The keys a recovery has stored so far in one index that refuses equal
// keys, while the index itself is left to be built after the walk.
//
// Contract:
// - Only for key engines with a byte-order form (TnxCompKeyEngine with a
//   nonzero ByteOrderKeyLength); Usable() says so.
// - Contains answers whether a key equal by the key engine's CompareKey is
//   held; keys with NULLs in an index where only those may repeat are never
//   found nor needed (the caller asks Refuses first).
// - Truncate drops the keys added after a Size() taken earlier, newest
//   first: a rolled-back record's keys go.
// - While keys arrive in ascending order (a table walked in key order) they
//   are only appended and looked up by bisection; the first key out of
//   order hashes them all and the set stays hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace revurov {

class TnxBaseIndexEngine;
class TnxCompKeyEngine;

class TnxRecoverKeySet {
public:
  explicit TnxRecoverKeySet(TnxBaseIndexEngine& aIndex);

  static bool Usable(const TnxBaseIndexEngine& aIndex) noexcept;
  // Whether the index would refuse a second key equal to aKey.
  bool Refuses(const uint8_t* aKey) const noexcept;
  bool Contains(const uint8_t* aKey) const;
  void Add(const uint8_t* aKey);
  size_t Size() const noexcept { return ksCount; }
  void Truncate(size_t aSize) noexcept;
  size_t Bytes() const noexcept;
  TnxBaseIndexEngine& Index() const noexcept { return ksIndex; }

private:
  uint64_t HashOf(const uint8_t* aKey) const;
  const uint8_t* KeyAt(size_t aAt) const noexcept { return ksArena.data() + aAt * ksKeyLength; }
  int Compare(const uint8_t* aKey, size_t aAt) const;
  void Hash();
  void Link(uint32_t aAt);
  void Grow();

  TnxBaseIndexEngine& ksIndex;
  const TnxCompKeyEngine& ksKeys;
  size_t ksKeyLength;
  size_t ksCount = 0;
  bool ksSorted = true;
  std::vector<uint8_t> ksArena;     // the keys, ksKeyLength each
  std::vector<uint64_t> ksHashes;   // of their forms; hashed only
  std::vector<uint32_t> ksNext;     // in the bucket, older; kNone ends
  std::vector<uint32_t> ksHeads;    // per bucket, the newest
  mutable std::vector<uint8_t> ksForm;
};

}  // namespace revurov
