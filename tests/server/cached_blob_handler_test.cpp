/*
 * Tests the blob handler of a cache cursor. Blob content from a remote side is kept as cached
 * copies in a local table, and changes made here are held as local blobs with a state per record,
 * field and blob. They stay there until the remote side reports them flushed and a record modify
 * merges them, or until a cancel, a delete or a cursor close drops them. The fixture builds a
 * cacheable "Blobs" table in a cache database, opens a cache cursor on it and attaches a
 * StandInRemoteCursor, whose rcCacheBlob hands its Server content back through BlobAddToCache.
 * Helpers build records the way the remote side sends them, position, modify and delete them, and
 * inspect blob cache infos, cached copies and whether a local blob still exists.
 */
#include "server/blobs/cached_blob_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "blob_cursor_table.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "server/server_table.h"
#include "storage/engines/blob_engines.h"
#include "support/engine_fixture.h"
#include "support/memory_engine.h"
#include "support/temp_dir.h"

namespace revurov {
namespace {

using testing::kFieldA;
using testing::kFieldB;
using testing::kFieldC;
using testing::LastMessage;

// The memory cursor serves the server cursor's two cache queries; a remote
// cursor only has to accept them.
class RemoteCursorBase : public TnxAbstractRemoteCursor {
  REVUROV_SERVER_OBJECT_CLASS(RemoteCursorBase, TnxAbstractRemoteCursor)
  virtual uint32_t ascGetBlobCacheInfos(const TnxRecID&, TnxBlobCacheInfos&) = 0;
  virtual uint32_t ascSetBlobCacheFlushed(const TnxRecID&, int32_t, TnxBlobNr, TnxBlobNr*) = 0;

protected:
  using TnxAbstractRemoteCursor::TnxAbstractRemoteCursor;
};

// Stands in for the remote cursor a cache cursor is attached to: asked to
// cache a blob, it hands the content its "server" holds to the cache
// cursor, as the real one does after fetching it.
class StandInRemoteCursor : public testing::MemoryCursorT<RemoteCursorBase> {
  REVUROV_SERVER_OBJECT_CLASS(StandInRemoteCursor, RemoteCursorBase)
  using MemoryCursorT::MemoryCursorT;

  using TKey = std::tuple<TnxRefNr, int64_t, int32_t, TnxBlobNr>;

  // Counts every request, found or not, so tests can prove that reads and already cached blobs
  // fetch nothing. A miss answers nxeInvalidBlobHandle and leaves the cache untouched; a hit
  // answers whatever BlobAddToCache on the cache cursor answers.
  uint32_t rcCacheBlob(const TnxRecID& aRecID, int32_t aFieldNo, TnxBlobNr aBlobNr, TnxNewBlobNr*) override {
    ++Requests;
    // The key holds both the RefNr and the insert LSN, so another version of the record misses
    // even when the field and blob number match.
    const auto found = Server.find({aRecID.ridRefNr, aRecID.ridInsertLSN, aFieldNo, aBlobNr});
    if (found == Server.end()) return nxeInvalidBlobHandle;
    return Cache->BlobAddToCache(aRecID, aFieldNo, aBlobNr, uint32_t(found->second.size()), found->second.data());
  }

