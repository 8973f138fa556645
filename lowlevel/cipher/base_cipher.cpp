/*
 * Keeps the shared state behind the cipher base: the key-wrap registry, the alternative-mode
 * registry and the start-up count that decides when both are freed. The key-wrap registry maps
 * each algorithm name to a sorted list of priority strings, so the best class for a name is always
 * the last entry. The alternative-mode registry keeps every registered class and one current
 * class, all guarded by a padlock. It also keeps a lock count that pins the current class while
 * callers use it. The base transport, storage and key forms all run through the cipher's own IV,
 * Encode, Decode and Final steps.
 */
#include "lowlevel/cipher/base_cipher.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/padlock.h"
#include "lowlevel/sync/unit_table.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "platform/secure_zero.h"

namespace revurov {

namespace {

using platform::TDuplicates;
using platform::TStringList;

std::atomic<int> gBaseCipherStartups{0};

// ---- key-wrap registry ----

// Names; each name's object is a list of "priority as 8 hex digits" entries
// whose objects are the classes, so the last entry is the best class. The
// names list owns the priority lists in its object column.
std::unique_ptr<TStringList> gKeyWrapClasses;

// Sorted with dupError, so Find can use a binary search and an entry that is already present is
// rejected instead of added twice.
std::unique_ptr<TStringList> NewRegistryList() {
  auto list = std::make_unique<TStringList>();
  list->SetSorted(true);
  list->SetDuplicates(TDuplicates::dupError);
  return list;
}

TStringList* PrioritiesOf(const TStringList& aNames, int aIndex) {
  return static_cast<TStringList*>(aNames.Objects(aIndex));
}

// Priority keys are fixed-width hex, so their text order is their numeric order and the last entry
// has the highest priority. Callers only use lists that are not empty, because an emptied list is
// deleted when it is unregistered.
const TnxBaseCipherClass* BestOf(const TStringList& aPriorities) {
  return static_cast<const TnxBaseCipherClass*>(aPriorities.Objects(aPriorities.Count() - 1));
}

// The names list does not delete its objects, so each priority list is deleted here before the
// list itself.
void FreeKeyWrapRegistry() {
  if (!gKeyWrapClasses) return;
  for (int i = 0; i < gKeyWrapClasses->Count(); ++i) delete PrioritiesOf(*gKeyWrapClasses, i);
  gKeyWrapClasses.reset();
}

// ---- alternative-mode registry ----

TnxPadlock* gAltPadlock = nullptr;
std::unique_ptr<std::vector<const TnxBaseCipherClass*>> gAltClasses;
const TnxBaseCipherClass* gAltCurrent = nullptr;
int gAltLockCount = 0;
bool gAltBetterWaiting = false;

// Holds the registry's padlock, creating it on first use.
TnxPadlockGuard LockAltRegistry() {
  // Creates the padlock on the first call and locks it; the guard adopts that lock and unlocks it
  // when the caller returns or throws.
  TnxPadlock::CreateAndLock(gAltPadlock);
  return TnxPadlockGuard(*gAltPadlock, nxAdoptLock);
}

// With no current class, the registered class of highest priority becomes
// current; the first registered wins a tie. Caller holds the padlock.
void AltSelectCurrent() {
  if (gAltCurrent || !gAltClasses) return;
  for (const TnxBaseCipherClass* c : *gAltClasses)
    if (!gAltCurrent || c->AltPriority() > gAltCurrent->AltPriority()) gAltCurrent = c;
}

[[noreturn]] void RaiseNoAltClass() {
  throw EnxBaseCipherException(nxeCapabilityNotSupported,
                               u"No alternative mode cipher class registered");
}

const TnxBaseCipherClass& AltCurrentOrRaise() {
  if (!gAltCurrent) RaiseNoAltClass();
  return *gAltCurrent;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t aLen) noexcept {
  // Every byte is looked at, so the time taken does not tell where a forged
  // check value went wrong.
  uint8_t diff = 0;
  for (size_t i = 0; i < aLen; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// ---- class records ----

bool TnxBaseCipherClass::InheritsFrom(const TnxBaseCipherClass& aClass) const noexcept {
  // The walk starts at this record, so a class counts as inheriting from itself.
  for (const TnxBaseCipherClass* c = this; c; c = c->ccParent)
    if (c == &aClass) return true;
  return false;
}

std::unique_ptr<TnxBaseCipher> TnxBaseCipherClass::Create(std::string_view) const {
  throw EnxBaseCipherException(u"Cannot create an object of the abstract cipher class %s",
                               {ccName});
}

void TnxBaseCipherClass::EncodeAltData(void*, uint32_t) const {}
void TnxBaseCipherClass::DecodeAltData(void*, uint32_t) const {}
void TnxBaseCipherClass::GetRandomBlock(void*) const {}

void TnxBaseCipherClass::GenerateRandom(void* aData, uint32_t aLength) const {
  // Example: block 16 and length 40 gives two whole blocks (32 bytes), then 8 bytes taken from a
  // third block; the rest of that block is wiped.
  const uint32_t block = BlockLength();
  if (block == 0) {
    if (aLength == 0) return;
    throw EnxBaseCipherException(u"The cipher class %s cannot generate random data", {ccName});
  }
  auto* p = static_cast<uint8_t*>(aData);
  while (aLength >= block) {
    GetRandomBlock(p);
    p += block;
    aLength -= block;
  }
  if (aLength > 0) {
    // A cut last block: the length need not be a multiple of the block.
    std::vector<uint8_t> last(block);
    GetRandomBlock(last.data());
    std::memcpy(p, last.data(), aLength);
    platform::SecureZero(last.data(), last.size());
  }
}

std::unique_ptr<TnxBaseCipher> TnxBaseCipherClass::DeriveKey(const void*, uint32_t, const void*,
                                                             uint32_t, std::string_view) const {
  return nullptr;
}

namespace {
class TnxBaseCipherRecord final : public TnxBaseCipherClass {
public:
  using TnxBaseCipherClass::TnxBaseCipherClass;
};
}  // namespace

const TnxBaseCipherClass& TnxBaseCipher::ClassInfo() noexcept {
  // A function-local static, built on the first call; it has no parent, so it is the root of every
  // InheritsFrom walk.
  static const TnxBaseCipherRecord info{u"TnxBaseCipher", nullptr};
  return info;
}

// ---- message forms ----

void TnxBaseCipher::EncodeStorage(void* aIV, uint32_t, std::vector<uint8_t>&, const void* aDataIn,
                                  void* aDataOut, uint32_t aLen, void* aMac) {
  // memmove allows the input and output buffers to overlap; when they are the same buffer, no copy
  // is made.
  if (aDataIn != aDataOut) std::memmove(aDataOut, aDataIn, aLen);
  EncodeTransport(aIV, aDataOut, aLen, aMac);
}

void TnxBaseCipher::EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac) {
  RandomIVBlock(aIV);
  Encode(aData, aLen);
  Final(aMac);
}

bool TnxBaseCipher::DecodeStorage(const void* aIV, uint32_t, std::vector<uint8_t>& aCookie,
                                  void* aData, uint32_t aLen, const void* aMac) {
  aCookie.clear();
  return DecodeTransport(aIV, aData, aLen, aMac);
}

bool TnxBaseCipher::DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
  ResetIVBlock(aIV);
  Decode(aData, aLen);
  const uint32_t len = BlockLength();
  // Check values of up to 64 bytes stay on the stack; longer block lengths use the heap vector.
  uint8_t small[64];
  std::vector<uint8_t> large;
  uint8_t* check = small;
  if (len > sizeof(small)) {
    large.resize(len);
    check = large.data();
  }
  Final(check);
  // The computed check value is wiped whatever the result, so it does not stay in memory after the
  // call.
  const bool same = SameBytes(check, static_cast<const uint8_t*>(aMac), len);
  platform::SecureZero(check, len);
  return same;
}

void TnxBaseCipher::EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac) {
  EncodeTransport(aIV, aData, aLen, aMac);
}

bool TnxBaseCipher::DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
  return DecodeTransport(aIV, aData, aLen, aMac);
}

