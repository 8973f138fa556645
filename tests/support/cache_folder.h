// A cache database on a folder, of a client-side in-process engine of its
// own, as a remote database is given one; its "$DICT_CACHE" read back as
// any table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/dictionary_cache_table.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/text.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/startup.h"
#include "support/engine_fixture.h"
#include "support/server_fixture.h"

namespace revurov::testing {

// A cache database on a folder, of an in-process engine of its own.
class CacheFolder {
public:
  // aMaxRAM: the engine's cache in MB (a benchmark's holds its table).
  explicit CacheFolder(const std::string& aFolder, int32_t aMaxRAM = 16) {
    engine->SetReadings(FixedReadings());
    engine->SetMaxRAM(aMaxRAM);
    engine->SetActive(true);
    TnxAbstractServerObject* opened = nullptr;
    if (engine->SessionOpen(opened, u"cache", u"", u"here", 10000) != 0) return;
    session = static_cast<TnxServerSession*>(opened);
    session->DatabaseCacheOpen(database, u"Path", platform::Utf8ToUtf16(aFolder), nullptr, omReadWrite, smShared,
                               5000);
  }
  ~CacheFolder() {
    if (database) database->Free();
    if (session) session->Free();
    engine->SetActive(false);
  }
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  struct Row {
    std::u16string name;
    int32_t clientVersion = 0, serverVersion = 0;
    std::vector<uint8_t> dictionary;
  };
  // What "$DICT_CACHE" holds, read as any table; empty when there is none.
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    TnxAbstractCursor* cursor = nullptr;
    if (database->CursorOpen(cursor, nxDictionaryCacheTableName, u"", omReadOnly, smShared, 1000, u"", -1, true, 0,
                             500, nullptr) != 0)
      return rows;
    const TnxFieldsDescriptor& fields = cursor->_Dictionary()->FieldsDescriptor();
    std::vector<uint8_t> rec(cursor->RecordLength() + 4);
    cursor->SetToBegin();
    for (int guard = 0; guard < 100 && cursor->RecordGetNext(nxltNoLock, rec.data()) == 0; ++guard) {
      auto at = [&](int32_t aField) { return rec.data() + fields.FieldDescriptor(aField)->Offset(); };
      Row row;
      for (const uint8_t* p = at(0); platform::LoadLE<uint16_t>(p) != 0; p += 2)
        row.name.push_back(char16_t(platform::LoadLE<uint16_t>(p)));
      row.clientVersion = platform::LoadLE<int32_t>(at(1));
      row.serverVersion = platform::LoadLE<int32_t>(at(2));
      if (!fields.IsRecordFieldNull(3, rec.data())) {
        const auto blobNr = platform::LoadLE<TnxBlobNr>(at(3));
        uint32_t length = 0;
        TnxMemoryStream stream(-1);
        if (cursor->BlobGetLength(TnxRecID{}, 3, blobNr, length, false, nullptr) == 0 &&
            cursor->BlobRead(TnxRecID{}, 3, blobNr, 0, length, stream, false, nullptr) == 0) {
          const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
          row.dictionary.assign(bytes, bytes + stream.GetSize());
        }
      }
      rows.push_back(std::move(row));
    }
    cursor->Free();
    return rows;
  }

  // The records of the cache table aTable; -1 when it does not open.
  int64_t CachedCount(std::u16string_view aTable) {
    TnxAbstractCursor* cursor = nullptr;
    if (database->CursorCacheOpen(cursor, aTable, u"", omReadOnly, smShared, 1000, u"Sequential Access Index", -1,
                                  false, 0, 500) != 0)
      return -1;
    std::vector<uint8_t> rec(cursor->RecordLength() + 4);
    int64_t count = 0;
    cursor->SetToBegin();
    while (count < 100000 && cursor->RecordGetNext(nxltNoLock, rec.data()) == 0) ++count;
    cursor->Free();
    return count;
  }

  TnxServerStartupGuard library;
  ComponentPtr<TnxServerEngine> engine{new TnxServerEngine(nullptr)};
  TnxServerSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};

}  // namespace revurov::testing
