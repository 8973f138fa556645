// The library's dataset over real engine cursors: the remote engine over
// TCP on 127.0.0.1 to the in-process server behind the test command
// handler, and once a session on the server engine itself.
#include "client/dataset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/data_source.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_cursor_wire.h"
#include "lowlevel/errors/error_codes.h"
#include "support/dataset_server.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::Fixed;
using testing::TTableDataSet;

class DatasetEngineTest : public testing::DatasetServerFixture {
protected:
  // The IDs from the dataset's position to its end, moving by aStep.
  std::vector<int32_t> Walk(TTableDataSet& aDataSet, bool aForward) {
    // Collects IDs until Eof or Bof. The guard of 20 ends the loop if the boundary never comes.
    std::vector<int32_t> ids;
    for (int guard = 0; guard < 20 && !(aForward ? aDataSet.Eof() : aDataSet.Bof()); ++guard) {
      ids.push_back(aDataSet.FieldByName(u"ID")->AsInteger());
      aForward ? aDataSet.Next() : aDataSet.Prior();
    }
    return ids;
  }
  using Ids = std::vector<int32_t>;
};

TEST_F(DatasetEngineTest, ReadsEveryRowBothWaysThroughTheWindow) {
  // The feature set is read when the dataset opens, so each pass opens a fresh dataset after
  // setting it.
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    nxSetClientFeatures(reduction ? nxAllClientFeatures
                                  : nxAllClientFeatures & static_cast<TnxClientFeatures>(~(1u << cfMessageReduction)));
    auto ds = Orders();
    ds->Open();
    EXPECT_EQ(ds->ClientMessageReduction(), reduction);
    EXPECT_EQ(Walk(*ds, true), (Ids{10, 20, 30}));
    ds->Last();
    // After Last the walk runs backwards, so the window must also fill towards the start.
    EXPECT_EQ(Walk(*ds, false), (Ids{30, 20, 10}));
    ds->First();
    EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"n10");
    ds->Close();
  }
}

TEST_F(DatasetEngineTest, MessageReductionFollowsTheRemoteEnginesSwitch) {
  struct Case {
    const char* what;
    TnxClientFeatures features;
    TnxDataSetOptions options;
    bool reduction;
  };
  // Clears only the given feature's bit, so that the other features stay on.
  const auto without = [](TnxClientFeature aFeature) {
    return static_cast<TnxClientFeatures>(nxAllClientFeatures & ~(1u << aFeature));
  };
  const Case cases[] = {
      {"all on", nxAllClientFeatures, 0, true},
      // Another switch leaves it on.
      {"no dictionary cache", without(cfDictionaryCache), 0, true},
      {"no message reduction", without(cfMessageReduction), 0, false},
      {"the dataset opts out", nxAllClientFeatures, nxDataSetOption(dsoDisableClientMessageReduction), false},
  };
  // Never opened: ClientMessageReduction is answered from the switches and options alone.
  auto ds = Orders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nxSetClientFeatures(c.features);
    ds->SetOptions(c.options);
    EXPECT_EQ(ds->ClientMessageReduction(), c.reduction);
  }
  // Restores all features, as the global setting outlives this test.
  nxSetClientFeatures(nxAllClientFeatures);
}

TEST_F(DatasetEngineTest, LayoutFollowsTheTablesDictionary) {
  auto ds = Orders();
  ds->Open();
  const int32_t recordLength = orders.FieldsDescriptor().RecordLength();
  EXPECT_EQ(ds->RecordLength(), recordLength);
  // -2 is no valid answer, so the assertion shows GetIndexID actually wrote a value.
  int32_t indexID = -2;
  ASSERT_EQ(ds->AbstractCursor()->GetIndexID(indexID), 0u);
  EXPECT_EQ(ds->BookmarkSize(), static_cast<int32_t>(orders.tdGetBookmarkSize(indexID)));
  // The buffer holds the record, its bookmark and five more bytes: a 20-byte record with a 12-byte
  // bookmark needs 37.
  EXPECT_EQ(ds->RecordBufferSize(), recordLength + ds->BookmarkSize() + 5);
  // The cursor announces that each record get is followed by a bookmark get.
  EXPECT_TRUE(ds->AbstractCursor()->HasAllCursorOptions(nxCursorOption(acoRecordGetFollowedByGetBookmark)));
}

