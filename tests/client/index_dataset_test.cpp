// The index dataset over the remote engine to the in-process server behind
// the test command handler: tables with composite (descending and
// case-insensitive), reference-number and token indices, each searched in
// its own order by the server engine; the records the dataset lands on and
// the requests the handler records, with message reduction on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/data_source.h"
#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "client/index_dataset.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "engine/remote/remote_cursor_wire.h"
#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "support/dataset_server.h"
#include "support/index_dataset.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::TTestIndexDataSet;
using V = platform::TnxVariant;

// One People row: ID, Name (at most 10 characters are stored) and Grp.
struct Person {
  int32_t id;
  const char* name;
  int32_t grp;
};
// In ByGrpName order (Grp ascending, Name descending without case):
// (1 bert) (1 Anna) (2 Dora) (2 Carl) (2 anton) (3 Emil).
const Person kPeople[] = {{1, "Anna", 1}, {2, "bert", 1}, {3, "Carl", 2},
                          {4, "anton", 2}, {5, "Dora", 2}, {6, "Emil", 3}};

// Returns the message of a platform::Exception thrown by aCall, or "(no exception)" if it returns
// normally. Any other exception type passes through.
std::u16string IndexDatasetRaised(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const platform::Exception& e) {
    return e.Message();
  }
  return u"(no exception)";
}

// Serves People (six rows in kPeople order) and Items (six rows) from dictionaries built in the
// constructor. Each test makes its datasets with Table or People.
class IndexDatasetTest : public testing::DatasetServerFixture {
protected:
  IndexDatasetTest() {
    BuildPeople();
    BuildItems();
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.CursorTables[u"People"] = TableOf(people);
      h.CursorTables[u"Items"] = TableOf(items);
      testing::TTestCommandHandler::TCursorRows rows;
      for (const Person& p : kPeople) rows.records.push_back(PersonRow(p));
      h.CursorRows[u"People"] = std::move(rows);
      testing::TTestCommandHandler::TCursorRows itemRows;
      // Person 1 has items 100 and 101, person 2 has 200, and person 3 has 300 to 302. Persons 4
      // to 6 have none, which the master-detail tests rely on.
      for (auto [item, person] : {std::pair{100, 1}, {101, 1}, {200, 2}, {300, 3}, {301, 3}, {302, 3}})
        itemRows.records.push_back(ItemRow(item, person));
      h.CursorRows[u"Items"] = std::move(itemRows);
    });
  }

  // Field numbers are 0 for ID, 1 for Name and 2 for Grp. The Add calls below use these numbers.
  void BuildPeople() {
    auto& fields = people.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", nxtNullString, 10, 0, false);
    fields.AddField(u"Grp", u"", nxtInt32, 0, 0, false);
    people.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    auto* indices = people.EnsureIndicesDescriptor();
    // Adds a composite index with the given duplicates rule and returns its key descriptor, so
    // that key fields can be appended.
    auto comp = [&](std::u16string_view aName, TnxIndexDups aDups) {
      return static_cast<TnxCompKeyDescriptor*>(
          indices->AddIndex(aName, 1, aDups, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor());
    };
    comp(u"ByID", idNone)->Add(0);
    auto* byName = comp(u"ByName", idAll);
    static_cast<TnxTextKeyFieldDescriptor*>(byName->Add(1, &TnxTextKeyFieldDescriptor::ClassInfo()))
        ->SetIgnoreCase(true);
    // Grp ascending, then Name descending without case. This gives the order listed above kPeople.
    auto* byGrpName = comp(u"ByGrpName", idAll);
    byGrpName->Add(2);
    auto* name = static_cast<TnxTextKeyFieldDescriptor*>(byGrpName->Add(1, &TnxTextKeyFieldDescriptor::ClassInfo()));
    name->SetIgnoreCase(true);
    name->SetAscend(false);
    // A reference-number key with no key fields. Its key buffer is filled directly as an engine
    // key.
    indices->AddIndex(u"ByRef", 1, idNone, u"", &TnxRefKeyDescriptor::ClassInfo());
    auto* token = static_cast<TnxMainIndexTokenKeyDescriptor*>(
        indices->AddIndex(u"ByToken", 1, idAll, u"", &TnxMainIndexTokenKeyDescriptor::ClassInfo())->KeyDescriptor());
    // Four UTF-16 units. ATokenKeyIsCutAtTheKeyLengthNeverInsideASurrogatePair cuts at this
    // length.
    token->SetMaxTokenSize(4);
    // A People dataset opened without an index name or fields lands on ByID.
    indices->SetDefaultIndex(indices->GetIndexFromName(u"ByID"));
  }

  void BuildItems() {
    auto& fields = items.FieldsDescriptor();
    fields.AddField(u"ItemID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"PersonID", u"", nxtInt32, 0, 0, false);
    items.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
    auto* indices = items.EnsureIndicesDescriptor();
    auto* byItem = static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByItem", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor());
    byItem->Add(0);
    auto* byPerson = static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByPerson", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor());
    // PersonID first, then ItemID. A detail linked on PersonID therefore lists one person's items
    // in ItemID order.
    byPerson->Add(1);
    byPerson->Add(0);
    indices->SetDefaultIndex(0);
  }

  // Streams the dictionary at the client version and copies the bytes out before the stream goes
  // out of scope.
  static testing::TTestCommandHandler::TCursorTable TableOf(TnxDataDictionary& aDict) {
    TnxMemoryStream bytes(-1);
    aDict.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    return {std::vector<uint8_t>(data, data + bytes.GetSize()), aDict.Guid(), aDict.CurrentID(), -1, -1};
  }

  // Name is copied into a zero-filled 11-byte buffer with at most 10 characters, so it is always
  // terminated. Longer names are cut at the field size.
  std::vector<uint8_t> PersonRow(const Person& aPerson) {
    auto& fields = people.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aPerson.id);
    char text[11] = {};
    std::strncpy(text, aPerson.name, 10);
    fields.SetRecordField(1, record.data(), text);
    fields.SetRecordField(2, record.data(), &aPerson.grp);
    return record;
  }
  std::vector<uint8_t> ItemRow(int32_t aItem, int32_t aPerson) {
    auto& fields = items.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    fields.SetRecordField(0, record.data(), &aItem);
    fields.SetRecordField(1, record.data(), &aPerson);
    return record;
  }

  // Not opened: callers set the index, the options or persistent fields first, then call Open.
  ComponentPtr<TTestIndexDataSet> Table(std::u16string aTable, std::u16string aName) {
    ComponentPtr<TTestIndexDataSet> ds(new TTestIndexDataSet(nullptr));
    ds->SetName(std::move(aName));
    ds->TableName = std::move(aTable);
    ds->SetSession(session.get());
    ds->SetAliasName(u"Data");
    return ds;
  }
  // An empty aIndex leaves the choice to the dictionary's default, ByID.
  ComponentPtr<TTestIndexDataSet> People(std::u16string_view aIndex = {}) {
    auto ds = Table(u"People", u"People1");
    if (!aIndex.empty()) ds->SetIndexName(std::u16string(aIndex));
    return ds;
  }

  static int32_t Id(TDataSet& aDs) { return aDs.FieldByName(u"ID")->AsInteger(); }
  // The IDs from the current record to the end.
  static std::vector<int32_t> Rest(TDataSet& aDs, const char16_t* aField = u"ID") {
    std::vector<int32_t> ids;
    for (int guard = 0; !aDs.Eof() && guard < 100; ++guard, aDs.Next())
      ids.push_back(aDs.FieldByName(aField)->AsInteger());
    return ids;
  }
  static std::vector<int32_t> All(TDataSet& aDs, const char16_t* aField = u"ID") {
    aDs.First();
    return Rest(aDs, aField);
  }

  // The requests of kind aID since aMark.
  std::vector<testing::TReceivedRequest> Requests(size_t aMark, std::initializer_list<TnxMsgID> aIDs) const {
    std::vector<testing::TReceivedRequest> picked;
    for (const testing::TReceivedRequest& r : Since(aMark))
      for (TnxMsgID id : aIDs)
        if (r.msgID == id) picked.push_back(r);
    return picked;
  }
  // Reads a little-endian int32 at byte aAt. A request too short yields -12345, so the comparison
  // fails instead of reading past the data.
  static int32_t At32(const testing::TReceivedRequest& aRequest, size_t aAt) {
    return aRequest.data.size() >= aAt + 4 ? platform::LoadLE<int32_t>(aRequest.data.data() + aAt) : -12345;
  }

  TnxDataDictionary people;
  TnxDataDictionary items;
};

