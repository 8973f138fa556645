#include "client/session.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/database.h"
#include "client/timeout_batch_scope.h"
#include "client/trans_context.h"
#include "dictionary/engine_types.h"
#include "engine/abstract_session.h"
#include "engine/alias_list_walk.h"
#include "engine/name_rules.h"
#include "engine/security_interfaces.h"
#include "engine/server_engine.h"
#include "lowlevel/components/component_notifications.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/platform_interface.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/ascii_words.h"
#include "platform/locale.h"
#include "platform/locale_text.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

std::u16string nxDefaultUserName;
std::u16string nxDefaultPassword;

namespace {

constexpr std::u16string_view kConnectedFrom = u"direct";
constexpr std::u16string_view kDefaultSessionElsewhere = u"Default session has been used in another thread";
constexpr std::u16string_view kDefaultLocaleOption = u"SQL_DEFAULT_LOCALE";
constexpr std::u16string_view kRegistryPath = u"<Registry>";
// Where a server's security extender is asked for, and its class.
constexpr std::u16string_view kExtendersPath = u"<Extenders>";
constexpr platform::TGUID kSecurityExtenderClassID = platform::nxGuid("{AB65C05B-90BA-44BC-8D73-09132DE3D55B}");

// Guards every thread's slot and every session's reference into one: a
// slot ends with its thread, a session may be destroyed on any thread.
// Constant-initialised, so it outlives the main thread's slot.
std::mutex gDefaultSlotLock;

}  // namespace

struct TnxDefaultSessionSlot {
  TnxBaseSession* Session = nullptr;

  ~TnxDefaultSessionSlot() {
    std::lock_guard<std::mutex> guard(gDefaultSlotLock);
    if (Session) Session->bsDefaultRef = nullptr;
    Session = nullptr;
  }
};

namespace {
thread_local TnxDefaultSessionSlot tlsDefaultSession;
}  // namespace

TnxBaseSession::TnxBaseSession(platform::TComponent* aOwner) : TnxDataAccessStateComponent(aOwner) {}

TnxBaseSession::~TnxBaseSession() {
  LeaveDefaultSlot();
  // Free tells whoever registered that the session is gone.
  if (TnxSessionNotifications* notifications = bsSessionNotifications.exchange(nullptr)) notifications->Free();
}

void TnxBaseSession::BeforeDestruction() {
  LeaveDefaultSlot();
  TnxDataAccessStateComponent::BeforeDestruction();
}

void TnxBaseSession::LeaveDefaultSlot() noexcept {
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  if (bsDefaultRef && bsDefaultRef->Session == this) bsDefaultRef->Session = nullptr;
  bsDefaultRef = nullptr;
}

platform::HRESULT TnxBaseSession::QueryInterface(const platform::TGUID& iid, void** obj) noexcept {
  if (!obj) return platform::E_NOINTERFACE;
  *obj = nullptr;
  if (iid == platform::IInterface::IID || iid == InxSessionRequests::IID)
    *obj = static_cast<InxSessionRequests*>(this);
  else if (iid == InxClassActivator::IID)
    *obj = static_cast<InxClassActivator*>(this);
  else if (iid == InxRemoteTaskInfoCreator::IID)
    *obj = static_cast<InxRemoteTaskInfoCreator*>(this);
  else if (iid == InxSessionNotifier::IID)
    *obj = static_cast<InxSessionNotifier*>(this);
  else if (iid == InxSessionNotifications::IID) {
    try {
      *obj = SessionNotifications();
    } catch (...) {
      *obj = nullptr;
    }
  }
  return *obj ? platform::S_OK : platform::E_NOINTERFACE;
}

uint32_t TnxBaseSession::GetEffectiveTimeout() const {
  return bsTimeout < 0 ? nxDefaultSessionTimeout : static_cast<uint32_t>(bsTimeout);
}

void TnxBaseSession::RequireServerEngine() {
  if (!GetServerEngine()) RaiseError(nxeNotConnected);
}

void TnxBaseSession::ApplyTimeout() {
  TnxAbstractSession* session = bsAbstractSession.get();
  if (!session) return;
  TnxTimeoutBatchScope batch(*session);
  session->SetTimeout(GetEffectiveTimeout());
  for (TnxDatabase* database : bsDatabases) database->ApplyTimeout();
  for (TnxTransContext* context : bsTransContexts) context->ApplyTimeout();
}

void TnxBaseSession::SetUserName(std::u16string_view aValue) {
  if (aValue == bsUserName) return;
  CheckInactive();
  bsUserName = aValue;
}

void TnxBaseSession::SetPassword(std::u16string_view aValue) {
  if (aValue == bsPassword) return;
  CheckInactive();
  bsPassword = aValue;
}

void TnxBaseSession::SetTimeout(int32_t aValue) {
  if (aValue == bsTimeout) return;
  bsTimeout = aValue;
  ApplyTimeout();
}

void TnxBaseSession::SetClientLocaleAsDefault(bool aValue) {
  if (aValue == bsClientLocaleAsDefault) return;
  CheckInactive();
  bsClientLocaleAsDefault = aValue;
}

// ---- default session ----

bool TnxBaseSession::Default() const {
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  const bool isDefault = tlsDefaultSession.Session == this;
  if (isDefault != (bsDefaultRef != nullptr) || (isDefault && bsDefaultRef != &tlsDefaultSession))
    RaiseError(nxeIllegalReentry, kDefaultSessionElsewhere);
  return isDefault;
}

void TnxBaseSession::SetDefault(bool aValue) {
  if (aValue == Default()) return;
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  TnxDefaultSessionSlot& slot = tlsDefaultSession;
  if (aValue) {
    if (slot.Session) slot.Session->bsDefaultRef = nullptr;
    slot.Session = this;
    bsDefaultRef = &slot;
  } else {
    slot.Session = nullptr;
    bsDefaultRef = nullptr;
  }
}

TnxBaseSession* TnxBaseSession::DefaultSession() {
  std::lock_guard<std::mutex> guard(gDefaultSlotLock);
  return tlsDefaultSession.Session;
}

// ---- notifications ----

InxSessionNotifications* TnxBaseSession::SessionNotifications() {
  TnxSessionNotifications* current = bsSessionNotifications.load(std::memory_order_acquire);
  if (current) return current;
  TnxSessionNotifications* made =
      nxCreate<TnxSessionNotifications>(static_cast<platform::IInterface*>(static_cast<InxSessionRequests*>(this)));
  if (!bsSessionNotifications.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
    made->Free();
    return current;
  }
  // Only the winner registers, so the engine session hears of us once.
  if (TnxAbstractSession* session = bsAbstractSession.get()) {
    void* engineNotifications = nullptr;
    if (session->QueryInterface(InxSessionNotifications::IID, &engineNotifications) == platform::S_OK &&
        engineNotifications)
      static_cast<InxSessionNotifications*>(engineNotifications)->RegisterNotifier(this);
  }
  return made;
}

