/*
 * Implements the server object that carries a parent, inherited options and a list of engine
 * extenders. Construction reports the object to its engine and to the extenders of its parent and
 * itself. Destruction reports it again, then detaches and releases every extender. Options sit in
 * a name=value list that is created on the first set; a lookup that misses falls through
 * esoOptionParent. Every extender walk follows esoExtendersHead through beeExtendableObjectNext
 * under esoExtendersLock, and the locked variant wraps each store access in its own padlock before
 * delegating to the base class.
 */
#include "engine/extendable_object.h"

#include <thread>

#include "engine/engine_extender.h"
#include "engine/server_engine.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/exception_conversion.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

using platform::HRESULT;
using platform::TGUID;
using platform::TStringList;
using platform::TStringListUpdate;

namespace {

// A name=value store reads "a=b" as the name "a": such a name, and the
// empty one, would be filed under another option.
bool BadOptionName(std::u16string_view aName) noexcept {
  return aName.empty() || aName.find(u'=') != std::u16string_view::npos;
}

// Holds a count on an extender for a callable handed out of the padlock.
class ExtenderRef {
public:
  // The count is taken here and dropped in the destructor, so every copy made while a callable is
  // built or copied holds exactly one reference. Copy assignment is deleted so no count is lost or
  // doubled by overwriting.
  explicit ExtenderRef(TnxBaseEngineExtender* aExtender) noexcept : erExtender(aExtender) {
    erExtender->AddRefExtender();
  }
  ExtenderRef(const ExtenderRef& aOther) noexcept : ExtenderRef(aOther.erExtender) {}
  ExtenderRef& operator=(const ExtenderRef&) = delete;
  ~ExtenderRef() { erExtender->ReleaseExtender(); }
  TnxBaseEngineExtender* operator->() const noexcept { return erExtender; }

private:
  TnxBaseEngineExtender* erExtender;
};

}  // namespace

// A nil parent passes a nil session to the base class.
TnxExtendableServerObject::TnxExtendableServerObject(TnxExtendableServerObject* aParent)
    : TnxAbstractServerObject(aParent ? aParent->SessionForPath() : nullptr), esoParent(aParent) {}

TnxExtendableServerObject::~TnxExtendableServerObject() {
  // Take each extender out of the list under the padlock, then let it leave
  // its monitor outside it (the monitor's padlock comes first in the lock
  // order). One that its stopping monitor is freeing right now leaves this
  // list on that thread; wait for it.
  for (;;) {
    TnxBaseEngineExtender* extender;
    {
      TnxPadlockGuard guard(esoExtendersLock);
      extender = esoExtendersHead;
      if (!extender) break;
      // The exchange tests and claims the flag in one atomic step. This thread goes on to
      // LeaveMonitor and ReleaseExtender only when it set the flag first.
      if (extender->beeFreed.exchange(true)) {
        extender = nullptr;
      } else {
        // Each pass rereads esoExtendersHead, so the loop ends only when the list is empty.
        extender->LeaveObject();
      }
    }
    if (!extender) {
      std::this_thread::yield();
      continue;
    }
    extender->LeaveMonitor();
    // Drops the reference the list held on the extender.
    extender->ReleaseExtender();
  }
  // The engine was captured in BeforeDestruction; it stays nil when that step never ran or there
  // was no engine.
  if (esoDestroyEngine) esoDestroyEngine->NotifyObjectDestroyed(this);
}

TnxBaseServerEngine* TnxExtendableServerObject::OwningServerEngine() const {
  return esoParent ? esoParent->OwningServerEngine() : nullptr;
}

