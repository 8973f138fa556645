/*
 * Serves a client session of the server engine: it manages aliases through the engine's alias
 * handler, keeps a list of session passwords, opens databases by alias name or path inside a
 * shared folder, creates transaction contexts and lists registered engine classes. Most entry
 * points run their work through Entry, which turns escaping exceptions into error codes. They
 * bracket that work with NotifyExtenders calls: a before-call that can veto with a non-zero code,
 * and an after-call made only on success. Opening a database resolves the path, then finds or
 * creates its folder under the engine's folders padlock. It checks the share modes of the
 * databases already open there under the folder's databases padlock. The client's default locale
 * is read once from an option and cached.
 */
#include "server/server_session.h"

#include <algorithm>
#include <utility>

#include "dictionary/descriptors/default_values.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/descriptors/referential_integrity.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/validation_descriptors.h"
#include "engine/name_rules.h"
#include "index/index_engines.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/sync/lock_guard.h"
#include "lowlevel/wide_strings/utils_identifier.h"
#include "platform/paths.h"
#include "platform/rtl/format.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/alias_handler.h"
#include "server/server_database.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "server/server_trans_context.h"
#include "storage/encryption_engine.h"
#include "storage/engines/sub_engines.h"

namespace revurov {

namespace {

// Effective option whose integer value selects the client's default string-literal locale; read by
// ssLoadClientDefaultLocale.
constexpr std::u16string_view kDefaultLocaleOption = u"SQL_DEFAULT_LOCALE";

// The runtime's StrToIntDef for decimal text.
int64_t IntegerOrDefault(std::u16string_view aText, int64_t aDefault) {
  // Surrounding blanks are trimmed and one leading sign is allowed; empty text, a lone sign or any
  // non-digit gives aDefault. " 42 " gives 42, "-7" gives -7, while "-" and "4x" give aDefault.
  aText = platform::Trim(aText);
  size_t i = 0;
  bool negative = false;
  if (i < aText.size() && (aText[i] == u'-' || aText[i] == u'+')) negative = aText[i++] == u'-';
  if (i == aText.size()) return aDefault;
  int64_t value = 0;
  for (; i < aText.size(); ++i) {
    // The bound of 214748365 stops longer or larger numbers early, so the int64 never comes near
    // overflow. The exact int32 test is the range check below: "2147483648" gives aDefault while
    // "-2147483648" gives INT32_MIN.
    if (aText[i] < u'0' || aText[i] > u'9' || value > (INT32_MAX / 10 + 1)) return aDefault;
    value = value * 10 + (aText[i] - u'0');
  }
  value = negative ? -value : value;
  return value < INT32_MIN || value > INT32_MAX ? aDefault : value;
}

// Appends the name of each class registered in aFamily, in the order GetRegistered returns them.
void AddRegisteredNames(const TnxRegisterableClass& aFamily, platform::TStringList& aList) {
  std::vector<TnxRegisteredClassEntry> entries;
  aFamily.GetRegistered(entries, false);
  for (const TnxRegisteredClassEntry& entry : entries) aList.Add(entry.Name);
}

// True when aName contains "cache" in any ASCII case; only the letters A to Z are folded.
bool NamesCache(std::u16string_view aName) {
  std::u16string lower(aName);
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return lower.find(u"cache") != std::u16string::npos;
}

}  // namespace

// The session base gets the engine, credentials and timeout; only the client version is kept here.
TnxServerSession::TnxServerSession(TnxServerEngine* aServerEngine, uint32_t aTimeout, std::u16string_view aUserName,
                                   std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                   int32_t aClientVersion)
    : TnxAbstractSession(aServerEngine, aUserName, aPassword, aConnectedFrom, aTimeout),
      ssClientVersion(aClientVersion) {}

TnxServerSession::~TnxServerSession() = default;

// The cast is unchecked: the engine given at construction must be a TnxServerEngine.
TnxServerEngine& TnxServerSession::Engine() const noexcept { return static_cast<TnxServerEngine&>(*ServerEngine()); }

template <class F>
uint32_t TnxServerSession::Entry(F&& aWork) {
  // ConvertingEntry runs aWork; any std::exception still escaping it is converted to a code here,
  // so callers get a code instead of an exception of that kind.
  try {
    return ConvertingEntry(std::forward<F>(aWork));
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- the client's locale ----

const TnxLocaleDescriptor* TnxServerSession::ClientDefaultLocale() const {
  // The padlock keeps the load to one thread. The checked flag is set before loading, so the load
  // is not retried after an absent or non-positive option or a throw, and the answer then stays
  // null.
  TnxPadlockGuard guard(ssLocalePadlock);
  if (!ssClientDefaultLocale && !ssClientDefaultLocaleChecked) {
    ssClientDefaultLocaleChecked = true;
    ssLoadClientDefaultLocale();
  }
  return ssClientDefaultLocale.get();
}

void TnxServerSession::ssLoadClientDefaultLocale() const {
  ssClientDefaultLocale.reset();
  std::u16string value;
  // Reading the options changes nothing of the session.
  auto* self = const_cast<TnxServerSession*>(this);
  // A missing or unreadable option leaves no default locale.
  if (self->esoOptionGetEffective(kDefaultLocaleOption, value) != 0) return;
  const int64_t locale = IntegerOrDefault(value, -1);
  // Only a positive integer selects a locale: "0", negative values and non-numeric text give none,
  // since IntegerOrDefault turns bad text into -1.
  if (locale <= 0) return;
  auto descriptor = std::make_unique<TnxLocaleDescriptor>(nullptr);
  // The descriptor is marked as the default string-literal locale before its locale number is set.
  descriptor->SetIsDefaultStringLiteralLocale(true);
  descriptor->SetLocale(static_cast<uint32_t>(locale));
  ssClientDefaultLocale = std::move(descriptor);
}

// ---- aliases ----

template <class F>
uint32_t TnxServerSession::AliasOperation(std::u16string_view aOperation, std::u16string_view aAlias,
                                          bool aEmptyIsUnknown, TnxEngineAction aAction, TnxEngineArgs aArgs,
                                          bool aBroadcast, F&& aWork) {
  // The alias name is checked before Entry runs; aEmptyIsUnknown goes to that check, true for
  // delete, modify and get-path, false for add.
  if (uint32_t result = nxValidateAliasName(aAlias, aEmptyIsUnknown)) return result;
  return Entry([&]() -> uint32_t {
    TnxBaseAliasHandler* handler = Engine().AliasHandler();
    if (!handler)
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"%s requires an AliasHandler", {aOperation});
    // A non-zero before-notification vetoes the work; the after-notification follows only
    // successful work.
    uint32_t result = NotifyExtenders(aAction, true, aArgs);
    if (result == 0) {
      result = aWork(*handler);
      if (result == 0) NotifyExtenders(aAction, false, aArgs);
    }
    // When asked for, the broadcast to the listed dependent classes is sent whether or not the
    // work succeeded.
    if (aBroadcast)
      handler->BroadcastToDependents(nxn_AliasesChanged, nullptr, {u"TnxSession", u"TnxDatabase", u"TnxCursor"});
    return result;
  });
}

uint32_t TnxServerSession::AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) {
  // Extenders receive the alias, path and enforce flag as arguments.
  const TnxEngineArg args[] = {aAlias, aPath, aEnforce};
  return AliasOperation(u"AliasAdd", aAlias, false, eaAliasAdd, args, true,
                        [&](TnxBaseAliasHandler& aHandler) { return aHandler.Add(aAlias, aPath, aEnforce); });
}

uint32_t TnxServerSession::AliasDelete(std::u16string_view aAlias) {
  const TnxEngineArg args[] = {aAlias};
  return AliasOperation(u"AliasDelete", aAlias, true, eaAliasDelete, args, true,
                        [&](TnxBaseAliasHandler& aHandler) { return aHandler.Delete(aAlias); });
}

uint32_t TnxServerSession::AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                                       std::u16string_view aNewPath, bool aEnforce) {
  // A new name is held to the rules of AliasAdd, or a configuration load
  // would refuse it later.
  if (!aNewName.empty())
    if (uint32_t result = nxValidateAliasName(aNewName, false)) return result;
  // Extenders see the old name, the new name, the new path and the enforce flag.
  const TnxEngineArg args[] = {aAlias, aNewName, aNewPath, aEnforce};
  return AliasOperation(u"AliasModify", aAlias, true, eaAliasModify, args, true, [&](TnxBaseAliasHandler& aHandler) {
    return aHandler.Modify(aAlias, aNewName, aNewPath, aEnforce);
  });
}

