/*
 * Keeps a table's collation settings and lets dictionary items carry their own locale or inherit
 * one from their parents. TnxLocaleDescriptor holds an LCID, five compare flags, an optional
 * storage code page and the collation version recorded at build time, which it compares against a
 * current version fetched lazily and shared across threads through one atomic pointer.
 * TnxLocalizedDictionaryItem owns at most one descriptor and resolves the one in use in this
 * order: cache, own descriptor, nearest ancestor. Both classes stream their state in versioned
 * layouts, and the process-wide switch chooses between the old and the new layout.
 */
#include "dictionary/descriptors/locale_descriptor.h"

#include <cerrno>
#include <cstring>

#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/strings/utils_text.h"
#include "platform/locale.h"
#include "platform/nls.h"
#include "platform/os_error.h"

namespace revurov {

constinit TnxClassRegistry nxLocaleDescriptorClasses;

namespace {

std::atomic<bool> gDisable30900LocaleFixes{false};

constexpr uint32_t kSublanguageShift = 10;
constexpr uint32_t kSublangDefault = 1;

// Default ids stand for the user's locale; a neutral language id (no
// sublanguage) for the language's default sublanguage.
uint32_t ConcreteLocale(uint32_t aValue) {
  // 0 is returned without resolving, so "no locale" is never turned into a concrete one.
  if (aValue == 0) return 0;
  uint32_t lcid = platform::ResolveLocale(aValue);
  // Nothing above bit 10 means no sublanguage; the invariant locale is left as it is. Example: a
  // resolved 0x0009 becomes 0x0009 | (1 << 10) = 0x0409.
  if ((lcid >> kSublanguageShift) == 0 && lcid != platform::LOCALE_INVARIANT)
    lcid |= kSublangDefault << kSublanguageShift;
  return lcid;
}

// dwNLSVersionInfoSize is not compared, so a record read from a stream matches a freshly fetched
// one whenever the version fields agree.
bool SameVersion(const TnxNLSVersionInfoEx& a, const TnxNLSVersionInfoEx& b) noexcept {
  return a.dwNLSVersion == b.dwNLSVersion && a.dwDefinedVersion == b.dwDefinedVersion &&
         a.dwEffectiveId == b.dwEffectiveId &&
         std::memcmp(a.guidCustomVersion, b.guidCustomVersion, sizeof a.guidCustomVersion) == 0;
}

// The first three GUID fields are read little-endian and the last eight bytes are copied
// unchanged; for example, bytes 01 02 03 04 give D1 = 0x04030201. BytesOf is the exact inverse.
platform::TGUID LocaleDescriptorGuidOf(const uint8_t (&b)[16]) noexcept {
  platform::TGUID g;
  g.D1 = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  g.D2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.D3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

void BytesOf(const platform::TGUID& g, uint8_t (&b)[16]) noexcept {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(g.D1 >> (8 * i));
  b[4] = static_cast<uint8_t>(g.D2);
  b[5] = static_cast<uint8_t>(g.D2 >> 8);
  b[6] = static_cast<uint8_t>(g.D3);
  b[7] = static_cast<uint8_t>(g.D3 >> 8);
  std::memcpy(b + 8, g.D4, 8);
}

// A 32-bit unsigned value of the stream: written as its number, read back
// from any integer tag; what cannot be one is a damaged stream.
uint32_t ReadCardinal(TnxReader& aReader) {
  const int64_t v = aReader.ReadInt64();
  // The range also accepts signed 32-bit values, and a negative one wraps: -1 becomes 4294967295.
  if (v < INT32_MIN || v > int64_t{UINT32_MAX}) throw EnxLocaleDescriptorException(nxeIncompatibleStream);
  return static_cast<uint32_t>(v);
}

}  // namespace

// Relaxed ordering is enough because the flag is only set during start-up, before any reader uses
// it.
bool nxDisable30900LocaleFixes() noexcept { return gDisable30900LocaleFixes.load(std::memory_order_relaxed); }

void nxReadLocaleSwitches() {
  gDisable30900LocaleFixes.store(nxFindCmdLineSwitch(u"Disable30900LocaleFixes"), std::memory_order_relaxed);
}

// ---- TnxLocaleDescriptor ----

TnxLocaleDescriptor::TnxLocaleDescriptor(TnxPersistent* aParent)
    : TnxDictionaryItem(aParent), ldLocale(ConcreteLocale(platform::LOCALE_SYSTEM_DEFAULT)) {}

TnxLocaleDescriptor::~TnxLocaleDescriptor() {
  // Frees the published current-version record, if one was fetched; the object owns it.
  std::unique_ptr<TnxNLSVersionInfoEx> current(ldNLSVersionInfoCurrent.exchange(nullptr));
}

void TnxLocaleDescriptor::StoreLocale(uint32_t aValue) noexcept {
  // Storing the same id again keeps the cached current version, because it is still valid for that
  // locale.
  if (aValue == ldLocale) return;
  ldLocale = aValue;
  // The fetched current version belonged to the old locale. A locale is
  // changed only while its dictionary is not read-only, so no reader races.
  std::unique_ptr<TnxNLSVersionInfoEx> stale(ldNLSVersionInfoCurrent.exchange(nullptr));
}

void TnxLocaleDescriptor::SetLocale(uint32_t aValue) {
  CheckReadOnly();
  StoreLocale(ConcreteLocale(aValue));
}

void TnxLocaleDescriptor::SetIgnoreKanaType(bool aValue) {
  CheckReadOnly();
  ldIgnoreKanaType = aValue;
}
void TnxLocaleDescriptor::SetIgnoreNonSpace(bool aValue) {
  CheckReadOnly();
  ldIgnoreNonSpace = aValue;
}
void TnxLocaleDescriptor::SetIgnoreSymbols(bool aValue) {
  CheckReadOnly();
  ldIgnoreSymbols = aValue;
}
void TnxLocaleDescriptor::SetIgnoreWidth(bool aValue) {
  CheckReadOnly();
  ldIgnoreWidth = aValue;
}
void TnxLocaleDescriptor::SetUseStringSort(bool aValue) {
  CheckReadOnly();
  ldUseStringSort = aValue;
}

// Each option maps to its own bit; for example, IgnoreNonSpace together with StringSort gives
// 0x1002.
uint32_t TnxLocaleDescriptor::GetFlags() const noexcept {
  return (ldIgnoreKanaType ? nxLocaleIgnoreKanaType : 0) | (ldIgnoreNonSpace ? nxLocaleIgnoreNonSpace : 0) |
         (ldIgnoreSymbols ? nxLocaleIgnoreSymbols : 0) | (ldIgnoreWidth ? nxLocaleIgnoreWidth : 0) |
         (ldUseStringSort ? nxLocaleStringSort : 0);
}

// Bits outside the five locale flags are ignored.
void TnxLocaleDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  ldIgnoreKanaType = aValue & nxLocaleIgnoreKanaType;
  ldIgnoreNonSpace = aValue & nxLocaleIgnoreNonSpace;
  ldIgnoreSymbols = aValue & nxLocaleIgnoreSymbols;
  ldIgnoreWidth = aValue & nxLocaleIgnoreWidth;
  ldUseStringSort = aValue & nxLocaleStringSort;
}

void TnxLocaleDescriptor::SetOverrideStorageCodepage(uint16_t aValue) {
  CheckReadOnly();
  ldOverrideStorageCodepage = aValue;
}

uint32_t TnxLocaleDescriptor::GetCompareCodepage() const {
  if (ldLocale == 0) return 0;
  // An LCID that has no locale name sets EINVAL as the OS error and raises it through
  // nxRaiseLastOSError.
  if (platform::LocaleNameForLCID(ldLocale).empty()) {
    platform::SetLastOSError(EINVAL);
    nxRaiseLastOSError(u"[unknown]", 0);
  }
  return platform::LocaleAnsiCodePage(ldLocale);
}

uint32_t TnxLocaleDescriptor::GetStorageCodepage() const {
  // An override of 0 means "none" and falls back to the locale's code page.
  return ldOverrideStorageCodepage != 0 ? ldOverrideStorageCodepage : GetCompareCodepage();
}

bool TnxLocaleDescriptor::GetCurrentLocaleVersionEqualToBuildVersion() const {
  // A null recorded version, or no locale at all, counts as a match, so tables built without a
  // version never report a collation change.
  if (ldLocale == 0 || !ldNLSVersionInfoBuild) return true;
  TnxNLSVersionInfoEx* current = ldNLSVersionInfoCurrent.load(std::memory_order_acquire);
  if (!current) {
    auto own = std::make_unique<TnxNLSVersionInfoEx>();
    nxGetNLSVersion(ldLocale, *own);
    // If this compare-and-swap fails, current is updated to the pointer another thread published,
    // and own frees our unused copy. The acquire load above pairs with this publish, so the fields
    // written by nxGetNLSVersion are visible to every reader.
    if (ldNLSVersionInfoCurrent.compare_exchange_strong(current, own.get(), std::memory_order_acq_rel))
      current = own.release();
    // else: current holds the winner's record; ours goes with own.
  }
  return SameVersion(*current, *ldNLSVersionInfoBuild);
}

bool TnxLocaleDescriptor::IsCompareable(const TnxLocaleDescriptor* aLocaleDescriptor) const {
  // The storage code page is not compared here: descriptors that differ only in it order text
  // alike but are not IsEqual.
  return TnxDictionaryItem::IsEqual(aLocaleDescriptor) && ldLocale == aLocaleDescriptor->ldLocale &&
         GetFlags() == aLocaleDescriptor->GetFlags();
}

bool TnxLocaleDescriptor::IsEqual(const TnxDictionaryItem* aItem) const {
  // Any item that is not a locale descriptor gives a null cast and compares unequal.
  const auto* other = dynamic_cast<const TnxLocaleDescriptor*>(aItem);
  return other && IsCompareable(other) && ldOverrideStorageCodepage == other->ldOverrideStorageCodepage;
}

void TnxLocaleDescriptor::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // Both install checks run on every validation, not only on builds.
  if (ldLocale != 0 && !nxIsLocaleInstalled(ldLocale))
    throw EnxLocaleDescriptorException(nxeInvalidLanguageDriver, u"Locale not supported/installed: %d",
                                       {int64_t{ldLocale}});
  if (ldOverrideStorageCodepage != 0 && !nxIsCodePageInstalled(ldOverrideStorageCodepage))
    throw EnxLocaleDescriptorException(nxeInvalidLanguageDriver, u"Invalid codepage: %d",
                                       {int64_t{ldOverrideStorageCodepage}});
  if (!aForBuild) return;
  if (!nxDisable30900LocaleFixes() && ldLocale != 0) {
    // Each build overwrites the recorded version with the one current now, reusing the existing
    // record if there is one.
    if (!ldNLSVersionInfoBuild) ldNLSVersionInfoBuild = std::make_unique<TnxNLSVersionInfoEx>();
    nxGetNLSVersion(ldLocale, *ldNLSVersionInfoBuild);
  } else {
    // When the switch is on, or there is no locale, any earlier recorded version is dropped, so
    // the table later reads as unchanged.
    ldNLSVersionInfoBuild.reset();
  }
}

