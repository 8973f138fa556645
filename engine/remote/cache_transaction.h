// TnxCacheTransaction: a transaction of a remote cursor's cache database,
// opened by a record change or a batch read that touches the cache table.
// Whatever way the caller leaves, the local change stays only when it is
// committed; a commit that fails rolls back. Failures stay silent: the
// cache is a copy, never the caller's answer.
#pragma once

#include <utility>

#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"

namespace revurov {

class TnxCacheTransaction {
public:
  TnxCacheTransaction() = default;
  TnxCacheTransaction(const TnxCacheTransaction&) = delete;
  TnxCacheTransaction& operator=(const TnxCacheTransaction&) = delete;
  ~TnxCacheTransaction() { Rollback(); }

  bool Started() const noexcept { return database_ != nullptr; }
  bool Start(TnxAbstractCursor& aCacheCursor) noexcept {
    if (database_) return true;
    try {
      TnxAbstractCursor* const cursors[] = {&aCacheCursor};
      if (aCacheCursor.Database()->TransactionStartWith(false, false, cursors) != 0) return false;
      database_ = aCacheCursor.Database();
      return true;
    } catch (...) {
      return false;
    }
  }
  void Rollback() noexcept {
    if (TnxAbstractDatabase* database = std::exchange(database_, nullptr)) {
      try {
        database->TransactionRollback();
      } catch (...) {
      }
    }
  }
  void Commit() noexcept {
    if (TnxAbstractDatabase* database = std::exchange(database_, nullptr)) {
      try {
        if (database->TransactionCommit() != 0) database->TransactionRollback();
      } catch (...) {
      }
    }
  }

private:
  TnxAbstractDatabase* database_ = nullptr;
};

}  // namespace revurov