void TnxExtendableServerObject::AfterConstruction() {
  TnxAbstractServerObject::AfterConstruction();
  TnxBaseServerEngine* engine = OwningServerEngine();
  // The engine hears of creation only for monitored objects, and before any extender does.
  if (engine && esoIsMonitored()) engine->NotifyObjectCreated(this);
  uint32_t result = 0;
  if (esoParent) {
    TnxEngineArg self[] = {TnxEngineArg(this)};
    // The parent's extenders get the new object as the only argument. A non-zero answer from them
    // skips eaCreate.
    result = esoParent->NotifyExtenders(eaChildCreate, false, self);
  }
  if (result == 0) result = NotifyExtenders(eaCreate, false, {});
  if (result != 0) {
    if (engine) engine->RaiseEngineException(result);
    // Thrown with the same code if the engine call returns.
    throw EnxBaseException(result);
  }
}

void TnxExtendableServerObject::BeforeDestruction() {
  MarkDestroying();
  // Asked while the object is whole: a session's override is gone in the
  // destructor.
  esoDestroyEngine = OwningServerEngine();
  // Results are ignored here and below, so no extender can stop destruction. The order is the
  // reverse of construction: own extenders first, then the parent's.
  NotifyExtenders(eaDestroy, true, {});
  if (esoParent) {
    TnxEngineArg self[] = {TnxEngineArg(this)};
    esoParent->NotifyExtenders(eaChildDestroy, true, self);
  }
  TnxAbstractServerObject::BeforeDestruction();
}

void TnxExtendableServerObject::PrepareDestroy() {
  TnxAbstractServerObject::PrepareDestroy();
  try {
    TnxPadlockGuard guard(esoExtendersLock);
    for (TnxBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext) {
      try {
        // One extender's exception is converted and the walk goes on, so the rest still prepare.
        e->PrepareDestroy();
      } catch (const std::exception& ex) {
        asoConvertException(ex);
      }
    }
  } catch (const std::exception& ex) {
    asoConvertException(ex);
  }
}

HRESULT TnxExtendableServerObject::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID,
                                                     platform::IInterface* aOuter, const TGUID& aInterfaceID,
                                                     void** aInterface) {
  // The name compares without ASCII case. The request then goes to the extenders instead of the
  // base class.
  if (platform::AsciiSameText(aName, u"<Extenders>")) {
    *aInterface = nullptr;
    return CreateInstanceForExtenders(aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TnxAbstractServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxExtendableServerObject::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxAbstractServerObject::GetExceptionData(aContainer, aIncludeChildren);
  if (esoOptions) aContainer.AddObject(u"Options", esoOptions.get(), aIncludeChildren);
}

// ---- options ----

uint32_t TnxExtendableServerObject::esoOptionSet(std::u16string_view aName, std::u16string_view aValue) {
  if (BadOptionName(aName)) return nxeInvalidParameter;
  if (!esoOptions) esoOptions = std::make_unique<TStringList>();
  esoOptions->SetValues(aName, aValue);
  // The hook runs after the store is updated; in the locked variant it runs under the options
  // padlock.
  esoOptionChanged(aName, aValue);
  return 0;
}

uint32_t TnxExtendableServerObject::esoOptionClear(std::u16string_view aName) {
  if (BadOptionName(aName)) return nxeInvalidParameter;
  int index = esoOptions ? esoOptions->IndexOfName(aName) : -1;
  if (index < 0) return nxeObjectNotFound;
  esoOptions->Delete(index);
  // The store is freed with its last option, so Options() answers nil again.
  if (esoOptions->Count() == 0) esoOptions.reset();
  // A cleared option reaches the hook with an empty value.
  esoOptionChanged(aName, {});
  return 0;
}

uint32_t TnxExtendableServerObject::esoOptionGet(std::u16string_view aName, std::u16string& aValue) {
  // Cleared first, so every failing return leaves the value empty.
  aValue.clear();
  if (BadOptionName(aName)) return nxeInvalidParameter;
  int index = esoOptions ? esoOptions->IndexOfName(aName) : -1;
  if (index < 0) return nxeObjectNotFound;
  aValue = esoOptions->ValueFromIndex(index);
  return 0;
}

uint32_t TnxExtendableServerObject::esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  TnxExtendableServerObject* parent = esoOptionParent();
  // An object with no option parent ends the chain with not found.
  if (!parent) return nxeObjectNotFound;
  return parent->esoOptionGetEffective(aName, aValue);
}

uint32_t TnxExtendableServerObject::esoOptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
  uint32_t result = esoOptionGet(aName, aValue);
  // Only not found falls through; an invalid name is answered here. Example: "x" is missing here,
  // missing on the parent and set on the grandparent, so the recursion returns the grandparent's
  // value.
  if (result == nxeObjectNotFound) result = esoOptionGetParent(aName, aValue);
  return result;
}

