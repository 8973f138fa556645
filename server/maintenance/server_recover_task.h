// The recovery of a damaged table: every block of the source's files is
// read as it lies on the disk, the records the record engine still finds
// in a block go into "<name>_Recovered", and those that cannot be stored
// there into "<name>_Failed". Index and record chains are not followed.
//
// Contract:
// - The container takes over the three root cursors, the database they were
//   opened in, and the folder intent that names the two new tables' files.
//   Nested tables get a node each (source, target and failed cursors on the
//   same path under the three roots), depth first after the root.
// - Block IDs and file numbers from a damaged file are looked up in maps;
//   blocks of other IDs (headers, index and free blocks) are counted and
//   passed over, and so are blocks that cannot be read (counted read, not
//   written). Progress is counted in blocks and reported after each.
// - One outer transaction on the target's context holds the whole walk; each
//   record runs in a nested one. A record that fails on both tables is
//   rolled back alone and counted; the walk goes on. The records of one
//   block of a table without blob fields first go into the target together
//   in one nested transaction; when any of them fails there, that batch is
//   rolled back and its records go one by one as above, so where each lands
//   is the same either way.
// - Where the target's inserts need nothing but validation, the record and
//   its keys (no extenders, blob fields, fulltext, references or cache),
//   and every index that refuses equal keys has a byte-order key form, the
//   keys are not written per record: equal keys are refused from a set of
//   the keys stored so far, in walk order as the index would, and the
//   indices are built in bulk once the walk has ended (or earlier, when the
//   sets outgrow their memory budget; the records after that go as above).
//   A bulk build that fails rolls the whole recovery back with its code:
//   records without their keys must not stay.
// - The final error: the walk's own (a cancel 13062, an exception's code,
//   15509), else the first record failure's code, else the outer commit's.
//   What was recovered stays committed in every case.
// - The intent is cleared (durably) once the walk has ended, on every path;
//   a crash before that removes both new tables at the folder's next open.
//   A container freed without having run (its task's thread could not
//   start) deletes both new tables and drops the intent. The source is only
//   read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/server_object.h"
#include "server/maintenance/server_task_info.h"
#include "storage/storage_types.h"

namespace revurov {

class TnxAbstractSession;
class TnxBaseFile;
class TnxBaseTransactionLevel;
class TnxFileMoves;
class TnxServerDatabase;
class TnxServerRecoverContainer;
class TnxServerRecoverTaskInfo;
class TnxServerTableCursor;
struct TnxRecoverContext;

using TnxRecoverCursorPtr = TnxServerObjectPtr<TnxServerTableCursor>;

// While it lives, tables this thread opens are let in damaged.
class TnxRecoverOpeningScope {
public:
  TnxRecoverOpeningScope();
  ~TnxRecoverOpeningScope();
  TnxRecoverOpeningScope(const TnxRecoverOpeningScope&) = delete;
  TnxRecoverOpeningScope& operator=(const TnxRecoverOpeningScope&) = delete;

private:
  bool roBefore;
};

// Memory the key sets of one table may take before its indices are built
// and the walk goes on key by key; 0: never deferred. For tests.
void nxSetRecoverKeyBudget(size_t aBytes) noexcept;

class TnxServerRecoverKeySets;

class TnxServerRecoverNode {
public:
  // Carries the source's auto-increment value over to both new tables;
  // raises when it cannot be set.
  TnxServerRecoverNode(TnxRecoverCursorPtr aSource, TnxRecoverCursorPtr aTarget, TnxRecoverCursorPtr aFailed);
  ~TnxServerRecoverNode();

  TnxBlockIteratorResult IterateBlock(TnxRecoverContext& aContext, TnxBlockNumber aBlockNr, PnxBlock aBlock);

  // Keys deferred from here on when the target allows it.
  void BeginDeferral();
  // The deferred keys into the indices, in the target's active (outer)
  // transaction; 0 or the bulk build's code.
  uint32_t EndDeferral();
  bool Deferring() const noexcept { return srnKeys != nullptr; }
  // Keys of stored records that no index will hold: a feed or build failed.
  bool KeysLost() const noexcept { return srnKeysLost; }