// ---- opening ----

// An ASCII name travels as one byte per character.
bool Holds(const std::vector<uint8_t>& aData, std::string_view aName) {
  return std::search(aData.begin(), aData.end(), aName.begin(), aName.end()) != aData.end();
}

// Only reduction with the index chosen by name sends the name ByGrpName. Choosing it by fields, or
// having no reduction, leaves the name out. Yet every case ends on ByGrpName and its order
// 2,1,5,3,4,6.
TEST_F(IndexDatasetTest, TheOpenNamesTheIndexOnlyWithReductionAndAChoiceByName) {
  struct Case {
    bool reduction;
    bool byFields;
    bool named;
  };
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    // 10 is reduction by name, 11 is reduction by fields, and 0 is no reduction.
    SCOPED_TRACE(c.reduction * 10 + c.byFields);
    SetReduction(c.reduction);
    auto ds = People();
    if (c.byFields)
      ds->SetIndexFieldNames(u"Grp;Name");
    else
      ds->SetIndexName(u"ByGrpName");
    const size_t mark = Mark();
    ds->Open();
    const auto opens = Requests(mark, {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached,
                                       nxnmDatabaseCursorOpenReduced});
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(Holds(opens[0].data, "ByGrpName"), c.named);
    EXPECT_EQ(ds->ActiveIndexName(), u"ByGrpName");
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{2, 1, 5, 3, 4, 6}));
    ds->Close();
  }
}

// No session, alias or database is set. OpenIndexed answers with the error code instead of
// throwing, and creates no cursor.
TEST_F(IndexDatasetTest, OpeningWithoutADatabaseAnswersUnknownDatabase) {
  ComponentPtr<TTestIndexDataSet> ds(new TTestIndexDataSet(nullptr));
  EXPECT_EQ(ds->OpenIndexed(u"People"), nxeUnknownDatabase);
  EXPECT_EQ(ds->AbstractCursor(), nullptr);
}

// A $ name is refused on the client with nxeInvalidTableName before any open request goes out.
// Once the database option allows system tables, one open goes out carrying the name. The server's
// answer is caught and ignored.
TEST_F(IndexDatasetTest, ASystemTableOpensOnlyWhereTheDatabaseAllowsIt) {
  const std::initializer_list<TnxMsgID> opens = {nxnmDatabaseCursorOpen, nxnmDatabaseCursorOpenCached,
                                                 nxnmDatabaseCursorOpenReduced};
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = Table(u"$People", u"SysPeople1");
    size_t mark = Mark();
    try {
      ds->Open();
      ADD_FAILURE() << "no exception";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeInvalidTableName);
    }
    EXPECT_TRUE(Requests(mark, opens).empty());
    TnxAbstractDatabase* database = ds->GetDatabase()->AbstractDatabase();
    ASSERT_NE(database, nullptr);
    // OptionSet answers 0 on success. The option is set back to "0" at the end, so the next
    // iteration starts refused again.
    ASSERT_EQ(database->OptionSet(nxAllowSystemTableAccessOption, u"1"), 0u);
    // Allowed here: the name goes to the server, which has its own say.
    mark = Mark();
    try {
      ds->Open();
    } catch (const EnxDatabaseError&) {
    }
    ds->Close();
    const auto sent = Requests(mark, opens);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(Holds(sent[0].data, "$People"));
    ASSERT_EQ(database->OptionSet(nxAllowSystemTableAccessOption, u"0"), 0u);
  }
}