void TnxBaseSession::SessionDisconnected() {
  if (TnxSessionNotifications* notifications = bsSessionNotifications.load(std::memory_order_acquire))
    notifications->Disconnected();
}

// ---- state ----

void TnxBaseSession::DoInitialize() {
  RequireServerEngine();
  TnxDataAccessStateComponent::DoInitialize();
}

uint32_t TnxBaseSession::OpenEngineSession(std::u16string_view aUserName, std::u16string_view aPassword) {
  bsAbstractSession.reset();
  // Only a text that this reply brings may go into the exception: a failed
  // start before leaves its own text in the thread's slot.
  EnxBaseException::SetLastConvertedException(0, u"");
  TnxAbstractServerObject* opened = nullptr;
  const uint32_t result =
      GetServerEngine()->SessionOpen(opened, aUserName, aPassword, kConnectedFrom, GetEffectiveTimeout());
  if (!opened) return result;
  TnxServerObjectPtr<TnxAbstractServerObject> owned(opened);
  auto* session = dynamic_cast<TnxAbstractSession*>(opened);
  // An engine that answers a failure and a session at once keeps nothing.
  if (result != 0 || !session) return result != 0 ? result : nxeInvalidParameter;
  owned.release();
  bsAbstractSession.reset(session);
  return 0;
}

void TnxBaseSession::DoStart() {
  TnxDataAccessStateComponent::DoStart();
  std::u16string user = bsUserName.empty() ? nxDefaultUserName : bsUserName;
  std::u16string password = bsPassword.empty() ? nxDefaultPassword : bsPassword;
  try {
    uint32_t result = OpenEngineSession(user, password);
    for (int32_t n = 0; n < bsPasswordRetries && result == nxeUnknownUserOrPassword; ++n) {
      if (bsBeepOnLoginError) nxPlatformBeep();
      if (!DoLogin(user, password)) break;
      result = OpenEngineSession(user, password);
    }
    CheckError(result);
    if (bsSessionNotifications.load(std::memory_order_acquire)) {
      void* engineNotifications = nullptr;
      if (bsAbstractSession->QueryInterface(InxSessionNotifications::IID, &engineNotifications) == platform::S_OK &&
          engineNotifications)
        static_cast<InxSessionNotifications*>(engineNotifications)->RegisterNotifier(this);
    }
    if (bsClientLocaleAsDefault)
      bsAbstractSession->OptionSet(kDefaultLocaleOption, nxIntToStr(static_cast<int32_t>(platform::GetThreadLocale())));
  } catch (...) {
    bsAbstractSession.reset();
    throw;
  }
  bsCurrentUserName = std::move(user);
}

bool TnxBaseSession::DoLogin(std::u16string& aUserName, std::u16string& aPassword) {
  if (OnLogin) {
    bool result = false;
    OnLogin(this, aUserName, aPassword, result);
    return result;
  }
  if (!nxPlatformLogonDialog || !nxIsMainThread()) return false;
  TnxBaseServerEngine* engine = GetServerEngine();
  return nxPlatformLogonDialog(engine ? engine->ServerName() : std::u16string(), aUserName, aPassword);
}

void TnxBaseSession::DoStop() {
  SessionDisconnected();
  bsCurrentUserName.clear();
  bsAbstractSession.reset();
  TnxDataAccessStateComponent::DoStop();
}

// ---- aliases ----

namespace {

// A key's hash, taken a word at a time: the names are a dozen bytes or
// so, for which the library's byte-wise hash costs more than the probe.
// Fed the key's whole words in order, then its last eight bytes (which
// overlap the words taken; a copy of a varying length would be a call and
// a stalled load for every name); a key shorter than eight bytes gives
// its bytes as one number instead.
class TKeyHash {
public:
  explicit TKeyHash(size_t aLength) noexcept : khHash(0x9E3779B97F4A7C15ull ^ aLength) {}
  void Word(uint64_t aWord) noexcept { khHash = Mix(khHash ^ aWord, 0xFF51AFD7ED558CCDull); }
  size_t Finish(uint64_t aTail) const noexcept {
    return static_cast<size_t>(Mix(khHash ^ aTail, 0xC4CEB9FE1A85EC53ull));
  }

private:
  // The whole product, its halves folded: a low half carries bits upwards
  // only, the high one brings every bit down to the table's low bits.
  static uint64_t Mix(uint64_t a, uint64_t b) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }

  uint64_t khHash;
};

size_t HashKey(std::string_view aKey) noexcept {
  TKeyHash hash(aKey.size());
  size_t i = 0;
  for (; i + 8 <= aKey.size(); i += 8) hash.Word(platform::LoadU64(aKey.data() + i));
  uint64_t tail = 0;
  if (aKey.size() >= 8) {
    tail = platform::LoadU64(aKey.data() + aKey.size() - 8);
  } else {
    for (; i < aKey.size(); ++i) tail = (tail << 8) | static_cast<uint8_t>(aKey[i]);
  }
  return hash.Finish(tail);
}

// Widens the n ASCII bytes at aBytes into aText and, unless aKey is nil,
// folds them into aKey as AnsiTextAsciiKey does; when all are printable,
// the HashKey of their folded key goes to aHash. A long key's hash is taken
// from the words as they are folded: read back at once, the bytes just
// stored would stall the load.
[[gnu::always_inline]] inline bool WidenFoldAndHash(const uint8_t* aBytes, size_t n, char16_t* aText, char* aKey,
                                                    size_t& aHash) {
  TKeyHash hash(n);
  uint64_t tail = 0;
  const bool printable = platform::WidenAndFoldAscii(aBytes, n, aText, aKey, [&](size_t aAt, uint64_t aFolded) {
    if (aAt % 8 == 0) hash.Word(aFolded);
    tail = aFolded;
  });
  if (!printable) return false;
  if (n < 8) {
    // As HashKey takes a short key.
    for (size_t i = 0; i < n; ++i) tail = (tail << 8) | static_cast<uint8_t>(platform::FoldAsciiLetter(aBytes[i]));
  }
  aHash = hash.Finish(tail);
  return true;
}

