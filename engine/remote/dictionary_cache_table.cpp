/*
 * Keeps dictionaries received from a server in a table of a local cache database, one row per
 * table name, and hands them back only while both the stored client version and the server version
 * still match. A single read-only layout describes that table; it is built on first use and shared
 * by every instance. dctOpen opens the table against that layout and rebuilds the table when the
 * layout it holds differs. Load and Store each take the padlock, open or reuse the cursor, fill
 * the key through dctPutKey, then read or write the row and its blob. Any failure in them, thrown
 * or returned, ends as an empty load or a store that did not happen.
 */
#include "engine/remote/dictionary_cache_table.h"

#include <atomic>
#include <memory>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/lazy_publish.h"
#include "platform/rtl/endian.h"

namespace revurov {

namespace {

// Field numbers in the order NewLayout adds the fields; dctPutKey, dctInt, Load and Store address
// fields only by these numbers.
constexpr int32_t kTableName = 0, kClientVersion = 1, kServerVersion = 2, kDictionary = 3;
// Length passed for the TableName wide-string field; dctPutKey takes its byte room from the field
// descriptor, not from this constant.
constexpr int32_t kTableNameUnits = 260;
constexpr uint32_t kFilterTimeout = 500;  // the default: nothing to tell the cache database

// The shared layout, written through nxCreateAndEnter and read through atomic_ref; gLayoutFailed
// stays set after a failed build until nxFreeDictionaryCacheLayout clears it.
TnxDataDictionary* gLayout = nullptr;
std::atomic<bool> gLayoutFailed{false};

// The unique_ptr frees a half-built dictionary if any step throws; only a validated, read-only
// dictionary is released to the caller.
TnxDataDictionary* NewLayout() {
  auto dict = std::make_unique<TnxDataDictionary>();
  TnxFieldsDescriptor& fields = dict->FieldsDescriptor();
  fields.AddField(u"TableName", u"", nxtWideString, kTableNameUnits, 0, true);
  fields.AddField(u"ClientVersion", u"", nxtInt32, 10, 0, true);
  fields.AddField(u"ServerVersion", u"", nxtInt32, 10, 0, true);
  fields.AddField(u"Dictionary", u"", nxtBlob, 0, 0, false);
  dict->RemoveIndicesDescriptor();
  TnxMainIndicesDescriptor* indices = dict->AddIndicesDescriptor();
  auto* key = static_cast<TnxCompKeyDescriptor*>(indices->AddIndex(u"Default", 0, idNone)->KeyDescriptor());
  // Table names are found whatever their letter case.
  static_cast<TnxTextKeyFieldDescriptor*>(key->Add(kTableName, &TnxTextKeyFieldDescriptor::ClassInfo()))
      ->SetIgnoreCase(true);
  indices->SetDefaultIndex(0);
  dict->AddBlobDescriptor();
  dict->RemoveRecordDescriptor();
  auto* record =
      static_cast<TnxHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record->SetRecordEngine(u"Variable");
  record->AddHeapDescriptor()->AddBlockHeapDescriptor();
  TnxBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(11);
  // Validated and frozen before it is handed out, so every reader sees one unchanging layout that
  // dctOpen can compare a held dictionary with.
  dict->CheckValid(false);
  dict->MakeReadOnly();
  return dict.release();
}

}  // namespace

const TnxDataDictionary* nxDictionaryCacheLayout() noexcept {
  // A layout that could not be built is not tried again: the cache is off.
  if (gLayoutFailed.load(std::memory_order_acquire)) return nullptr;
  try {
    // An exception from NewLayout or from nxCreateAndEnter lands in the catch below and turns the
    // cache off for the process.
    nxCreateAndEnter(gLayout, &NewLayout, [](TnxDataDictionary&) {}, [](TnxDataDictionary&) {});
  } catch (...) {
    gLayoutFailed.store(true, std::memory_order_release);
    return nullptr;
  }
  // Read with acquire ordering so the caller sees the layout as it was left, whether this thread
  // or another built it.
  return std::atomic_ref<TnxDataDictionary*>(gLayout).load(std::memory_order_acquire);
}

void nxFreeDictionaryCacheLayout() noexcept {
  // Clearing the failure flag after the delete lets the next nxDictionaryCacheLayout call try to
  // build the layout again.
  delete std::atomic_ref<TnxDataDictionary*>(gLayout).exchange(nullptr);
  gLayoutFailed.store(false, std::memory_order_release);
}

TnxDictionaryCacheTable::~TnxDictionaryCacheTable() { dctCloseCursor(); }

void TnxDictionaryCacheTable::SetDatabase(TnxAbstractDatabase* aDatabase) {
  TnxPadlockGuard guard(dctPadlock);
  // Setting the same database keeps the open cursor and its record buffer.
  if (aDatabase == dctDatabase) return;
  // The old cursor is freed only while its database is still alive, as dctCloseCursor checks.
  dctCloseCursor();
  dctDatabase = aDatabase;
  dctDatabaseMonitor = aDatabase ? aDatabase->GetLifetimeMonitor() : nullptr;
}

bool TnxDictionaryCacheTable::dctDatabaseAlive() {
  // A database set without a monitor counts as gone, so nothing is ever opened on it.
  if (dctDatabase && dctDatabaseMonitor && dctDatabaseMonitor->IsAlive()) return true;
  // The cursor went with its database: only forget it.
  dctCursor = nullptr;
  dctRecord.clear();
  dctDatabase = nullptr;
  dctDatabaseMonitor = nullptr;
  return false;
}

void TnxDictionaryCacheTable::dctCloseCursor() noexcept {
  if (dctCursor && dctDatabaseMonitor && dctDatabaseMonitor->IsAlive()) dctCursor->Free();
  dctCursor = nullptr;
  dctRecord.clear();
}

bool TnxDictionaryCacheTable::dctOpen() {
  if (!dctDatabaseAlive()) return false;
  // dctDatabaseAlive has already dropped the cursor of a freed database, so a cursor still set
  // here belongs to a live one.
  if (dctCursor) return true;
  const TnxDataDictionary* layout = nxDictionaryCacheLayout();
  if (!layout) return false;
  auto open = [&]() -> bool {
    TnxAbstractCursor* cursor = nullptr;
    if (dctDatabase->CursorOpen(cursor, nxDictionaryCacheTableName, u"", omReadWrite, smShared, 1000, u"", -1, true,
                                0, kFilterTimeout, nullptr) != 0 || !cursor)
      return false;
    // On a mismatch the cursor is freed here, so no cursor stays open when open() reports failure.
    const TnxDataDictionary* held = cursor->_Dictionary();
    if (!held || !held->IsEqual(layout)) {
      cursor->Free();
      return false;
    }
    dctCursor = cursor;
    return true;
  };
  if (!open()) {
    // Missing or of another layout: built anew over whatever is there.
    TnxDataDictionary copy;
    // TableBuild gets a writable copy because the shared layout is const; after the build, open()
    // runs again and must now find the layouts equal.
    copy.Assign(layout);
    if (dctDatabase->TableBuild(true, nxDictionaryCacheTableName, u"", &copy, tsPersistent, true) != 0 || !open())
      return false;
  }
  // The record buffer exists only while a cursor is open and is cleared with it, so dctPutKey and
  // dctInt run only after dctOpen succeeded.
  dctRecord.assign(size_t(dctCursor->RecordLength()) + 4, 0);
  return true;
}

bool TnxDictionaryCacheTable::dctPutKey(std::u16string_view aTableName) {
  const TnxFieldsDescriptor& fields = dctCursor->_Dictionary()->FieldsDescriptor();
  // InitRecord resets the whole buffer first, so a key built here carries no field left over from
  // a row read earlier.
  fields.InitRecord(dctRecord.data());
  std::vector<uint8_t> text(size_t(fields.FieldDescriptor(kTableName)->Length()), 0);
  // The name plus one zero unit must fit in the field's bytes: with a 10-byte field, a 4-unit name
  // needs 10 bytes and passes, while a 5-unit name needs 12 bytes and fails.
  if ((aTableName.size() + 1) * 2 > text.size()) return false;
  // Each unit is stored little-endian in two bytes; the zeroed rest of text ends the name.
  for (size_t i = 0; i < aTableName.size(); ++i) platform::StoreLE<uint16_t>(text.data() + 2 * i, aTableName[i]);
  fields.SetRecordField(kTableName, dctRecord.data(), text.data());
  return true;
}

int32_t TnxDictionaryCacheTable::dctInt(int32_t aField) const {
  const TnxFieldsDescriptor& fields = dctCursor->_Dictionary()->FieldsDescriptor();
  // A null field reads as 0, which never equals nxDictionaryCacheClientVersion, so a row without a
  // client version is never loaded.
  if (fields.IsRecordFieldNull(aField, dctRecord.data())) return 0;
  return platform::LoadLE<int32_t>(dctRecord.data() + fields.FieldDescriptor(aField)->Offset());
}

bool TnxDictionaryCacheTable::Load(std::u16string_view aTableName, int32_t aServerVersion,
                                   std::vector<uint8_t>& aBytes) noexcept {
  aBytes.clear();
  try {
    TnxPadlockGuard guard(dctPadlock);
    if (!dctOpen() || !dctPutKey(aTableName)) return false;
    // dctRecord serves as both key and result, so on success it holds the stored row.
    if (dctCursor->RecordGetForKey(1, 0, false, dctRecord.data(), dctRecord.data(), true, true) != 0) return false;
    if (dctInt(kClientVersion) != nxDictionaryCacheClientVersion || dctInt(kServerVersion) != aServerVersion)
      return false;
    const TnxFieldsDescriptor& fields = dctCursor->_Dictionary()->FieldsDescriptor();
    if (fields.IsRecordFieldNull(kDictionary, dctRecord.data())) return false;
    const auto blobNr = platform::LoadLE<TnxBlobNr>(dctRecord.data() + fields.FieldDescriptor(kDictionary)->Offset());
    uint32_t length = 0;
    // A zero-length blob counts as not cached; Store never writes one, since it returns on aLen 0.
    if (dctCursor->BlobGetLength(TnxRecID{}, kDictionary, blobNr, length, false, nullptr) != 0 || length == 0)
      return false;
    TnxMemoryStream stream(-1);
    // A short read is caught by comparing the stream's size with the blob length.
    if (dctCursor->BlobRead(TnxRecID{}, kDictionary, blobNr, 0, length, stream, false, nullptr) != 0 ||
        stream.GetSize() != int64_t(length))
      return false;
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    aBytes.assign(bytes, bytes + length);
    return true;
  } catch (...) {
    aBytes.clear();
    return false;
  }
}

void TnxDictionaryCacheTable::Store(std::u16string_view aTableName, int32_t aServerVersion, const uint8_t* aData,
                                    uint32_t aLen) noexcept {
  try {
    TnxPadlockGuard guard(dctPadlock);
    if (!aData || aLen == 0 || !dctOpen() || !dctPutKey(aTableName)) return;
    uint8_t* rec = dctRecord.data();
    // When no row is found, the buffer is filled again from the name alone before the insert,
    // because the lookup used it as output.
    const bool existing = dctCursor->RecordGetForKey(1, 0, false, rec, rec, true, true) == 0;
    // An existing row is locked for writing before it changes; the failure returns below release
    // that lock.
    if (existing && dctCursor->RecordGet(nxltWriteLock, rec) != 0) return;
    // The row as found may carry another spelling of the name: the key stays.
    if (!existing) dctPutKey(aTableName);
    const TnxFieldsDescriptor& fields = dctCursor->_Dictionary()->FieldsDescriptor();
    const int32_t client = nxDictionaryCacheClientVersion;
    fields.SetRecordField(kClientVersion, rec, &client);
    fields.SetRecordField(kServerVersion, rec, &aServerVersion);
    TnxBlobNr blobNr = 0;
    // An existing row's blob number is reused so BlobReplace overwrites that blob; 0 is passed for
    // a new row, and the number BlobReplace leaves in blobNr is what the row stores below.
    if (existing && !fields.IsRecordFieldNull(kDictionary, rec))
      blobNr = platform::LoadLE<TnxBlobNr>(rec + fields.FieldDescriptor(kDictionary)->Offset());
    if (dctCursor->BlobReplace(TnxRecID{}, kDictionary, blobNr, aLen, aData) != 0) {
      if (existing) dctCursor->RecordLockRelease(false, false);
      return;
    }
    fields.SetRecordField(kDictionary, rec, &blobNr);
    const uint32_t result = existing ? dctCursor->RecordModify(rec, true, nullptr)
                                     : dctCursor->RecordInsert(nxltNoLock, rec, nullptr);
    if (result != 0) {
      // A new blob with no row pointing at it is freed; an existing row keeps its blob, now
      // holding the new bytes, and only its lock is released.
      if (!existing) dctCursor->BlobFree(TnxRecID{}, kDictionary, blobNr);
      if (existing) dctCursor->RecordLockRelease(false, false);
    }
  } catch (...) {
  }
}

}  // namespace revurov