  // Must point at the cache cursor before any blob change needs a fetch; the fixture constructor
  // sets it.
  TnxServerTableCursor* Cache = nullptr;
  // Content per record version, field and server blob number, filled by OnServer.
  std::map<TKey, std::string> Server;
  int Requests = 0;

protected:
  ~StandInRemoteCursor() override = default;
};

class CachedBlobHandlerTest : public testing::BlobCursorFixture {
protected:
  // The steps run in a fixed order: the table must exist before OpenCache, and the cache cursor
  // must exist before the remote cursor can call back into it. The remote cursor is then attached
  // through ascRemoteCursor, which write and truncate use to fetch content.
  CachedBlobHandlerTest() {
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseCacheOpen(database, u"Path", platform::Utf8ToUtf16(cacheDir.Dir()), nullptr,
                                         omReadWrite, smShared, 10000),
              0u)
        << LastMessage();
    cacheDb = static_cast<TnxServerDatabase*>(database);
    auto dict = Dictionary();
    dict->MakeCacheable(true);
    dict->MarkInCache(false);
    EXPECT_EQ(cacheDb->TableBuild(false, u"Blobs", u"", dict.get(), tsPersistent, true), 0u) << LastMessage();
    cache = OpenCache();
    memorySession = memoryEngine->OpenMemory();
    EXPECT_EQ(memorySession->DatabaseOpen(database, u"Name", u"Data", nullptr, omReadWrite, smShared, 0), 0u);
    remoteDb = database;
    // The fixture takes ownership from the returned pointer and frees the cursor with Free in the
    // destructor.
    remote = nxCreateServerObject<StandInRemoteCursor>(remoteDb, 0u, *memoryEngine, u"Remote", nullptr).release();
    remote->Cache = cache;
    cache->ascRemoteCursor = remote;
    // Holds a block of the blob engine, so that a deleted blob reads as
    // gone (see Live).
    const TnxRecID keeperRec = Add(99);
    // Record 99 is used by no test, so its copy never appears in a test's infos or copies.
    EXPECT_EQ(cache->BlobAddToCache(keeperRec, kFieldC, 1, 1, "k"), 0u) << LastMessage();
  }
  // Each cache cursor is detached from the remote cursor before it is freed. The remote cursor and
  // the database are freed only after all cursors are gone.
  ~CachedBlobHandlerTest() override {
    for (TnxAbstractCursor* cursor : caches_) {
      static_cast<TnxServerTableCursor*>(cursor)->ascRemoteCursor = nullptr;
      cursor->Free();
    }
    if (remote) remote->Free();
    if (cacheDb) cacheDb->Free();
  }

  // Only a cursor that actually opened is recorded in caches_, for the destructor to free. A test
  // that frees a cursor itself must first erase it from caches_.
  TnxServerTableCursor* OpenCache() {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(cacheDb->CursorCacheOpen(cursor, u"Blobs", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500),
              0u)
        << LastMessage();
    if (cursor) caches_.push_back(cursor);
    return static_cast<TnxServerTableCursor*>(cursor);
  }

  // The dynamic_cast yields null when the cursor's blob handler is of another kind, which the
  // first test checks against.
  TnxCachedBlobHandler* Handler(TnxServerTableCursor* aCursor = nullptr) {
    return dynamic_cast<TnxCachedBlobHandler*>((aCursor ? aCursor : cache)->BlobHandler());
  }

  // A record as the remote side sends it: its RefNr, versions and the
  // server's blob numbers of A, B and C (0: null).
  std::vector<uint8_t> CacheRecord(int32_t aID, const std::vector<TnxBlobNr>& aBlobs) {
    TnxFieldsDescriptor& fields = Fields(cache);
    // The fourth argument, 1000 + aID, is the insert LSN. For example, ID 1 gives RefNr 10 and
    // insert LSN 1001.
    std::vector<uint8_t> record = Record(cache, aID, 1000 + aID, aBlobs);
    // Every call raises modifyLSN_, so each record built is a newer version than the last one,
    // even when Position builds one only to learn its RecID.
    const int64_t refNr = 10 * aID, modifyLSN = ++modifyLSN_;
    fields.SetRecordField(fields.GetFieldFromName(u"$RefNr"), record.data(), &refNr);
    fields.SetRecordField(fields.GetFieldFromName(u"$ModifyLSN"), record.data(), &modifyLSN);
    return record;
  }
  TnxRecID Add(int32_t aID, const std::vector<TnxBlobNr>& aBlobs = {}) {
    std::vector<uint8_t> record = CacheRecord(aID, aBlobs);
    EXPECT_EQ(cache->RecordInsert(nxltNoLock, record.data(), nullptr), 0u) << LastMessage();
    return cache->acGetRecID(record.data());
  }
  // Puts the cursor on the record of aID.
  uint32_t Position(int32_t aID) {
    std::vector<uint8_t> read(size_t(Fields(cache).RecordLength()) + 16, 0);
    // Only the RefNr of this RecID is compared below, so the record's version does not matter.
    const TnxRecID want = cache->acGetRecID(CacheRecord(aID, {}).data());
    // This is a linear scan from the start. If no record matches, the non-zero result of
    // RecordGetNext ends the loop and is returned.
    if (uint32_t r = cache->SetToBegin()) return r;
    do {
      if (uint32_t r = cache->RecordGetNext(nxltNoLock, read.data())) return r;
    } while (cache->acGetRecID(read.data()).ridRefNr != want.ridRefNr);
    return 0;
  }
  // The record of aID modified to hold aBlobs, as the remote side sends
  // it after a post.
  uint32_t Modify(int32_t aID, const std::vector<TnxBlobNr>& aBlobs) {
    if (uint32_t r = Position(aID)) return r;
    std::vector<uint8_t> record = CacheRecord(aID, aBlobs);
    // The record is rebuilt with aBlobs in its blob fields and a newer ModifyLSN. This modify is
    // where the handler merges flushed changes and drops the others.
    return cache->RecordModify(record.data(), true, nullptr);
  }
  uint32_t Delete(int32_t aID) {
    if (uint32_t r = Position(aID)) return r;
    return cache->RecordDelete(nullptr, 0);
  }

