/*
 * Checks the table descriptors of a data dictionary: paths through nested tables, the names of
 * tables, custom descriptors and constraints, key and bookmark sizes, stream layouts per client,
 * validation, and the caching states. The fixture gives the dictionary a field ID, a nested table
 * Orders with an Int16 field and a record descriptor, and inside Orders a table Lines with a short
 * string field and a record descriptor. Tests reach these through the orders and lines pointers
 * into the tree. Stream tests save bytes, alter them in place with Patch and load them back to
 * reach the error paths. The caching tests then move a dictionary from no caching to cacheable and
 * on to a client cache.
 */
#include "dictionary/descriptors/table_descriptors.h"

#include <gtest/gtest.h>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/startup.h"
#include "dictionary_tree_fixture.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "tests/support/exception_message.h"

namespace revurov::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Replaces the first occurrence of aFrom (same length) in aBytes.
void Patch(Bytes& aBytes, std::string_view aFrom, std::string_view aTo) {
  // If the text is not found or the lengths differ, an assert returns from the helper before
  // copying, so the byte count never changes.
  auto at = std::search(aBytes.begin(), aBytes.end(), aFrom.begin(), aFrom.end());
  ASSERT_NE(at, aBytes.end());
  ASSERT_EQ(aFrom.size(), aTo.size());
  std::copy(aTo.begin(), aTo.end(), at);
}

class TableDescriptorsTest : public ::testing::Test {
protected:
  TableDescriptorsTest() {
    // The final true marks ID as required; AssignOnlyFields later copies it as not required.
    dict.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, true);
    orders = dict.TablesDescriptor().AddTable(u"Orders");
    orders->FieldsDescriptor().AddField(u"Qty", u"", nxtInt16, 0, 0, false);
    orders->AddRecordDescriptor();
    lines = orders->TablesDescriptor().AddTable(u"Lines");
    lines->FieldsDescriptor().AddField(u"Text", u"", nxtShortString, 10, 0, false);
    lines->AddRecordDescriptor();
  }

  // Declared first, so startup is in place before dict is built and lasts until after it is
  // destroyed.
  TnxDictionaryStartupGuard startup;
  TnxDataDictionary dict;
  TnxNestedTableDescriptor* orders = nullptr;
  TnxNestedTableDescriptor* lines = nullptr;
};

TEST_F(TableDescriptorsTest, PathsLeadThroughTheNestedTables) {
  // An empty path is the table itself. Names match without case, and in a path ".." leads to the
  // parent while "." stays on the current table.
  EXPECT_EQ(dict.GetChild(u""), &dict);
  EXPECT_EQ(dict.GetChild(u"Orders:Lines"), lines);
  EXPECT_EQ(dict.GetChild(u"orders:.:LINES"), lines);
  EXPECT_EQ(lines->GetChild(u"..:..:Orders"), orders);
  // The root has no parent, so ".." there fails.
  EXPECT_EQ(CodeOf<EnxBaseTableDescriptorException>([&] { dict.GetChild(u".."); }), nxeTableDoesNotExist);
  EXPECT_EQ(CodeOf<EnxTablesDescriptorException>([&] { dict.GetChild(u"Orders:Nothing"); }), nxeTableDoesNotExist);
  dict.SetEncryptionEngine(u"");
  TnxMemoryStream s;
  dict.WriteToStream(s, 47501);
  s.SetPosition(0);
  TnxDataDictionary named;
  // The name given to ReadFromStream becomes the first part of every full name.
  named.ReadFromStream(s, u"Customers");
  EXPECT_EQ(named.GetChild(u"Orders:Lines")->btdFullName(), u"Customers:Orders:Lines");
}