// ---- filter time-outs during key searches ----

TEST_F(IndexDatasetTest, AFilterTimeoutDuringAKeySearchAsksTheHandler) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = People(u"ByID");
    int asked = 0;
    int giveUpAt = 3;
    // The handler asks to cancel only on its giveUpAt-th call. With 3, two searches go on and the
    // third one gives up.
    ds->SetOnServerFilterTimeout([&](TnxDataset&, bool& aCancel) { aCancel = ++asked == giveUpAt; });
    ds->Open();
    // Every key search is answered with a filter time-out until the scripts are cleared at the
    // end.
    handler->Script(nxnmCursorRecordGetForKey, testing::Fixed(nxeFilterTimeout));
    size_t mark = Mark();
    try {
      ds->FindKey({3});
      ADD_FAILURE() << "no exception";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeFilterTimeout);
    }
    EXPECT_EQ(asked, 3);
    const auto searches = Requests(mark, {nxnmCursorRecordGetForKey});
    ASSERT_EQ(searches.size(), 3u);
    // Only the first search is a first call.
    EXPECT_EQ(searches[0].data[13], 1);
    EXPECT_EQ(searches[2].data[13], 0);
    // Each search's start hook was matched by its end hook, even though the search threw.
    EXPECT_EQ(ds->beforeSearches, ds->afterSearches);

    // GotoNearest reads on from where the engine stopped when told to go on.
    for (TnxMsgID id : {nxnmCursorSetToKey, nxnmCursorSetToKeySync})
      handler->Script(id, testing::Fixed(nxeFilterTimeout));
    asked = 0;
    // 99 is never reached, so the handler always says go on. Asked once, FindNearest then lands on
    // a record. With giveUpAt 1, the first time-out cancels and throws.
    giveUpAt = 99;
    ds->First();
    ds->FindNearest({5});
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(ds->IsEmpty());
    asked = 0;
    giveUpAt = 1;
    try {
      ds->FindNearest({5});
      ADD_FAILURE() << "no exception";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeFilterTimeout);
    }
    ds->Close();
    // Empty replies clear the scripts, so the next iteration starts with normal answers.
    handler->Script(nxnmCursorRecordGetForKey, testing::TScriptedReply{});
    for (TnxMsgID id : {nxnmCursorSetToKey, nxnmCursorSetToKeySync}) handler->Script(id, testing::TScriptedReply{});
  }
}

// ---- index definitions and index choice ----

TEST_F(IndexDatasetTest, IndexDefsOfEveryKindComeThroughAnInformationOpenWhileClosed) {
  // Never opened: IndexDefs fetches the definitions itself.
  auto ds = People();
  TnxIndexDefs& defs = ds->IndexDefs();
  EXPECT_FALSE(ds->Active());
  // The server puts its own reference-number index first.
  ASSERT_EQ(defs.Count(), 6);
  struct Expect {
    const char16_t* name;
    const char16_t* fields;
    const char16_t* caseIns;
    const char16_t* desc;
    TIndexOptions options;
  };
  const Expect expected[] = {
      {u"Sequential Access Index", u"", u"", u"", ixUnique | ixCaseInsensitive | ixDescending},
      {u"ByID", u"ID", u"", u"", ixPrimary | ixUnique},
      {u"ByName", u"Name", u"Name", u"", ixCaseInsensitive},
      {u"ByGrpName", u"Grp;Name", u"Name", u"Name", 0},
      // No key fields: the empty lists equal the full list.
      {u"ByRef", u"", u"", u"", ixUnique | ixCaseInsensitive | ixDescending},
      {u"ByToken", u"", u"", u"", ixCaseInsensitive | ixDescending},
  };
  // Definitions come in the server's order: its own index first, then the dictionary's five.
  for (int32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    TnxIndexDef& def = defs.Items(i);
    EXPECT_EQ(def.Name, expected[i].name);
    EXPECT_EQ(def.Fields, expected[i].fields);
    EXPECT_EQ(def.CaseInsFields, expected[i].caseIns);
    EXPECT_EQ(def.DescFields, expected[i].desc);
    EXPECT_EQ(def.Options, expected[i].options);
  }
  // Names are listed for all six definitions, the server's index included.
  platform::TStringList names;
  ds->GetIndexNames(names);
  EXPECT_EQ(names.Count(), 6);
  // A closed dataset's definitions do not go stale by themselves.
  ds->Open();
  EXPECT_EQ(ds->ActiveIndexName(), u"ByID");
  EXPECT_EQ(ds->IndexDefs().Count(), 6);
}

TEST_F(IndexDatasetTest, ChoosingTheIndexByNameByFieldsAndTheDefault) {
  for (bool reduction : {false, true}) {
    SCOPED_TRACE(reduction);
    SetReduction(reduction);
    auto ds = People(u"ByGrpName");
    ds->Open();
    EXPECT_EQ(ds->ActiveIndexName(), u"ByGrpName");
    EXPECT_EQ(ds->IndexName(), u"ByGrpName");
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{2, 1, 5, 3, 4, 6}));
    EXPECT_EQ(ds->IndexFieldCount(), 2);
    EXPECT_EQ(ds->IndexFields(0)->FieldName(), u"Grp");

    // Choosing by fields clears IndexName. Case-insensitive order gives Anna, anton, bert, Carl,
    // Dora, Emil, that is 1,4,2,3,5,6.
    ds->SetIndexFieldNames(u"Name");
    EXPECT_EQ(ds->ActiveIndexName(), u"ByName");
    EXPECT_EQ(ds->IndexName(), u"");
    EXPECT_EQ(ds->IndexFieldNames(), u"Name");
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{1, 4, 2, 3, 5, 6}));

    // Empty field names fall back to the default index, ByID.
    ds->SetIndexFieldNames(u"");
    EXPECT_EQ(ds->ActiveIndexName(), u"ByID");
    EXPECT_EQ(ds->IndexName(), u"");
    EXPECT_EQ(ds->IndexFieldNames(), u"");
    EXPECT_EQ(All(*ds), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    ds->Close();
  }
}