  // Content the remote side holds for a blob of a record.
  void OnServer(const TnxRecID& aRecID, int32_t aField, TnxBlobNr aBlobNr, const std::string& aContent) {
    remote->Server[{aRecID.ridRefNr, aRecID.ridInsertLSN, aField, aBlobNr}] = aContent;
  }

  TnxBlobCacheInfos Infos(const TnxRecID& aRecID) {
    TnxBlobCacheInfos infos;
    EXPECT_EQ(cache->ascGetBlobCacheInfos(aRecID, infos), 0u) << LastMessage();
    return infos;
  }
  // The cache table's copy of the blob (0: none).
  TnxBlobNr CachedCopy(const TnxRecID& aRecID, int32_t aField, TnxBlobNr aBlobNr) {
    TnxBlobNr copy = 0;
    // The handler's CachedCopy needs a transaction, so it runs inside Direct.
    Direct([&](TnxBaseTransaction& aTrans) { copy = Handler()->CachedCopy(&aTrans, aRecID, aField, aBlobNr); });
    return copy;
  }
  // Whether the cache table's blob engine still holds the local blob.
  bool Live(TnxBlobNr aLocal) {
    bool live = false;
    Direct([&](TnxBaseTransaction& aTrans) {
      uint32_t length = 0;
      try {
        // Looking up a freed blob may throw instead of failing. A throw and a non-zero result both
        // count as not live.
        live = cache->Table()->BlobEngine()->GetBlobLength(&aTrans, aLocal, {}, length) == 0;
      } catch (...) {
        live = false;
      }
    });
    return live;
  }
  std::string ReadOld(const TnxRecID& aRecID, int32_t aField, TnxBlobNr aNr) {
    testing::TStringStream stream;
    // The last argument set to true reads the cached copy rather than the pending change, as the
    // tests at 211 and 234 show. A length of 0x7FFFFFFF reads the whole blob, and errors come back
    // as "!" and the code, the same form ReadAll uses.
    const uint32_t result = cache->BlobRead(aRecID, aField, aNr, 0, 0x7FFFFFFF, stream, true, nullptr);
    return result != 0 ? "!" + std::to_string(result) : stream.Bytes;
  }
  uint32_t Flushed(const TnxRecID& aRecID, int32_t aField, TnxBlobNr aBlobNr, TnxBlobNr aServerNr) {
    // A server number of 0 passes null, which is how a test flushes without naming a new number.
    return cache->ascSetBlobCacheFlushed(aRecID, aField, aBlobNr, aServerNr ? &aServerNr : nullptr);
  }