// Open addressing over slots of eight bytes (part of the hash and an
// entry's number), so the table of a thousand names stays in the
// first-level cache. The entries are its owner's, numbered from 0 in the
// order they were placed; the owner tells whether an entry is the key
// asked for. A node-based set costs an allocation and a pointer chase per
// name, which for a thousand names is most of the merge.
class TSlotTable {
public:
  uint32_t Count() const noexcept { return stCount; }
  // Room for aMore entries after those placed; aHashOf(e) gives the hash of
  // entry e when they must be placed anew.
  template <class H>
  void Fit(size_t aMore, H&& aHashOf) {
    const size_t count = stCount + aMore;
    if (count * 2 > stSlots.size()) Rehash(count * 2, aHashOf);
  }
  // Within what Fit made room for: places entry Count() with aHash, unless
  // aHolds(e) finds an entry e of the same tag to be the key; true when
  // placed.
  template <class F>
  bool Place(size_t aHash, F&& aHolds) {
    const uint32_t tag = static_cast<uint32_t>(aHash >> 32);
    TSlot* const slots = stSlots.data();
    const uint32_t base = stBase;
    for (size_t i = aHash & stMask;; i = (i + 1) & stMask) {
      TSlot& slot = slots[i];
      if (slot.entry <= base) {
        slot = {tag, base + ++stCount};
        return true;
      }
      if (slot.tag == tag && aHolds(slot.entry - base - 1)) return false;
    }
  }
  // Frees the slots by numbering the next entries past the ones placed;
  // the table is filled only once the numbers have run up so far.
  void Clear() {
    stBase += stCount;
    if (stBase >= kRenumberAt) {
      std::fill(stSlots.begin(), stSlots.end(), TSlot{});
      stBase = 0;
    }
    stCount = 0;
  }
  size_t Footprint() const noexcept { return stSlots.capacity() * sizeof(TSlot); }

private:
  struct TSlot {
    uint32_t tag = 0;
    uint32_t entry = 0;  // stBase + 1-based index; free when at most stBase
  };
  static constexpr uint32_t kRenumberAt = uint32_t{1} << 16;
  // To a power of two of at least aMinimum slots, the entries placed anew.
  template <class H>
  void Rehash(size_t aMinimum, H& aHashOf) {
    size_t size = 16;
    while (size < aMinimum) size *= 2;
    stSlots.assign(size, TSlot{});
    stMask = size - 1;
    stBase = 0;
    for (uint32_t e = 0; e < stCount; ++e) {
      const size_t hash = aHashOf(e);
      for (size_t i = hash & stMask;; i = (i + 1) & stMask) {
        if (stSlots[i].entry == 0) {
          stSlots[i] = {static_cast<uint32_t>(hash >> 32), e + 1};
          break;
        }
      }
    }
  }

  std::vector<TSlot> stSlots;
  size_t stMask = 0;  // stSlots' size less one, once there are slots
  uint32_t stBase = 0;  // the entries of earlier uses, whose slots count as free
  uint32_t stCount = 0;
};

// A set of byte strings: their bytes in one buffer, their entries in a
// slot table.
class TKeySet {
public:
  // Room for aCount more keys.
  void Reserve(size_t aCount) {
    ksTable.Fit(aCount, [this](uint32_t aEntry) { return EntryHash(aEntry); });
    ksEntries.reserve(ksEntries.size() + aCount);
    if (ksUsed + aCount * 16 > ksBytes.size()) ksBytes.resize(ksUsed + aCount * 16);
  }
  // True when aKey was not in the set yet.
  bool Insert(std::string_view aKey) { return Insert(aKey, HashKey(aKey), false); }
  // The same with aKey's HashKey made beforehand. With aKept, aKey's bytes
  // stay where they are until the set is cleared, and the set refers to
  // them instead of copying them.
  bool Insert(std::string_view aKey, size_t aHash, bool aKept) {
    ksTable.Fit(1, [this](uint32_t aEntry) { return EntryHash(aEntry); });
    if (!ksTable.Place(aHash, [&](uint32_t aEntry) { return Holds(aEntry, aKey); })) return false;
    if (aKept) {
      ksEntries.push_back({reinterpret_cast<uintptr_t>(aKey.data()), static_cast<uint32_t>(aKey.size()), true});
      return true;
    }
    if (ksUsed + aKey.size() > ksBytes.size()) ksBytes.resize(std::max(ksUsed + aKey.size(), 2 * ksBytes.size()));
    std::copy(aKey.begin(), aKey.end(), ksBytes.data() + ksUsed);
    ksEntries.push_back({ksUsed, static_cast<uint32_t>(aKey.size()), false});
    ksUsed += aKey.size();
    return true;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(ksEntries.size());
    for (const TEntry& entry : ksEntries) keys.emplace_back(KeyOf(entry));
    return keys;
  }
  void Clear() {
    ksTable.Clear();
    ksEntries.clear();
    ksUsed = 0;
  }
  size_t Footprint() const noexcept {
    return ksTable.Footprint() + ksEntries.capacity() * sizeof(TEntry) + ksBytes.capacity();
  }

private:
  // Sixteen bytes, so a thousand entries written per listing take half the
  // cache lines; a rehash hashes the key anew instead of keeping its hash.
  struct TEntry {
    uintptr_t at;  // the key where the caller keeps it, or its offset in ksBytes
    uint32_t length;
    uint32_t kept;
  };
  std::string_view KeyOf(const TEntry& aEntry) const {
    const char* const key = aEntry.kept ? reinterpret_cast<const char*>(aEntry.at) : ksBytes.data() + aEntry.at;
    return std::string_view(key, aEntry.length);
  }
  // Out of line, since a tag seldom matches but for a duplicate.
  [[gnu::noinline]] bool Holds(uint32_t aEntry, std::string_view aKey) const {
    return KeyOf(ksEntries[aEntry]) == aKey;
  }
  size_t EntryHash(uint32_t aEntry) const { return HashKey(KeyOf(ksEntries[aEntry])); }

  TSlotTable ksTable;
  std::vector<TEntry> ksEntries;
  // The keys the set holds itself, in use up to ksUsed; grown by doubling,
  // not filled key by key.
  std::vector<char> ksBytes;
  size_t ksUsed = 0;
};