// Neither an unknown name nor fields that no index starts with, ID;Grp, changes the index. ByName
// stays active and still searches without case, so "CARL" finds ID 3.
TEST_F(IndexDatasetTest, ABadIndexChoiceIsRefusedAndTheDatasetStaysUsable) {
  auto ds = People(u"ByName");
  ds->Open();
  EXPECT_EQ(IndexDatasetRaised([&] { ds->SetIndexName(u"Nope"); }),
            u"RevurOV: People1: Index does not exist. [$270D/9997]");
  EXPECT_EQ(IndexDatasetRaised([&] { ds->SetIndexFieldNames(u"ID;Grp"); }),
            u"People1: Kein Index f\u00FCr die Felder 'ID;Grp' vorhanden");
  EXPECT_EQ(ds->ActiveIndexName(), u"ByName");
  EXPECT_TRUE(ds->FindKey({u"CARL"}));
  EXPECT_EQ(Id(*ds), 3);
}

// A definition the server does not know: its switch fails, and the key
// buffers come back so that the dataset still searches.
TEST_F(IndexDatasetTest, AFailingIndexSwitchAllocatesTheKeyBuffersAgain) {
  auto ds = People(u"ByName");
  ds->Open();
  // Ghost exists only in the client's definitions, so the server refuses the switch to it.
  ds->IndexDefs().Add(u"Ghost", u"Grp", 0);
  EXPECT_NE(IndexDatasetRaised([&] { ds->SetIndexName(u"Ghost"); }), u"(no exception)");
  // All kbCount key buffers must be allocated again after the failed switch.
  for (int32_t i = 0; i < TnxIndexDataSet::kbCount; ++i) EXPECT_NE(ds->KeyBufferBytes(i), nullptr) << i;
  EXPECT_TRUE(ds->FindKey({u"dora"}));
  EXPECT_EQ(Id(*ds), 5);
}

TEST_F(IndexDatasetTest, AWindowThatCannotBeAllocatedAfterAnIndexSwitchClosesTheDataset) {
  auto ds = People(u"ByName");
  ds->Open();
  // A test switch that makes the buffer allocation after the switch fail. The dataset then closes
  // and releases its cursor.
  ds->failBufferAlloc = true;
  EXPECT_NE(IndexDatasetRaised([&] { ds->SetIndexName(u"ByGrpName"); }), u"(no exception)");
  EXPECT_FALSE(ds->Active());
  EXPECT_EQ(ds->AbstractCursor(), nullptr);
  ds->failBufferAlloc = false;
  // Reopening keeps ByGrpName, the index chosen when the allocation failed.
  ds->Open();
  EXPECT_EQ(ds->ActiveIndexName(), u"ByGrpName");
  EXPECT_TRUE(ds->FindKey({2, u"carl"}));
  EXPECT_EQ(Id(*ds), 3);
}

// ---- key buffers ----

TEST_F(IndexDatasetTest, ARecordFormKeyBufferHoldsTheHeaderAndTheMappedRecord) {
  auto ds = People(u"ByGrpName");
  ds->Open();
  ds->SetKey();
  ds->FieldByName(u"Grp")->SetAsInteger(2);
  ds->FieldByName(u"Name")->SetAsString(u"Ab");
  ds->SetKeyFieldCount(2);
  ds->SetKeyPartialLen(1);
  ds->SetKeyExclusive(true);
  ds->Post();
  const uint8_t* buffer = ds->KeyBufferBytes(TnxIndexDataSet::kbLookup);
  const int32_t length = people.FieldsDescriptor().RecordLength();
  // A 12-byte header in front of a full record.
  ASSERT_EQ(ds->KeyBufferSize(), length + 12);
  std::vector<uint8_t> expected(static_cast<size_t>(length + 12));
  // The header starts with the key field count 2 and the partial length 1, as set above, each a
  // little-endian int32.
  platform::StoreLE(expected.data(), int32_t{2});
  platform::StoreLE(expected.data() + 4, int32_t{1});
  expected[8] = 1;   // modified
  expected[9] = 1;   // exclusive
  expected[10] = 0;  // record form
  auto& fields = people.FieldsDescriptor();
  // Built the way the key edit builds it: an initialised record with only Grp and Name set, so ID
  // keeps its initial bytes.
  fields.InitRecord(expected.data() + 12);
  const int32_t grp = 2;
  fields.SetRecordField(2, expected.data() + 12, &grp);
  char text[11] = "Ab";
  fields.SetRecordField(1, expected.data() + 12, text);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + expected.size()), expected);
}

TEST_F(IndexDatasetTest, DirectKeyBuffersHoldTheEngineKey) {
  auto ds = People(u"ByRef");
  ds->Open();
  // ByRef has no key fields, so values go straight into an engine key.
  EXPECT_TRUE(ds->IndexDirectKey());
  ds->FillKey(TnxIndexDataSet::kbLookup, {int64_t{0x0102030405}});
  const uint8_t ref[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
  ASSERT_EQ(ds->KeyBufferSize(), 20);
  EXPECT_EQ(std::vector<uint8_t>(ds->KeyBufferBytes(0), ds->KeyBufferBytes(0) + 20),
            std::vector<uint8_t>(std::begin(ref), std::end(ref)));

  // The switch resizes the key buffer, from 20 bytes for ByRef to 22 for ByToken.
  ds->SetIndexName(u"ByToken");
  // Four characters fit; "ab" with options exclusive and partial.
  ds->FillKey(TnxIndexDataSet::kbLookup, {u"ab"}, {},
              nxSetKeyOption(skoExclusive) | nxSetKeyOption(skoPartialMatch));
  const uint8_t token[] = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F, 1, 1, 1, 0, 2, 0, 'a', 0, 'b', 0, 0, 0, 0, 0};
  ASSERT_EQ(ds->KeyBufferSize(), 22);
  EXPECT_EQ(std::vector<uint8_t>(ds->KeyBufferBytes(0), ds->KeyBufferBytes(0) + 22),
            std::vector<uint8_t>(std::begin(token), std::end(token)));
}