  testing::TempDir cacheDir;
  TnxServerDatabase* cacheDb = nullptr;
  TnxServerTableCursor* cache = nullptr;
  testing::ComponentPtr<testing::MemoryEngine> memoryEngine{new testing::MemoryEngine(nullptr)};
  testing::MemorySession* memorySession = nullptr;
  TnxAbstractDatabase* remoteDb = nullptr;
  StandInRemoteCursor* remote = nullptr;
  int64_t modifyLSN_ = 0;
  // Each cache cursor opened by OpenCache, freed by the destructor.
  std::vector<TnxAbstractCursor*> caches_;
};

TEST_F(CachedBlobHandlerTest, CacheCursorsGetTheCachedHandlerWithTheIndexOfCachedBlobs) {
  ASSERT_NE(Handler(), nullptr);
  EXPECT_TRUE(Handler()->HasCachedBlobsIndex());
  EXPECT_EQ(Handler()->Cache(), nullptr);
  EXPECT_FALSE(Handler()->NeedNested());
}

TEST_F(CachedBlobHandlerTest, TheFirstWriteCopiesTheCachedContentIntoALocalBlob) {
  const TnxBlobNr server = 0x5001;
  const TnxRecID rec = Add(1, {server});
  OnServer(rec, kFieldA, server, "server content");
  // The blob is fetched once, then "NEW" is written at offset 0 over the 14 bytes of "server
  // content", giving "NEWver content". The length stays 14.
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, server, 0, 3, "NEW"), 0u) << LastMessage();
  EXPECT_EQ(remote->Requests, 1);
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, server), "NEWver content");
  // The cached copy stays as the server has it.
  EXPECT_EQ(ReadOld(rec, kFieldA, server), "server content");
  const TnxBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciState, cbsiModified);
  EXPECT_EQ(infos[0].bciFieldNo, kFieldA);
  EXPECT_EQ(infos[0].bciBlobNr, server);
  EXPECT_EQ(infos[0].bciLength, 14u);
  EXPECT_FALSE(infos[0].bciBlobNrInternal);
  // The info names the local change blob, which is distinct from the cached copy of the server
  // content.
  EXPECT_NE(infos[0].bciCacheBlobNr, CachedCopy(rec, kFieldA, server));
  EXPECT_TRUE(Handler()->NeedNested());
  // Further writes go to the local blob; nothing is fetched again.
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, server, 14, 1, "!"), 0u) << LastMessage();
  EXPECT_EQ(remote->Requests, 1);
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, server), "NEWver content!");
}

TEST_F(CachedBlobHandlerTest, ABlobAlreadyCachedIsNotFetched) {
  const TnxRecID rec = Add(1, {0x5001});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, 0x5001, 6, "cached"), 0u) << LastMessage();
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "cached");
  // The content is already cached, so the truncate copies it from the cache and asks the remote
  // side for nothing.
  ASSERT_EQ(cache->BlobTruncate(rec, kFieldA, 0x5001, 3), 0u) << LastMessage();
  EXPECT_EQ(remote->Requests, 0);
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "cac");
  EXPECT_EQ(ReadOld(rec, kFieldA, 0x5001), "cached");
}

TEST_F(CachedBlobHandlerTest, BlobsOfARecordTheCacheDoesNotHoldAnswerRecordDeleted) {
  const TnxRecID rec = Add(1, {0x5001});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, 0x5001, 1, "a"), 0u) << LastMessage();
  // Both ids miss the cached record: the first has an unknown RefNr, the second the right RefNr
  // with another insert LSN.
  const TnxRecID unknown{rec.ridRefNr + 1000, rec.ridInsertLSN};
  const TnxRecID otherVersion{rec.ridRefNr, rec.ridInsertLSN + 1};
  for (const TnxRecID& id : {unknown, otherVersion}) {
    EXPECT_EQ(cache->BlobWrite(id, kFieldA, 0x5001, 0, 1, "x"), nxeRecordDeleted);
    EXPECT_EQ(ReadAll(cache, id, kFieldA, 0x5001), "!" + std::to_string(nxeRecordDeleted));
  }
  EXPECT_TRUE(Infos(rec).empty());
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "a");
}

TEST_F(CachedBlobHandlerTest, ABlobNeitherChangedNorCachedReadsAsCacheInvalid) {
  const TnxRecID rec = Add(1, {0x5001});
  OnServer(rec, kFieldA, 0x5001, "far away");
  // Nothing is cached and nothing was changed here, so the read fails. No fetch is tried either.
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "!3");
  uint32_t length = 0;
  EXPECT_EQ(cache->BlobGetLength(rec, kFieldA, 0x5001, length, false, nullptr), nxeCacheInvalid);
  // Reads do not fetch.
  EXPECT_EQ(remote->Requests, 0);
}

