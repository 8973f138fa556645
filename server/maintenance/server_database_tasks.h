// Helpers the server database's maintenance entry points share: the table
// cursors they work through, their extenders, and the start of a task.
#pragma once

#include <cstdint>
#include <string_view>

#include "dictionary/engine_types.h"
#include "engine/engine_types.h"
#include "engine/server_object.h"

namespace revurov {

class TnxServerDatabase;
class TnxServerFolder;
class TnxServerTableCursor;
class TnxAbstractTaskInfo;

using TnxServerTableCursorPtr = TnxServerObjectPtr<TnxServerTableCursor>;

// A table cursor of aDatabase on aTableName; a cursor source's cursor is
// no table of this engine and cannot be changed here.
uint32_t sdtOpenTableCursor(TnxServerDatabase& aDatabase, std::u16string_view aTableName,
                            std::u16string_view aPassword, TnxOpenMode aOpenMode, TnxShareMode aShareMode,
                            TnxServerTableCursorPtr& aCursor);

// The folder's extenders are asked first, then the database's.
uint32_t sdtAskExtenders(TnxServerFolder& aFolder, TnxServerDatabase& aDatabase, TnxEngineAction aAction,
                         TnxEngineArgs aArgs);

// The task a worker prepared runs, and the caller gets it; a worker that
// failed loses what it left.
uint32_t sdtStartTask(uint32_t aResult, TnxAbstractTaskInfo* aTask, TnxAbstractTaskInfo*& aTaskInfo);

}  // namespace revurov