uint32_t TnxExtendableServerObject::esoOptionList(TStringList& aList) {
  TStringListUpdate update(aList);
  aList.Clear();
  if (esoOptions) aList.AddStrings(*esoOptions);
  return 0;
}

uint32_t TnxExtendableServerObject::esoOptionListParent(TStringList& aList) {
  TnxExtendableServerObject* parent = esoOptionParent();
  // Without a parent this answers 0 and leaves aList as it was.
  return parent ? parent->esoOptionList(aList) : 0;
}

uint32_t TnxExtendableServerObject::esoOptionListEffective(TStringList& aList) {
  TStringListUpdate update(aList);
  aList.Clear();
  uint32_t result = esoOptionList(aList);
  if (result == 0) {
    TStringList inherited;
    result = esoOptionListParent(inherited);
    // Own entries win. Example: own "a=1" and parent "a=2", "b=3" give "a=1", "b=3".
    if (result == 0) result = esoOptionMerge(aList, inherited);
  }
  return result;
}

uint32_t TnxExtendableServerObject::esoOptionMerge(TStringList& aTarget, const TStringList& aSource) {
  for (int i = 0; i < aSource.Count(); ++i) {
    std::u16string name = aSource.Names(i);
    if (aTarget.IndexOfName(name) < 0) aTarget.SetValues(name, aSource.Values(name));
  }
  return 0;
}

uint32_t TnxExtendableServerObject::OptionGet(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  // The public wrappers clear before the virtual call, so an override always starts from an empty
  // value.
  return esoOptionGet(aName, aValue);
}

uint32_t TnxExtendableServerObject::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
  aValue.clear();
  return esoOptionGetEffective(aName, aValue);
}

// ---- extenders ----

uint32_t TnxExtendableServerObject::NotifyExtenders(TnxEngineAction aAction, bool aBefore, TnxEngineArgs aArgs) {
  // The atomic union of all extenders' actions is checked without the padlock, so an action no
  // extender wants costs no lock.
  if (!ExtendersActions().Contains(aAction)) return 0;
  try {
    TnxPadlockGuard guard(esoExtendersLock);
    for (TnxBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext) {
      if (!e->beeActions.Contains(aAction)) continue;
      uint32_t result;
      try {
        result = e->Notify(aAction, aBefore, aArgs);
      } catch (const std::exception& ex) {
        // An exception becomes that extender's code, so it ends the walk like a veto.
        result = asoConvertException(ex);
      }
      if (result != 0) return result;
    }
    return 0;
  } catch (const std::exception& ex) {
    // Failures outside any extender's Notify, such as taking the padlock, are converted too.
    return asoConvertException(ex);
  }
}