void TnxLocaleDescriptor::SaveToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  TnxDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  if (aClientVersion < nxClientVersionIDs) throw EnxLocaleDescriptorException(nxeIncompatibleVersion);
  // Layout 1 ends after the code page. Layout 2 adds a presence flag and the recorded version, and
  // it is written only for clients at nxClientVersionCollation or above, and only when the switch
  // is off. The field order must match LoadFromReader.
  const int32_t version = aClientVersion < nxClientVersionCollation || nxDisable30900LocaleFixes() ? 1 : 2;
  aWriter.WriteInteger(version);
  aWriter.WriteInteger(int64_t{ldLocale});
  aWriter.WriteBoolean(ldIgnoreKanaType);
  aWriter.WriteBoolean(ldIgnoreNonSpace);
  aWriter.WriteBoolean(ldIgnoreSymbols);
  aWriter.WriteBoolean(ldIgnoreWidth);
  aWriter.WriteBoolean(ldUseStringSort);
  aWriter.WriteInteger(int32_t{ldOverrideStorageCodepage});
  if (version < 2) return;
  aWriter.WriteBoolean(ldNLSVersionInfoBuild != nullptr);
  if (!ldNLSVersionInfoBuild) return;
  aWriter.WriteInteger(int64_t{ldNLSVersionInfoBuild->dwNLSVersion});
  aWriter.WriteInteger(int64_t{ldNLSVersionInfoBuild->dwDefinedVersion});
  aWriter.WriteInteger(int64_t{ldNLSVersionInfoBuild->dwEffectiveId});
  aWriter.WriteGuid(LocaleDescriptorGuidOf(ldNLSVersionInfoBuild->guidCustomVersion));
}