// Not built on AliasOperation: there is no name to check and nothing to broadcast.
uint32_t TnxServerSession::AliasGetList(TnxAliasDescriptors& aList) {
  const TnxEngineArg args[] = {static_cast<void*>(&aList)};
  return Entry([&]() -> uint32_t {
    TnxBaseAliasHandler* handler = Engine().AliasHandler();
    if (!handler)
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"%s requires an AliasHandler",
                                            {u"AliasGetList"});
    uint32_t result = NotifyExtenders(eaAliasGetList, true, args);
    if (result != 0) return result;
    result = handler->GetList(aList);
    if (result == 0) NotifyExtenders(eaAliasGetList, false, args);
    // Entries whose alias fails the identifier check are dropped. The loop walks backwards so an
    // erase skips no entry, and this filtering runs even when GetList failed.
    for (size_t i = aList.size(); i-- > 0;)
      if (nxCheckIdentifier(aList[i]->adAlias, nxeInvalidAliasName, false, true) != 0)
        aList.erase(aList.begin() + static_cast<std::ptrdiff_t>(i));
    return result;
  });
}

uint32_t TnxServerSession::AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) {
  // Cleared first so a failed lookup never leaves an earlier path in aPath; no broadcast follows,
  // since nothing changes.
  aPath.clear();
  const TnxEngineArg args[] = {aAlias, static_cast<void*>(&aPath)};
  return AliasOperation(u"AliasGetPath", aAlias, true, eaAliasGetPath, args, false,
                        [&](TnxBaseAliasHandler& aHandler) { return aHandler.GetPath(aAlias, aPath); });
}