TEST_F(IndexDatasetTest, ATokenKeyIsCutAtTheKeyLengthNeverInsideASurrogatePair) {
  auto ds = People(u"ByToken");
  ds->Open();
  struct Case {
    std::u16string value;
    std::u16string kept;
  };
  // With MaxTokenSize 4, "abc" followed by an emoji cannot fit the pair as units 4 and 5, so the
  // whole pair goes. In "ab", emoji, "x", the pair fills units 3 and 4 and only "x" goes.
  const Case cases[] = {
      {u"abcdef", u"abcd"},
      {u"abc\U0001F600", u"abc"},  // the high surrogate would be the fourth
      {u"ab\U0001F600x", u"ab\U0001F600"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.value));
    ds->FillKey(TnxIndexDataSet::kbLookup, {c.value});
    const uint8_t* buffer = ds->KeyBufferBytes(0);
    // Byte 8 is the modified flag. An empty text leaves the key unmodified.
    EXPECT_EQ(buffer[8] != 0, !c.kept.empty());
    // A 16-bit unit count at byte 12, followed by the UTF-16 units from byte 14.
    ASSERT_EQ(platform::LoadLE<uint16_t>(buffer + 12), c.kept.size());
    std::u16string kept;
    for (size_t i = 0; i < c.kept.size(); ++i) kept += char16_t(platform::LoadLE<uint16_t>(buffer + 14 + 2 * i));
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(IndexDatasetTest, TheRefNrKeyTakesSixtyFourBitTextsAndVariantsButNotTheThirtyTwoBitKind) {
  auto ds = People(u"ByRef");
  ds->Open();
  // A 32-bit integer, two values and a Boolean all get this message.
  const std::u16string refused = u"People1: Ung\u00FCltiger Wert f\u00FCr Feld '<RefNr>'";
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({5}); }), refused);
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({int64_t{5}, int64_t{6}}); }), refused);
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({true}); }), refused);
  struct Case {
    TVarRec value;
    bool modified;
    int64_t key;
  };
  // 64-bit integers, number text in either width, and Int64 variants set the key. Zero, an empty
  // variant and nullptr leave it unmodified and 0.
  const Case cases[] = {
      {int64_t{5}, true, 5}, {u"7", true, 7}, {"8", true, 8}, {V::FromInt64(9), true, 9},
      {int64_t{0}, false, 0}, {V(), false, 0}, {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    ds->FillKey(TnxIndexDataSet::kbLookup, {c.value});
    const uint8_t* buffer = ds->KeyBufferBytes(0);
    EXPECT_EQ(buffer[8] != 0, c.modified);
    EXPECT_EQ(platform::LoadLE<int64_t>(buffer + 12), c.key);
    // The first int32 of the buffer stays 0 in every case.
    EXPECT_EQ(platform::LoadLE<int32_t>(buffer), 0);
  }
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FillKey(0, {u"x1"}); }).empty(), false);
}

TEST_F(IndexDatasetTest, FindKeyOnTheRefNrIndexSearchesTheRecordsOwnNumber) {
  auto ds = People(u"ByRef");
  ds->Open();
  ds->Last();
  // The last record's own reference number.
  const V key = ds->KeyAsVariant();
  ds->First();
  ASSERT_FALSE(key.IsEmpty());
  // Invoked at once, only to read the last record's ID.
  const int32_t lastId = [&] {
    ds->Last();
    return Id(*ds);
  }();
  ds->First();
  EXPECT_TRUE(ds->FindKey({key.AsInt64()}));
  EXPECT_EQ(Id(*ds), lastId);
  // A number no record has.
  EXPECT_FALSE(ds->FindKey({int64_t{0x7FFFFFFFFFFF}}));
}

TEST_F(IndexDatasetTest, CancelInSetKeyRestoresTheKeyAndPostKeepsIt) {
  auto ds = People(u"ByName");
  ds->Open();
  ds->FindKey({u"Dora"});
  std::vector<uint8_t> before(ds->KeyBufferBytes(0), ds->KeyBufferBytes(0) + ds->KeyBufferSize());
  ds->SetKey();
  EXPECT_EQ(ds->State(), dsSetKey);
  // SetKey starts from an empty key, while EditKey at 1302 starts from the current one, "Dora".
  EXPECT_TRUE(ds->FieldByName(u"Name")->IsNull());
  ds->FieldByName(u"Name")->SetAsString(u"Emil");
  ds->Cancel();
  EXPECT_EQ(ds->State(), dsBrowse);
  // Cancel puts back every byte of the lookup buffer, so GotoKey still finds Dora.
  EXPECT_EQ(std::vector<uint8_t>(ds->KeyBufferBytes(0), ds->KeyBufferBytes(0) + ds->KeyBufferSize()), before);
  EXPECT_TRUE(ds->GotoKey());
  EXPECT_EQ(Id(*ds), 5);

  ds->EditKey();
  EXPECT_EQ(ds->FieldByName(u"Name")->AsString(), u"Dora");
  ds->FieldByName(u"Name")->SetAsString(u"emil");
  // Post keeps "emil". ByName ignores case, so it finds Emil, ID 6.
  ds->Post();
  EXPECT_TRUE(ds->GotoKey());
  EXPECT_EQ(Id(*ds), 6);
}