void TnxLocaleDescriptor::LoadFromReader(TnxReader& aReader) {
  TnxDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  // Only the two known layouts are accepted; any other number means a damaged or newer stream.
  if (version != 1 && version != 2) throw EnxLocaleDescriptorException(nxeIncompatibleStream);
  // The stored id is used as written, without going through ConcreteLocale; StoreLocale drops a
  // current version fetched for a different locale.
  StoreLocale(ReadCardinal(aReader));
  ldIgnoreKanaType = aReader.ReadBoolean();
  ldIgnoreNonSpace = aReader.ReadBoolean();
  ldIgnoreSymbols = aReader.ReadBoolean();
  ldIgnoreWidth = aReader.ReadBoolean();
  ldUseStringSort = aReader.ReadBoolean();
  const int32_t codePage = aReader.ReadInteger();
  // The code page was written as an int32, so values outside 0..65535 are rejected instead of
  // being truncated.
  if (codePage < 0 || codePage > UINT16_MAX) throw EnxLocaleDescriptorException(nxeIncompatibleStream);
  ldOverrideStorageCodepage = static_cast<uint16_t>(codePage);
  if (version == 2 && aReader.ReadBoolean()) {
    auto build = std::make_unique<TnxNLSVersionInfoEx>();
    // The stream does not carry the size field, so it is filled in here.
    build->dwNLSVersionInfoSize = sizeof(TnxNLSVersionInfoEx);
    build->dwNLSVersion = ReadCardinal(aReader);
    build->dwDefinedVersion = ReadCardinal(aReader);
    build->dwEffectiveId = ReadCardinal(aReader);
    BytesOf(aReader.ReadGuid(), build->guidCustomVersion);
    ldNLSVersionInfoBuild = std::move(build);
  } else {
    ldNLSVersionInfoBuild.reset();
  }
  // Records which layout was read; a layout-1 stream also clears any recorded version above.
  ldVersion = version;
}

