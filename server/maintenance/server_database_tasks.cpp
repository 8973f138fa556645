/*
 * Shared helpers for the server database's maintenance entry points. One opens a cursor that must
 * be a server table cursor. One asks the folder's extenders and then the database's whether an
 * action may go ahead. One starts a prepared task's thread and hands the task to the caller. Each
 * returns zero on success or an error code, and each keeps ownership of what it opened or was
 * given until it succeeds.
 */
#include "server/maintenance/server_database_tasks.h"

#include <exception>
#include <string>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "server/cursors/server_table_cursor.h"
#include "server/maintenance/server_task_info.h"
#include "server/server_database.h"
#include "server/server_folder.h"

namespace revurov {

uint32_t sdtOpenTableCursor(TnxServerDatabase& aDatabase, std::u16string_view aTableName,
                            std::u16string_view aPassword, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                            TnxServerTableCursorPtr& aCursor) {
  TnxAbstractCursor* opened = nullptr;
  const uint32_t result = aDatabase.sdCursorOpen(opened, aTableName, aPassword, false, aOpenMode, aShareMode, false,
                                                 aDatabase.Timeout(), u"", -1, false, aDatabase.IsCache());
  if (result != 0) return result;
  // Owns the opened cursor until it is known to be a table cursor, so a cursor of another kind is
  // freed when the error returns.
  TnxServerObjectPtr<TnxAbstractCursor> owned(opened);
  auto* cursor = dynamic_cast<TnxServerTableCursor*>(opened);
  if (!cursor)
    return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"\"%s\" is no table of this database",
                                          {std::u16string(aTableName)});
  (void)owned.release();
  // owned has already let go of the cursor, so aCursor becomes its only owner.
  aCursor.reset(cursor);
  return 0;
}

uint32_t sdtAskExtenders(TnxServerFolder& aFolder, TnxServerDatabase& aDatabase, TnxEngineAction aAction,
                         TnxEngineArgs aArgs) {
  // Any nonzero answer from the folder's extenders is a veto returned at once, and the database's
  // extenders are then not asked.
  if (const uint32_t veto = aFolder.NotifyExtenders(aAction, true, aArgs)) return veto;
  return aDatabase.NotifyExtenders(aAction, true, aArgs);
}

uint32_t sdtStartTask(uint32_t aResult, TnxAbstractTaskInfo* aTask, TnxAbstractTaskInfo*& aTaskInfo) {
  // Taken into ownership before aResult is checked, so a task passed along with a failing result
  // is released here.
  TnxServerObjectPtr<TnxAbstractTaskInfo> task(aTask);
  if (aResult != 0) return aResult;
  auto* server = dynamic_cast<TnxServerTaskInfo*>(task.get());
  if (!server) return EnxBaseException::nxSetMessage(nxeExceptionWithoutCode, u"No task was prepared");
  try {
    server->StartThread();
  } catch (const std::exception& e) {
    return server->asoConvertException(e);
  }
  // Handed to the caller only after its thread started; if StartThread throws, the task is
  // released on return and aTaskInfo is left unchanged.
  aTaskInfo = task.release();
  return 0;
}

}  // namespace revurov