TEST_F(IndexDatasetTest, KeyEditingRefusesWhatTheFailureTableNames) {
  auto ds = People(u"ByName");
  ds->Open();
  // Reading or setting key properties outside a key edit raises the not-in-edit error.
  EXPECT_EQ(IndexDatasetRaised([&] { ds->KeyExclusive(); }), u"People1: Datenmenge weder im Editier- noch im Einf\u00FCgemodus");
  EXPECT_EQ(IndexDatasetRaised([&] { ds->SetKeyFieldCount(1); }),
            u"People1: Datenmenge weder im Editier- noch im Einf\u00FCgemodus");
  // ByName has one key field, so a second value or IndexFields(1) is out of range.
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({u"a", u"b"}); }), u"People1: Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs");
  EXPECT_EQ(IndexDatasetRaised([&] { ds->IndexFields(1); }), u"People1: Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs");
  ds->SetKey();
  // During a key edit, only fields of the current index may be written. Grp is not in ByName.
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FieldByName(u"Grp")->SetAsInteger(1); }),
            u"People1: Feld 'Grp' ist nicht indiziert und kann nicht ver\u00E4ndert werden");
  ds->Cancel();
  ds->SetIndexName(u"ByToken");
  // The token key takes a single text value, so two values or a float are refused.
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({u"a", u"b"}); }), u"People1: Ung\u00FCltiger Wert f\u00FCr Feld '<Token>'");
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({1.5}); }), u"People1: Ung\u00FCltiger Wert f\u00FCr Feld '<Token>'");


}