// The engine session's names, held in one buffer until the listing has
// succeeded: a reply that breaks off must leave the caller's list as it was.
// With folding on, a name of printable ASCII gets its AnsiTextAsciiKey and
// that key's hash as it comes, in the pass that widens it.
class TStagedNames : public TnxAliasNameSink {
public:
  void SetFolding(bool aFolding) {
    snFolding = aFolding;
    if (snFolding) snFolded.resize(snText.size());
  }
  void AliasName(std::u16string_view aName) override {
    const size_t begin = Grow(aName.size());
    std::copy(aName.begin(), aName.end(), snText.begin() + static_cast<ptrdiff_t>(begin));
    snNames.push_back({snUsed, 0, false});
  }
  void AsciiAliasName(std::string_view aName) override { StageAscii(aName); }
  void AsciiAliasNames(std::span<const std::string_view> aNames) override {
    for (const std::string_view name : aNames) StageAscii(name);
  }
  void StageAscii(std::string_view aName) {
    const size_t begin = Grow(aName.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(aName.data());
    char16_t* text = snText.data() + begin;
    if (!snFolding) {
      for (size_t i = 0; i < aName.size(); ++i) text[i] = bytes[i];
      snNames.push_back({snUsed, 0, false});
      return;
    }
    size_t hash = 0;
    const bool printable = WidenFoldAndHash(bytes, aName.size(), text, snFolded.data() + begin, hash);
    snNames.push_back({snUsed, hash, printable});
  }
  size_t Count() const noexcept { return snNames.size(); }
  std::u16string_view Name(size_t aIndex) const noexcept {
    const size_t begin = Begin(aIndex);
    return std::u16string_view(snText.data() + begin, snNames[aIndex].end - begin);
  }
  // Whether name aIndex has its folded key.
  bool Folded(size_t aIndex) const noexcept { return snNames[aIndex].folded; }
  std::string_view FoldedKey(size_t aIndex) const noexcept {
    const size_t begin = Begin(aIndex);
    return std::string_view(snFolded.data() + begin, snNames[aIndex].end - begin);
  }
  size_t FoldedHash(size_t aIndex) const noexcept { return snNames[aIndex].hash; }
  void Clear() noexcept {
    snUsed = 0;
    snNames.clear();
    snFolding = false;
  }
  size_t Footprint() const noexcept {
    return snText.capacity() * sizeof(char16_t) + snFolded.capacity() + snNames.capacity() * sizeof(TName);
  }

private:
  struct TName {
    size_t end;  // of the text in snText (and of its key in snFolded)
    size_t hash;
    bool folded;
  };
  size_t Begin(size_t aIndex) const noexcept { return aIndex == 0 ? 0 : snNames[aIndex - 1].end; }
  // Room for a name of aLength units at the end; its offset. The buffers
  // grow by doubling and are not filled name by name.
  size_t Grow(size_t aLength) {
    const size_t begin = snUsed;
    if (begin + aLength > snText.size()) {
      const size_t size = std::max(begin + aLength, 2 * snText.size());
      snText.resize(size);
      if (snFolding) snFolded.resize(size);
    }
    snUsed = begin + aLength;
    return begin;
  }

  // In use up to snUsed; the folded keys (with folding on) lie at their
  // names' offsets.
  std::vector<char16_t> snText;
  std::vector<char> snFolded;
  size_t snUsed = 0;
  std::vector<TName> snNames;
  bool snFolding = false;
};

// The merge's buffers, kept per thread: made afresh, a listing of a
// thousand names allocates and frees blocks large enough to make the
// allocator sweep every small block freed since.
struct TAliasMergeMemory {
  TStagedNames Names;
  TKeySet Keys;
  TSlotTable Lines;
  bool InUse = false;
};

thread_local TAliasMergeMemory tlsAliasMerge;

// Lends the thread's merge buffers, emptied; a merge nested in another on
// the same thread (an extender's or a change handler's) gets its own.
class TAliasMergeLoan {
public:
  TAliasMergeLoan() {
    if (tlsAliasMerge.InUse) {
      amOwn = std::make_unique<TAliasMergeMemory>();
      amMemory = amOwn.get();
    }
    amMemory->InUse = true;
    amMemory->Names.Clear();
    amMemory->Keys.Clear();
    amMemory->Lines.Clear();
  }
  ~TAliasMergeLoan() {
    if (amOwn) return;
    amMemory->InUse = false;
    // One listing of a huge list does not pin its memory to the thread.
    constexpr size_t kKeptBytes = size_t{1} << 20;
    if (amMemory->Names.Footprint() + amMemory->Keys.Footprint() + amMemory->Lines.Footprint() > kKeptBytes) {
      amMemory->Names = TStagedNames();
      amMemory->Keys = TKeySet();
      amMemory->Lines = TSlotTable();
    }
  }
  TAliasMergeLoan(const TAliasMergeLoan&) = delete;
  TAliasMergeLoan& operator=(const TAliasMergeLoan&) = delete;

  TStagedNames& Names() noexcept { return amMemory->Names; }
  TKeySet& Keys() noexcept { return amMemory->Keys; }
  TSlotTable& Lines() noexcept { return amMemory->Lines; }

private:
  std::unique_ptr<TAliasMergeMemory> amOwn;
  TAliasMergeMemory* amMemory = &tlsAliasMerge;
};

// The bytes of a text as they stand: equal exactly when the code units are.
std::string_view CodeUnitKey(std::u16string_view aText) noexcept {
  return std::string_view(reinterpret_cast<const char*>(aText.data()), aText.size() * sizeof(char16_t));
}

// What a list holds, by the list's own comparison, without a search per
// name. A plain list compares by the user's collation: there equal texts
// are those with equal sort keys (without case) or equal code units (with
// case), made once per text. Without case, texts of printable ASCII take
// the cheap folded key, which is exact among such texts alone; the first
// other text turns every key held so far into a sort key (a folded key's
// text collates as the text it came from). A list with a comparison of its
// own is asked through an ordered set.
class TAliasesHeld {
public:
  TAliasesHeld(const platform::TStringList& aList, TKeySet& aKeys)
      : ahList(aList), ahPlain(typeid(aList) == typeid(platform::TStringList)), ahKeys(aKeys),
        ahOrdered([this](const std::u16string& a, const std::u16string& b) { return ahList.CompareStrings(a, b) < 0; }) {}
  void Reserve(size_t aExpected) {
    if (ahPlain) ahKeys.Reserve(aExpected);
  }

  bool Plain() const noexcept { return ahPlain; }
  // Whether keys of printable ASCII made beforehand (InsertFolded) fit.
  bool TakesFoldedKeys() const {
    return FoldedKeysHeld() && platform::AnsiTextAsciiKeys();
  }
  // Insert with aName's AnsiTextAsciiKey and its HashKey at hand; the key
  // stays where it is until the merge ends.
  bool InsertFolded(std::u16string_view aName, std::string_view aKey, size_t aHash) {
    if (FoldedKeysHeld()) return ahKeys.Insert(aKey, aHash, true);
    return Insert(aName);
  }
  // True when the list did not hold aName yet.
  bool Insert(std::u16string_view aName) {
    if (!ahPlain) return ahOrdered.emplace(aName).second;
    if (ahList.CaseSensitive()) return ahKeys.Insert(CodeUnitKey(aName));
    if (ahFolded) {
      if (platform::AnsiTextAsciiKey(aName, ahKey)) return ahKeys.Insert(ahKey);
      const std::vector<std::string> folded = ahKeys.Keys();
      ahKeys.Clear();
      for (const std::string& key : folded) ahKeys.Insert(platform::AnsiTextSortKey(std::u16string(key.begin(), key.end())));
      ahFolded = false;
    }
    return ahKeys.Insert(platform::AnsiTextSortKey(aName));
  }

private:
  // Until a text needs a sort key, a caseless plain list's keys are folded.
  bool FoldedKeysHeld() const { return ahPlain && !ahList.CaseSensitive() && ahFolded; }