TEST_F(DatasetEngineTest, BookmarksLeadBackToTheirRecord) {
  auto ds = Orders();
  ds->Open();
  ds->Next();
  const TBookmark second = ds->GetBookmark();
  ASSERT_EQ(second.size(), static_cast<size_t>(ds->BookmarkSize()));
  const TnxRecID id = ds->RecID();
  EXPECT_NE(id.ridRefNr, 0);
  ds->Last();
  // From the last record the bookmark leads back to ID 20 and the same record ID.
  ds->GotoBookmark(second);
  EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 20);
  EXPECT_EQ(ds->RecID().ridRefNr, id.ridRefNr);
  TBookmark shorter(second.begin(), second.end() - 1);
  try {
    // One byte short, the bookmark is refused with nxeBookmarkMismatch and the position stays on
    // ID 20.
    ds->GotoBookmark(shorter);
    ADD_FAILURE() << "a short bookmark was taken";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), nxeBookmarkMismatch);
  }
  EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 20);
}

TEST_F(DatasetEngineTest, CompareBookmarksOrdersByTheEngineAndRaisesItsFailures) {
  auto ds = Orders();
  ds->Open();
  const TBookmark first = ds->GetBookmark();
  ds->Next();
  const TBookmark second = ds->GetBookmark();
  const TBookmark none;
  struct Case {
    const char* what;
    const TBookmark& b1;
    const TBookmark& b2;
    int32_t expected;
  };
  // An empty bookmark sorts after any real one: empty against first gives 1, first against empty
  // gives -1, two empty give 0.
  for (const Case& c : {Case{"both empty", none, none, 0}, Case{"only the second", none, first, 1},
                        Case{"only the first", first, none, -1}, Case{"before", first, second, -1},
                        Case{"after", second, first, 1}, Case{"same", second, second, 0}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ds->CompareBookmarks(c.b1, c.b2), c.expected);
  }
  const TBookmark shorter(second.begin(), second.end() - 1);
  // Whole, but with a position the engine does not know.
  TBookmark unknown = first;
  // The length stays right, so it is the engine that refuses the bookmark.
  unknown[TnxBookmarkLayout::bmPos] = 0xEE;
  struct Failure {
    const char* what;
    const TBookmark& b1;
  };
  for (const Failure& f : {Failure{"one byte short", shorter}, Failure{"engine refuses", unknown}}) {
    SCOPED_TRACE(f.what);
    try {
      const int32_t answer = ds->CompareBookmarks(f.b1, second);
      ADD_FAILURE() << "answered " << answer;
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeBookmarkMismatch);
    }
  }
  ds->Close();
  // A closed dataset has no cursor to compare with and raises.
  EXPECT_THROW(ds->CompareBookmarks(first, second), EDatabaseError);
}

TEST_F(DatasetEngineTest, KeyAsVariantIsTheEnginesValueOfTheCurrentBookmark) {
  auto ds = Orders();
  EXPECT_TRUE(ds->KeyAsVariant().IsEmpty());
  ds->Open();
  ds->Next();
  const TBookmark bookmark = ds->GetBookmark();
  platform::TnxVariant expected;
  // The cursor's API takes a non-const pointer, hence the cast; its answer is the value the
  // dataset must match.
  ASSERT_EQ(ds->AbstractCursor()->BookmarkAsVariant(const_cast<uint8_t*>(bookmark.data()),
                                                    static_cast<uint32_t>(bookmark.size()), expected),
            0u);
  const platform::TnxVariant key = ds->KeyAsVariant();
  EXPECT_FALSE(key.IsEmpty());
  EXPECT_TRUE(key == expected);
  // A new record has no bookmark of its own yet.
  ds->Append();
  // An appended record is not on the server yet and has no bookmark, so the key is empty.
  EXPECT_TRUE(ds->KeyAsVariant().IsEmpty());
  ds->Cancel();
}