TnxEngineNotify TnxExtendableServerObject::GetNotifyFor(TnxEngineAction aAction) {
  if (!ExtendersActions().Contains(aAction)) return {};
  TnxPadlockGuard guard(esoExtendersLock);
  TnxBaseEngineExtender* only = nullptr;
  for (TnxBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext) {
    if (!e->beeActions.Contains(aAction)) continue;
    if (only) {
      // With a second interested extender, the general callable walks the list under the padlock
      // on each call. It captures the object without holding a count on it.
      return [this](TnxEngineAction aAct, bool aBefore, TnxEngineArgs aArgs) {
        return NotifyExtenders(aAct, aBefore, aArgs);
      };
    }
    only = e;
  }
  // With no interested extender the callable is empty.
  if (!only) return {};
  // Called outside the padlock: the callable's count keeps the extender
  // alive when its monitor frees it meanwhile.
  return [ref = ExtenderRef(only)](TnxEngineAction aAct, bool aBefore, TnxEngineArgs aArgs) {
    return ref->Notify(aAct, aBefore, aArgs);
  };
}

TnxBaseEngineExtender* TnxExtendableServerObject::GetExtenderOfType(const TnxRegisterableClass& aClass) {
  TnxPadlockGuard guard(esoExtendersLock);
  // The first match in list order wins.
  for (TnxBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext)
    if (e->ClassType().InheritsFrom(aClass)) return e;
  return nullptr;
}

int32_t TnxExtendableServerObject::ExtenderCount() {
  TnxPadlockGuard guard(esoExtendersLock);
  int32_t count = 0;
  for (TnxBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext) ++count;
  return count;
}

HRESULT TnxExtendableServerObject::CreateInstanceForExtenders(const TGUID& aClassID, platform::IInterface* aOuter,
                                                              const TGUID& aInterfaceID, void** aInterface) {
  *aInterface = nullptr;
  TnxPadlockGuard guard(esoExtendersLock);
  // An empty list answers E_NOINTERFACE. Otherwise the walk answers the last extender's result,
  // unless an earlier one answered 0 and stopped it.
  HRESULT result = platform::E_NOINTERFACE;
  for (TnxBaseEngineExtender* e = esoExtendersHead; e; e = e->beeExtendableObjectNext) {
    // The padlock stays held while each extender's beeCreateInstance runs.
    result = e->beeCreateInstance(aClassID, aOuter, aInterfaceID, aInterface);
    if (result == 0) break;
  }
  return result;
}

bool TnxExtendableServerObject::IgnoreSecurity() const noexcept {
  // Example: a session counting 1 and a child counting 0 make the child answer true.
  for (const TnxExtendableServerObject* o = this; o; o = o->esoParent)
    if (o->esoIgnoreSecurity > 0) return true;
  return false;
}

// ---- locked options ----

uint32_t TnxLockedOptionsExtendableServerObject::esoOptionClear(std::u16string_view aName) {
  TnxPadlockGuard guard(loesoOptionsLock);
  // esoOptionGetEffective is not overridden. It locks this object for esoOptionGet, unlocks it,
  // and only then asks the parent, so two objects' padlocks are never held at once.
  return TnxExtendableServerObject::esoOptionClear(aName);
}

uint32_t TnxLockedOptionsExtendableServerObject::esoOptionSet(std::u16string_view aName, std::u16string_view aValue) {
  TnxPadlockGuard guard(loesoOptionsLock);
  return TnxExtendableServerObject::esoOptionSet(aName, aValue);
}

uint32_t TnxLockedOptionsExtendableServerObject::esoOptionGet(std::u16string_view aName, std::u16string& aValue) {
  TnxPadlockGuard guard(loesoOptionsLock);
  return TnxExtendableServerObject::esoOptionGet(aName, aValue);
}

uint32_t TnxLockedOptionsExtendableServerObject::esoOptionList(TStringList& aList) {
  TnxPadlockGuard guard(loesoOptionsLock);
  return TnxExtendableServerObject::esoOptionList(aList);
}

void TnxLockedOptionsExtendableServerObject::GetExceptionData(InxExceptionDataContainer& aContainer,
                                                              bool aIncludeChildren) {
  // Exception data reads the option store, so it runs under the same padlock.
  TnxPadlockGuard guard(loesoOptionsLock);
  TnxExtendableServerObject::GetExceptionData(aContainer, aIncludeChildren);
}

}  // namespace revurov