// ---- TnxLocalizedDictionaryItem ----

TnxLocalizedDictionaryItem::TnxLocalizedDictionaryItem(TnxPersistent* aParent) : TnxDictionaryItem(aParent) {}

TnxLocalizedDictionaryItem::~TnxLocalizedDictionaryItem() = default;

TnxLocaleDescriptor* TnxLocalizedDictionaryItem::AddLocaleDescriptor(const TnxLocaleDescriptorClass* aClass) {
  CheckReadOnly();
  // The old descriptor is destroyed before the new one is created.
  ldiLocaleDescriptor.reset();
  if (!aClass) aClass = &TnxLocaleDescriptor::ClassInfo();
  // The item owns the new descriptor; the returned pointer stays valid until it is replaced or
  // removed.
  ldiLocaleDescriptor = aClass->Create(this);
  return ldiLocaleDescriptor.get();
}

void TnxLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  CheckReadOnly();
  ldiLocaleDescriptor.reset();
}

TnxLocaleDescriptor* TnxLocalizedDictionaryItem::GetUsedLocaleDescriptor() {
  // While the cache is active, changes to the own or inherited locale are not seen.
  if (CacheActive()) return ldiCachedLocaleDescriptor;
  if (ldiLocaleDescriptor) return ldiLocaleDescriptor.get();
  return GetDefaultLocaleDescriptor();
}