TEST_F(DatasetEngineTest, OldValuesAreTheRecordAsEditingBegan) {
  auto ds = Orders();
  ds->Open();
  // Outside edit there is no old record, so the old value is null.
  EXPECT_TRUE(ds->OldValue(u"Name").IsNull());
  ds->Edit();
  ds->FieldByName(u"Name")->SetAsString(u"changed");
  EXPECT_EQ(ds->OldValue(u"Name").AsString(), u"n10");
  EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"changed");
  ds->Cancel();
  // After Cancel there is no old record again, and the field shows the value from before the edit.
  EXPECT_TRUE(ds->OldValue(u"Name").IsNull());
  EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"n10");
}

TEST_F(DatasetEngineTest, BlockReadFieldsComeFromTheBatchEntry) {
  auto ds = Orders();
  ds->Open();
  const TnxRecID first = ds->RecID();
  const platform::TnxVariant firstKey = ds->KeyAsVariant();
  // Asks the batch to carry each entry's bookmark.
  const auto bookmarks = static_cast<TnxRecordGetBatchExOptions>(1u << gboBookmarks);
  struct Case {
    const char* what;
    TnxRecordGetBatchExOptions batch;
    bool keyed;  // the record ID and key come from the entry's bookmark
  };
  for (const Case& c : {Case{"with bookmarks", bookmarks, true}, Case{"without", 0, false}}) {
    SCOPED_TRACE(c.what);
    TnxBatchStreamAccess* access = nullptr;
    // Each pass rewinds the cursor, so the batch starts at record 10.
    ASSERT_EQ(ds->AbstractCursor()->SetToBegin(), 0u);
    ASSERT_EQ(ds->AbstractCursor()->RecordGetBatch(1 << 20, c.batch, access, 2, true), 0u);
    ASSERT_NE(access, nullptr);
    // The dataset takes the batch, and dsBlockRead makes field reads come from its current entry.
    ds->HoldBatch(access);
    ds->SetBlockReadOptions(c.batch);
    TDataSetTempState reading(*ds, dsBlockRead);
    EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 10);
    EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"n10");
    EXPECT_EQ(ds->BlockReadCurrentError(), 0u);
    // Without bookmarks in the batch there is no record ID, so ridRefNr reads 0.
    EXPECT_EQ(ds->RecID().ridRefNr, c.keyed ? first.ridRefNr : 0);
    if (c.keyed) {
      EXPECT_TRUE(ds->KeyAsVariant() == firstKey);
    } else {
      try {
        ds->KeyAsVariant();
        ADD_FAILURE() << "a key without bookmarks";
      } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), nxeCapabilityNotSupported);
        EXPECT_HAS_TEXT(e.Message(), u"KeyAsVariant is not supported in BlockRead mode");
      }
    }
  }
}

TEST_F(DatasetEngineTest, OperationsInProgressAndTheirChainedOptionsEndWithThem) {
  auto ds = Orders();
  ds->Open();
  EXPECT_EQ(ds->InOperation(), dioNone);
  ds->Edit();
  ds->FieldByName(u"Name")->SetAsString(u"x");
  ds->Post();
  ds->Edit();
  ds->Cancel();
  // The test dataset records each operation it enters: edit, post, edit, cancel in call order.
  EXPECT_EQ(ds->seen, (std::vector<TnxDataSetInOperation>{dioEdit, dioPost, dioEdit, dioCancel}));
  EXPECT_EQ(ds->InOperation(), dioNone);
  TnxDataSetInOperation duringScroll = dioNone;
  // Both scroll events report dioNone, so the scroll runs outside any tracked operation.
  ds->BeforeScroll = [&](TDataSet&) { duringScroll = ds->InOperation(); };
  ds->AfterScroll = [&](TDataSet&) { duringScroll = ds->InOperation(); };
  // A positioning's announced follow-up never outlives the operation.
  const auto chained = nxCursorOption(acoSetToBookmarkFollowedByRecordGet) | nxCursorOption(acoSetToBookmarkFollowedBySync);
  // Follow-up options announced by hand must be cleared once the Next that would use them is done.
  ds->AbstractCursor()->AddCursorOptions(chained);
  ds->Next();
  EXPECT_EQ(duringScroll, dioNone);
  EXPECT_FALSE(ds->AbstractCursor()->HasAnyCursorOptions(chained));
  EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 20);
  // With message reduction a refresh asks for a sync after its positioning.
  const auto sync = nxCursorOption(acoSetToBookmarkFollowedBySync);
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    nxSetClientFeatures(reduction ? nxAllClientFeatures
                                  : nxAllClientFeatures & static_cast<TnxClientFeatures>(~(1u << cfMessageReduction)));
    ds->Refresh();
    // Only with reduction does the refresh's positioning ask for a following sync.
    EXPECT_EQ((ds->refreshOptions & sync) != 0, reduction);
    EXPECT_FALSE(ds->AbstractCursor()->HasAnyCursorOptions(chained));
  }
  EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 20);
}