// ---- alternative-mode registry ----

void TnxBaseCipher::AltRegister(const TnxBaseCipherClass& aClass) {
  auto guard = LockAltRegistry();
  if (!gAltClasses) gAltClasses = std::make_unique<std::vector<const TnxBaseCipherClass*>>();
  gAltClasses->push_back(&aClass);
  // While the lock count is above zero, a class with a higher priority does not replace the
  // current one; only the waiting flag is set.
  if (!gAltCurrent) {
    gAltCurrent = &aClass;
  } else if (aClass.AltPriority() > gAltCurrent->AltPriority()) {
    if (gAltLockCount == 0)
      gAltCurrent = &aClass;
    else
      gAltBetterWaiting = true;
  }
}

void TnxBaseCipher::AltUnregister(const TnxBaseCipherClass& aClass) {
  auto guard = LockAltRegistry();
  // The current class cannot be removed while AltLock holds it; that case raises before the list
  // is touched.
  if (gAltCurrent == &aClass) {
    if (gAltLockCount > 0)
      throw EnxBaseCipherException(
          nxeRecordLocked,
          u"The alternative mode cipher about to the unregistered is currently locked as begin in use");
    gAltCurrent = nullptr;
  }
  if (gAltClasses) {
    auto it = std::find(gAltClasses->begin(), gAltClasses->end(), &aClass);
    if (it != gAltClasses->end()) gAltClasses->erase(it);
    if (gAltClasses->empty()) gAltClasses.reset();
  }
  // Only picks a new class when the current one was just removed; it takes the highest AltPriority
  // left, or none when the list is now empty.
  AltSelectCurrent();
  gAltBetterWaiting = false;
}

