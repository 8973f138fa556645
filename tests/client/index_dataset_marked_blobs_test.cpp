// An index dataset with blob fields marked to be read with their records
// hands the marked names to the remote database when it opens its cursor;
// with a record cache the open brings the first record and its marked
// blobs, later reads bring theirs, and the dataset's read of such a blob
// asks the server for nothing. Over TCP to the test command handler, the cache
// database being one of a client-side in-process engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/blob_stream.h"
#include "client/database.h"
#include "client/dataset.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "dictionary/keys/key_engine.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_database.h"
#include "support/cache_folder.h"
#include "support/dataset_server.h"
#include "support/index_dataset.h"
#include "support/temp_dir.h"

namespace revurov {
namespace {

// Engine field numbers of "Notes".
constexpr int32_t kMarkedBlobsID = 0, kMarkedBlobsText = 1, kMarkedBlobsExtra = 2;

// Scripted serving, with reduction switched on first. The constructor builds the Notes dictionary,
// serves records 1 and 2 along with keys and bookmarks made by one key engine, registers four
// blobs and attaches a client-side cache database to the remote database. Each test opens its own
// dataset through OpenNotes.
class IndexDatasetMarkedBlobsTest : public testing::DatasetServerFixture {
protected:
  IndexDatasetMarkedBlobsTest() : DatasetServerFixture(testing::TServing::Scripted) {
    SetReduction(true);
    TnxFieldsDescriptor& fields = notes.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Text", u"", nxtBlob, 0, 0, false);
    fields.AddField(u"Extra", u"", nxtBlob, 0, 0, false);
    auto* index = notes.IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
    static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
    // Called before WriteToStream below, so the dictionary bytes handed to the handler are
    // streamed after this change.
    notes.MakeCacheable(true);
    byID = notes.GetIndexFromName(u"ByID");
    notes.IndicesDescriptor()->SetDefaultIndex(byID);
    // The fixture owns this engine. It builds the row keys below, and the bookmark handler reads
    // it, so it must outlive that handler.
    keyEngine = TnxBaseKeyEngine::CreateFor(*index->KeyDescriptor());
    TnxMemoryStream bytes(-1);
    notes.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    testing::TTestCommandHandler::TCursorRows rows;
    const TnxBookmarkHandler bookmarks(byID, keyEngine.get());
    // For each record, the same position in records, keys and bookmarks belongs to it. The key is
    // built from the record itself (BuildKey must answer 0) and copied at KeyLength bytes. The
    // bookmark sits on that key with a RefNr equal to the ID.
    for (const int32_t id : {1, 2}) {
      rows.records.push_back(Note(id));
      TnxScratchKey built(*keyEngine);
      EXPECT_EQ(keyEngine->BuildKey(rows.records.back().data(), built.Get(), 0, true), 0u);
      const std::vector<uint8_t> key(built.Get(), built.Get() + keyEngine->KeyLength());
      rows.keys.push_back(key);
      std::vector<uint8_t> bookmark(bookmarks.GetBookmarkSize());
      bookmarks.WriteBookmark(bookmark.data(), ippOnKey, TnxRefNr(id), key.data());
      rows.bookmarks.push_back(std::move(bookmark));
    }
    // Position i gets the name of index i, so a position in this list equals the dictionary's
    // index number.
    for (int32_t i = 0; i < notes.IndicesDescriptor()->IndexCount(); ++i)
      rows.indexNames.push_back(notes.IndicesDescriptor()->IndexDescriptor(i)->Name());
    // The record offsets of the fields Note fills with the RefNr and the two LSNs.
    rows.refNrOffset = Offset(u"$RefNr");
    rows.modifyLSNOffset = Offset(u"$ModifyLSN");
    rows.insertLSNOffset = Offset(u"$InsertLSN");
    // Only Text and Extra are blob fields. Each maps its engine field number to its offset in the
    // record.
    for (const int32_t f : {kMarkedBlobsText, kMarkedBlobsExtra})
      rows.blobFields[f] = fields.FieldDescriptor(f)->Offset();
    // The lambda captures the constructor's locals bytes, data and rows by reference, so they must
    // still be alive when it runs. rows is moved out, so it is empty afterwards.
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.CursorTables[u"Notes"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), notes.Guid(), notes.CurrentID(),
                                  byID, -1};
      h.CursorRows[u"Notes"] = std::move(rows);
      // The blob numbers 100 + id and 200 + id match what Note stores in Text and Extra. Record 1
      // therefore points to blob 101, holding "text of 1", and to blob 201, holding "extra of 1".
      for (const int32_t id : {1, 2}) {
        const std::string text = "text of " + std::to_string(id), extra = "extra of " + std::to_string(id);
        h.Blobs[100 + id].assign(text.begin(), text.end());
        h.Blobs[200 + id].assign(extra.begin(), extra.end());
      }
    });
    cache = std::make_unique<testing::CacheFolder>(folder.Dir());
    database->SetName(u"NotesDatabase");
    database->SetSession(session.get());
    database->SetAliasName(u"Data");
    database->SetActive(true);
    // The cast is null if the database is not remote. The EXPECT then fails, and no cache database
    // is attached.
    remote = dynamic_cast<TnxRemoteDatabase*>(database->AbstractDatabase());
    EXPECT_NE(remote, nullptr);
    if (remote) {
      // SetCacheDatabase answers 0 on success.
      EXPECT_EQ(remote->SetCacheDatabase(cache->database), 0u);
    }
  }
  // Releases the dataset before the database it was opened on, and both before the cache and the
  // temporary folder go.
  ~IndexDatasetMarkedBlobsTest() override {
    dataset.reset();
    database.reset();
  }

  // The byte offset of the named field in a record. The name is not checked, so it must exist in
  // the dictionary.
  int32_t Offset(std::u16string_view aName) const {
    const TnxFieldsDescriptor& fields = notes.FieldsDescriptor();
    return fields.FieldDescriptor(fields.GetFieldFromName(aName))->Offset();
  }
  // Note aID: RefNr aID, first version, blobs 100 + aID and 200 + aID.
  std::vector<uint8_t> Note(int32_t aID) const {
    const TnxFieldsDescriptor& fields = notes.FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.RecordLength()), 0);
    fields.InitRecord(record.data());
    fields.SetRecordField(kMarkedBlobsID, record.data(), &aID);
    const int64_t refNr = aID, lsn = 1, text = 100 + aID, extra = 200 + aID;
    fields.SetRecordField(fields.GetFieldFromName(u"$RefNr"), record.data(), &refNr);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &lsn);
    fields.SetRecordField(fields.GetFieldFromName(u"$InsertLSN"), record.data(), &lsn);
    fields.SetRecordField(kMarkedBlobsText, record.data(), &text);
    fields.SetRecordField(kMarkedBlobsExtra, record.data(), &extra);
    return record;
  }
  // Any earlier dataset is deleted by the reset. The new one opens on the fixture's database, not
  // on the session, so it uses the attached cache.
  void OpenNotes(TnxDataSetOptions aOptions) {
    dataset.reset(new testing::TTestIndexDataSet(nullptr));
    dataset->SetName(u"Notes1");
    dataset->TableName = u"Notes";
    dataset->SetDatabase(database.get());
    dataset->SetOptions(aOptions);
    dataset->Open();
  }
  // The blob requests of any form since aMark.
  size_t BlobRequestsSince(size_t aMark) const {
    // Adds up six kinds: each of the three blob messages, plus its record-form variant at id +
    // nxnmCursorBlobRecordForm.
    size_t n = 0;
    for (const TnxMsgID id : {nxnmCursorBlobRead, nxnmCursorBlobGetLength, nxnmCursorBlobReadSnapshot})
      n += Count(Since(aMark), id) + Count(Since(aMark), id + nxnmCursorBlobRecordForm);
    return n;
  }
  // The whole blob is read in one call of its reported size. An empty blob skips Read and returns
  // an empty string.
  std::string ReadBlob(std::u16string_view aField) {
    std::unique_ptr<platform::TStream> stream = dataset->CreateBlobStream(*dataset->FieldByName(aField), bmRead);
    std::string out(size_t(stream->GetSize()), '\0');
    if (!out.empty()) stream->Read(out.data(), static_cast<int64_t>(out.size()));
    nxFreeBlobStream(stream);
    return out;
  }

  TnxDataDictionary notes;
  std::unique_ptr<TnxBaseKeyEngine> keyEngine;
  int32_t byID = -1;
  testing::TempDir folder;  // outlives cache
  std::unique_ptr<testing::CacheFolder> cache;
  testing::ComponentPtr<TnxDatabase> database{new TnxDatabase(nullptr)};
  TnxRemoteDatabase* remote = nullptr;
  testing::ComponentPtr<testing::TTestIndexDataSet> dataset;
};