// An index whose key is neither built from fields nor filled directly
// (an Int64 key): values have nowhere to go.
TEST_F(IndexDatasetTest, KeyValuesForAnIndexWithoutKeyFieldsAreRefused) {
  TnxDataDictionary loose;
  loose.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  loose.FilesDescriptor().AddFile(u"ix", nxbs4k, u"Index");
  auto* indices = loose.EnsureIndicesDescriptor();
  static_cast<TnxCompKeyDescriptor*>(
      indices->AddIndex(u"ByID", 1, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
      ->Add(0);
  // An Int64 key descriptor: no key fields, and no direct fill either.
  indices->AddIndex(u"ByNumber", 1, idAll, u"", &TnxInt64KeyDescriptor::ClassInfo());
  handler->Configure([&](testing::TTestCommandHandler& h) { h.CursorTables[u"Loose"] = TableOf(loose); });
  auto ds = Table(u"Loose", u"Loose1");
  ds->SetIndexName(u"ByNumber");
  ds->Open();
  EXPECT_EQ(ds->IndexFieldCount(), 0);
  // Each call fails before any request is sent and leaves the dataset browsing.
  for (const auto& call : std::vector<std::function<void()>>{[&] { ds->FindKey({1}); },
                                                             [&] { ds->FindNearest({1}); },
                                                             [&] { ds->SetRange({1}, {2}); }}) {
    const size_t mark = Mark();
    EXPECT_EQ(IndexDatasetRaised(call), u"Loose1: Es ist momentan kein Index aktiv");
    EXPECT_TRUE(Since(mark).empty());
    EXPECT_EQ(ds->State(), dsBrowse);
  }
  // On a composite index the same values search.
  ds->SetIndexName(u"ByID");
  // Loose has no rows configured, so a search on ByID sends its request but finds nothing.
  EXPECT_FALSE(ds->FindKey({1}));
  ds->Close();
}

// Persistent fields without Grp: its key position has no field to write.
TEST_F(IndexDatasetTest, AnIndexFieldWithoutADatasetFieldIsNamed) {
  auto ds = People(u"ByGrpName");
  // Owned by the dataset. With only ID as a persistent field, Grp, the first field of ByGrpName,
  // has no dataset field.
  auto* id = new TIntegerField(ds.get());
  id->SetFieldName(u"ID");
  id->SetDataSet(ds.get());
  ds->Open();
  EXPECT_EQ(IndexDatasetRaised([&] { ds->FindKey({2}); }), u"People1: Zugriff auf Indexfeld 'Grp' nicht m\u00F6glich");
  EXPECT_EQ(ds->State(), dsBrowse);
}

// ---- searches ----

class IndexDatasetReductionTest : public IndexDatasetTest, public ::testing::WithParamInterface<bool> {
protected:
  // Runs before each test body, so every TEST_P runs once with reduction off and once with it on.
  IndexDatasetReductionTest() { SetReduction(GetParam()); }
};

TEST_P(IndexDatasetReductionTest, FindKeyAndFindNearestLandOnTheServersOrder) {
  auto ds = People(u"ByGrpName");
  ds->Open();
  struct Case {
    TVarRecArray values;
    TnxSetKeyOptions options;
    bool found;
    int32_t id;
  };
  // In group 2 the descending names are Dora, Carl, anton. A partial "AN" matches anton, "c"
  // matches Carl, and "e" matches none. A key with only Grp 2 finds the first of them, Dora.
  const Case cases[] = {
      {{2, u"CARL"}, 0, true, 3},
      {{2, u"carl"}, nxSetKeyOption(skoPartialMatch), true, 3},
      // A prefix as long as the text given, in either case.
      {{2, u"c"}, nxSetKeyOption(skoPartialMatch), true, 3},
      {{2, u"AN"}, nxSetKeyOption(skoPartialMatch), true, 4},
      {{1, u"b"}, nxSetKeyOption(skoPartialMatch), true, 2},
      {{2, u"e"}, nxSetKeyOption(skoPartialMatch), false, 0},
      {{2}, 0, true, 5},  // the first of group 2 in descending names
      {{2, u"Bob"}, 0, false, 0},
      {{7}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ds->FindKey(c.values, c.options), c.found);
    if (c.found) {
      EXPECT_EQ(Id(*ds), c.id);
    }
  }
  // Filling the key leaves the browsing dataset unmodified.
  EXPECT_FALSE(ds->Modified());
  // Nearest: Bob sorts after Carl in descending order, so anton follows.
  ds->FindNearest({2, u"Bob"});
  EXPECT_EQ(Id(*ds), 4);
  // Exclusive skips Carl itself and lands on the next in the order, anton.
  ds->FindNearest({2, u"Carl"}, nxSetKeyOption(skoExclusive));
  EXPECT_EQ(Id(*ds), 4);
  // Past the last key: the window ends on the last record.
  ds->FindNearest({9});
  EXPECT_EQ(Id(*ds), 6);
  EXPECT_EQ(ds->beforeSearches, ds->afterSearches);
}

TEST_F(IndexDatasetTest, AFindKeyUnderReductionIsOneRequestWithTheRecordAndItsBookmark) {
  SetReduction(true);
  auto ds = People(u"ByGrpName");
  ds->Open();
  for (const int32_t id : {3, 1, 6}) {
    SCOPED_TRACE(id);
    // kPeople is ordered by ID from 1, so index id - 1 is that person.
    const Person& p = kPeople[id - 1];
    const size_t mark = Mark();
    ASSERT_TRUE(ds->FindKey({p.grp, platform::Utf8ToUtf16(p.name)}));
    std::vector<TnxMsgID> sent;
    for (const testing::TReceivedRequest& r : Since(mark)) sent.push_back(r.msgID);
    // Exactly one request per FindKey: no separate record read or bookmark request follows.
    EXPECT_EQ(sent, std::vector<TnxMsgID>{nxnmCursorRecordGetForKey});
    EXPECT_EQ(Id(*ds), id);
    // The bookmark that came along is the record's own.
    const TBookmark bookmark = ds->GetBookmark();
    ds->First();
    ds->GotoBookmark(bookmark);
    EXPECT_EQ(Id(*ds), id);
  }
}

TEST_P(IndexDatasetReductionTest, TheFieldCountSentFollowsThePartialLength) {
  auto ds = People(u"ByGrpName");
  ds->Open();
  struct Case {
    int32_t fieldCount;
    int32_t partialLen;
    int32_t sentCount;
  };
  // Here a partial length of 1 sends a count of 1, whether 2 or 0 fields were set. With no partial
  // length, 0 sends all 2 key fields and 1 sends 1.
  const Case cases[] = {{2, 1, 1}, {0, 1, 1}, {2, 0, 2}, {0, 0, 2}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fieldCount * 10 + c.partialLen);
    ds->SetKey();
    ds->FieldByName(u"Grp")->SetAsInteger(2);
    ds->FieldByName(u"Name")->SetAsString(u"D");
    ds->SetKeyFieldCount(c.fieldCount);
    ds->SetKeyPartialLen(c.partialLen);
    ds->Post();
    const size_t mark = Mark();
    ds->GotoKey();
    const auto sent = Requests(mark, {nxnmCursorRecordGetForKey});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(At32(sent[0], 4), c.sentCount);
    EXPECT_EQ(At32(sent[0], 8), c.partialLen);
  }
}

// No SetKey was done, so the lookup key is the initialised record, and all 2 key fields of
// ByGrpName are sent.
TEST_P(IndexDatasetReductionTest, GotoKeyWithoutAKeyStillSearches) {
  auto ds = People(u"ByGrpName");
  ds->Open();
  ds->Next();
  const size_t mark = Mark();
  const bool found = ds->GotoKey();
  const auto sent = Requests(mark, {nxnmCursorRecordGetForKey});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(At32(sent[0], 4), 2);
  // An initialised record: every key field null, which no record has.
  EXPECT_FALSE(found);
  // The search hooks fire exactly once each, even when nothing is found.
  EXPECT_EQ(ds->beforeSearches, 1);
  EXPECT_EQ(ds->afterSearches, 1);
}

// ---- ranges ----

TEST_P(IndexDatasetReductionTest, SetRangeTwiceSendsOneRangeAndMovesOnce) {
  auto ds = People(u"ByGrpName");
  ds->Open();
  size_t mark = Mark();
  ds->SetRange({2}, {2});
  EXPECT_EQ(Requests(mark, {nxnmCursorRangeSet, nxnmCursorRangeSetChained}).size(), 1u);
  EXPECT_TRUE(ds->HasActiveRange());
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{5, 3, 4}));
  ds->Next();
  ds->Next();
  mark = Mark();
  // The same bounds again send nothing and keep the position: the third record of the range, ID 4.
  ds->SetRange({2}, {2});
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_EQ(Id(*ds), 4);

  mark = Mark();
  ds->CancelRange();
  EXPECT_EQ(Requests(mark, {nxnmCursorRangeReset, nxnmCursorRangeResetSync, nxnmCursorRangeResetCached}).size(), 1u);
  EXPECT_FALSE(ds->HasActiveRange());
  EXPECT_EQ(All(*ds).size(), 6u);
  mark = Mark();
  // A second cancel sends nothing at all under reduction. Without it, no reset of those two kinds
  // goes out.
  ds->CancelRange();
  if (GetParam()) {
    EXPECT_TRUE(Since(mark).empty());
  } else {
    EXPECT_TRUE(Requests(mark, {nxnmCursorRangeReset, nxnmCursorRangeResetSync}).empty());
  }
}

TEST_P(IndexDatasetReductionTest, RangeBoundsSharedExclusiveAndPartial) {
  auto ds = People(u"ByGrpName");
  ds->Open();
  // The shared leading value 2 joins both bounds: names from Dora down to Carl in descending
  // order, giving 5 and 3.
  ds->SetRangeShared({2}, {u"Dora"}, {u"Carl"});
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{5, 3}));
  ds->SetRange({2, u"Dora"}, {2, u"anton"}, nxSetKeyOption(skoExclusive));
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{3}));
  // Partial bounds: group 1 from names starting with "b" (bert, Anna), then group 2 up to names
  // starting with "d" (Dora only, since Carl sorts after Dora).
  ds->SetRange({1, u"b"}, {2, u"d"}, nxSetKeyOption(skoPartialMatch));
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{2, 1, 5}));
  // An empty start bound is open, so the range runs from the first key to group 1.
  ds->SetRange({}, {1});
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{2, 1}));
}

