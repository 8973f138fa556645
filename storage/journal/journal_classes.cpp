/*
 * Keeps the process-wide list of journal engine classes and the default class. The list is a
 * vector guarded by a mutex, while the default is a separate atomic pointer read without that
 * lock. Start-up registers the three built-in classes and makes the rollback class the default
 * only when none is set; shut-down clears the default only when it is one of those three, then
 * unregisters them.
 */
#include "storage/journal/journal_classes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/rtl/text.h"
#include "storage/journal/journal_engine.h"

namespace revurov {

namespace {

std::mutex gRegistryLock;
std::vector<const TnxJournalEngineClass*> gClasses;
std::atomic<const TnxJournalEngineClass*> gJournalClassesDefaultClass{nullptr};

template <class T>
std::unique_ptr<TnxBaseJournalEngine> NewJournal(std::u16string aFileName, platform::TFileOps& aOps) {
  return std::make_unique<T>(std::move(aFileName), aOps);
}

template <class T>
void CheckFolder(std::u16string_view aAlias, std::u16string_view aPath) {
  T::Check(aAlias, aPath);
}

const TnxJournalEngineClass kBoth{u"Tnx1xJournalEngine", 0, &NewJournal<Tnx1xJournalEngine>,
                                  &CheckFolder<Tnx1xJournalEngine>};
const TnxJournalEngineClass kCommit{u"Tnx1xCommitJournalEngine", 1, &NewJournal<Tnx1xCommitJournalEngine>,
                                    &CheckFolder<Tnx1xCommitJournalEngine>};
const TnxJournalEngineClass kRollback{u"Tnx1xRollbackJournalEngine", 2, &NewJournal<Tnx1xRollbackJournalEngine>,
                                      &CheckFolder<Tnx1xRollbackJournalEngine>};

}  // namespace

void nxRegisterJournalEngineClass(const TnxJournalEngineClass& aClass) {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  // A second class with the same name, ignoring ASCII case, returns here without being added, even
  // when it is a different object.
  for (const TnxJournalEngineClass* known : gClasses)
    if (platform::AsciiSameText(known->Name, aClass.Name)) return;
  gClasses.push_back(&aClass);
}

void nxUnregisterJournalEngineClass(const TnxJournalEngineClass& aClass) noexcept {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  // Entries compare by address; unregistering a class never added does nothing.
  std::erase(gClasses, &aClass);
}

const TnxJournalEngineClass* nxFindJournalEngineClass(std::u16string_view aName) noexcept {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  for (const TnxJournalEngineClass* known : gClasses)
    if (platform::AsciiSameText(known->Name, aName)) return known;
  return nullptr;
}

const TnxJournalEngineClass* nxDefaultJournalEngineClass() noexcept {
  return gJournalClassesDefaultClass.load(std::memory_order_acquire);
}

void nxSetDefaultJournalEngineClass(const TnxJournalEngineClass* aClass) noexcept {
  gJournalClassesDefaultClass.store(aClass, std::memory_order_release);
}

std::u16string_view nxDefaultJournalEngineClassName() noexcept {
  const TnxJournalEngineClass* current = nxDefaultJournalEngineClass();
  // An empty view means no default, so folders commit without a journal.
  return current ? current->Name : std::u16string_view();
}

const TnxJournalEngineClass& nxJournalEngineClass() noexcept { return kBoth; }
const TnxJournalEngineClass& nxCommitJournalEngineClass() noexcept { return kCommit; }
const TnxJournalEngineClass& nxRollbackJournalEngineClass() noexcept { return kRollback; }

void nxJournalEnginesStartup() {
  nxRegisterJournalEngineClass(kBoth);
  nxRegisterJournalEngineClass(kCommit);
  nxRegisterJournalEngineClass(kRollback);
  const TnxJournalEngineClass* none = nullptr;
  // A null expected value makes this set the default only when it is still unset, so a default
  // chosen earlier is kept.
  gJournalClassesDefaultClass.compare_exchange_strong(none, &kRollback);
}

void nxJournalEnginesShutdown() {
  for (const TnxJournalEngineClass* own : {&kBoth, &kCommit, &kRollback}) {
    const TnxJournalEngineClass* expected = own;
    // Only the class matching the current default clears it; a default from another class survives
    // shut-down.
    gJournalClassesDefaultClass.compare_exchange_strong(expected, nullptr);
  }
  nxUnregisterJournalEngineClass(kRollback);
  nxUnregisterJournalEngineClass(kCommit);
  nxUnregisterJournalEngineClass(kBoth);
}

}  // namespace revurov
