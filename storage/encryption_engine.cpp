/*
 * Finds encryption engine classes by name in one registry per side and builds set-up engines from
 * them, and implements the Blowfish/RC4 engine that keys a table from its 48-byte header area and
 * enciphers blocks. CreateEngine looks up the class in force, whose CreateForHeader constructs the
 * engine and runs beeSetUp to set beeDerivedKey, beeUsedKey and finally beeBlowfishKey. CodeBlock
 * and DecodeBlock then lease a cipher keyed with beeBlowfishKey from the engine's pool. The
 * registries, the two default keys and the random source are globals shared by every engine.
 * nxEncryptionEngineStartup must run first: until then both registries are nil and both default
 * keys are empty.
 */
#include "storage/encryption_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "lowlevel/cipher/blowfish_rc4.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/strings/utils_compare.h"
#include "platform/code_page.h"
#include "platform/rtl/format.h"
#include "platform/secure_zero.h"

namespace revurov {

// A cipher of an engine's pool, keyed with the engine's block key.
class TnxOwnedBlowFishRC4 final : public TnxBlowFishRC4 {
public:
  // Keyed once, when constructed, from the owner's beeBlowfishKey, so beeSetUp must have set that
  // key before the first block is coded.
  explicit TnxOwnedBlowFishRC4(TnxBlowfishRC4EncryptionEngine& aOwner)
      : TnxBlowFishRC4(aOwner.beeBlowfishKey), obfOwner(aOwner) {}