  const platform::TStringList& ahList;
  const bool ahPlain;
  TKeySet& ahKeys;
  // ahKeys holds folded keys until a text needs a sort key.
  bool ahFolded = true;
  std::string ahKey;
  std::set<std::u16string, std::function<bool(const std::u16string&, const std::u16string&)>> ahOrdered;
};

// Writes the names of a plain list being refilled over its lines as they
// come, each name the list does not hold yet on the next line; the caller
// cuts the list to Filled() lines, or to none when the listing fails.
// With folding on, names of printable ASCII are told apart by the lines
// themselves: a slot table numbers the lines taken, by the hash of their
// folded text made in the pass that widens the name into its line. The
// first other name hands the lines taken to the held set, which takes
// every name from there on.
class TRefillNames final : public TnxAliasNameSink {
public:
  TRefillNames(platform::TStringList& aList, TAliasesHeld& aHeld, TSlotTable& aLines, bool aFolding)
      : rnList(aList), rnHeld(aHeld), rnLines(aLines), rnByLines(aFolding) {}
  void AliasName(std::u16string_view aName) override {
    std::u16string& line = rnList.RefillLine(rnFilled, aName.size());
    std::copy(aName.begin(), aName.end(), line.begin());
    TakeHeld(line);
  }
  void AsciiAliasName(std::string_view aName) override { AsciiAliasNames({&aName, 1}); }
  void AsciiAliasNames(std::span<const std::string_view> aNames) override {
    size_t i = 0;
    if (rnByLines) {
      // What the loops need is held in locals, which the stores of the
      // names' units cannot reach.
      platform::TStringList& list = rnList;
      TSlotTable& lines = rnLines;
      int filled = rnFilled;
      size_t hashes[kStep];
      size_t count = 0;
      for (; i < aNames.size(); ++i) {
        if (!Widen(aNames[i], list, filled + static_cast<int>(count), hashes[count])) break;
        if (++count == kStep) {
          filled = PlaceStep(hashes, count, list, lines, filled);
          count = 0;
        }
      }
      rnFilled = count > 0 ? PlaceStep(hashes, count, list, lines, filled) : filled;
    }
    for (; i < aNames.size(); ++i) TakeAny(aNames[i]);
  }
  // Told apart by the lines, each name is widened and hashed inside the
  // walk's loop, alongside the walk's chain of loads.
  bool AliasListEntries(std::span<const uint8_t> aReply, size_t& aAt) override {
    if (!rnByLines) return TnxAliasNameSink::AliasListEntries(aReply, aAt);
    platform::TStringList& list = rnList;
    TSlotTable& lines = rnLines;
    int filled = rnFilled;
    size_t hashes[kStep] = {};
    size_t count = 0;
    bool byLines = true;
    const auto leaveLines = [&] {
      if (!byLines) return;
      rnFilled = PlaceStep(hashes, count, list, lines, filled);
      byLines = false;
    };
    const bool ended = nxWalkAliasList(
        aReply, aAt,
        [&](std::string_view aName) {
          if (byLines) {
            if (Widen(aName, list, filled + static_cast<int>(count), hashes[count])) {
              if (++count == kStep) {
                filled = PlaceStep(hashes, count, list, lines, filled);
                count = 0;
              }
              return;
            }
            leaveLines();
          }
          TakeAny(aName);
        },
        [&](std::string_view aName) {
          // In order: the names before it first. A refused name leaves the
          // lines as they are; one taken goes to the held set.
          if (byLines) {
            rnFilled = filled = PlaceStep(hashes, count, list, lines, filled);
            count = 0;
          }
          OtherAsciiAliasName(aName);
          byLines = byLines && rnByLines;
        });
    leaveLines();
    return ended;
  }
  int Filled() const noexcept { return rnFilled; }

private:
  // Names are taken a step at a time, in two passes: the first widens each
  // onto the line it gets if every name before it is new, and makes its
  // hash; the second places the hashes. Placed as soon as it is made, each
  // hash's slot waited for the chain of multiplies before it; placed
  // apart, the slots' loads overlap.
  static constexpr size_t kStep = 64;

  // The HashKey of a line's AnsiTextAsciiKey, as WidenFoldAndHash makes it.
  static size_t FoldedLineHash(std::u16string_view aLine) {
    std::string key(aLine.size(), '\0');
    for (size_t i = 0; i < aLine.size(); ++i) key[i] = platform::FoldAsciiLetter(static_cast<uint8_t>(aLine[i]));
    return HashKey(key);
  }
  // A name of printable ASCII onto line aLine, its hash to aHash; false for
  // any other name.
  [[gnu::always_inline]] static bool Widen(std::string_view aName, platform::TStringList& aList, int aLine,
                                           size_t& aHash) {
    std::u16string& line = aList.RefillLine(aLine, aName.size());
    return WidenFoldAndHash(reinterpret_cast<const uint8_t*>(aName.data()), aName.size(), line.data(), nullptr,
                            aHash);
  }
  // The aCount names widened from line aFirst on, each counted unless an
  // earlier line has it; the number of lines taken after them.
  static int PlaceStep(const size_t* aHashes, size_t aCount, platform::TStringList& aList, TSlotTable& aLines,
                       int aFirst) {
    aLines.Fit(aCount, [&aList](uint32_t aLine) { return FoldedLineHash(aList.Strings(static_cast<int>(aLine))); });
    const int first = aFirst;
    int filled = first;
    for (size_t k = 0; k < aCount; ++k) {
      // A name an earlier line had leaves its line to the next name.
      if (const int at = first + static_cast<int>(k); at != filled) {
        const std::u16string& moved = aList.Strings(at);
        std::u16string& line = aList.RefillLine(filled, moved.size());
        std::copy(moved.begin(), moved.end(), line.begin());
      }
      // Asked only when a slot's tag matches.
      const auto holds = [&](uint32_t aLine) {
        return platform::AsciiSameText(aList.Strings(static_cast<int>(aLine)), aList.Strings(filled));
      };
      if (aLines.Place(aHashes[k], holds)) ++filled;
    }
    return filled;
  }
  // Any name of ASCII onto line rnFilled, told apart by the held set.
  void TakeAny(std::string_view aName) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(aName.data());
    std::u16string& line = rnList.RefillLine(rnFilled, aName.size());
    std::copy(bytes, bytes + aName.size(), line.begin());
    TakeHeld(line);
  }
  // Line rnFilled, just written, counted unless the held set has it; the
  // first such line hands the lines taken before it to the set.
  void TakeHeld(const std::u16string& aLine) {
    if (rnByLines) {
      rnByLines = false;
      for (int i = 0; i < rnFilled; ++i) rnHeld.Insert(rnList.Strings(i));
    }
    if (rnHeld.Insert(aLine)) ++rnFilled;
  }