TEST_F(TableDescriptorsTest, NestedTablesKeepDistinctNames) {
  TnxTablesDescriptor& tables = dict.TablesDescriptor();
  EXPECT_TRUE(Contains(MessageOf<EnxTablesDescriptorException>([&] { tables.AddTable(u"ORDERS"); }),
                       u"Duplicated table name: ORDERS"));
  // An empty name is refused with its own code.
  EXPECT_EQ(CodeOf<EnxTablesDescriptorException>([&] { tables.AddTable(u""); }), nxeInvalidTableName);
  // The lookup of the new name finds the table itself.
  EXPECT_EQ(CodeOf<EnxTablesDescriptorException>([&] { tables.RenameTable(u"Orders", u"ORDERS"); }),
            nxeNameNotUnique);
  // Renaming a table to its exact current name is allowed.
  tables.RenameTable(u"Orders", u"Orders");
  EXPECT_EQ(CodeOf<EnxTablesDescriptorException>([&] { tables.RenameTable(u"Nothing", u"Other"); }),
            nxeTableDoesNotExist);
  tables.RenameTable(u"orders", u"Sales");
  EXPECT_EQ(orders->Name(), u"Sales");
  EXPECT_EQ(tables.GetTableIndexFromName(u"SALES"), 0);
  // An index or a name that does not exist is ignored without raising.
  tables.RemoveTable(5);
  tables.RemoveTable(u"Nothing");
  EXPECT_EQ(tables.TableCount(), 1);
  // Removal by name ignores case.
  tables.RemoveTable(u"sales");
  EXPECT_EQ(tables.TableCount(), 0);
}

TEST_F(TableDescriptorsTest, CustomDescriptorsKeepDistinctNames) {
  TnxCustomDescsDescriptor& customs = dict.CustomDescsDescriptor();
  customs.AddCustom(u"Audit");
  EXPECT_TRUE(Contains(MessageOf<EnxCustomDescsDescriptorException>([&] { customs.AddCustom(u"AUDIT"); }),
                       u"Duplicated custom descriptor name: AUDIT"));
  EXPECT_EQ(CodeOf<EnxCustomDescsDescriptorException>([&] { customs.AddCustom(u""); }), nxeInvalidName);
  TnxDataDictionary other;
  other.CustomDescsDescriptor().AddCustom(u"AUDIT");
  // Found without case, equal only with it.
  EXPECT_EQ(other.CustomDescsDescriptor().GetCustomDescriptorFromName(u"audit"), 0);
  EXPECT_FALSE(customs.IsEqual(&other.CustomDescsDescriptor()));
}

TEST_F(TableDescriptorsTest, KeyAndBookmarkSizesComeFromTheMainIndices) {
  // Index 0 gives dict's key length 8 and bookmark size 32; index 1 is out of bounds.
  EXPECT_EQ(dict.tdGetKeyLen(0), 8u);
  EXPECT_EQ(dict.tdGetBookmarkSize(0), 32u);
  EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { dict.tdGetKeyLen(1); }),
                       u"Index out of bounds: 1"));
  // For orders, whose longest key is 0, a bookmark size of 24 is reported even for index 99, while
  // a key length for 99 is refused.
  EXPECT_EQ(orders->tdGetBookmarkSize(99), 24u);
  EXPECT_EQ(CodeOf<EnxBaseTableDescriptorException>([&] { orders->tdGetKeyLen(99); }), nxeInvalidDescriptorNumber);
  EXPECT_EQ(orders->GetMaxKeyLen(), 0u);
  auto* index = dict.IndicesDescriptor()->AddIndex(u"ByID", 0, idNone);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
  const uint32_t longest = dict.GetMaxKeyLen();
  EXPECT_GT(longest, 4u);
  // An index keyed on ID raises the longest key above 4, and the largest bookmark is that key plus
  // 24.
  EXPECT_EQ(dict.GetMaxBookmarkSize(), longest + 24);
  dict.MakeReadOnly();
  // After MakeReadOnly the maximum comes out the same.
  EXPECT_EQ(dict.GetMaxKeyLen(), longest);
}

TEST_F(TableDescriptorsTest, ConstraintNamesAreUniqueInATable) {
  dict.FieldsDescriptor().FieldDescriptor(0)->SetConstraintName(u"PK");
  auto* index = dict.IndicesDescriptor()->IndexDescriptor(0);
  // Constraint names compare without case; the refused name leaves the index's own name empty.
  EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { index->SetConstraintName(u"pk"); }),
                       u"Constraint name already in use: \"pk\""));
  EXPECT_TRUE(index->ConstraintName().empty());
  index->SetConstraintName(u"AByIndex");
  // Each table has its own register.
  orders->FieldsDescriptor().FieldDescriptor(0)->SetConstraintName(u"PK");
  platform::TStringList names;
  dict.GetConstraints(names);
  ASSERT_EQ(names.Count(), 2);
  // AByIndex comes before PK even though PK was set first, and the PK of orders is not listed.
  EXPECT_EQ(names[0], u"AByIndex");
  EXPECT_EQ(names[1], u"PK");
  EXPECT_EQ(dict.GetConstraintByName(u"pk"), dict.FieldsDescriptor().FieldDescriptor(0));
  EXPECT_TRUE(dict.IsFieldDescValid(*dict.FieldsDescriptor().FieldDescriptor(0)));
  // Removing the field also drops its constraint from the register.
  dict.FieldsDescriptor().RemoveField(0);
  EXPECT_EQ(dict.GetConstraintByName(u"PK"), nullptr);
}

