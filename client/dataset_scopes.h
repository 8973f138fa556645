// Scopes of the dataset's operations: cursor options set for one call and
// taken off again, and a step run when a scope ends, however it ends.
#pragma once

#include "engine/abstract_cursor.h"

namespace revurov {

template <class F>
struct TOnExit {
  F f;
  ~TOnExit() { f(); }
};
template <class F>
TOnExit(F) -> TOnExit<F>;

class TCursorOptionsScope {
public:
  // Adds aOptions now and takes every option of aRemove off at the end; a
  // nil cursor is left alone.
  TCursorOptionsScope(TnxAbstractCursor* aCursor, TnxAbstractCursorOptions aOptions,
                      TnxAbstractCursorOptions aRemove) noexcept
      : coCursor(aCursor), coRemove(aRemove) {
    if (coCursor && aOptions) coCursor->AddCursorOptions(aOptions);
  }
  ~TCursorOptionsScope() {
    if (coCursor) coCursor->RemoveCursorOptions(coRemove);
  }
  TCursorOptionsScope(const TCursorOptionsScope&) = delete;
  TCursorOptionsScope& operator=(const TCursorOptionsScope&) = delete;

private:
  TnxAbstractCursor* coCursor;
  TnxAbstractCursorOptions coRemove;
};

// The chained options announce the request that follows one positioning;
// none may outlive the operation that set it.
constexpr TnxAbstractCursorOptions kChainedOptions =
    nxCursorOption(acoChainedRecordGetUsesWriteLock) | nxCursorOption(acoSetToBookmarkFollowedByNothing) |
    nxCursorOption(acoSetToBookmarkFollowedByRecordGet) | nxCursorOption(acoSetToBookmarkFollowedByRecordGetNext) |
    nxCursorOption(acoSetToBookmarkFollowedByRecordGetPrior) | nxCursorOption(acoSetToBookmarkFollowedBySync);

// Sets chained options for one call and takes every chained option off
// again when the call ends, however it ends.
class TChainedCursorOptions : public TCursorOptionsScope {
public:
  TChainedCursorOptions(TnxAbstractCursor* aCursor, TnxAbstractCursorOptions aOptions) noexcept
      : TCursorOptionsScope(aCursor, aOptions, kChainedOptions) {}
};

}  // namespace revurov