// A control that closes the dataset when it hears of a scroll.
class TClosingLink : public TDataLink {
protected:
  void DataSetScrolled(int32_t) override {
    // Closes only an active dataset, so a repeated scroll notice does nothing.
    if (DataSet() && DataSet()->Active()) DataSet()->Close();
  }
};

TEST_F(DatasetEngineTest, ClosingInsideAForwardOnlyScrollOnlyEmptiesTheWindow) {
  for (bool forwardOnly : {true, false}) {
    SCOPED_TRACE(forwardOnly);
    auto ds = Orders();
    ds->SetUniDirectional(forwardOnly);
    ds->Open();
    ComponentPtr<TDataSource> source(new TDataSource(nullptr));
    source->SetDataSet(ds.get());
    TClosingLink link;
    link.SetDataSource(source.get());
    ds->Next();
    // In forward-only mode the Close within the scroll only empties the window: the dataset stays
    // active and keeps its cursor. Otherwise it truly closes.
    EXPECT_EQ(ds->Active(), forwardOnly);
    if (forwardOnly) {
      EXPECT_TRUE(ds->IsEmpty());
      EXPECT_NE(ds->AbstractCursor(), nullptr);
      EXPECT_TRUE(ds->ActiveRuntime());
      // Outside a scroll it closes as usual.
      ds->Close();
      EXPECT_FALSE(ds->Active());
    }
    // Detaches the link so it hears nothing from the dataset afterwards.
    link.SetDataSource(nullptr);
  }
}

// Bookmarks a server or an application has damaged reach the server
// and come back as errors; the dataset reads nothing outside its buffers.
TEST_F(DatasetEngineTest, MutatedBookmarksNeverReadPastTheirBuffers) {
  auto ds = Orders();
  ds->Open();
  ds->Next();
  const TBookmark good = ds->GetBookmark();
  // The fixed seed makes every run damage the bookmark the same way.
  std::mt19937 random(143);
  int refused = 0;
  for (int round = 0; round < 60; ++round) {
    TBookmark bad = good;
    // Between one and four random bytes of the good bookmark change each round.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = static_cast<uint8_t>(random());
    try {
      // A refused bookmark only counts; the server's answer decides which ones fail.
      ds->GotoBookmark(bad);
    } catch (const EDatabaseError&) {
      ++refused;
    }
    // The buffer's own bookmark, damaged the same way, yields an ID or none.
    std::copy(bad.begin(), bad.end(), ds->ActiveRecord() + ds->OffsetBookmark());
    (void)ds->IdOf(ds->ActiveRecord());
    // Returns to ID 10 after each round, so one round's damage cannot affect the next.
    ds->First();
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ds->FieldByName(u"ID")->AsInteger(), 10);
}

TEST_F(DatasetEngineTest, FetchResultsByCode) {
  auto ds = Orders();
  ds->Open();
  std::vector<uint8_t> buffer(static_cast<size_t>(ds->RecordBufferSize()));
  struct Case {
    uint32_t code;
    bool check;
    TGetResult result;  // grError with raised: an exception
    bool raised;
  };
  const Case cases[] = {
      {nxeAtEndOfTable, true, grEOF, false},
      {nxeAtBeginningOfTable, true, grBOF, false},
      {nxeTableDoesNotExist, false, grError, false},
      {nxeTableDoesNotExist, true, grError, true},
      {10241, false, grError, true},  // a record lock
      {nxeTimeout, false, grError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Scripts the reply to the cursor's record get, so the next Fetch gets exactly this error
    // code.
    handler->Script(nxnmCursorRecordGet + 1, Fixed(c.code));
    if (c.raised) {
      try {
        // At end or start of table Fetch only reports grEOF or grBOF. A missing table gives
        // grError without check and raises with it.
        ds->Fetch(buffer.data(), gmNext, c.check);
        ADD_FAILURE() << "nothing raised";
      } catch (const EnxDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), c.code);
      }
    } else {
      EXPECT_EQ(ds->Fetch(buffer.data(), gmNext, c.check), c.result);
    }
  }
  // An empty scripted reply clears the script for later tests.
  handler->Script(nxnmCursorRecordGet + 1, testing::TScriptedReply{});
}

