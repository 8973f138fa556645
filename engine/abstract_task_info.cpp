/*
 * Keeps each task info in its session's task-info list for its whole life: the constructor links
 * it at the tail under asTaskInfosPadlock, and the destructor unlinks it under the same padlock.
 * Destruction cancels the task first in PrepareDestroy, and object paths starting with <TaskInfo>
 * resolve to the task info itself.
 */
#include "engine/abstract_task_info.h"

#include "engine/abstract_session.h"
#include "engine/child_links.h"
#include "lowlevel/errors/exception_data_interfaces.h"
#include "lowlevel/sync/lock_guard.h"
#include "platform/rtl/text.h"

namespace revurov {

TnxAbstractTaskInfo::TnxAbstractTaskInfo(TnxAbstractSession* aSession) : TnxExtendableServerObject(aSession) {
  TnxPadlockGuard guard(aSession->asTaskInfosPadlock);
  nxLinkAtTail<TnxAbstractTaskInfo, &TnxAbstractTaskInfo::atiSessionPrev, &TnxAbstractTaskInfo::atiSessionNext>(
      aSession->asTaskInfosHead, aSession->asTaskInfosTail, this);
}

TnxAbstractTaskInfo::~TnxAbstractTaskInfo() {
  // The owner is reached through Session() and cast back to the abstract session whose padlock
  // guards the list.
  auto* session = static_cast<TnxAbstractSession*>(Session());
  TnxPadlockGuard guard(session->asTaskInfosPadlock);
  nxUnlink<TnxAbstractTaskInfo, &TnxAbstractTaskInfo::atiSessionPrev, &TnxAbstractTaskInfo::atiSessionNext>(
      session->asTaskInfosHead, session->asTaskInfosTail, this);
}

void TnxAbstractTaskInfo::PrepareDestroy() {
  try {
    // Cancel's result code is not checked and its exception is converted, so a failing cancel does
    // not skip the base PrepareDestroy.
    Cancel();
  } catch (const std::exception& e) {
    asoConvertException(e);
  }
  TnxExtendableServerObject::PrepareDestroy();
}

platform::HRESULT TnxAbstractTaskInfo::CreateInstanceFor(std::u16string_view aName, const platform::TGUID& aClassID,
                                                         platform::IInterface* aOuter,
                                                         const platform::TGUID& aInterfaceID, void** aInterface) {
  auto [first, rest] = nxSplitObjectPath(aName);
  // A leading <TaskInfo> element is dropped, ignoring ASCII case, and the rest is resolved again
  // here.
  if (platform::AsciiSameText(first, u"<TaskInfo>"))
    return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TnxExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TnxAbstractTaskInfo::GetExceptionData(InxExceptionDataContainer& aContainer, bool aIncludeChildren) {
  TnxExtendableServerObject::GetExceptionData(aContainer, aIncludeChildren);
  aContainer.AddObject(u"Session", static_cast<TnxObject*>(Session()), false);
}

}  // namespace revurov
