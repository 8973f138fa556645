// TnxDictionaryCacheTable: the dictionaries a client received, kept in the
// table "$DICT_CACHE" of a local cache database so that a later process
// names the version it holds instead of asking for the dictionary again.
//
// Contract:
// - One row per table name (letter case ignored by the key): the client
//   version that stored it, the server version it came from, and the
//   dictionary's bytes exactly as the server sent them.
// - A row stored by another client version or for another server version
//   is not loaded; the next store overwrites it.
// - A "$DICT_CACHE" of another layout is rebuilt on first use.
// - Nothing here is reported: every failure reads as "not cached" or as a
//   store that did not happen. The loaded bytes are as untrusted as a
//   reply and go through the same reading.
// - The cache database is not owned; once it is freed (its lifetime
//   monitor says so) the table is forgotten without touching its cursor,
//   which went with it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dictionary/engine_records.h"
#include "lowlevel/objects/interfaced_object.h"
#include "lowlevel/sync/padlock.h"
#include "platform/rtl/interface.h"

namespace revurov {

class TnxAbstractCursor;
class TnxAbstractDatabase;
class TnxDataDictionary;

inline constexpr char16_t nxDictionaryCacheTableName[] = u"$DICT_CACHE";
// The client version a stored row must carry.
inline constexpr int32_t nxDictionaryCacheClientVersion = 47501;

// The layout of "$DICT_CACHE", built once per process and read-only; nil
// when it cannot be built.
const TnxDataDictionary* nxDictionaryCacheLayout() noexcept;
// At the engine's last shut-down.
void nxFreeDictionaryCacheLayout() noexcept;

class TnxDictionaryCacheTable {
public:
  TnxDictionaryCacheTable() = default;
  ~TnxDictionaryCacheTable();
  TnxDictionaryCacheTable(const TnxDictionaryCacheTable&) = delete;
  TnxDictionaryCacheTable& operator=(const TnxDictionaryCacheTable&) = delete;

  // nil: no persistent cache. A new database drops the old one's cursor.
  void SetDatabase(TnxAbstractDatabase* aDatabase);
  // The stored bytes of aTableName; False (aBytes empty) when none fit.
  bool Load(std::u16string_view aTableName, int32_t aServerVersion, std::vector<uint8_t>& aBytes) noexcept;
  void Store(std::u16string_view aTableName, int32_t aServerVersion, const uint8_t* aData, uint32_t aLen) noexcept;

private:
  bool dctOpen();
  bool dctDatabaseAlive();
  void dctCloseCursor() noexcept;
  // The key field set in a cleared record; False for a name too long.
  bool dctPutKey(std::u16string_view aTableName);
  int32_t dctInt(int32_t aField) const;

  TnxPadlock dctPadlock{true};
  TnxAbstractDatabase* dctDatabase = nullptr;
  platform::TInterfacePtr<InxLifetimeMonitorRef> dctDatabaseMonitor;
  TnxAbstractCursor* dctCursor = nullptr;
  std::vector<uint8_t> dctRecord;
};

}  // namespace revurov