void TnxBaseCipher::AltLock() {
  auto guard = LockAltRegistry();
  // Raises when no class is current, so the count only ever counts locks on a class that exists.
  AltCurrentOrRaise();
  ++gAltLockCount;
}

void TnxBaseCipher::AltUnLock() {
  auto guard = LockAltRegistry();
  // An unlock without its lock must not leave the count negative, which
  // would let the current class be unregistered while a later lock holds it.
  if (gAltLockCount > 0) --gAltLockCount;
  // With the current class still set this keeps it, so a waiting better class is not switched in
  // here.
  AltSelectCurrent();
  gAltBetterWaiting = false;
}

void TnxBaseCipher::EncodeAlt(void* aData, uint32_t aLen) {
  auto guard = LockAltRegistry();
  AltCurrentOrRaise().EncodeAltData(aData, aLen);
}

void TnxBaseCipher::DecodeAlt(void* aData, uint32_t aLen) {
  auto guard = LockAltRegistry();
  AltCurrentOrRaise().DecodeAltData(aData, aLen);
}

const TnxBaseCipherClass* TnxBaseCipher::AltCurrentClass() {
  auto guard = LockAltRegistry();
  return gAltCurrent;
}

// ---- key-wrap registry ----

void nxRegisterKeyWrapClass(const TnxBaseCipherClass& aClass) {
  const std::string_view name = aClass.KeyWrapName();
  if (name.empty()) return;
  // The registry is created on first registration; a class with an empty KeyWrapName is never
  // added.
  if (!gKeyWrapClasses) gKeyWrapClasses = NewRegistryList();
  const std::u16string name16 = platform::Utf8ToUtf16(name);
  int index = 0;
  TStringList* priorities;
  if (gKeyWrapClasses->Find(name16, index)) {
    priorities = PrioritiesOf(*gKeyWrapClasses, index);
  } else {
    // The new list is owned by the unique_ptr until AddObject succeeds, so it is freed if adding
    // the name throws.
    std::unique_ptr<TStringList> created = NewRegistryList();
    gKeyWrapClasses->AddObject(name16, created.get());
    priorities = created.release();
  }
  // Example: priorities 16 and 255 become "00000010" and "000000ff", so 255 sorts last and becomes
  // the best class for the name. A second class with the same name and priority is rejected by
  // dupError.
  priorities->AddObject(platform::Format(u"%.8x", {aClass.KeyWrapPriority()}),
                        const_cast<TnxBaseCipherClass*>(&aClass));
}

void nxUnregisterKeyWrapClass(const TnxBaseCipherClass& aClass) {
  if (!gKeyWrapClasses) return;
  // Walks backwards so that Delete does not shift entries still to be visited; a name whose list
  // becomes empty is dropped with its list.
  for (int i = gKeyWrapClasses->Count() - 1; i >= 0; --i) {
    TStringList* priorities = PrioritiesOf(*gKeyWrapClasses, i);
    for (int j = priorities->Count() - 1; j >= 0; --j)
      if (priorities->Objects(j) == &aClass) priorities->Delete(j);
    if (priorities->Count() == 0) {
      delete priorities;
      gKeyWrapClasses->Delete(i);
    }
  }
  if (gKeyWrapClasses->Count() == 0) FreeKeyWrapRegistry();
}