  TnxServerTableCursor* Source() const noexcept { return srnSourceCursor.get(); }
  TnxServerTableCursor* Target() const noexcept { return srnTargetCursor.get(); }
  int32_t ID() const noexcept { return srnID; }
  int32_t FileNumber() const noexcept { return srnFileNumber; }

private:
  // The records gathered from one block, each aLength bytes.
  void InsertRecords(TnxRecoverContext& aContext, size_t aCount, size_t aLength);
  // All of them into the target in one nested transaction; false when one
  // failed, the batch then rolled back.
  bool InsertBatch(TnxRecoverContext& aContext, size_t aCount, size_t aLength);
  // The same while the keys are deferred.
  bool InsertBatchDeferred(TnxRecoverContext& aContext, size_t aCount, size_t aLength);
  // The batch's nested level: started (false when it could not be), and
  // rolled back down to aOuter, the level outside it.
  bool StartBatchLevel(TnxRecoverContext& aContext, const TnxBaseTransactionLevel*& aOuter);
  void RollbackBatchLevel(TnxRecoverContext& aContext, const TnxBaseTransactionLevel* aOuter);
  void InsertOneDeferred(TnxRecoverContext& aContext, const uint8_t* aRecord, size_t aLength);
  // Stores aRecord (target's length) as the target's insert would, its keys
  // only checked; 0 or the code the insert would fail with.
  uint32_t StoreDeferred(uint8_t* aRecord, TnxRefNr& aRefNr);
  // Committed records' keys to the builder; false (the context's result
  // set) when it refused.
  bool Feed(TnxRecoverContext& aContext, const uint8_t* aRecords, size_t aCount, size_t aLength);

  // Freed in reverse: the failed and target cursors before the source.
  TnxRecoverCursorPtr srnSourceCursor;
  TnxRecoverCursorPtr srnTargetCursor;
  TnxRecoverCursorPtr srnFailedCursor;
  std::vector<int32_t> srnBlobFields;
  int32_t srnID = 0;
  int32_t srnFileNumber = 0;
  std::vector<uint8_t> srnBatch;   // the block's records
  std::vector<uint8_t> srnRecord;  // the one being inserted, target's length
  std::unique_ptr<TnxServerRecoverKeySets> srnKeys;  // nil: keys go per record
  std::vector<TnxRefNr> srnRefNrs;                   // of a deferred batch
  bool srnKeysLost = false;
};

class TnxServerRecoverContainer {
public:
  // Opens the nested tables' cursors in aDatabase, the database of the
  // three root cursors; raises with the open's code.
  TnxServerRecoverContainer(TnxRecoverCursorPtr aSource, TnxRecoverCursorPtr aTarget, TnxRecoverCursorPtr aFailed,
                            TnxServerDatabase& aDatabase);
  ~TnxServerRecoverContainer();
  // Takes over that database (freed after the cursors) and the intent
  // naming the new tables' files (nil when they have none).
  void Take(TnxServerObjectPtr<TnxServerDatabase> aDatabase, std::unique_ptr<TnxFileMoves> aIntent);

  uint32_t Execute();
  uint32_t GetTotalBlockCount();
  TnxAbstractSession* GetSession() const;
  void SetOwner(TnxServerRecoverTaskInfo* aOwner) noexcept { srcOwner = aOwner; }

  // Records that failed on both tables in the last run.
  uint32_t LostRecords() const noexcept { return srcLostRecords; }

private:
  bool MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, uint32_t aErrorCode);
  TnxBlockIteratorResult OnBlock(TnxRecoverContext& aContext, TnxBaseFile& aFile, TnxBlockNumber aBlockNr,
                                 PnxBlock aBlock);
  void AddNested(const std::u16string& aPath, TnxServerTableCursor& aSource);
  void CopyStreams();
  uint32_t Walk(TnxRecoverContext& aContext);
  uint32_t ConvertException(const std::exception& aException);
  // The intent goes; the new tables stay.
  void KeepTables() noexcept;
  // The new tables go, then the intent.
  void DropTables() noexcept;

  TnxServerRecoverTaskInfo* srcOwner = nullptr;
  TnxServerDatabase* srcSourceDatabase = nullptr;
  TnxServerObjectPtr<TnxServerDatabase> srcDatabase;
  std::unique_ptr<TnxFileMoves> srcIntent;
  std::vector<std::unique_ptr<TnxServerRecoverNode>> srcNodes;
  std::u16string srcPassword;
  std::u16string srcSourceName, srcTargetName, srcFailedName;
  // Per file number: the nodes by their recover ID.
  std::vector<std::map<int32_t, TnxServerRecoverNode*>> srcIDMap;
  std::vector<TnxBaseFile*> srcFiles;  // nil where no node stores records
  uint32_t srcBaseBlocksRead = 0;
  uint32_t srcBaseBlocksWritten = 0;
  uint32_t srcBlocksRead = 0;
  uint32_t srcBlocksWritten = 0;
  uint32_t srcLostRecords = 0;
  bool srcRan = false;
};

class TnxServerRecoverTaskInfo : public TnxServerTaskInfo {
  REVUROV_SERVER_OBJECT_CLASS(TnxServerRecoverTaskInfo, TnxServerTaskInfo)
  explicit TnxServerRecoverTaskInfo(std::unique_ptr<TnxServerRecoverContainer> aContainer);
  void Execute() override;

  TnxServerRecoverContainer& Container() noexcept { return *rtiContainer; }

protected:
  ~TnxServerRecoverTaskInfo() override;

private:
  std::unique_ptr<TnxServerRecoverContainer> rtiContainer;
};

}  // namespace revurov