// ---- passwords ----

uint32_t TnxServerSession::PasswordAdd(std::u16string_view aPassword) {
  return Entry([&]() -> uint32_t {
    // Passwords compare exactly and case-sensitively; an empty one is refused and a repeat answers
    // nxeNameNotUnique, so ssPasswords holds no duplicates.
    if (aPassword.empty()) return nxeInvalidParameter;
    if (std::find(ssPasswords.begin(), ssPasswords.end(), aPassword) != ssPasswords.end()) return nxeNameNotUnique;
    ssPasswords.emplace_back(aPassword);
    return 0;
  });
}

uint32_t TnxServerSession::PasswordRemove(std::u16string_view aPassword) {
  return Entry([&]() -> uint32_t {
    if (aPassword.empty()) return nxeInvalidParameter;
    // Only the first match is removed, which is the only one because PasswordAdd refuses repeats.
    auto it = std::find(ssPasswords.begin(), ssPasswords.end(), aPassword);
    if (it == ssPasswords.end()) return nxeObjectNotFound;
    ssPasswords.erase(it);
    return 0;
  });
}

uint32_t TnxServerSession::PasswordRemoveAll() {
  return Entry([&]() -> uint32_t {
    ssPasswords.clear();
    return 0;
  });
}

void TnxServerSession::ssBuildPasswords(std::u16string_view aAlias, std::u16string_view aTableName,
                                        std::u16string_view aPassword, TnxUnicodeStrings& aList) {
  // The session's passwords come first, then aPassword if it is not empty; extenders receive a
  // pointer to the list. Only the after-notification is sent, and its result is ignored.
  aList = ssPasswords;
  if (!aPassword.empty()) aList.emplace_back(aPassword);
  const TnxEngineArg args[] = {aAlias, aTableName, static_cast<void*>(&aList)};
  NotifyExtenders(eaBuildPasswords, false, args);
}

// ---- inactive folders and tables ----

uint32_t TnxServerSession::CloseInactiveFolders() {
  return Entry([&]() -> uint32_t {
    // The same bracket as the alias operations: a before-notification that can veto, the engine's
    // work, then an after-notification on success.
    uint32_t result = NotifyExtenders(eaCloseInactiveFolders, true, {});
    if (result != 0) return result;
    result = Engine().seCloseInactiveFolders();
    if (result == 0) NotifyExtenders(eaCloseInactiveFolders, false, {});
    return result;
  });
}

uint32_t TnxServerSession::CloseInactiveTables() {
  return Entry([&]() -> uint32_t {
    // The same bracket as CloseInactiveFolders, around the engine's closing of inactive tables.
    uint32_t result = NotifyExtenders(eaCloseInactiveTables, true, {});
    if (result != 0) return result;
    result = Engine().seCloseInactiveTables();
    if (result == 0) NotifyExtenders(eaCloseInactiveTables, false, {});
    return result;
  });
}

// ---- databases and transaction contexts ----

uint32_t TnxServerSession::DatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                        std::u16string_view aAlias, TnxAbstractTransContext* aTransContext,
                                        TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout) {
  // The plain and cache variants differ only in the folder's cache mode, which must match a folder
  // already open on the same path.
  return ssDoDatabaseOpen(aDatabase, aAliasType, aAlias, aTransContext, aOpenMode, aShareMode, aTimeout, false);
}

