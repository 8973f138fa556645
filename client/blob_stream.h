// Streams over the blob fields of a dataset's current record.
//
// TnxBlobStream reads and writes the engine blob directly or through a
// whole-blob memory cache; TnxBlockModeBlobStream reads a blob that came
// inline with a block-read batch; TnxBatchAppendBlobStream collects a blob
// for a record appended in batch; TnxMemoBlobStream wraps one of them to show
// a wide or code-page memo as text in the library's default code page.
//
// Contract:
// - Every stream enters its dataset's list of open streams when made and
//   leaves it when detached or freed; a detached stream does nothing useful.
// - The engine's blob offsets and lengths are 32-bit: a read at a position
//   below 0 or whose end passes 2^32 - 1 reads nothing; a write, size or
//   truncation there is refused with 9998.
// - A read that meets a changed blob follows the new number the engine (or
//   the record read afresh) names; a number already tried in the call ends
//   it with 13058. The error raised keeps the server's text of the first
//   failure.
// - Free a stream with nxFreeBlobStream: it flushes, frees and then raises a
//   flush error. A stream destroyed otherwise flushes and drops the error.
// Not thread-safe: one thread, its dataset's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/dataset_base/field_type.h"
#include "dictionary/engine_types.h"
#include "platform/rtl/stream.h"

namespace revurov {

class TField;
class TnxDataset;
class TnxMemoryStream;
struct TnxNewBlobNr;
struct TnxRecID;

class TnxBaseBlobStream : public platform::TStream {
public:
  // The field's dataset must be a TnxDataset (9986 else).
  TnxBaseBlobStream(TField& aField, TBlobStreamMode aMode);
  ~TnxBaseBlobStream() override;

  // Leaves the dataset; afterwards the stream has no field and reads only.
  virtual void DetachFromDataset() noexcept;
  // Cuts the blob at the current position.
  virtual void Truncate() = 0;
  // The last step before freeing that may raise (a write-back); run once.
  void PrepareFree();

  TField* Field() const noexcept { return bbsField; }
  TnxDataset* Dataset() const noexcept { return bbsDataset; }
  TBlobStreamMode Mode() const noexcept { return bbsMode; }

protected:
  virtual void DoPrepareFree() {}
  // Raises a non-zero code for the field.
  void CheckBlobError(uint32_t aCode) const;
  // Runs PrepareFree for a destructor, dropping what it raises.
  void PrepareFreeQuietly() noexcept;

  TField* bbsField = nullptr;
  uint32_t bbsFieldNo = 0;
  TnxDataset* bbsDataset = nullptr;
  TBlobStreamMode bbsMode = bmRead;

private:
  friend class TnxDataset;
  TnxBaseBlobStream* bbsDataSetPrev = nullptr;
  TnxBaseBlobStream* bbsDataSetNext = nullptr;
  bool bbsPrepared = false;
};

class TnxBlobStream : public TnxBaseBlobStream {
public:
  // Raises the four refusals: filtering, a write stream on a read-only field
  // or for the original value, a write stream while not editing, and one
  // without a record buffer.
  TnxBlobStream(TField& aField, TBlobStreamMode aMode, bool aReadOrg = false, bool aCached = false);
  ~TnxBlobStream() override;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t GetSize() override;
  void SetSize(int64_t aNewSize) override;
  void Truncate() override;
  void DetachFromDataset() noexcept override;

  // Loads the cache up to aWanted bytes (-1: all) while it is not loaded.
  void LoadCache(int64_t aWanted);
  void WriteCache();
  // Writes back what changed and tells the dataset the field changed.
  void Flush();

  // Library-wide unit of whole-blob transfers.
  static constexpr int32_t kChunkSize = 524288;

protected:
  void DoPrepareFree() override { Flush(); }

private:
  // The blob number in the record buffer and the record's identity.
  void ReadBlobNr(TnxRecID& aRecID, TnxBlobNr& aBlobNr, bool& aIsNull);
  void StoreBlobNr(TnxBlobNr aBlobNr);
  // After a failed call: whether to try again with the number now in the
  // buffer. aSeen holds the numbers tried in this call.
  bool RetryAfterError(uint32_t& aCode, const TnxNewBlobNr& aNewBlobNr, std::vector<TnxBlobNr>& aSeen);
  bool RefreshBlobNr(uint32_t& aCode, const TnxNewBlobNr& aNewBlobNr, std::vector<TnxBlobNr>& aSeen);
  int64_t BlobLength();
  int64_t DirectRead(void* aBuffer, int64_t aCount);
  void CarryOutTruncate0();

  uint8_t* bsBuffer = nullptr;
  std::unique_ptr<TnxMemoryStream> bsCache;
  uint32_t bsCacheStatus = 0;
  bool bsModified = false;
  bool bsOpened = false;
  bool bsReadOrg = false;
  bool bsNeedsTruncate0 = false;
  int64_t bsPosition = 0;
  int32_t bsChunkSize = kChunkSize;
  // The first failure of a retried call, whose server text a later
  // failure with the same code keeps.
  uint32_t bsFirstCode = 0;
  std::u16string bsFirstText;
};

class TnxBlockModeBlobStream : public TnxBaseBlobStream {
public:
  // Only bmRead (10502 else); 15522 when the blob's offset or length do
  // not lie inside the batch.
  TnxBlockModeBlobStream(TField& aField, TBlobStreamMode aMode);

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t GetSize() override { return bmbsBlob ? bmbsLength : 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  void Truncate() override;
  void DetachFromDataset() noexcept override;

private:
  int32_t bmbsPosition = 0;
  // The content in the batch (after its length word); nil for a null field.
  const uint8_t* bmbsBlob = nullptr;
  int32_t bmbsLength = 0;
};

class TnxBatchAppendBlobStream : public TnxBaseBlobStream {
public:
  TnxBatchAppendBlobStream(TField& aField, TBlobStreamMode aMode);
  ~TnxBatchAppendBlobStream() override;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t GetSize() override;
  void SetSize(int64_t aNewSize) override;
  void Truncate() override;
  void DetachFromDataset() noexcept override;

private:
  TnxMemoryStream* babsStream = nullptr;  // the dataset's
};

class TnxMemoBlobStream : public TnxBaseBlobStream {
public:
  // Takes aStream, the blob stream the dataset made for the field.
  TnxMemoBlobStream(TField& aField, std::unique_ptr<TnxBaseBlobStream> aStream, TBlobStreamMode aMode);
  ~TnxMemoBlobStream() override;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t GetSize() override;
  void SetSize(int64_t aNewSize) override;
  void Truncate() override;
  void DetachFromDataset() noexcept override;

protected:
  // Writes the converted text back through the inner stream.
  void DoPrepareFree() override;

private:
  std::unique_ptr<TnxBaseBlobStream> mbsInnerStream;
  std::unique_ptr<platform::TStream> mbsStream;
  // mbsStream when it is the wrapped blob stream itself.
  TnxBaseBlobStream* mbsBlobStream = nullptr;
  bool mbsIsWide = false;
  uint16_t mbsCodePage = 0;
  bool mbsModified = false;
};

// Frees a stream a dataset made: a blob stream flushes first, and a flush
// error is raised after the stream is gone. aStream is null afterwards.
void nxFreeBlobStream(std::unique_ptr<platform::TStream>& aStream);

}  // namespace revurov