  // Back onto the owner's pool instead of being freed.
  static void Recycle(std::unique_ptr<TnxOwnedBlowFishRC4> aCipher) noexcept {
    // The reference is taken before the move, since the move leaves aCipher empty.
    TnxBlowfishRC4EncryptionEngine& owner = aCipher->obfOwner;
    owner.beeRecycle(std::move(aCipher));
  }

private:
  // Only Recycle reads it.
  TnxBlowfishRC4EncryptionEngine& obfOwner;
};

namespace {

// Both sides register under this one name, each in its own registry.
constexpr std::u16string_view kDefaultEngineName = u"nx1xDefault";

// The two default keys: the client side's from the first 64 characters, the
// server side's from the rest. Tables made without a password by one side
// open only where that side's key is in force.
constexpr char kDefaultKeyTable[] =
    "q7Vf#2LmX!9wRz@cT4kP$8bNs&1Yh^6Dj*3Ge(5Ua)0Ix-Oe=Wr+Ty[Ui]Op{As}"
    "Kd;Fg:Hj'Lz,Xc.Vb/Nm<M9>Q1?W2|E3~R4`T5_Y6 U7aI8sO9dP0fAgShDjFkGl";
// 128 key characters plus the terminating NUL: two halves of 64.
static_assert(sizeof(kDefaultKeyTable) == 129);

// Empty until start-up and again after shut-down; engines return views of these strings, so they
// must stay put while any engine is in use.
std::string gClientDefaultKey;
std::string gServerDefaultKey;

// Atomic so that nxSetEncryptionRandomSource can swap it while other threads draw.
std::atomic<TnxRandom64Source> gRandomSource{&TnxBlowFishRC4::GetRandom64};

void DrawRandom(uint8_t* aData, uint32_t aLen) {
  const TnxRandom64Source source = gRandomSource.load(std::memory_order_acquire);
  // Draws 8 bytes per call; the callers here ask for 16 or 8 bytes, whole multiples of 8.
  for (uint32_t i = 0; i < aLen; i += 8) source(aData + i);
}

// ---- registries ----

struct PriorityEntry {
  // Fixed width, so plain text order equals numeric order of the uint32 form.
  std::string Priority;  // 8 hex digits: the order of the list
  const TnxBaseEncryptionEngineClass* Class = nullptr;
};

struct NameEntry {
  std::u16string Name;
  std::vector<PriorityEntry> Classes;  // sorted; the last one is in force
};

using Registry = std::vector<NameEntry>;  // sorted by name, case ignored

// Index 0: client side, 1: server side. Nil while a side has no names.
std::unique_ptr<Registry> gRegistries[2];

// Gives the first entry not below aName in locale text order, case ignored, which is also where a
// new name must be inserted to keep the order.
Registry::iterator FindName(Registry& aRegistry, std::u16string_view aName) {
  return std::lower_bound(aRegistry.begin(), aRegistry.end(), aName, [](const NameEntry& e, std::u16string_view n) {
    return nxCompareTextLocale(e.Name, n) < 0;
  });
}

const TnxBaseEncryptionEngineClass* ClassInForce(std::u16string_view aName, bool aForServer) {
  Registry* registry = gRegistries[aForServer ? 1 : 0].get();
  if (!registry) return nullptr;
  auto it = FindName(*registry, aName);
  // lower_bound only gives a position, so an equal compare is needed to tell a hit from a
  // neighbour.
  if (it == registry->end() || nxCompareTextLocale(it->Name, aName) != 0) return nullptr;
  // Classes is sorted by priority text, so back() holds the greatest priority.
  return it->Classes.back().Class;
}

// Throwing form of ClassInForce for the static queries that report by exception.
const TnxBaseEncryptionEngineClass& MustFindClass(std::u16string_view aName, bool aForServer) {
  const TnxBaseEncryptionEngineClass* found = ClassInForce(aName, aForServer);
  if (!found)
    throw EnxBaseEncryptionEngineException(nxeSubEngineNotSupported, u"Unknown encryption engine: \"%s\"",
                                           {aName});
  return *found;
}

// ---- passwords ----

// Opening takes the code page's lossy form, so tables keyed before
// strict checks existed still open.
std::string AnsiPassword(std::u16string_view aPassword) {
  // Characters the code page lacks are replaced rather than refused.
  return platform::UnicodeToCodePageLossy(aPassword, platform::SystemAnsiCodePage());
}

// The form a new key is made from; nullopt when the code page cannot hold
// the password exactly, which would give it the key of another password.
std::optional<std::string> ExactAnsiPassword(std::u16string_view aPassword) {
  const uint32_t codePage = platform::SystemAnsiCodePage();
  std::optional<std::string> ansi = platform::UnicodeToCodePage(aPassword, codePage);
  // A round trip that does not give back the same text means the conversion lost or changed a
  // character.
  if (ansi && platform::CodePageToUnicode(*ansi, codePage) != aPassword) ansi.reset();
  return ansi;
}

constexpr std::u16string_view kUnfitPassword =
    u"The password holds characters that code page %u cannot represent; they would become \"?\" and "
    u"the password would share its key with others";

// Looks at every byte whatever the position of the first difference; true only when all aLen bytes
// match.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t aLen) noexcept {
  uint8_t diff = 0;
  for (size_t i = 0; i < aLen; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The length of a block's enciphered part; refuses a block that cannot
// hold the trailer after whole cipher blocks, before anything is touched.
uint32_t EncipheredLength(uint32_t aBlockLen) {
  constexpr uint32_t trailer = TnxBlowfishRC4EncryptionEngine::kTrailerSize;
  // For example 4096 gives 4080 (a multiple of 8), while 100 gives 84 and 10 is below 16; both of
  // those raise.
  if (aBlockLen < trailer || (aBlockLen - trailer) % 8 != 0)
    throw EnxBlowfishRC4EncryptionEngineException(
        nxeInvalidParameter, u"Block length %u cannot hold the %u-byte encryption trailer after whole 8-byte blocks",
        {aBlockLen, trailer});
  return aBlockLen - trailer;
}

}  // namespace

// ---- class records ----

class TnxBlowfishRC4EncryptionEngineClass : public TnxBaseEncryptionEngineClass {
public:
  constexpr TnxBlowfishRC4EncryptionEngineClass(std::u16string_view aName,
                                                const TnxBaseEncryptionEngineClass* aParent, int aSide) noexcept
      : TnxBaseEncryptionEngineClass(aName, aParent), bcSide(aSide) {}

  TnxEncryptionEnginePtr Create(std::u16string_view aName, bool aForServer, bool aCreating, uint8_t* aHeader,
                                const TnxUnicodeStrings& aPasswords) const override {
    // The abstract record falls back to the base Create, which raises.
    if (bcSide < 0) return TnxBaseEncryptionEngineClass::Create(aName, aForServer, aCreating, aHeader, aPasswords);
    if (bcSide == 0) return TnxEncryptionEnginePtr(new TnxUserBlowfishRC4EncryptionEngine);
    return TnxEncryptionEnginePtr(new TnxServerBlowfishRC4EncryptionEngine);
  }