TEST_F(TableDescriptorsTest, InternalIndicesAreLeftOutForOlderClients) {
  // An internal index on orders, built with the 64-bit key class.
  orders->EnsureInternalIndicesDescriptor()->AddIndex(u"$GraveyardLSN", 0, idNone, u"",
                                                      &TnxInt64KeyDescriptor::ClassInfo());
  const std::string section = "InternalIndicesDescriptor";
  auto has = [&](const Bytes& b) { return std::search(b.begin(), b.end(), section.begin(), section.end()) != b.end(); };
  // nxDictInfoStripped is a global flag that a save sets when it leaves something out; it is
  // cleared before and after so that other tests start from false.
  nxDictInfoStripped = false;
  EXPECT_TRUE(has(SavedBytes(*orders, 47005)));
  EXPECT_FALSE(nxDictInfoStripped);
  // Client 40000 gets no internal indices section, and the flag records that the section was left
  // out.
  const Bytes old = SavedBytes(*orders, 40000);
  EXPECT_FALSE(has(old));
  EXPECT_TRUE(nxDictInfoStripped);
  nxDictInfoStripped = false;
}

TEST_F(TableDescriptorsTest, TheTableStreamRefusesWhatItCannotTake) {
  {
    Bytes b = SavedBytes(*orders, 47501);
    // Patch keeps the length equal, so only the class name differs while every length prefix stays
    // valid.
    Patch(b, "TnxBaseRecordDescriptor", "TnxBaseRecordDescriptoX");
    EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { LoadBytes(*orders, b); }),
                         u"RecordDescriptor class is not supported: TnxBaseRecordDescriptoX"));
  }
  {
    // A fields section must name the existing child's own class.
    Bytes b = SavedBytes(*orders, 47501);
    // The replacement is padded with two extra bytes to the same length; the test requires only a
    // nonzero error code.
    Patch(b, "TnxFieldsDescriptor", "TnxFileDescriptor\x07\x07");
    EXPECT_NE(CodeOf<EnxBaseException>([&] { LoadBytes(*orders, b); }), 0u);
  }
  {
    Bytes b = SavedBytes(*orders, 47501);
    // An unknown section name is refused as an incompatible stream.
    Patch(b, "LocaleDescriptor", "LocaleDescriptoX");
    EXPECT_EQ(CodeOf<EnxBaseTableDescriptorException>([&] { LoadBytes(*orders, b); }), nxeIncompatibleStream);
  }
  // Saving for client 15000 is refused outright.
  EXPECT_EQ(CodeOf<EnxBaseTableDescriptorException>([&] { SavedBytes(*orders, 15000); }), nxeIncompatibleVersion);
}

TEST_F(TableDescriptorsTest, TheCachingStateTravelsInTheStream) {
  TnxNestedTableDescriptor* copy = dict.TablesDescriptor().AddTable(u"Copy");
  Bytes b = SavedBytes(*orders, 47501);
  // Only the case of the value changes; reading it still gives tcsNone.
  Patch(b, "$CachingState=tcsNone", "$CachingState=TCSNONE");
  LoadBytes(*copy, b);
  EXPECT_EQ(copy->CachingState(), tcsNone);
  // Read, the table keeps the line in its own custom strings; the state
  // comes from it.
  EXPECT_EQ(copy->CustomStrings().Values(u"$CachingState"), u"TCSNONE");
  // The source has no custom strings, so the $CachingState line is added when the table is
  // written.
  EXPECT_FALSE(orders->HasCustomStrings());
}

TEST_F(TableDescriptorsTest, CheckValidWantsARecordDescriptor) {
  // Removing the record descriptor of orders makes the check of the whole dictionary fail, so
  // CheckValid reaches into nested tables.
  orders->RemoveRecordDescriptor();
  EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { dict.CheckValid(false); }),
                       u"A record descriptor is required"));
  EXPECT_EQ(CodeOf<EnxBaseTableDescriptorException>([&] { dict.CheckValid(false); }), nxeInvalidDescriptor);
}