TEST_F(IndexDatasetTest, AFlippedDatasetSwapsTheRangeBoundsAndSearchesBackward) {
  auto ds = People(u"ByID");
  ds->SetFlipOrder(true);
  ds->Open();
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  size_t mark = Mark();
  // Bounds in the dataset's order: the engine gets them the other way.
  ds->SetRange({4}, {2});
  const auto sent = Requests(mark, {nxnmCursorRangeSet, nxnmCursorRangeSetChained});
  ASSERT_EQ(sent.size(), 1u);
  const size_t fixed = sent[0].msgID == nxnmCursorRangeSet ? 32 : 42;
  const int32_t idOffset = 0;  // ID is the record's first field
  ASSERT_GE(sent[0].data.size(), fixed + 4);
  // The first record bound the engine gets carries ID 2, the dataset's end bound.
  EXPECT_EQ(platform::LoadLE<int32_t>(sent[0].data.data() + fixed + idOffset), 2);
  EXPECT_EQ(All(*ds), (std::vector<int32_t>{4, 3, 2}));

  ds->CancelRange();
  mark = Mark();
  ds->SetKey();
  ds->FieldByName(u"ID")->SetAsInteger(4);
  ds->SetKeyExclusive(true);
  ds->Post();
  ds->GotoNearest();
  const auto nearest = Requests(mark, {nxnmCursorSetToKey, nxnmCursorSetToKeySync});
  ASSERT_EQ(nearest.size(), 1u);
  // In flipped order the next key after an exclusive 4 is the smaller one, 3.
  EXPECT_EQ(nearest[0].data[12], skaSmaller);
  EXPECT_EQ(Id(*ds), 3);
}

TEST_F(IndexDatasetTest, GotoNearestBackwardSearchesTheOtherWayAndFlipsBack) {
  auto ds = People(u"ByID");
  ds->Open();
  ds->SetKey();
  ds->FieldByName(u"ID")->SetAsInteger(4);
  ds->SetKeyExclusive(true);
  ds->Post();
  // Searches backward for this one call only: FlipOrder stays false, and the next GotoNearest goes
  // forward to 5.
  ds->GotoNearestBackward();
  EXPECT_FALSE(ds->FlipOrder());
  EXPECT_EQ(Id(*ds), 3);
  ds->GotoNearest();
  EXPECT_EQ(Id(*ds), 5);
}

INSTANTIATE_TEST_SUITE_P(Reduction, IndexDatasetReductionTest, ::testing::Bool());

// ---- master and detail ----

class IndexDatasetMasterTest : public IndexDatasetTest {
protected:
  // The master is People on ByID. The detail is Items on ByPerson, linked by the master's ID to
  // PersonID, the first ByPerson field. Neither is opened here.
  IndexDatasetMasterTest() {
    master = People(u"ByID");
    source.reset(new TDataSource(nullptr));
    source->SetName(u"PeopleSource");
    source->SetDataSet(master.get());
    detail = Table(u"Items", u"Items1");
    detail->SetIndexName(u"ByPerson");
    detail->SetMasterSource(source.get());
    detail->SetMasterFields(u"ID");
  }
  // Closes and unlinks the detail before the source and the master are destroyed.
  ~IndexDatasetMasterTest() override {
    detail->Close();
    detail->SetMasterSource(nullptr);
  }

  ComponentPtr<TTestIndexDataSet> master;
  ComponentPtr<TDataSource> source;
  ComponentPtr<TTestIndexDataSet> detail;
};

TEST_F(IndexDatasetMasterTest, TheDetailFollowsTheMastersRecord) {
  master->Open();
  detail->Open();
  EXPECT_EQ(All(*detail, u"ItemID"), (std::vector<int32_t>{100, 101}));
  master->Next();
  EXPECT_EQ(All(*detail, u"ItemID"), (std::vector<int32_t>{200}));
  master->Next();
  EXPECT_EQ(All(*detail, u"ItemID"), (std::vector<int32_t>{300, 301, 302}));
  master->Next();
  // Master ID 4 has no items, so the detail is empty. Once the master is closed, the detail shows
  // all six.
  EXPECT_TRUE(All(*detail, u"ItemID").empty());
  master->Close();
  EXPECT_EQ(All(*detail, u"ItemID").size(), 6u);
}

TEST_F(IndexDatasetMasterTest, ANewDetailRecordTakesTheMastersValuesBeforeOnNewRecord) {
  master->Open();
  master->Next();
  detail->Open();
  int32_t seen = -1;
  detail->OnNewRecord = [&](TDataSet& aDs) { seen = aDs.FieldByName(u"PersonID")->AsInteger(); };
  detail->Insert();
  // With the master on ID 2, PersonID already holds 2 when OnNewRecord runs.
  EXPECT_EQ(seen, 2);
  detail->FieldByName(u"ItemID")->SetAsInteger(201);
  detail->Post();
  EXPECT_EQ(All(*detail, u"ItemID"), (std::vector<int32_t>{200, 201}));
}

TEST_F(IndexDatasetMasterTest, ACircularMasterLinkIsRefused) {
  ComponentPtr<TDataSource> detailSource(new TDataSource(nullptr));
  detailSource->SetName(u"ItemsSource");
  detailSource->SetDataSet(detail.get());
  // The master would become the detail of its own detail. The link is refused and MasterSource
  // stays null.
  EXPECT_EQ(IndexDatasetRaised([&] { master->SetMasterSource(detailSource.get()); }),
            u"RevurOV: People1: Circular data link with data source [ItemsSource] [no error code]");
  EXPECT_EQ(master->MasterSource(), nullptr);
  // Detaches the source from the detail before the fixture tears the detail down.
  detailSource->SetDataSet(nullptr);
}

}  // namespace
}  // namespace revurov