  // Unlike the base, exceptions are not turned into a code here: only the return codes of beeSetUp
  // are.
  uint32_t CreateForHeader(std::u16string_view aName, const TnxUnicodeStrings& aPasswords,
                           TnxEncryptionEnginePtr& aEngine, bool aForServer, bool aCreating,
                           uint8_t* aHeader) const override {
    aEngine.reset();
    // An exception frees the engine and passes on.
    TnxEncryptionEnginePtr engine = Create(aName, aForServer, aCreating, aHeader, aPasswords);
    // The cast holds because Create throws when bcSide < 0 and otherwise builds one of the two
    // Blowfish/RC4 engines.
    auto& bee = static_cast<TnxBlowfishRC4EncryptionEngine&>(*engine);
    const uint32_t result = bee.beeSetUp(aHeader, aCreating, aPasswords);
    // A refused set-up frees the engine here, so aEngine stays empty unless the result is 0.
    if (result == 0) aEngine = std::move(engine);
    return result;
  }

  // The 16-byte trailer: 8 bytes of IV and 8 bytes of check value.
  uint32_t beeReservedSpacePerBlock(TnxBlockSize) const noexcept override {
    return TnxBlowfishRC4EncryptionEngine::kTrailerSize;
  }
  uint32_t beeReservedHeaderSpace() const noexcept override {
    return TnxBlowfishRC4EncryptionEngine::kHeaderAreaSize;
  }

private:
  // Picks what Create builds: -1 raises, 0 builds the client engine, 1 the server engine.
  int bcSide;  // -1 abstract, 0 client, 1 server
};

namespace {
// A parent chain for ClassParent: base, then the abstract Blowfish/RC4 record, then its two
// concrete sides.
constexpr TnxBaseEncryptionEngineClass kBaseClass(u"TnxBaseEncryptionEngine", nullptr);
constexpr TnxBlowfishRC4EncryptionEngineClass kBlowfishClass(u"TnxBlowfishRC4EncryptionEngine", &kBaseClass, -1);
constexpr TnxBlowfishRC4EncryptionEngineClass kUserClass(u"TnxUserBlowfishRC4EncryptionEngine", &kBlowfishClass, 0);
constexpr TnxBlowfishRC4EncryptionEngineClass kServerClass(u"TnxServerBlowfishRC4EncryptionEngine", &kBlowfishClass,
                                                           1);
}  // namespace

const TnxBaseEncryptionEngineClass& TnxBaseEncryptionEngine::ClassInfo() noexcept { return kBaseClass; }
const TnxBaseEncryptionEngineClass& TnxBlowfishRC4EncryptionEngine::ClassInfo() noexcept { return kBlowfishClass; }
const TnxBaseEncryptionEngineClass& TnxUserBlowfishRC4EncryptionEngine::ClassInfo() noexcept { return kUserClass; }
const TnxBaseEncryptionEngineClass& TnxServerBlowfishRC4EncryptionEngine::ClassInfo() noexcept {
  return kServerClass;
}

TnxEncryptionEnginePtr TnxBaseEncryptionEngineClass::Create(std::u16string_view, bool, bool, uint8_t*,
                                                            const TnxUnicodeStrings&) const {
  throw EnxBaseEncryptionEngineException(nxeCapabilityNotSupported, u"Cannot create an instance of abstract class %s",
                                         {ClassName()});
}

uint32_t TnxBaseEncryptionEngineClass::CreateForHeader(std::u16string_view aName, const TnxUnicodeStrings& aPasswords,
                                                       TnxEncryptionEnginePtr& aEngine, bool aForServer,
                                                       bool aCreating, uint8_t* aHeader) const {
  aEngine.reset();
  try {
    aEngine = Create(aName, aForServer, aCreating, aHeader, aPasswords);
  } catch (...) {
    // The code is taken from the exception in flight, so a caller sees construction failures as a
    // return value like set-up refusals.
    return nxConvertCurrentException();
  }
  return 0;
}

// Creates the side's registry on first use and inserts the name in sorted position if it is new.
void TnxBaseEncryptionEngineClass::Register(std::u16string_view aName, bool aForServer, int32_t aPriority) const {
  std::unique_ptr<Registry>& registry = gRegistries[aForServer ? 1 : 0];
  if (!registry) registry = std::make_unique<Registry>();
  auto name = FindName(*registry, aName);
  if (name == registry->end() || nxCompareTextLocale(name->Name, aName) != 0)
    name = registry->insert(name, NameEntry{std::u16string(aName), {}});
  // The priority is formatted as uint32: 0 gives "00000000", 16 gives "00000010", and -1 gives
  // "FFFFFFFF", which sorts above any non-negative priority and so is put in force.
  const std::string priority = platform::Format(std::string_view("%.8X"), {static_cast<uint32_t>(aPriority)});
  auto at = std::lower_bound(name->Classes.begin(), name->Classes.end(), priority,
                             [](const PriorityEntry& e, const std::string& p) { return e.Priority < p; });
  if (at != name->Classes.end() && at->Priority == priority)
    throw EnxBaseEncryptionEngineException(u"Encryption engine \"%s\" is already registered with priority %d",
                                           {aName, aPriority});
  // Inserting at the lower bound keeps Classes sorted, so back() stays the class in force.
  name->Classes.insert(at, PriorityEntry{priority, this});
}

void TnxBaseEncryptionEngineClass::Unregister() const {
  for (std::unique_ptr<Registry>& registry : gRegistries) {
    if (!registry) continue;
    for (NameEntry& name : *registry)
      std::erase_if(name.Classes, [this](const PriorityEntry& e) { return e.Class == this; });
    std::erase_if(*registry, [](const NameEntry& e) { return e.Classes.empty(); });
    // A side with no names goes back to nil, the state ClassInForce and GetRegisteredEngines test
    // for.
    if (registry->empty()) registry.reset();
  }
}

// ---- engine base ----

void TnxBaseEncryptionEngine::CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                          uint32_t aRandomizer, std::vector<uint8_t>&, std::vector<uint8_t>&) {
  // The block number times the block length gives the offset: block 3 of 4096 bytes gives 12288.
  CodeBlock(aBlockIn, aBlockOut, aBlockLen, aRandomizer * aBlockLen);
}

void TnxBaseEncryptionEngine::DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                            std::vector<uint8_t>& aCookie) {
  // This base keeps no cookie, so the caller gets an empty one.
  aCookie.clear();
  DecodeBlock(aBlock, aBlockLen, aRandomizer * aBlockLen);
}