TEST_F(TableDescriptorsTest, CheckValidAddsStorageForAutoIncAndBlobFields) {
  orders->FieldsDescriptor().AddField(u"No", u"", nxtAutoInc, 0, 0, false);
  orders->FieldsDescriptor().AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
  // CheckValid(true) adds an autoinc descriptor and a heap blob descriptor for the two new field
  // types.
  dict.CheckValid(true);
  ASSERT_NE(orders->AutoIncDescriptor(), nullptr);
  ASSERT_NE(orders->BlobDescriptor(), nullptr);
  EXPECT_EQ(&orders->BlobDescriptor()->ClassType(), &TnxHeapBlobDescriptor::ClassInfo());
}

TEST_F(TableDescriptorsTest, AssignOnlyFieldsCopiesFieldsAndNestedTablesOnly) {
  TnxDataDictionary target;
  // Only fields and nested tables are copied, without indices. The copy's record descriptor is
  // still a heap record with engine Variable and Smart compression.
  target.AssignOnlyFields(dict);
  ASSERT_EQ(target.FieldsDescriptor().FieldCount(), 1);
  EXPECT_FALSE(target.FieldsDescriptor().FieldDescriptor(0)->Required());
  EXPECT_EQ(target.IndicesDescriptor(), nullptr);
  EXPECT_NE(target.GetChild(u"Orders:Lines"), nullptr);
  auto* record = dynamic_cast<TnxHeapRecordDescriptor*>(target.RecordDescriptor());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RecordEngine(), u"Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
}

}  // namespace
}  // namespace revurov::testing

namespace revurov::testing {
namespace {

// Reuses the fixture's dictionary tree, with Orders and Lines.
class CachingTest : public TableDescriptorsTest {};

TEST_F(CachingTest, MakeCacheableAddsWhatACacheableTableNeeds) {
  // Without permission to add, MakeCacheable raises and the state stays tcsNone.
  EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { dict.MakeCacheable(false); }),
                       u"Failed to make table cachable"));
  EXPECT_EQ(dict.CachingState(), tcsNone);
  // With true, it adds the fields, the index and the internal indices checked below.
  dict.MakeCacheable(true);
  EXPECT_EQ(dict.CachingState(), tcsCacheable);
  const TnxFieldsDescriptor& fields = dict.FieldsDescriptor();
  for (std::u16string_view name : {u"$ModifyLSN", u"$InsertLSN", u"$RefNr"}) {
    const int32_t f = fields.GetFieldFromName(name);
    ASSERT_GE(f, 0) << platform::Utf16ToUtf8(name);
    // Each added field is marked in its custom strings as implicit for caching.
    EXPECT_EQ(fields.FieldDescriptor(f)->CustomStrings().Values(u"$Implicit"), u"$Cacheable");
  }
  int32_t modify = -1, insert = -1;
  EXPECT_TRUE(fields.HasModifyLSNField(modify));
  EXPECT_TRUE(fields.HasInsertLSNField(insert));
  const int32_t index = dict.GetIndexFromName(u"$ModifyLSN");
  ASSERT_GE(index, 0);
  // The $ModifyLSN index uses a key class that refuses nulls.
  EXPECT_NE(dynamic_cast<TnxNoNullCompKeyDescriptor*>(dict.IndicesDescriptor()->IndexDescriptor(index)->KeyDescriptor()),
            nullptr);
  ASSERT_NE(dict.InternalIndicesDescriptor(), nullptr);
  for (std::u16string_view name : {u"$GraveyardLSN", u"$GraveyardRefNr", u"$BlobNrCounter"})
    EXPECT_GE(dict.InternalIndicesDescriptor()->GetIndexFromName(name), 0) << platform::Utf16ToUtf8(name);
  EXPECT_TRUE(dict.HasCachingSupport(tcsNone));
  EXPECT_TRUE(dict.HasCachingSupport(tcsCacheable));
  EXPECT_FALSE(dict.HasCachingSupport(tcsIsCache));
  // Again, nothing more is needed.
  const int32_t count = fields.FieldCount();
  dict.MakeCacheable(true);
  EXPECT_EQ(fields.FieldCount(), count);
  dict.CheckValid(true);
  EXPECT_EQ(dict.Version(), 5);
}

