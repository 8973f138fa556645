// A table "Docs" (ID, Data blob, Memo stored in code page 1251, Wide memo)
// served by the test command handler, whose Blobs hold the contents by
// number; rows name their blobs by number (0: null).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/blob_stream.h"
#include "client/database_error.h"
#include "client/dataset.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "dictionary/engine_records.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_text.h"
#include "support/dataset_server.h"

namespace revurov::testing {

// A dataset that can be made to have no record buffer.
class TBlobDataSet : public TTableDataSet {
public:
  using TTableDataSet::TTableDataSet;
  bool noBuffer = false;
  bool ActiveRecordBuffer(TRecordBuffer& aBuffer) { return GetActiveRecordBuffer(aBuffer); }
  TnxBatchStreamAccess* BlockReadAccess() const { return dsBlockReadAccess.get(); }
  const TnxBatchStreamEntry& BlockReadEntry() const { return dsBlockReadEntry; }

protected:
  bool GetActiveRecordBuffer(TRecordBuffer& aBuffer) override {
    if (!noBuffer) return TnxDataset::GetActiveRecordBuffer(aBuffer);
    aBuffer = nullptr;
    return false;
  }
};

class BlobDatasetFixture : public DatasetServerFixture {
protected:
  static constexpr int32_t kData = 1, kMemo = 2, kWide = 3;  // engine field indexes

  BlobDatasetFixture() : DatasetServerFixture(TServing::Scripted) {
    TnxFieldsDescriptor& fields = docs.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Data", u"", nxtBlob, 0, 0, false);
    fields.AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false)->AddLocaleDescriptor()->SetOverrideStorageCodepage(1251);
    fields.AddField(u"Wide", u"", nxtBlobWideMemo, 0, 0, false);
    fields.AddField(u"Pic", u"", nxtBlobGraphic, 0, 0, false);
    TnxMemoryStream bytes(-1);
    docs.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    dictionary.assign(data, data + bytes.GetSize());
    // The sequential access index, as the server answers.
    handler->Configure([&](TTestCommandHandler& h) {
      h.CursorTables[u"Docs"] = {dictionary, docs.Guid(), docs.CurrentID(), 0, -1};
    });
  }

  struct TDoc {
    int32_t id = 0;
    TnxBlobNr data = 0, memo = 0, wide = 0;
    // A stored 0 with the null flag clear.
    bool zeroNotNull = false;
  };
  std::vector<uint8_t> DocRow(const TDoc& aDoc) {
    TnxFieldsDescriptor& fields = docs.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aDoc.id);
    const TnxBlobNr numbers[] = {aDoc.data, aDoc.memo, aDoc.wide};
    for (int32_t f = kData; f <= kWide; ++f)
      if (numbers[f - 1] != 0 || (f == kData && aDoc.zeroNotNull))
        fields.SetRecordField(f, record.data(), &numbers[f - 1]);
    return record;
  }
  void UseDocs(const std::vector<TDoc>& aDocs) {
    TTestCommandHandler::TCursorRows rows;
    // Bookmarks of the table's size that name the row's RefNr (its place
    // + 1), so that the dataset can position and has record IDs.
    using L = TnxBookmarkLayout;
    const size_t bookmarkSize = docs.tdGetBookmarkSize(0);
    for (const TDoc& doc : aDocs) {
      rows.records.push_back(DocRow(doc));
      std::vector<uint8_t> bm(bookmarkSize, 0);
      const int64_t refNr = static_cast<int64_t>(rows.records.size());
      // Index 0, its key (zero here) filling the rest of the bookmark.
      const uint32_t keyLen = static_cast<uint32_t>(bookmarkSize) - L::bmKey;
      std::memcpy(&bm[L::bmKeyLen], &keyLen, 4);
      bm[L::bmPos] = ippOnKey;
      std::memcpy(&bm[L::bmRefNr], &refNr, 8);
      const uint32_t hash = nxHashElf(&bm[L::bmIndexID], keyLen + (L::bmKey - L::bmIndexID));
      std::memcpy(&bm[L::bmHash], &hash, 4);
      rows.bookmarks.push_back(std::move(bm));
    }
    handler->Configure([&](TTestCommandHandler& h) { h.CursorRows[u"Docs"] = std::move(rows); });
  }
  void SetBlob(TnxBlobNr aNr, const std::string& aBytes) {
    handler->Configure([&](TTestCommandHandler& h) { h.Blobs[aNr].assign(aBytes.begin(), aBytes.end()); });
  }
  std::string Blob(TnxBlobNr aNr) {
    std::string out;
    handler->Configure([&](TTestCommandHandler& h) {
      auto it = h.Blobs.find(aNr);
      if (it != h.Blobs.end()) out.assign(it->second.begin(), it->second.end());
    });
    return out;
  }
  // The blob number a dataset's current record holds in aField (0: null).
  static TnxBlobNr NrOf(TBlobDataSet& aDataSet, const std::u16string& aField) {
    TRecordBuffer buffer = nullptr;
    if (!aDataSet.ActiveRecordBuffer(buffer)) return -1;
    TnxRecID id;
    TnxBlobNr nr = 0;
    bool isNull = false;
    aDataSet.GetBlobNr(buffer, *aDataSet.FieldByName(aField), id, nr, isNull);
    return nr;
  }

  ComponentPtr<TBlobDataSet> Docs(TnxDataSetOptions aOptions = 0) {
    ComponentPtr<TBlobDataSet> ds(new TBlobDataSet(nullptr));
    ds->SetName(u"Docs1");
    ds->TableName = u"Docs";
    ds->SetSession(session.get());
    ds->SetAliasName(u"Data");
    ds->SetOptions(aOptions);
    return ds;
  }

  static std::string ReadAll(platform::TStream& aStream) {
    std::string out;
    char chunk[4096];
    for (int i = 0; i < 100000; ++i) {
      const int64_t n = aStream.Read(chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }
  static std::string Read(TDataSet& aDataSet, const std::u16string& aField) {
    std::unique_ptr<platform::TStream> stream = aDataSet.CreateBlobStream(*aDataSet.FieldByName(aField), bmRead);
    std::string bytes = ReadAll(*stream);
    nxFreeBlobStream(stream);
    return bytes;
  }
  static uint32_t CodeOf(const std::function<void()>& aCall, std::u16string* aMessage = nullptr) {
    try {
      aCall();
    } catch (const EnxDatabaseError& e) {
      if (aMessage) *aMessage = e.Message();
      return e.ErrorCode();
    }
    return 0;
  }
  // Requests of aID since aMark (a blob request has its record form too).
  size_t Requests(size_t aMark, std::initializer_list<TnxMsgID> aIDs) const {
    size_t n = 0;
    for (TnxMsgID id : aIDs) n += Count(Since(aMark), id);
    return n;
  }

  TnxDataDictionary docs;
  std::vector<uint8_t> dictionary;
};

}  // namespace revurov::testing