void TnxBaseEncryptionEngine::ChangePassword(uint8_t*, std::u16string_view) {
  throw EnxBaseEncryptionEngineException(nxeCapabilityNotSupported, u"%s not supported by %s",
                                         {std::u16string_view(u"ChangePassword"), ClassName()});
}

uint32_t TnxBaseEncryptionEngine::CreateEngine(std::u16string_view aName, const TnxUnicodeStrings& aPasswords,
                                               uint8_t* aHeader, bool aCreating, bool aForServer,
                                               TnxEncryptionEnginePtr& aEngine) {
  // Cleared first, so every failing path below leaves the caller with no engine.
  aEngine.reset();
  const TnxBaseEncryptionEngineClass* found = ClassInForce(aName, aForServer);
  if (!found)
    return EnxBaseException::nxSetMessage(nxeSubEngineNotSupported, u"Unknown encryption engine: \"%s\"", {aName});
  // The name is passed on to the class record, which may ignore it.
  return found->CreateForHeader(aName, aPasswords, aEngine, aForServer, aCreating, aHeader);
}

bool TnxBaseEncryptionEngine::HasEngine(std::u16string_view aName, bool aForServer) {
  return ClassInForce(aName, aForServer) != nullptr;
}

void TnxBaseEncryptionEngine::GetRegisteredEngines(platform::TStringList& aList, bool aForServer) {
  aList.Clear();
  // The empty first entry stands for no encryption, before any registered name.
  aList.Add(u"");
  if (const Registry* registry = gRegistries[aForServer ? 1 : 0].get())
    for (const NameEntry& name : *registry) aList.Add(name.Name);
}

uint32_t TnxBaseEncryptionEngine::ReservedSpacePerBlock(std::u16string_view aEngine, bool aForServer,
                                                        TnxBlockSize aBlockSize) {
  return MustFindClass(aEngine, aForServer).beeReservedSpacePerBlock(aBlockSize);
}

uint32_t TnxBaseEncryptionEngine::ReservedHeaderSpace(std::u16string_view aEngine, bool aForServer) {
  // No name means no encryption, so no header space; the name is not looked up.
  if (aEngine.empty()) return 0;
  const TnxBaseEncryptionEngineClass& found = MustFindClass(aEngine, aForServer);
  // The header area plus whatever checksum the class keeps; 48 plus 0 for Blowfish/RC4.
  return found.beeReservedHeaderSpace() + found.beeChecksumSize();
}