TEST_F(IndexDatasetMarkedBlobsTest, AMarkedBlobComesWithItsRecordAndIsReadFromTheCache) {
  // The option is set at open, but the mark is set only afterwards. Close and Open then make the
  // next open carry it.
  OpenNotes(nxDataSetOption(dsoPreCacheMarkedBlobs));
  dataset->SetBlobMarked(*dataset->FieldByName(u"Text"), true);
  dataset->Close();
  // The mark goes to the remote database with the open, which names the
  // first record the cache holds; that record comes with the open.
  const size_t opening = Mark();
  dataset->Open();
  EXPECT_EQ(Count(Since(opening), 0x235), 1u);
  for (const TnxMsgID read : {0x321, 0x322, 0x323, 0x821, 0x822, 0x823}) EXPECT_EQ(Count(Since(opening), read), 0u);
  ASSERT_TRUE(static_cast<TnxRemoteCursor*>(dataset->AbstractCursor())->HasCache());
  const TnxMarkedBlobsRef& marked = dataset->AbstractCursor()->MarkedBlobs();
  ASSERT_TRUE(marked && !marked->empty());
  // The value 1 equals kMarkedBlobsText, the engine field number of Text.
  EXPECT_EQ(uint32_t((*marked)[0]), 1u) << "Text is the first blob field";
  // Records 1 and 2 in ByID order. On each, Text must be served without any blob request, while
  // Extra needs at least one. Next then moves to record 2, which came with a later read.
  for (const int32_t id : {1, 2}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(dataset->Eof());
    EXPECT_EQ(dataset->FieldByName(u"ID")->AsInteger(), id);
    size_t mark = Mark();
    EXPECT_EQ(ReadBlob(u"Text"), "text of " + std::to_string(id));
    EXPECT_EQ(BlobRequestsSince(mark), 0u) << "the marked blob came with its record";
    // An unmarked blob is not in the cache yet: the server is asked.
    mark = Mark();
    EXPECT_EQ(ReadBlob(u"Extra"), "extra of " + std::to_string(id));
    EXPECT_GE(BlobRequestsSince(mark), 1u);
    dataset->Next();
  }
  dataset->Close();
}

}  // namespace
}  // namespace revurov