TEST_F(DatasetEngineTest, CurrentRecordIsReadAfresh) {
  auto ds = Orders();
  ds->Open();
  ds->Next();
  std::vector<uint8_t> buffer(static_cast<size_t>(ds->RecordBufferSize()));
  // Reads record 20 afresh into the caller's buffer.
  ASSERT_TRUE(ds->GetCurrentRecord(buffer.data()));
  int32_t id = 0;
  bool isNull = true;
  // Field 0 of the dictionary's layout is ID; decoding it from the buffer gives 20.
  orders.FieldsDescriptor().GetRecordField(0, buffer.data(), isNull, &id);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(id, 20);
}

TEST_F(DatasetEngineTest, FieldsOfEveryEngineTypeAreWrittenAndReadBack) {
  struct Case {
    const char16_t* name;
    TnxFieldType type;
    int32_t units, decPl;
    platform::TnxVariant first, second;
  };
  const std::vector<Case> cases = {
      {u"Flag", nxtBoolean, 0, 0, platform::TnxVariant::FromBoolean(true), platform::TnxVariant::FromBoolean(false)},
      {u"Ch", nxtChar, 0, 0, platform::TnxVariant::FromString(u"x"), platform::TnxVariant::FromString(u"y")},
      {u"WCh", nxtWideChar, 0, 0, platform::TnxVariant::FromString(u"\u0416"), platform::TnxVariant::FromString(u"z")},
      {u"B", nxtByte, 0, 0, platform::TnxVariant::FromInteger(200), platform::TnxVariant::FromInteger(1)},
      {u"W16", nxtWord16, 0, 0, platform::TnxVariant::FromInteger(65535), platform::TnxVariant::FromInteger(2)},
      {u"W32", nxtWord32, 0, 0, platform::TnxVariant::FromInt64(4000000000), platform::TnxVariant::FromInt64(3)},
      {u"I8", nxtInt8, 0, 0, platform::TnxVariant::FromInteger(-2), platform::TnxVariant::FromInteger(127)},
      {u"I16", nxtInt16, 0, 0, platform::TnxVariant::FromInteger(-300), platform::TnxVariant::FromInteger(300)},
      {u"I32", nxtInt32, 0, 0, platform::TnxVariant::FromInteger(-70000), platform::TnxVariant::FromInteger(70000)},
      {u"I64", nxtInt64, 0, 0, platform::TnxVariant::FromInt64(int64_t(1) << 40),
       platform::TnxVariant::FromInt64(-(int64_t(1) << 40))},
      {u"Sng", nxtSingle, 0, 0, platform::TnxVariant::FromDouble(0.5), platform::TnxVariant::FromDouble(-1.25)},
      {u"Dbl", nxtDouble, 0, 0, platform::TnxVariant::FromDouble(0.25), platform::TnxVariant::FromDouble(1e10)},
      {u"Ext", nxtExtended, 0, 0, platform::TnxVariant::FromDouble(1.5), platform::TnxVariant::FromDouble(-2.5)},
      {u"Cur", nxtCurrency, 0, 0, platform::TnxVariant::FromCurrency(123400), platform::TnxVariant::FromCurrency(-1)},
      {u"Bcd", nxtBCD, 10, 2, platform::TnxVariant::FromCurrency(123400), platform::TnxVariant::FromCurrency(500)},
      {u"D", nxtDate, 0, 0, platform::TnxVariant::FromDate(46000), platform::TnxVariant::FromDate(1)},
      {u"T", nxtTime, 0, 0, platform::TnxVariant::FromDate(0.5), platform::TnxVariant::FromDate(0.25)},
      {u"DT", nxtDateTime, 0, 0, platform::TnxVariant::FromDate(46000.75), platform::TnxVariant::FromDate(2.5)},
      {u"SStr", nxtShortString, 8, 0, platform::TnxVariant::FromString(u"short"),
       platform::TnxVariant::FromString(u"s")},
      {u"NStr", nxtNullString, 8, 0, platform::TnxVariant::FromString(u"null"), platform::TnxVariant::FromString(u"")},
      {u"WStr", nxtWideString, 8, 0, platform::TnxVariant::FromString(u"w\u00E4de"),
       platform::TnxVariant::FromString(u"x")},
      {u"G", nxtGuid, 0, 0, platform::TnxVariant::FromString(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"),
       platform::TnxVariant::FromString(u"{00000000-0000-0000-0000-000000000001}")},
  };
  TnxDataDictionary all;
  // One field per type, so one record covers every engine type at once.
  for (const Case& c : cases) all.FieldsDescriptor().AddField(c.name, u"", c.type, c.units, c.decPl, false);
  TnxMemoryStream bytes(-1);
  all.WriteToStream(bytes, nxRemoteClientVersion);
  const auto* data = static_cast<const uint8_t*>(bytes.Memory());
  // The handler serves "AllTypes" from this dictionary, so the dataset opens with these fields.
  handler->Configure([&](testing::TTestCommandHandler& h) {
    h.CursorTables[u"AllTypes"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), all.Guid(), all.CurrentID(),
                                   -1, -1};
  });
  auto ds = Orders(u"Data", u"AllTypes1");
  ds->TableName = u"AllTypes";
  ds->Open();
  std::vector<std::u16string> seen(cases.size());
  auto readBack = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    // Closing and reopening drops the dataset's buffers, so the values come back from the server.
    ds->Close();
    ds->Open();
    ASSERT_FALSE(ds->Eof());
    for (size_t i = 0; i < cases.size(); ++i) {
      // Names are ASCII, so widening each char16_t to char gives a readable trace.
      SCOPED_TRACE(std::string(cases[i].name, cases[i].name + std::char_traits<char16_t>::length(cases[i].name)));
      EXPECT_EQ(ds->FieldByName(cases[i].name)->AsString(), seen[i]);
    }
  };
  ds->Append();
  for (size_t i = 0; i < cases.size(); ++i) {
    TField& field = *ds->FieldByName(cases[i].name);
    field.SetValue(cases[i].first);
    // Stores the field's own text after the write, since the type may round or truncate what was
    // set.
    seen[i] = field.AsString();
    EXPECT_FALSE(field.IsNull()) << i;
  }
  ds->Post();
  readBack("inserted");
  ds->Edit();
  for (size_t i = 0; i < cases.size(); ++i) {
    TField& field = *ds->FieldByName(cases[i].name);
    field.SetValue(cases[i].second);
    seen[i] = field.AsString();
  }
  ds->Post();
  readBack("modified");
  ds->Edit();
  // Clear makes each field null; the reopen below checks that the nulls were stored.
  for (size_t i = 0; i < cases.size(); ++i) ds->FieldByName(cases[i].name)->Clear();
  ds->Post();
  ds->Close();
  ds->Open();
  for (const Case& c : cases) EXPECT_TRUE(ds->FieldByName(c.name)->IsNull());
}

// A session whose engine is the server engine itself: no transport.
TEST_F(DatasetEngineTest, ReadsDirectlyOnTheServerEngine) {
  ComponentPtr<TnxSession> direct(new TnxSession(nullptr));
  // The session talks to the server engine in the process directly, so the dataset's cursor is not
  // remote.
  direct->SetServerEngine(&inProcess->Engine());
  auto ds = Orders(u"Data", u"Direct");
  ds->SetSession(direct.get());
  ds->Open();
  EXPECT_FALSE(ds->AbstractCursor()->IsRemote());
  EXPECT_EQ(Walk(*ds, true), (Ids{10, 20, 30}));
  ds->Last();
  EXPECT_EQ(Walk(*ds, false), (Ids{30, 20, 10}));
  // The dataset goes first, while the session it uses still exists.
  ds.reset();
}

}  // namespace
}  // namespace revurov