// ---- Blowfish/RC4 engine ----

TnxBlowfishRC4EncryptionEngine::~TnxBlowfishRC4EncryptionEngine() {
  while (void* p = beeBlowfishCache.Pop()) std::unique_ptr<TnxOwnedBlowFishRC4>(static_cast<TnxOwnedBlowFishRC4*>(p));
  // The pool was emptied above, so each pooled cipher is freed before the keys it was made from
  // are wiped.
  platform::SecureZero(beeDerivedKey.data(), beeDerivedKey.size());
  platform::SecureZero(beeUsedKey.data(), beeUsedKey.size());
  platform::SecureZero(beeBlowfishKey.data(), beeBlowfishKey.size());
}

uint32_t TnxBlowfishRC4EncryptionEngine::beeSetUp(uint8_t* aHeader, bool aCreating,
                                                  const TnxUnicodeStrings& aPasswords) {
  // beeDerivedKey stays empty on this path, which ChangePassword later tests for.
  if (!aHeader) {
    // A file without header area: passwords play no part.
    beeBlowfishKey.assign(beeGetDefaultKey());
    return 0;
  }
  if (aCreating) {
    // A new table takes at most one password, since only one key can be written to the header.
    if (aPasswords.size() > 1)
      return EnxBaseException::nxSetMessage(nxeInvalidParameter, u"More than one key specified when creating new table");
    // An empty password is no password: the table would otherwise be keyed
    // with "" but count as unprotected, and refuse to open without one.
    if (aPasswords.size() == 1 && !aPasswords[0].empty()) {
      std::optional<std::string> ansi = ExactAnsiPassword(aPasswords[0]);
      if (!ansi) return EnxBaseException::nxSetMessage(nxeInvalidParameter, kUnfitPassword, {platform::SystemAnsiCodePage()});
      // Kept so that AuthenticatePassword and ExtractPassword can later check and return it.
      beeUsedKey = std::move(*ansi);
      beeCreateTableKey(aHeader, beeUsedKey);
    } else {
      // beeUsedKey stays empty here, so AuthenticatePassword accepts any password list.
      beeCreateTableKey(aHeader, beeGetDefaultKey());
    }
  } else {
    bool verified = false;
    // The first password that opens the header wins; the rest are not tried.
    for (const std::u16string& password : aPasswords) {
      std::string ansi = AnsiPassword(password);
      if (beeVerifyPassword(aHeader, ansi)) {
        beeUsedKey = std::move(ansi);
        verified = true;
        break;
      }
    }
    // The default key is tried last; with it beeUsedKey stays empty, just as for a table created
    // without a password.
    if (!verified && !beeVerifyPassword(aHeader, beeGetDefaultKey())) return nxeInvalidPassword;
  }
  // beeCreateTableKey or a successful beeVerifyPassword has set beeDerivedKey by now; only this
  // copy is what pooled ciphers are keyed with.
  beeBlowfishKey = beeDerivedKey;
  return 0;
}

void TnxBlowfishRC4EncryptionEngine::beeCreateTableKey(uint8_t* aHeader, std::string_view aPassword) {
  // A new salt and a new random 16-byte table key for each table.
  uint8_t salt[16];
  uint8_t key[16];
  DrawRandom(salt, sizeof(salt));
  DrawRandom(key, sizeof(key));
  // The table key is kept in beeDerivedKey; only its enciphered form reaches the header.
  beeDerivedKey.assign(reinterpret_cast<const char*>(key), sizeof(key));
  platform::SecureZero(key, sizeof(key));
  beeEncipherTableKey(aHeader, salt, aPassword);
}