TEST_F(CachedBlobHandlerTest, AChangeTheRemoteSideCannotServeLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool attached;   // a remote cursor is attached
    uint32_t want;
  };
  // In the first case no remote cursor is attached. In the second the remote cursor is attached,
  // but its Server map has no entry for this blob.
  const Case cases[] = {
      {"no remote cursor", false, nxeCapabilityNotSupported},
      {"the server lacks the blob", true, nxeInvalidBlobHandle},
  };
  const TnxRecID rec = Add(1, {0x5001});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop leaves the remote cursor attached, since the last case sets it.
    cache->ascRemoteCursor = c.attached ? remote : nullptr;
    EXPECT_EQ(cache->BlobWrite(rec, kFieldA, 0x5001, 0, 1, "x"), c.want);
    EXPECT_EQ(cache->BlobTruncate(rec, kFieldA, 0x5001, 1), c.want);
    EXPECT_TRUE(Infos(rec).empty());
    // Neither failed change left any state behind, so the read still fails as before.
    EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "!3");
  }
  // A replace needs nothing of the old content.
  TnxBlobNr nr = 0x5001;
  // This succeeds even though the attached server lacks the blob, because a replace does not fetch
  // the old content.
  ASSERT_EQ(cache->BlobReplace(rec, kFieldA, nr, 3, "all"), 0u) << LastMessage();
  EXPECT_EQ(nr, 0x5001);
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, nr), "all");
  ASSERT_EQ(Infos(rec).size(), 1u);
  EXPECT_EQ(Infos(rec)[0].bciState, cbsiModified);
}

TEST_F(CachedBlobHandlerTest, BlobsCreatedHereGetTemporaryNumbersOneApart) {
  const TnxRecID rec = Add(1);
  TnxBlobNr first = 0, second = 0;
  ASSERT_EQ(cache->BlobCreate(rec, kFieldA, first), 0u) << LastMessage();
  ASSERT_EQ(cache->BlobReplace(rec, kFieldB, second, 2, "hi"), 0u) << LastMessage();
  // Blobs created here have all high 32 bits set. Their low halves count up, so if the first one's
  // low half is n, the second's is n + 1.
  EXPECT_EQ(uint64_t(first) >> 32, 0xFFFFFFFFu);
  EXPECT_EQ(uint64_t(second) >> 32, 0xFFFFFFFFu);
  EXPECT_EQ(uint32_t(second) - uint32_t(first), 1u);
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, first, 0, 5, "hello"), 0u) << LastMessage();
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, first), "hello");
  EXPECT_EQ(ReadAll(cache, rec, kFieldB, second), "hi");
  const TnxBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 2u);
  for (const TnxBlobCacheInfo& info : infos) {
    EXPECT_EQ(info.bciState, cbsiCreated);
    EXPECT_TRUE(info.bciBlobNrInternal);
    EXPECT_FALSE(info.bciFlushed);
  }
  // Another record's infos are its own.
  EXPECT_TRUE(Infos(Add(2)).empty());
}

TEST_F(CachedBlobHandlerTest, DeletingACreatedBlobKeepsANoteOnlyOnceTheRemoteSideHasIt) {
  struct Case {
    const char* name;
    bool flush;
    bool changeAfterFlush;  // clears the flush mark again
    bool noteKept;
  };
  const Case cases[] = {
      {"never flushed", false, false, false},
      {"flushed", true, false, true},
      {"flushed, then changed", true, true, true},
  };
  // The id rises once per case, so each case works on a record of its own.
  int32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TnxRecID rec = Add(id++);
    TnxBlobNr nr = 0;
    ASSERT_EQ(cache->BlobReplace(rec, kFieldA, nr, 4, "mine"), 0u) << LastMessage();
    const TnxBlobNr local = Infos(rec)[0].bciCacheBlobNr;
    TnxBlobNr now = nr;
    if (c.flush) {
      // The id has already been raised past this case's record. In the "flushed" case, for
      // example, the record is 2 and the number is 0x7003.
      now = 0x7000 + id;
      ASSERT_EQ(Flushed(rec, kFieldA, nr, now), 0u) << LastMessage();
      ASSERT_EQ(Infos(rec).size(), 1u);
      EXPECT_TRUE(Infos(rec)[0].bciFlushed);
      EXPECT_EQ(Infos(rec)[0].bciBlobNr, now);
    }
    if (c.changeAfterFlush) {
      ASSERT_EQ(cache->BlobWrite(rec, kFieldA, now, 0, 1, "M"), 0u) << LastMessage();
      EXPECT_FALSE(Infos(rec)[0].bciFlushed);
      EXPECT_TRUE(Infos(rec)[0].bciEverFlushed);
    }
    ASSERT_EQ(cache->BlobDelete(rec, kFieldA, now), 0u) << LastMessage();
    // The local blob is freed in every case, whether a note is kept or not.
    EXPECT_FALSE(Live(local));
    const TnxBlobCacheInfos infos = Infos(rec);
    // A note is kept only where the remote side ever took the blob, so that a later flush can
    // delete the blob there.
    ASSERT_EQ(infos.size(), c.noteKept ? 1u : 0u);
    if (c.noteKept) {
      EXPECT_EQ(infos[0].bciState, cbsiDeleted);
      EXPECT_EQ(infos[0].bciBlobNr, now);
      EXPECT_EQ(infos[0].bciCacheBlobNr, 0);
      EXPECT_FALSE(infos[0].bciFlushed);
    }
  }
}