uint32_t TnxServerSession::DatabaseCacheOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                             std::u16string_view aAlias, TnxAbstractTransContext* aTransContext,
                                             TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout) {
  return ssDoDatabaseOpen(aDatabase, aAliasType, aAlias, aTransContext, aOpenMode, aShareMode, aTimeout, true);
}

uint32_t TnxServerSession::ssDoDatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                            std::u16string_view aAlias, TnxAbstractTransContext* aTransContext,
                                            TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout,
                                            bool aIsCache) {
  aDatabase = nullptr;
  return Entry([&]() -> uint32_t {
    std::u16string path;
    std::u16string aliasName;
    // The alias type is compared ASCII-case-insensitively. "Name" resolves the alias through the
    // handler and keeps it as the database's alias, "Path" takes aAlias as the folder path with no
    // alias name, and any other type is refused.
    if (platform::AsciiSameText(aAliasType, u"Name")) {
      if (uint32_t result = nxValidateAliasName(aAlias, true)) return result;
      TnxBaseAliasHandler* handler = Engine().AliasHandler();
      if (!handler)
        return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"%s requires an AliasHandler",
                                              {u"AliasType = 'Name'"});
      if (uint32_t result = handler->GetPath(aAlias, path)) return result;
      aliasName = aAlias;
    } else if (platform::AsciiSameText(aAliasType, u"Path")) {
      path = aAlias;
    } else {
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"AliasType '%s' not supported",
                                            {aAliasType});
    }
    path = std::u16string(platform::Trim(path));
    // Empty and "#..." name folders in memory, used as they are.
    if (!path.empty() && path.front() != u'#') {
      // The path is made absolute and given a trailing delimiter unless it is a single character,
      // and it must then name an existing directory.
      path = platform::ExpandFileName(path);
      if (path.size() > 1) path = platform::IncludeTrailingPathDelimiter(path);
      if (!platform::DirectoryExists(path)) return nxeAliasDirectoryMissing;
    }
    // The engine's folders padlock covers finding or creating the folder and opening the database,
    // so two sessions cannot add the same folder twice.
    TnxPadlockGuard folders(Engine().FoldersPadlock());
    uint32_t result = ssOpenDatabaseInFolder(aDatabase, aliasName, path, aTransContext, aOpenMode, aShareMode,
                                             aTimeout, aIsCache);
    // A failed open never leaves a database in aDatabase.
    if (result != 0) aDatabase = nullptr;
    return result;
  });
}

uint32_t TnxServerSession::ssOpenDatabaseInFolder(TnxAbstractDatabase*& aDatabase, std::u16string_view aAliasName,
                                                  std::u16string_view aPath, TnxAbstractTransContext* aTransContext,
                                                  TnxOpenMode aOpenMode, TnxShareMode aShareMode, uint32_t aTimeout,
                                                  bool aIsCache) {
  aDatabase = nullptr;
  TnxServerEngine& engine = Engine();
  TnxServerFolder* folder = engine.FindFolder(aPath);
  if (folder) {
    // A folder already open on this path must have the same cache mode; otherwise a new folder is
    // created and added to the engine.
    if (folder->IsCache() != aIsCache)
      return EnxBaseException::nxSetMessage(nxeCannotAccessDirectory,
                                            u"Folder already open with conflicting cache mode");
  } else {
    folder = engine.AddFolder(nxCreateServerObject<TnxServerFolder>(engine, aPath, aIsCache));
  }
  // Share modes are always checked on this path.
  return ssDatabaseOpen(aDatabase, aAliasName, aTransContext, folder, aOpenMode, aShareMode, false, aTimeout);
}

namespace {

// Whether a database of aOpenMode and aShareMode may not join the
// databases from aHead on.
bool ShareConflict(TnxServerDatabase* aHead, TnxOpenMode aOpenMode, TnxShareMode aShareMode) {
  // No database open in the folder means no conflict.
  if (!aHead) return false;
  // One exclusive database is always alone.
  if (aHead->ShareMode() == smExclusive || aShareMode == smExclusive) return true;
  // Take a database open shared-read and read-only: a shared read-only request may join it, but a
  // shared read-write one may not. A shared-read request conflicts with any database opened other
  // than read-only.
  for (TnxServerDatabase* d = aHead; d; d = d->FolderNext()) {
    if (aShareMode == smShared && aOpenMode != omReadOnly && d->ShareMode() == smShareRead) return true;
    if (aShareMode == smShareRead &&
        ((d->ShareMode() == smShareRead && aOpenMode != omReadOnly) || d->OpenMode() != omReadOnly))
      return true;
  }
  return false;
}

}  // namespace