TEST_F(CachingTest, AClientCacheDictionaryComesFromACacheableOne) {
  // The blob field and the custom descriptor give MakeCache something to convert and something to
  // drop.
  dict.FieldsDescriptor().AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
  dict.CustomDescsDescriptor().AddCustom(u"Extra");
  dict.MakeCacheable(true);
  orders->MakeCacheable(true);
  dict.SetEncryptionEngine(u"Blowfish");
  // Taken before MakeCache, to check that it is kept as CacheCurrentID.
  const int32_t currentID = dict.CurrentID();
  // Silent: "Lines" cannot be a cache and goes.
  dict.MakeCache(true);
  EXPECT_EQ(dict.CachingState(), tcsIsCache);
  EXPECT_EQ(dict.CacheGuid(), dict.Guid());
  EXPECT_EQ(dict.CacheCurrentID(), currentID);
  // A cache carries neither encryption nor custom descriptors.
  EXPECT_TRUE(dict.EncryptionEngine().empty());
  EXPECT_EQ(dict.CustomDescsDescriptor().CustomCount(), 0);
  // The nested table that could become a cache stayed; the one that could
  // not is gone.
  EXPECT_EQ(dict.TablesDescriptor().TableCount(), 1);
  EXPECT_EQ(orders->TablesDescriptor().TableCount(), 0);
  auto* record = dynamic_cast<TnxHeapRecordDescriptor*>(dict.RecordDescriptor());
  ASSERT_NE(record, nullptr);
  // Record compression switches to the Compressor engine with type 11.
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Compressor");
  EXPECT_EQ(record->RecordCompressionDescriptor()->GetCompressType(), 11);
  ASSERT_NE(dict.InternalIndicesDescriptor(), nullptr);
  EXPECT_EQ(dict.InternalIndicesDescriptor()->IndexCount(), 1);
  EXPECT_EQ(dict.InternalIndicesDescriptor()->IndexDescriptor(0)->Name(), u"$CachedBlobs");
  // The first index keeps the default engine, while the second moves to CacheKeylessBStarTree.
  EXPECT_EQ(dict.IndicesDescriptor()->IndexDescriptor(0)->IndexEngine(), u"nx1xDefault");
  EXPECT_EQ(dict.IndicesDescriptor()->IndexDescriptor(1)->IndexEngine(), u"CacheKeylessBStarTree");
  // A cache cannot be made cacheable again.
  EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { dict.MakeCacheable(true); }),
                       u"Can't make a InCache table Cachable"));

  // The stream carries the cache's identity and state. (The check adds the
  // heaps a reader's check would add.)
  dict.CheckValid(false);
  TnxMemoryStream s;
  dict.WriteToStream(s, 47501);
  s.SetPosition(0);
  TnxDataDictionary back;
  // The name passed here does not matter for the identity and state compared below.
  back.ReadFromStream(s, u"Table");
  EXPECT_EQ(back.CachingState(), tcsIsCache);
  EXPECT_EQ(back.CacheGuid(), dict.Guid());
  EXPECT_EQ(back.CacheCurrentID(), currentID);
  EXPECT_TRUE(back.IsEqual(&dict));
  // Made a cache again: nothing happens.
  back.MakeCache(false);
  EXPECT_EQ(back.CacheCurrentID(), currentID);
}

TEST_F(CachingTest, ATableThatCannotBeACacheEndsInNoneWhenSilent) {
  // lines was never made cacheable; with true, MarkInCache stays silent and leaves it at tcsNone.
  lines->MarkInCache(true);
  EXPECT_EQ(lines->CachingState(), tcsNone);
  // With false, the same situation raises instead.
  EXPECT_TRUE(Contains(MessageOf<EnxBaseTableDescriptorException>([&] { orders->MarkInCache(false); }),
                       u"Only Cachable tables can be marked as InCache"));
  TnxDataDictionary plain;
  plain.FieldsDescriptor().AddField(u"A", u"", nxtInt32, 0, 0, false);
  // A dictionary that was never cacheable gets no cache identity: a null GUID and ID 0.
  plain.MakeCache(true);
  EXPECT_EQ(plain.CacheGuid(), platform::GUID_NULL);
  EXPECT_EQ(plain.CacheCurrentID(), 0);
}

}  // namespace
}  // namespace revurov::testing