TEST_F(CachedBlobHandlerTest, StatesThatDoNotFitAnswer11896) {
  const TnxRecID rec = Add(1, {0x5001, 0x5002});
  ASSERT_EQ(cache->BlobDelete(rec, kFieldA, 0x5001), 0u) << LastMessage();
  ASSERT_EQ(Infos(rec).size(), 1u);
  EXPECT_EQ(Infos(rec)[0].bciState, cbsiDeleted);
  // Once a blob is noted as deleted, a second delete, a write, a truncate and a read all fail with
  // nxeBlobError.
  EXPECT_EQ(cache->BlobDelete(rec, kFieldA, 0x5001), nxeBlobError);
  EXPECT_EQ(cache->BlobWrite(rec, kFieldA, 0x5001, 0, 1, "x"), nxeBlobError);
  EXPECT_EQ(cache->BlobTruncate(rec, kFieldA, 0x5001, 0), nxeBlobError);
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "!11896");
  // B has no state here, so there is nothing to flush.
  EXPECT_EQ(Flushed(rec, kFieldB, 0x5002, 0), nxeBlobError);  // never changed here
  EXPECT_EQ(remote->Requests, 0);
}

TEST_F(CachedBlobHandlerTest, AModifyMergesFlushedChangesIntoTheCacheAndDropsTheRest) {
  const TnxBlobNr a = 0x5001, c = 0x5003;
  const TnxRecID rec = Add(1, {a, 0, c});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, a, 3, "old"), 0u) << LastMessage();
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldC, c, 5, "old c"), 0u) << LastMessage();
  const TnxBlobNr oldCopyA = CachedCopy(rec, kFieldA, a), copyC = CachedCopy(rec, kFieldC, c);
  // A: changed and taken by the server under a new number.
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, a, 0, 3, "NEW"), 0u) << LastMessage();
  const TnxBlobNr a2 = 0x6001;
  ASSERT_EQ(Flushed(rec, kFieldA, a, a2), 0u) << LastMessage();
  // B: created here, taken by the server.
  TnxBlobNr temp = 0;
  ASSERT_EQ(cache->BlobReplace(rec, kFieldB, temp, 4, "born"), 0u) << LastMessage();
  const TnxBlobNr b = 0x6002;
  ASSERT_EQ(Flushed(rec, kFieldB, temp, b), 0u) << LastMessage();
  // C: changed, never flushed: the server's record keeps its old blob.
  ASSERT_EQ(cache->BlobWrite(rec, kFieldC, c, 0, 3, "NEW"), 0u) << LastMessage();
  std::vector<TnxBlobNr> locals;
  for (const TnxBlobCacheInfo& info : Infos(rec)) locals.push_back(info.bciCacheBlobNr);
  ASSERT_EQ(locals.size(), 3u);

  // The posted record names a2 for A, the number the server gave B, and C's old number.
  ASSERT_EQ(Modify(1, {a2, b, c}), 0u) << LastMessage();
  EXPECT_TRUE(Infos(rec).empty());
  EXPECT_FALSE(Handler()->NeedNested());
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, a2), "NEW");
  EXPECT_EQ(ReadAll(cache, rec, kFieldB, b), "born");
  // C's change was never flushed, so the merge drops it and reads fall back to the cached "old c".
  EXPECT_EQ(ReadAll(cache, rec, kFieldC, c), "old c");
  // The old number's copy went; the unflushed change's local blob too.
  EXPECT_EQ(CachedCopy(rec, kFieldA, a), 0);
  EXPECT_FALSE(Live(oldCopyA));
  EXPECT_EQ(CachedCopy(rec, kFieldC, c), copyC);
  int liveLocals = 0;
  for (TnxBlobNr local : locals) liveLocals += Live(local) ? 1 : 0;
  // The flushed local blobs of A and B become the cached copies of a2 and b, while C's local blob
  // is freed. That leaves two of the three live.
  EXPECT_EQ(liveLocals, 2);
}