// The table key enciphered under K(salt + password), with its check value.
void TnxBlowfishRC4EncryptionEngine::beeEncipherTableKey(uint8_t* aHeader, const uint8_t* aSalt,
                                                         std::string_view aPassword) {
  // Built in a local buffer, so a throw midway leaves aHeader as it was.
  uint8_t area[kHeaderAreaSize];
  std::memcpy(area, aSalt, 16);
  // The cipher key text is the 16-byte salt followed by the password bytes.
  std::string keyText(reinterpret_cast<const char*>(area), 16);
  keyText.append(aPassword);
  TnxBlowFishRC4 cipher(keyText);
  platform::SecureZero(keyText.data(), keyText.size());
  // A random IV in bytes 16..23 for this enciphering of the table key.
  DrawRandom(area + 16, 8);
  cipher.ResetIVBlock(area + 16);
  // The table key goes to bytes 24..39 and is enciphered in place.
  std::memcpy(area + 24, beeDerivedKey.data(), 16);
  cipher.Encode(area + 24, 16);
  // The 8-byte check value goes to bytes 40..47; beeVerifyPassword compares against it.
  cipher.Final(area + 40);
  // The header changes only once everything above has succeeded.
  std::memcpy(aHeader, area, sizeof(area));
}

// Rebuilds the cipher from the stored salt and aPassword, deciphers the table key and compares
// check values; beeDerivedKey is set only on a match.
bool TnxBlowfishRC4EncryptionEngine::beeVerifyPassword(const uint8_t* aHeader, std::string_view aPassword) {
  std::string keyText(reinterpret_cast<const char*>(aHeader), 16);
  keyText.append(aPassword);
  TnxBlowFishRC4 cipher(keyText);
  platform::SecureZero(keyText.data(), keyText.size());
  uint8_t key[16];
  uint8_t mac[8];
  // Deciphered in a copy, so the header stays untouched whether the password fits or not.
  std::memcpy(key, aHeader + 24, sizeof(key));
  cipher.ResetIVBlock(aHeader + 16);
  cipher.Decode(key, sizeof(key));
  cipher.Final(mac);
  const bool right = SameBytes(mac, aHeader + 40, sizeof(mac));
  if (right) beeDerivedKey.assign(reinterpret_cast<const char*>(key), sizeof(key));
  platform::SecureZero(key, sizeof(key));
  return right;
}

uint32_t TnxBlowfishRC4EncryptionEngine::AuthenticatePassword(const TnxUnicodeStrings& aPasswords) {
  // An empty beeUsedKey means the table opened with the default key, so no password is needed.
  if (beeUsedKey.empty()) return 0;
  for (const std::u16string& password : aPasswords)
    if (AnsiPassword(password) == beeUsedKey) return 0;
  return nxeInvalidPassword;
}

std::u16string TnxBlowfishRC4EncryptionEngine::ExtractPassword() const {
  // Converts the stored ANSI form back; for a lossily converted password this need not be the text
  // first given.
  return platform::CodePageToUnicode(beeUsedKey, platform::SystemAnsiCodePage());
}

void TnxBlowfishRC4EncryptionEngine::ChangePassword(uint8_t* aHeader, std::u16string_view aNewPassword) {
  // A file without header area is keyed with the default key: there is no
  // table key to re-encipher.
  if (!aHeader || beeDerivedKey.size() != 16)
    throw EnxBlowfishRC4EncryptionEngineException(
        nxeInvalidParameter, u"The table has no encryption header area, so its password cannot be changed");
  // Checked before the header is touched, so a refused password leaves the table as it was.
  std::optional<std::string> ansi = ExactAnsiPassword(aNewPassword);
  if (!ansi)
    throw EnxBlowfishRC4EncryptionEngineException(nxeInvalidParameter, kUnfitPassword,
                                                  {platform::SystemAnsiCodePage()});
  // The table key stays, so no block needs enciphering again.
  uint8_t salt[16];
  DrawRandom(salt, sizeof(salt));
  // An empty new password re-enciphers the table key under the default key, and the empty
  // beeUsedKey set below then makes AuthenticatePassword accept anything.
  beeEncipherTableKey(aHeader, salt, ansi->empty() ? beeGetDefaultKey() : std::string_view(*ansi));
  // The old password bytes are wiped before the string is replaced.
  platform::SecureZero(beeUsedKey.data(), beeUsedKey.size());
  beeUsedKey = std::move(*ansi);
}

// beeBlowfishKey does not change after set-up, so a pooled cipher and a new one carry the same
// key.
std::unique_ptr<TnxOwnedBlowFishRC4> TnxBlowfishRC4EncryptionEngine::beeTakeCipher() {
  if (void* p = beeBlowfishCache.Pop()) return std::unique_ptr<TnxOwnedBlowFishRC4>(static_cast<TnxOwnedBlowFishRC4*>(p));
  return std::make_unique<TnxOwnedBlowFishRC4>(*this);
}