  platform::TStringList& rnList;
  TAliasesHeld& rnHeld;
  TSlotTable& rnLines;
  bool rnByLines;  // lines are told apart by rnLines, the held set empty
  int rnFilled = 0;
};

}  // namespace

uint32_t TnxBaseSession::AddAliasEx(std::u16string_view aName, std::u16string_view aPath, bool aEnforce) {
  if (uint32_t result = nxValidateAliasName(aName, false)) return result;
  if (aPath.empty()) return nxeInvalidParameter;
  CheckStarted();
  return bsAbstractSession->AliasAdd(aName, aPath, aEnforce);
}

void TnxBaseSession::AddAlias(std::u16string_view aName, std::u16string_view aPath, bool aEnforce) {
  CheckError(AddAliasEx(aName, aPath, aEnforce));
}

uint32_t TnxBaseSession::DeleteAliasEx(std::u16string_view aName) {
  if (uint32_t result = nxValidateAliasName(aName, true)) return result;
  CheckStarted();
  return bsAbstractSession->AliasDelete(aName);
}

void TnxBaseSession::DeleteAlias(std::u16string_view aName) { CheckError(DeleteAliasEx(aName)); }

uint32_t TnxBaseSession::ModifyAliasEx(std::u16string_view aName, std::u16string_view aNewName,
                                       std::u16string_view aNewPath, bool aEnforce) {
  if (uint32_t result = nxValidateAliasName(aName, true)) return result;
  if (aNewName.empty() && aNewPath.empty()) return nxeInvalidParameter;
  CheckStarted();
  return bsAbstractSession->AliasModify(aName, aNewName, aNewPath, aEnforce);
}

void TnxBaseSession::ModifyAlias(std::u16string_view aName, std::u16string_view aNewName,
                                 std::u16string_view aNewPath, bool aEnforce) {
  CheckError(ModifyAliasEx(aName, aNewName, aNewPath, aEnforce));
}

uint32_t TnxBaseSession::GetAliasPathEx(std::u16string_view aName, std::u16string& aPath) {
  aPath.clear();
  if (uint32_t result = nxValidateAliasName(aName, true)) return result;
  CheckStarted();
  return bsAbstractSession->AliasGetPath(aName, aPath);
}

std::u16string TnxBaseSession::GetAliasPath(std::u16string_view aName) {
  std::u16string path;
  CheckError(GetAliasPathEx(aName, path));
  return path;
}

bool TnxBaseSession::IsAlias(std::u16string_view aName) {
  std::u16string path;
  return GetAliasPathEx(aName, path) == 0 && !path.empty();
}

uint32_t TnxBaseSession::GetAliasNamesEx(platform::TStringList* aList, bool aEmptyList) {
  if (!aList) return nxeInvalidParameter;
  CheckStarted();
  struct Update {
    platform::TStringList& list;
    explicit Update(platform::TStringList& l) : list(l) { list.BeginUpdate(); }
    ~Update() { list.EndUpdate(); }
  } update(*aList);
  // An unsorted list to be emptied is written over line by line and cut to
  // the names taken, on every way out.
  struct Refill {
    platform::TStringList* list;  // nil: the list is added to
    int filled = 0;
    ~Refill() {
      if (list) list->Truncate(filled);
    }
  } refill{aEmptyList && !aList->Sorted() ? aList : nullptr};
  if (aEmptyList && !refill.list) aList->Clear();
  TAliasMergeLoan memory;
  TAliasesHeld held(*aList, memory.Keys());
  if (refill.list && held.Plain()) {
    // Nothing held: the names go straight to the lines; a listing that
    // fails leaves the list empty, as it would have been.
    TRefillNames names(*aList, held, memory.Lines(), held.TakesFoldedKeys());
    if (uint32_t result = bsAbstractSession->AliasGetNames(names)) return result;
    refill.filled = names.Filled();
    return 0;
  }
  TStagedNames& names = memory.Names();
  names.SetFolding(held.TakesFoldedKeys());
  if (uint32_t result = bsAbstractSession->AliasGetNames(names)) return result;
  const int heldBefore = refill.list ? 0 : aList->Count();
  held.Reserve(static_cast<size_t>(heldBefore) + names.Count());
  for (int i = 0; i < heldBefore; ++i) held.Insert(aList->Strings(i));
  for (size_t i = 0; i < names.Count(); ++i) {
    const std::u16string_view name = names.Name(i);
    const bool added = names.Folded(i) ? held.InsertFolded(name, names.FoldedKey(i), names.FoldedHash(i))
                                       : held.Insert(name);
    if (!added) continue;
    if (refill.list) {
      std::u16string& line = refill.list->RefillLine(refill.filled++, name.size());
      std::copy(name.begin(), name.end(), line.begin());
    } else {
      aList->AddText(name);
    }
  }
  return 0;
}

void TnxBaseSession::GetAliasNames(platform::TStringList* aList) { CheckError(GetAliasNamesEx(aList, true)); }

// ---- tables ----

namespace {

uint32_t CheckTableArguments(std::u16string_view aAliasName, std::u16string_view aTableName) {
  if (uint32_t result = nxValidateAliasName(aAliasName, true)) return result;
  return nxValidateTablePath(aTableName, true, true);
}

}  // namespace

uint32_t TnxBaseSession::TableStreamReadEx(std::u16string_view aAliasName, std::u16string_view aTableName,
                                           std::u16string_view aPassword, std::u16string_view aStreamName,
                                           platform::TStream& aStream) {
  CheckStarted();
  if (uint32_t result = CheckTableArguments(aAliasName, aTableName)) return result;
  return bsAbstractSession->TableStreamRead(aAliasName, aTableName, aPassword, aStreamName, aStream);
}

std::unique_ptr<platform::TStream> TnxBaseSession::TableStreamRead(std::u16string_view aAliasName,
                                                                   std::u16string_view aTableName,
                                                                   std::u16string_view aPassword,
                                                                   std::u16string_view aStreamName) {
  auto stream = std::make_unique<TnxMemoryStream>();
  CheckError(TableStreamReadEx(aAliasName, aTableName, aPassword, aStreamName, *stream));
  return stream;
}