// A server table that counts no BLOB incarnations takes a change under the
// same number: the flushed local blob must replace the cached copy, or
// later reads give the old content.
TEST_F(CachedBlobHandlerTest, AFlushedChangeTheServerKeptUnderItsNumberReplacesTheCachedCopy) {
  const TnxBlobNr a = 0x5001;
  const TnxRecID rec = Add(1, {a});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, a, 3, "old"), 0u) << LastMessage();
  const TnxBlobNr oldCopy = CachedCopy(rec, kFieldA, a);
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, a, 0, 3, "NEW"), 0u) << LastMessage();
  // The server reports the flush under the blob's old number.
  ASSERT_EQ(Flushed(rec, kFieldA, a, a), 0u) << LastMessage();
  const TnxBlobNr local = Infos(rec)[0].bciCacheBlobNr;

  ASSERT_EQ(Modify(1, {a}), 0u) << LastMessage();
  EXPECT_TRUE(Infos(rec).empty());
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, a), "NEW");
  EXPECT_EQ(ReadOld(rec, kFieldA, a), "NEW");
  // The merge deletes the old cached copy and makes the local blob the copy under the same number.
  EXPECT_EQ(CachedCopy(rec, kFieldA, a), local);
  EXPECT_FALSE(Live(oldCopy));
  EXPECT_EQ(remote->Requests, 0);
}

TEST_F(CachedBlobHandlerTest, AMergeThatFindsACopyThereAlreadyAnswers11896AndDeletesNothing) {
  const TnxBlobNr a = 0x5001, a2 = 0x6001;
  const TnxRecID rec = Add(1, {a});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, a, 3, "old"), 0u) << LastMessage();
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, a, 0, 3, "NEW"), 0u) << LastMessage();
  ASSERT_EQ(Flushed(rec, kFieldA, a, a2), 0u) << LastMessage();
  // A copy under a2 exists before the merge, so the merge cannot make the local blob the copy of
  // a2.
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, a2, 5, "stale"), 0u) << LastMessage();
  const TnxBlobNr local = Infos(rec)[0].bciCacheBlobNr;

  EXPECT_EQ(Modify(1, {a2}), nxeBlobError);
  // The record, the change and both copies are as they were.
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, a), "old");
  EXPECT_EQ(ReadOld(rec, kFieldA, a2), "stale");
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, a2), "NEW");
  EXPECT_TRUE(Live(local));
  ASSERT_EQ(Infos(rec).size(), 1u);
  EXPECT_EQ(Infos(rec)[0].bciCacheBlobNr, local);
}

TEST_F(CachedBlobHandlerTest, DeletingARecordDropsItsCopiesAndItsChanges) {
  const TnxRecID rec = Add(1, {0x5001});
  const TnxRecID other = Add(2, {0x5002});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, 0x5001, 3, "one"), 0u) << LastMessage();
  ASSERT_EQ(cache->BlobAddToCache(other, kFieldA, 0x5002, 3, "two"), 0u) << LastMessage();
  const TnxBlobNr copy = CachedCopy(rec, kFieldA, 0x5001);
  TnxBlobNr created = 0;
  ASSERT_EQ(cache->BlobReplace(rec, kFieldB, created, 3, "new"), 0u) << LastMessage();
  // The other record gets a change of its own, which must survive the delete of record 1.
  ASSERT_EQ(cache->BlobWrite(other, kFieldA, 0x5002, 0, 1, "T"), 0u) << LastMessage();
  const TnxBlobNr local = Infos(rec)[0].bciCacheBlobNr;

  ASSERT_EQ(Delete(1), 0u) << LastMessage();
  EXPECT_EQ(CachedCopy(rec, kFieldA, 0x5001), 0);
  EXPECT_FALSE(Live(copy));
  EXPECT_FALSE(Live(local));
  EXPECT_TRUE(Infos(rec).empty());
  // The other record keeps its copy and its change.
  EXPECT_EQ(ReadOld(other, kFieldA, 0x5002), "two");
  // The pending change wrote "T" over the first byte of "two".
  EXPECT_EQ(ReadAll(cache, other, kFieldA, 0x5002), "Two");
}