uint32_t TnxServerSession::ssDatabaseOpen(TnxAbstractDatabase*& aDatabase, std::u16string_view aAlias,
                                          TnxAbstractTransContext* aTransContext, TnxServerFolder* aFolder,
                                          TnxOpenMode aOpenMode, TnxShareMode aShareMode, bool aIgnoreShare,
                                          uint32_t aTimeout) {
  aDatabase = nullptr;
  // Write-only opens as read-write, and a read-only folder forces read-only whatever was asked;
  // the share check uses this adjusted mode.
  TnxOpenMode mode = aOpenMode == omWriteOnly ? omReadWrite : aOpenMode;
  if (aFolder->ReadOnly()) mode = omReadOnly;
  uint32_t result = 0;
  {
    // The folder's databases padlock keeps the share check and the creation together, so two opens
    // cannot both pass the check.
    TnxPadlockGuard databases(aFolder->DatabasesPadlock());
    try {
      // A transaction context from another engine is refused; a null one is allowed.
      if (aTransContext && !dynamic_cast<TnxServerTransContext*>(aTransContext)) {
        result = EnxBaseException::nxSetMessage(nxeInvalidParameter, u"%s is no transaction context of this engine",
                                                {aTransContext->ClassType().Name});
      } else if (!aIgnoreShare && ShareConflict(aFolder->DatabasesHead(), mode, aShareMode)) {
        result = nxeNoExclusiveAccess;
      } else {
        aDatabase = nxCreateServerObject<TnxServerDatabase>(this, aTransContext, aAlias, aFolder, aTimeout, mode,
                                                            aShareMode)
                        .release();
      }
    } catch (const std::exception& e) {
      result = asoConvertException(e);
    }
    // The folder checks whether it is inactive after every attempt, successful or not.
    aFolder->sfCheckInactive();
  }
  // A database left behind by a failure is released after the padlock is freed.
  if (result != 0 && aDatabase) {
    TnxServerObjectPtr<TnxAbstractDatabase> free(aDatabase);
    aDatabase = nullptr;
  }
  return result;
}

uint32_t TnxServerSession::TransContextCreate(TnxAbstractTransContext*& aTransContext, uint32_t aTimeout) {
  aTransContext = nullptr;
  try {
    // The new context is handed to the caller, who then owns it.
    aTransContext = nxCreateServerObject<TnxServerTransContext>(this, aTimeout).release();
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---- class lists ----

uint32_t TnxServerSession::GetRegisteredClassList(TnxClassListType aClassListType, platform::TStringList& aList) {
  try {
    // The list is cleared first, so a veto by the before-notification leaves it empty.
    aList.Clear();
    platform::TStringListUpdate update(aList);
    const TnxEngineArg args[] = {int32_t(aClassListType), static_cast<void*>(&aList)};
    if (uint32_t result = NotifyExtenders(eaGetRegisteredClassList, true, args)) return result;
    switch (aClassListType) {
      case setAutoIncEngines: AddRegisteredNames(TnxBaseAutoIncEngine::ClassInfo(), aList); break;
      case setBlobEngines: AddRegisteredNames(TnxBaseBlobDescriptor::ClassInfo(), aList); break;
      // Index engine names are collected into a separate list first and copied over only when
      // NamesCache is false.
      case setIndexEngines: {
        platform::TStringList all;
        AddRegisteredNames(TnxBaseIndexEngine::ClassInfo(), all);
        // Cache engines serve the client side only.
        for (int i = 0; i < all.Count(); ++i)
          if (!NamesCache(all[i])) aList.Add(all[i]);
        break;
      }
      case setEncryptionEngines: TnxBaseEncryptionEngine::GetRegisteredEngines(aList, false); break;
      case setDefaultDescriptors: AddRegisteredNames(TnxBaseDefaultValueDescriptor::ClassInfo(), aList); break;
      case setValidationDescriptors:
        AddRegisteredNames(TnxBaseFieldValidationDescriptor::ClassInfo(), aList);
        break;
      case setRecordDescriptors: AddRegisteredNames(TnxBaseRecordEngine::ClassInfo(), aList); break;
      case setRIActionDescriptors: AddRegisteredNames(TnxBaseActionDescriptor::ClassInfo(), aList); break;
      // An unknown list type answers nxeObjectNotFound with the list empty and no
      // after-notification.
      default: return nxeObjectNotFound;
    }
    NotifyExtenders(eaGetRegisteredClassList, false, args);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

}  // namespace revurov