void TnxBlowfishRC4EncryptionEngine::beeRecycle(std::unique_ptr<TnxOwnedBlowFishRC4> aCipher) noexcept {
  try {
    beeBlowfishCache.Push(aCipher.get());
    // Ownership passes to the pool only after Push succeeded; if Push throws, aCipher still owns
    // the cipher and frees it.
    aCipher.release();
  } catch (...) {
    // No room in the pool: the cipher is freed and a later call keys a new one.
  }
}

namespace {
// A cipher taken from the pool for one call, given back also when the call raises.
class CipherLease {
public:
  explicit CipherLease(std::unique_ptr<TnxOwnedBlowFishRC4> aCipher) : clCipher(std::move(aCipher)) {}
  // Runs also while an exception leaves CodeBlock or DecodeBlock, so a leased cipher is always
  // given back or freed.
  ~CipherLease() { TnxOwnedBlowFishRC4::Recycle(std::move(clCipher)); }
  CipherLease(const CipherLease&) = delete;
  CipherLease& operator=(const CipherLease&) = delete;
  TnxOwnedBlowFishRC4* operator->() const noexcept { return clCipher.get(); }

private:
  std::unique_ptr<TnxOwnedBlowFishRC4> clCipher;
};
}  // namespace

void TnxBlowfishRC4EncryptionEngine::CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                               uint32_t) {
  // Raises for an unfit length before the output buffer is written.
  const uint32_t n = EncipheredLength(aBlockLen);
  auto* out = static_cast<uint8_t*>(aBlockOut);
  // Only the n bytes to be enciphered are copied; the trailer is written below in either case.
  if (out != aBlockIn) std::memmove(out, aBlockIn, n);
  CipherLease cipher(beeTakeCipher());
  // A fresh 8-byte IV per write: for 4096 bytes, n is 4080, the IV is at 4080..4087 and the check
  // value at 4088..4095.
  DrawRandom(out + n, 8);
  cipher->ResetIVBlock(out + n);
  cipher->Encode(out, n);
  cipher->Final(out + n + 8);
}

// aRandomizer plays no part: the IV is read from the block's own trailer.
void TnxBlowfishRC4EncryptionEngine::DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t) {
  const uint32_t n = EncipheredLength(aBlockLen);
  auto* block = static_cast<uint8_t*>(aBlock);
  uint8_t mac[8];
  {
    CipherLease cipher(beeTakeCipher());
    // The IV written by CodeBlock at offset n keys this decode.
    cipher->ResetIVBlock(block + n);
    cipher->Decode(block, n);
    cipher->Final(mac);
  }
  if (!SameBytes(mac, block + n + 8, sizeof(mac))) {
    std::memset(block, 0, aBlockLen);
    throw EnxBlowfishRC4EncryptionEngineException(nxeCorruptFile);
  }
}

// A view into the global string, so it is empty until nxEncryptionEngineStartup has run.
std::string_view TnxUserBlowfishRC4EncryptionEngine::beeGetDefaultKey() const { return gClientDefaultKey; }
std::string_view TnxServerBlowfishRC4EncryptionEngine::beeGetDefaultKey() const { return gServerDefaultKey; }

TnxRandom64Source nxSetEncryptionRandomSource(TnxRandom64Source aSource) noexcept {
  // The exchange returns the source it replaced; nullptr installs the default.
  return gRandomSource.exchange(aSource ? aSource : &TnxBlowFishRC4::GetRandom64, std::memory_order_acq_rel);
}

// ---- start-up ----

void nxEncryptionEngineStartup() {
  // Must come before registering, since an engine created after registration reads these keys.
  gClientDefaultKey.assign(kDefaultKeyTable, 64);
  gServerDefaultKey.assign(kDefaultKeyTable + 64, 64);
  kUserClass.Register(kDefaultEngineName, false, 0);
  kServerClass.Register(kDefaultEngineName, true, 0);
}

void nxEncryptionEngineShutdown() {
  // Unregistering first means no engine can be created once the keys are wiped.
  kServerClass.Unregister();
  kUserClass.Unregister();
  platform::SecureZero(gClientDefaultKey.data(), gClientDefaultKey.size());
  platform::SecureZero(gServerDefaultKey.data(), gServerDefaultKey.size());
  gClientDefaultKey.clear();
  gServerDefaultKey.clear();
}

}  // namespace revurov