uint32_t TnxBaseSession::TableStreamWriteEx(std::u16string_view aAliasName, std::u16string_view aTableName,
                                            std::u16string_view aPassword, std::u16string_view aStreamName,
                                            platform::TStream& aStream) {
  CheckStarted();
  if (uint32_t result = CheckTableArguments(aAliasName, aTableName)) return result;
  return bsAbstractSession->TableStreamWrite(aAliasName, aTableName, aPassword, aStreamName, aStream);
}

void TnxBaseSession::TableStreamWrite(std::u16string_view aAliasName, std::u16string_view aTableName,
                                      std::u16string_view aPassword, std::u16string_view aStreamName,
                                      platform::TStream& aStream) {
  CheckError(TableStreamWriteEx(aAliasName, aTableName, aPassword, aStreamName, aStream));
}

bool TnxBaseSession::TableExists(std::u16string_view aAliasName, std::u16string_view aTableName,
                                 std::u16string_view aPassword) {
  CheckStarted();
  CheckError(nxValidateAliasName(aAliasName, true));
  CheckError(nxValidateTablePath(aTableName, true, true));
  // Asking the server directly spares opening a database for one question;
  // an implicit database that is open already answers itself.
  TnxDatabase* database = GetImplicitDatabase(aAliasName, false);
  if (database && database->Active()) return database->TableExists(aTableName, aPassword);
  bool exists = false;
  // The answer alone counts; a failed question reads as "no".
  bsAbstractSession->TableExists(aAliasName, aTableName, aPassword, exists, false);
  return exists;
}

// ---- databases ----

namespace {

// Opens a database for one operation and sets its Active back afterwards,
// on every path.
class TActiveRestore {
public:
  explicit TActiveRestore(TnxDatabase& aDatabase) : arDatabase(aDatabase), arWasActive(aDatabase.Active()) {
    arDatabase.SetActive(true);
  }
  ~TActiveRestore() {
    try {
      arDatabase.SetActive(arWasActive);
    } catch (...) {
      // Closing does not fail; reopening cannot happen here.
    }
  }
  TActiveRestore(const TActiveRestore&) = delete;
  TActiveRestore& operator=(const TActiveRestore&) = delete;

private:
  TnxDatabase& arDatabase;
  const bool arWasActive;
};

}  // namespace

TnxDatabase* TnxBaseSession::GetImplicitDatabase(std::u16string_view aAliasName, bool aCreate) {
  CheckError(nxValidateAliasName(aAliasName, true));
  if (auto it = bsTempDatabases.find(aAliasName); it != bsTempDatabases.end()) return it->second;
  if (!aCreate) return nullptr;
  // Owned by the session from here on: a failure below frees it with its
  // entry gone again.
  auto* database = new TnxDatabase(this);
  try {
    database->SetSession(this);
    database->SetAliasName(aAliasName);
    database->bdbImplicit = true;
    bsTempDatabases.emplace(std::u16string(aAliasName), database);
  } catch (...) {
    platform::TComponent::Free(database);
    throw;
  }
  return database;
}

TnxDatabase* TnxBaseSession::OpenDatabase(std::u16string_view aAliasName) {
  TnxDatabase* database = GetImplicitDatabase(aAliasName, true);
  database->SetActive(true);
  return database;
}

TnxDatabase* TnxBaseSession::FindDatabase(std::u16string_view aAliasName) {
  return GetImplicitDatabase(aAliasName, false);
}

void TnxBaseSession::GetTableNames(std::u16string_view aAliasName, platform::TStringList* aList) {
  CheckError(nxValidateAliasName(aAliasName, true));
  if (!aList) {
    // Not the detail an earlier name check left on this thread.
    EnxBaseException::SetLastConvertedException(0, u"");
    RaiseError(nxeInvalidParameter);
  }
  aList->BeginUpdate();
  struct End {
    platform::TStringList& list;
    ~End() { list.EndUpdate(); }
  } end{*aList};
  aList->Clear();
  TnxDatabase* database = GetImplicitDatabase(aAliasName, true);
  TActiveRestore open(*database);
  database->GetTableNames(aList);
}

void TnxBaseSession::GetChangedTables(std::u16string_view aAliasName, platform::TStringList* aList) {
  CheckError(nxValidateAliasName(aAliasName, true));
  if (!aList) {
    // Not the detail an earlier name check left on this thread.
    EnxBaseException::SetLastConvertedException(0, u"");
    RaiseError(nxeInvalidParameter);
  }
  aList->BeginUpdate();
  struct End {
    platform::TStringList& list;
    ~End() { list.EndUpdate(); }
  } end{*aList};
  aList->Clear();
  TnxDatabase* database = GetImplicitDatabase(aAliasName, true);
  if (database->Active()) database->GetChangedTables(aList);
}

void TnxBaseSession::CloseInactiveLocalDatabases() {
  CheckStarted();
  // Closing may unlink; walk a copy, the last made first.
  std::vector<TnxDatabase*> implicit;
  for (const auto& entry : bsTempDatabases) implicit.push_back(entry.second);
  for (auto it = implicit.rbegin(); it != implicit.rend(); ++it)
    if ((*it)->Active()) (*it)->SetActive(false);
}

void TnxBaseSession::AddDependent(TnxComponent* aComponent) {
  TnxDataAccessStateComponent::AddDependent(aComponent);
  if (auto* database = dynamic_cast<TnxDatabase*>(aComponent)) {
    if (std::find(bsDatabases.begin(), bsDatabases.end(), database) == bsDatabases.end())
      bsDatabases.push_back(database);
  } else if (auto* context = dynamic_cast<TnxTransContext*>(aComponent)) {
    if (std::find(bsTransContexts.begin(), bsTransContexts.end(), context) == bsTransContexts.end())
      bsTransContexts.push_back(context);
  }
}

void TnxBaseSession::RemoveDependent(TnxComponent* aComponent) {
  // By address alone: a component half torn down no longer casts.
  auto same = [aComponent](TnxComponent* aLinked) { return aLinked == aComponent; };
  std::erase_if(bsDatabases, same);
  std::erase_if(bsTransContexts, same);
  std::erase_if(bsTempDatabases, [&](const auto& entry) { return same(entry.second); });
  if (bsDefaultDatabase && same(bsDefaultDatabase)) bsDefaultDatabase = nullptr;
  if (bsDefaultTransContext && same(bsDefaultTransContext)) bsDefaultTransContext = nullptr;
  TnxDataAccessStateComponent::RemoveDependent(aComponent);
}

// ---- passwords and housekeeping ----

void TnxBaseSession::PasswordAdd(std::u16string_view aPassword) {
  CheckStarted();
  CheckError(bsAbstractSession->PasswordAdd(aPassword));
}

void TnxBaseSession::PasswordRemove(std::u16string_view aPassword) {
  CheckStarted();
  CheckError(bsAbstractSession->PasswordRemove(aPassword));
}