TnxLocaleDescriptor* TnxLocalizedDictionaryItem::GetDefaultLocaleDescriptor() {
  TnxDictionaryItem* parent = ParentItem();
  TnxDictionaryItem* found = nullptr;
  // Passes this as aFrom. A localized parent answers with its own used descriptor, so the search
  // climbs until an ancestor has one. The result is null when there is no parent or it finds
  // nothing.
  if (parent && parent->FindRelatedDescriptorOfType(TnxLocaleDescriptor::ClassInfo(), found, this))
    return static_cast<TnxLocaleDescriptor*>(found);
  return nullptr;
}

uint32_t TnxLocalizedDictionaryItem::GetUsedStorageCodePage() {
  if (CacheActive()) return ldiCachedStorageCodePage;
  TnxLocaleDescriptor* used = GetUsedLocaleDescriptor();
  // 0 when no locale applies anywhere up the chain.
  return used ? used->GetStorageCodepage() : 0;
}

void TnxLocalizedDictionaryItem::SaveLocaleToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  if (aClientVersion < nxClientVersionIDs) throw EnxLocaleizedDictionaryItemException(nxeIncompatibleVersion);
  // Layout: version 1, a presence flag, the descriptor's class name, then the descriptor's own
  // fields.
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean(ldiLocaleDescriptor != nullptr);
  if (!ldiLocaleDescriptor) return;
  aWriter.WriteString(ldiLocaleDescriptor->ClassName());
  ldiLocaleDescriptor->SaveToWriter(aWriter, aClientVersion);
}

void TnxLocalizedDictionaryItem::LoadLocaleFromReader(TnxReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EnxLocaleizedDictionaryItemException(nxeIncompatibleStream);
  if (!aReader.ReadBoolean()) return;
  const std::u16string className = aReader.ReadString();
  // The name is looked up among the registered locale-descriptor classes; an unknown name raises
  // ClassNotSupported.
  const auto* cls = nxFindClassAs<TnxLocaleDescriptorClass>(TnxLocaleDescriptor::ClassInfo(), className);
  if (!cls) nxRaiseClassNotSupported<EnxLocaleizedDictionaryItemException>(u"LocaleDescriptor", className);
  // Goes through AddLocaleDescriptor, so loading needs an item that is not read-only.
  AddLocaleDescriptor(cls)->LoadFromReader(aReader);
}

void TnxLocalizedDictionaryItem::ActivateCache() {
  if (CacheActive()) return;
  // These values are computed while the cache is still inactive, so the real chain is walked
  // rather than the empty cached field.
  ldiCachedLocaleDescriptor = GetUsedLocaleDescriptor();
  ldiCachedStorageCodePage = ldiCachedLocaleDescriptor ? ldiCachedLocaleDescriptor->GetStorageCodepage() : 0;
  TnxDictionaryItem::ActivateCache();
}

bool TnxLocalizedDictionaryItem::FindRelatedDescriptorOfType(const TnxRegisterableClass& aType,
                                                             TnxDictionaryItem*& aDescriptor,
                                                             TnxDictionaryItem* aFrom) {
  // Any locale-descriptor type is answered here and reports success even when the used descriptor
  // is null, which stops the search from climbing further.
  if (aType.InheritsFrom(TnxLocaleDescriptor::ClassInfo())) {
    aDescriptor = GetUsedLocaleDescriptor();
    return true;
  }
  return TnxDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TnxLocalizedDictionaryItem::CheckValid(bool aForBuild) {
  TnxDictionaryItem::CheckValid(aForBuild);
  // A locale inherited from a parent is validated by that parent, not here.
  if (ldiLocaleDescriptor) ldiLocaleDescriptor->CheckValid(aForBuild);
}

bool TnxLocalizedDictionaryItem::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxLocalizedDictionaryItem*>(aItem);
  if (!other) return false;
  // Two items without their own locale are equal, and one with and one without are unequal;
  // otherwise the full descriptor comparison applies, including the code page.
  if (!ldiLocaleDescriptor || !other->ldiLocaleDescriptor)
    return !ldiLocaleDescriptor && !other->ldiLocaleDescriptor;
  return ldiLocaleDescriptor->IsEqual(other->ldiLocaleDescriptor.get());
}

}  // namespace revurov