uint32_t nxKeyWrapListPriority(const TStringList& aList, int aIndex) {
  // Reads back the priority that GetRegisteredKeyWrapClasses stored as the entry's object pointer.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aList.Objects(aIndex)));
}

const TnxBaseCipherClass* TnxBaseCipher::FindKeyWrapClass(std::string_view aName) {
  if (!gKeyWrapClasses) return nullptr;
  int index = 0;
  if (!gKeyWrapClasses->Find(platform::Utf8ToUtf16(aName), index)) return nullptr;
  return BestOf(*PrioritiesOf(*gKeyWrapClasses, index));
}

const TnxBaseCipherClass& TnxBaseCipher::MustFindKeyWrapClass(std::string_view aName) {
  const TnxBaseCipherClass* found = FindKeyWrapClass(aName);
  if (!found)
    throw EnxBaseCipherException(u"Unable to find key wrap class with algorithm name \"%s\"",
                                 {aName});
  return *found;
}

void TnxBaseCipher::GetRegisteredKeyWrapClasses(TStringList& aList) {
  aList.Clear();
  if (!gKeyWrapClasses) return;
  for (int i = 0; i < gKeyWrapClasses->Count(); ++i) {
    const uintptr_t priority = BestOf(*PrioritiesOf(*gKeyWrapClasses, i))->KeyWrapPriority();
    aList.AddObject(gKeyWrapClasses->Strings(i), reinterpret_cast<void*>(priority));
  }
}

const TnxBaseCipherClass* TnxBaseCipher::PreferredKeyWrapClass() {
  if (!gKeyWrapClasses) return nullptr;
  const TnxBaseCipherClass* best = nullptr;
  uint32_t bestPriority = 0;
  // Starts at priority 0 and needs a strictly higher value, so classes with priority 0 are never
  // chosen. On a tie, the first name in sorted order wins.
  for (int i = 0; i < gKeyWrapClasses->Count(); ++i) {
    const TnxBaseCipherClass* c = BestOf(*PrioritiesOf(*gKeyWrapClasses, i));
    if (c->KeyWrapPriority() > bestPriority) {
      best = c;
      bestPriority = c->KeyWrapPriority();
    }
  }
  return best;
}

// ---- key derivation ----

void nxCompressKeyMaterial(const void* aData, uint32_t aLen, const TnxBaseCipherClass& aClass,
                           uint8_t (&aOut16)[16]) {
  constexpr uint32_t kPiece = 28;
  std::memset(aOut16, 0, sizeof(aOut16));
  const auto* p = static_cast<const uint8_t*>(aData);
  while (aLen >= kPiece) {
    // Each 28-byte piece keys a new cipher that enciphers the 16-byte state in place, so every
    // piece is chained into the result. The temporary cipher is freed at the end of the statement.
    aClass.Create(std::string_view(reinterpret_cast<const char*>(p), kPiece))->Encode(aOut16, 16);
    p += kPiece;
    aLen -= kPiece;
  }
  char last[kPiece];
  if (aLen > 0) std::memcpy(last, p, aLen);
  // Example: 60 bytes gives two full pieces and then a 5-byte last key (4 bytes plus 0x80).
  // Exactly 56 bytes leaves a last key of 0x80 alone, so two inputs of different lengths do not
  // end the same way.
  last[aLen] = static_cast<char>(0x80);
  aClass.Create(std::string_view(last, aLen + 1))->Encode(aOut16, 16);
  platform::SecureZero(last, sizeof(last));
}

// ---- start-up ----

void nxBaseCipherStartup() { nxUnitStartupIsFirst(gBaseCipherStartups); }

void nxBaseCipherShutdown() {
  // Only the last of the matched start-ups frees the registries; earlier shut-downs just lower the
  // count.
  if (!nxUnitShutdownIsLast(gBaseCipherStartups)) return;
  FreeKeyWrapRegistry();
  gAltClasses.reset();
  gAltCurrent = nullptr;
  gAltLockCount = 0;
  gAltBetterWaiting = false;
  nxFreeAndNil(gAltPadlock);
}

}  // namespace revurov