void TnxBaseSession::PasswordRemoveAll() {
  CheckStarted();
  CheckError(bsAbstractSession->PasswordRemoveAll());
}

void TnxBaseSession::CloseInactiveTables() {
  CheckStarted();
  CheckError(bsAbstractSession->CloseInactiveTables());
}

void TnxBaseSession::CloseInactiveFolders() {
  CloseInactiveLocalDatabases();
  CheckError(bsAbstractSession->CloseInactiveFolders());
}

void TnxBaseSession::GetRegisteredClassList(TnxClassListType aClassListType, platform::TStringList* aList) {
  if (!aList) return;
  aList->BeginUpdate();
  struct End {
    platform::TStringList& list;
    ~End() { list.EndUpdate(); }
  } end{*aList};
  aList->Clear();
  if (GetServerEngine() && bsAbstractSession) bsAbstractSession->GetRegisteredClassList(aClassListType, *aList);
}

void TnxBaseSession::CancelProcessing() {
  if (bsAbstractSession) bsAbstractSession->Failed(false);
}

int32_t TnxBaseSession::ServerVersion() {
  CheckStarted();
  return bsAbstractSession->ServerVersion();
}

platform::TInterfacePtr<InxLoggedInUser31000> TnxBaseSession::LoggedInUser() {
  CheckStarted();
  void* made = nullptr;
  bsAbstractSession->CreateInstanceFor(kExtendersPath, kSecurityExtenderClassID, nullptr,
                                       InxSecurityExtender31000::IID, &made);
  if (!made) return nullptr;
  const auto extender = platform::TInterfacePtr<InxSecurityExtender31000>::Attach(
      static_cast<InxSecurityExtender31000*>(made));
  return extender->GetLoggedInUser();
}

platform::TInterfacePtr<InxLoggedInAdministrator31000> TnxBaseSession::LoggedInAdministrator() {
  return platform::Supports<InxLoggedInAdministrator31000>(LoggedInUser());
}

// ---- interfaces ----

platform::HRESULT TnxBaseSession::CreateInstance(const platform::TGUID& aClassID, platform::IInterface* aOuter,
                                                 const platform::TGUID& aInterfaceID,
                                                 platform::TInterfacePtr<platform::IInterface>& aInterface) {
  aInterface = nullptr;
  if (!bsAbstractSession) return platform::RPC_E_DISCONNECTED;
  void* made = nullptr;
  const platform::HRESULT result =
      bsAbstractSession->CreateInstanceFor(kRegistryPath, aClassID, aOuter, aInterfaceID, &made);
  // The path walk hands over a reference of its own.
  if (made) aInterface = platform::TInterfacePtr<platform::IInterface>::Attach(static_cast<platform::IInterface*>(made));
  return result;
}

TnxAbstractTaskInfo* TnxBaseSession::CreateRemoteTaskInfo(TnxTaskID aTaskID) {
  if (!bsAbstractSession) return nullptr;
  void* creator = nullptr;
  if (bsAbstractSession->QueryInterface(InxRemoteTaskInfoCreator::IID, &creator) != platform::S_OK || !creator)
    return nullptr;
  return static_cast<InxRemoteTaskInfoCreator*>(creator)->CreateRemoteTaskInfo(aTaskID);
}

InxSessionRequests* TnxBaseSession::EngineRequests() const noexcept {
  if (!bsAbstractSession) return nullptr;
  void* requests = nullptr;
  if (bsAbstractSession->QueryInterface(InxSessionRequests::IID, &requests) != platform::S_OK) return nullptr;
  return static_cast<InxSessionRequests*>(requests);
}

uint32_t TnxBaseSession::ProcessRequest(TnxMessageSource aSource, TnxThreadPriority aRemoteThreadPriority,
                                        TnxMsgID aMsgID, uint32_t aTimeout, const void* aRequestData,
                                        int32_t aRequestDataLen, void* aReply, int32_t* aReplyLen,
                                        TnxNetMsgDataType aReplyType, bool aCanSkipCantSkip,
                                        uint32_t* aSequenceID) noexcept {
  InxSessionRequests* requests = EngineRequests();
  if (!requests) return nxeServerNotFound;
  if (aTimeout == 0) aTimeout = GetEffectiveTimeout();
  return requests->ProcessRequest(aSource, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                                  aReply, aReplyLen, aReplyType, aCanSkipCantSkip, aSequenceID);
}

uint32_t TnxBaseSession::ProcessRequestDirect(TnxThreadPriority aRemoteThreadPriority, TnxMsgID aMsgID,
                                              uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen,
                                              void* aReply, int32_t* aReplyLen,
                                              TnxNetMsgDataType aReplyType) noexcept {
  InxSessionRequests* requests = EngineRequests();
  if (!requests) return nxeServerNotFound;
  if (aTimeout == 0) aTimeout = GetEffectiveTimeout();
  return requests->ProcessRequestDirect(aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen,
                                        aReply, aReplyLen, aReplyType);
}

void TnxBaseSession::ProcessPost(TnxMessageSource aSource, TnxThreadPriority aRemoteThreadPriority, TnxMsgID aMsgID,
                                 uint32_t aTimeout, const void* aRequestData, int32_t aRequestDataLen) noexcept {
  InxSessionRequests* requests = EngineRequests();
  if (!requests) return;
  if (aTimeout == 0) aTimeout = GetEffectiveTimeout();
  requests->ProcessPost(aSource, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen);
}

// ---- TnxSession ----

void TnxSession::BeforeDestruction() {
  // Unlinking first would ask an active session to be inactive, out of a
  // destructor: go down while the engine is still there.
  try {
    SetActive(false);
  } catch (...) {
    // Deactivation goes on whatever fails; nothing to tell a destructor.
  }
  if (TnxBaseServerEngine* engine = std::exchange(sesServerEngine, nullptr)) UnlinkDependent(this, engine);
  TnxBaseSession::BeforeDestruction();
}

void TnxSession::SetServerEngine(TnxBaseServerEngine* aValue) {
  if (aValue == sesServerEngine) return;
  CheckInactive();
  if (sesServerEngine) UnlinkDependent(this, sesServerEngine);
  sesServerEngine = aValue;
  if (sesServerEngine) LinkDependent(this, sesServerEngine);
}

void TnxSession::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  if (aOp == nxn_Destroying && aSender && aSender == sesServerEngine) {
    SetActive(false);
    sesServerEngine = nullptr;
  }
  TnxBaseSession::DependentNotify(aSender, aOp, aData);
}

bool TnxSession::IsDependentOn(TnxStateComponent* aOther) const {
  return (aOther && aOther == sesServerEngine) || TnxBaseSession::IsDependentOn(aOther);
}

}  // namespace revurov