TEST_F(CachedBlobHandlerTest, CancellingForgetsTheChangesOfOneRecord) {
  const TnxRecID rec = Add(1, {0x5001});
  const TnxRecID other = Add(2);
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, 0x5001, 3, "one"), 0u) << LastMessage();
  ASSERT_EQ(cache->BlobWrite(rec, kFieldA, 0x5001, 0, 1, "O"), 0u) << LastMessage();
  TnxBlobNr created = 0;
  ASSERT_EQ(cache->BlobReplace(other, kFieldA, created, 1, "x"), 0u) << LastMessage();
  const TnxBlobNr local = Infos(rec)[0].bciCacheBlobNr;
  // The cancel takes a RefNr and drops only that record's changes. Record 2's created blob stays
  // pending.
  ASSERT_EQ(cache->BlobsCancel(rec.ridRefNr), 0u) << LastMessage();
  EXPECT_TRUE(Infos(rec).empty());
  EXPECT_FALSE(Live(local));
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "one");
  EXPECT_EQ(Infos(other).size(), 1u);
}

TEST_F(CachedBlobHandlerTest, AddingToTheCacheAndReportingCachedBlobs) {
  const TnxRecID rec = Add(1, {0x5001, 0x5002, 0x5003});
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldA, 0x5001, 1, "a"), 0u) << LastMessage();
  ASSERT_EQ(cache->BlobAddToCache(rec, kFieldC, 0x5003, 1, "c"), 0u) << LastMessage();
  // A second add for the same record, field and number is refused, and the first copy is kept.
  EXPECT_EQ(cache->BlobAddToCache(rec, kFieldA, 0x5001, 1, "A"), nxeKeyViolation);
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "a");

  std::vector<uint8_t> record = CacheRecord(1, {0x5001, 0x5002, 0x5003});
  TnxBlobNr numbers[3] = {};
  uint16_t count = 3;
  // GetBlobs lists, in field order, only the numbers of the record that have a cached copy. It
  // sets count to how many it found.
  ASSERT_EQ(Handler()->GetBlobs(nullptr, record.data(), nullptr, count, numbers), 0u) << LastMessage();
  ASSERT_EQ(count, 2u);  // B is not cached
  EXPECT_EQ(numbers[0], 0x5001);
  EXPECT_EQ(numbers[1], 0x5003);
  count = 1;
  // Room for one number is too little for two cached blobs. The call fails and count stays 1.
  EXPECT_EQ(Handler()->GetBlobs(nullptr, record.data(), nullptr, count, numbers), nxeOutOfRange);
  EXPECT_EQ(count, 1u);
  count = 3;
  EXPECT_EQ(Handler()->GetBlobs(nullptr, nullptr, nullptr, count, numbers), nxeInvalidParameter);
}

TEST_F(CachedBlobHandlerTest, ClosingACursorMidEditFreesItsPrivateTableAndLocalBlobs) {
  const size_t before = cacheDb->Cursors().size();
  TnxServerTableCursor* second = OpenCache();
  second->ascRemoteCursor = remote;
  const TnxRecID rec = Add(1, {0x5001});
  OnServer(rec, kFieldA, 0x5001, "server");
  ASSERT_EQ(second->BlobWrite(rec, kFieldA, 0x5001, 0, 1, "S"), 0u) << LastMessage();
  TnxBlobNr created = 0;
  ASSERT_EQ(second->BlobReplace(rec, kFieldB, created, 3, "new"), 0u) << LastMessage();
  TnxBlobCacheInfos infos;
  ASSERT_EQ(second->ascGetBlobCacheInfos(rec, infos), 0u) << LastMessage();
  ASSERT_EQ(infos.size(), 2u);
  // This cursor has pending changes, and they are held in a private table of its own.
  ASSERT_NE(Handler(second)->Cache(), nullptr);
  const std::u16string privateName = Handler(second)->Cache()->FullName();
  ASSERT_NE(cacheDb->Folder()->FindTable(privateName), nullptr);

  // The cursor is erased from caches_ first, or the fixture destructor would free it a second
  // time.
  std::erase(caches_, second);
  second->Free();
  EXPECT_EQ(cacheDb->Cursors().size(), before);
  EXPECT_EQ(cacheDb->Folder()->FindTable(privateName), nullptr);
  for (const TnxBlobCacheInfo& info : infos) EXPECT_FALSE(Live(info.bciCacheBlobNr));
  // The blob fetched for the change stays cached.
  EXPECT_EQ(ReadAll(cache, rec, kFieldA, 0x5001), "server");
}

}  // namespace
}  // namespace revurov
