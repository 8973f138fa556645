/*
 * Tests for TnxIndexDescriptor. They cover its defaults and the names it refuses, how it follows
 * file renumbering and blocks removal of a file it uses, the order of its validation checks, and
 * how PrepareForCache rewrites it. They also cover case-insensitive engine equality, the stream
 * layout for each duplicate policy and client version, standalone save and load, and
 * IsValidForTable. Most tests build descriptors on the fixture's indices list and files(), adding
 * table fields through AddField first where a key needs them.
 */
#include "dictionary/descriptors/index_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/dictionary_tree_fixture.h"
#include "support/exception_message.h"
#include "support/tagged_bytes.h"

namespace revurov {
namespace {

using testing::CodeOf;
using testing::Contains;
using testing::LoadBytes;
using testing::MessageOf;
using testing::SavedBytes;

// Adds nothing to TableTreeTest; the tests use its indices list, files() and AddField.
class IndexTest : public testing::TableTreeTest {};

TEST_F(IndexTest, CreationDefaultsAndRefusedNames) {
  // A null key class gives a composite key descriptor, as the ClassType check below shows.
  TnxIndexDescriptor index(indices.get(), u"ByName", 1, nullptr);
  EXPECT_EQ(index.IndexEngine(), u"nx1xDefault");
  EXPECT_EQ(index.Dups(), idNone);
  EXPECT_EQ(&index.KeyDescriptor()->ClassType(), &TnxCompKeyDescriptor::ClassInfo());
  EXPECT_EQ(index.IndexFile(), files().FileDescriptor(1));
  // A file number with no file descriptor behind it is accepted here; IndexFile then returns null
  // instead of throwing.
  index.SetFileNumber(9);
  EXPECT_EQ(index.IndexFile(), nullptr);
  // The count is taken before the failing constructions, so the check after the loop shows a
  // refused name leaves no listener registered.
  const int32_t listeners = files().FileChangeListenerCount();
  // Both the empty name and a name holding '*' are refused with nxeInvalidIndexName.
  for (auto bad : {u"", u"a*b"})
    EXPECT_EQ(CodeOf<EnxIndexDescriptorException>([&] { TnxIndexDescriptor i(indices.get(), bad, 0, nullptr); }),
              nxeInvalidIndexName);
  EXPECT_EQ(files().FileChangeListenerCount(), listeners);  // a failed index listens to nothing
}

TEST_F(IndexTest, FollowsItsFileAndRefusesItsRemoval) {
  TnxIndexDescriptor index(indices.get(), u"I", 2, nullptr);
  // Moving file 2 to position 1 renumbers the index from 2 to 1 through its file-change listening.
  files().MoveFile(2, 1);
  EXPECT_EQ(index.FileNumber(), 1);
  // The unchanged count of 3 afterwards shows the refused removal left the file list intact.
  EXPECT_TRUE(Contains(MessageOf<EnxIndexDescriptorException>([&] { files().RemoveFile(1); }),
                       u"Cannot remove file 1 because it is still referenced by an index"));
  EXPECT_EQ(files().FileCount(), 3);
  // File 2 is no longer named by the index, so its removal goes through and the index stays on
  // file 1.
  files().RemoveFile(2);
  EXPECT_EQ(index.FileNumber(), 1);
}

TEST_F(IndexTest, ValidationChecksNameFileAndKey) {
  // File 5 lies past the fixture's files, so CheckValid fails on the file number before it looks
  // at the key.
  TnxIndexDescriptor index(indices.get(), u"I", 5, nullptr);
  EXPECT_TRUE(Contains(MessageOf<EnxIndexDescriptorException>([&] { index.CheckValid(false); }),
                       u"Invalid file number: 5"));
  index.SetFileNumber(0);
  // With a valid file, the empty composite key fails next, and the failure comes from the key
  // descriptor.
  EXPECT_EQ(CodeOf<EnxCompKeyDescriptorException>([&] { index.CheckValid(false); }), nxeInvalidDescriptor);
  AddField(u"F", nxtInt32);
  // Once the key holds field 0, CheckValid passes without throwing.
  static_cast<TnxCompKeyDescriptor*>(index.KeyDescriptor())->Add(0);
  index.CheckValid(false);
}

TEST_F(IndexTest, PrepareForCache) {
  AddField(u"Id", nxtInt32);
  AddField(u"Ref", nxtRefNr);
  // The name differs in case from the one in the list test, yet both are treated as the sequential
  // access index, so the name is matched without case.
  TnxIndexDescriptor sequential(indices.get(), u"SEQUENTIAL access index", 0, &TnxRefKeyDescriptor::ClassInfo());
  sequential.SetDups(idAll);
  sequential.SetIndexEngine(u"Other");
  TnxIndexDescriptor other(indices.get(), u"Other", 0, nullptr);
  // On the sequential index, PrepareForCache resets dups and engine and replaces the key with a
  // no-null composite key on field 1, the RefNr field; other indexes keep their dups and get the
  // CacheKeylessBStarTree engine.
  sequential.PrepareForCache();
  other.PrepareForCache();
  EXPECT_EQ(sequential.Dups(), idNone);
  EXPECT_EQ(sequential.IndexEngine(), u"nx1xDefault");
  auto* key = dynamic_cast<TnxNoNullCompKeyDescriptor*>(sequential.KeyDescriptor());
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->KeyFieldCount(), 1);
  EXPECT_EQ(key->ckdGetKeyField(0)->FieldNumber(), 1);
  EXPECT_EQ(other.Dups(), idAll);
  EXPECT_EQ(other.IndexEngine(), u"CacheKeylessBStarTree");
}

TEST_F(IndexTest, EqualityComparesEngineWithoutCase) {
  TnxIndexDescriptor a(indices.get(), u"I", 0, nullptr), b(indices.get(), u"I", 0, nullptr);
  // The engines differ only in case, and IsEqual still holds; the dups change below is what makes
  // them unequal.
  a.SetIndexEngine(u"Engine");
  b.SetIndexEngine(u"ENGINE");
  EXPECT_TRUE(a.IsEqual(&b));
  b.SetDups(idNull);
  EXPECT_FALSE(a.IsEqual(&b));
  TnxIndexDescriptor c(indices.get(), u"i", 0, nullptr);
  EXPECT_FALSE(a.IsEqual(&c) && c.IndexEngine() == a.IndexEngine());
}

TEST_F(IndexTest, StreamLayoutsPerDuplicatePolicy) {
  TnxIndexDescriptor index(indices.get(), u"I", 0, &TnxRefKeyDescriptor::ClassInfo());
  index.SetDesc(u"d");
  struct Row {
    TnxIndexDups dups;
    uint32_t client;
    uint32_t code;
  };
  // idNone and idAll round-trip at client 20000; idNull needs client 20400, so saving it for 20399
  // throws nxeIncompatibleVersion.
  const Row rows[] = {{idNone, 20000, 0}, {idAll, 20000, 0}, {idNull, 20400, 0}, {idNull, 20399, nxeIncompatibleVersion}};
  for (const Row& r : rows) {
    index.SetDups(r.dups);
    // A nonzero code means saving itself must throw, so there is nothing to load back.
    if (r.code) {
      EXPECT_EQ(CodeOf<EnxIndexDescriptorException>([&] { SavedBytes(index, r.client); }), r.code);
      continue;
    }
    TnxIndexDescriptor back(indices.get(), u"I", 0, &TnxRefKeyDescriptor::ClassInfo());
    LoadBytes(back, SavedBytes(index, r.client));
    EXPECT_EQ(back.Dups(), r.dups);
    EXPECT_EQ(back.Desc(), u"d");
  }
  // Expected version 1 layout: item header, version, engine, description and a boolean (true here,
  // for idAll), then the key's own item header and body.
  const auto v1 = testing::Written([&](TnxWriter& w) {
    testing::WriteItemHeader(w, index.ID());
    w.WriteInteger(int32_t{1});
    w.WriteString(u"nx1xDefault");
    w.WriteString(u"d");
    w.WriteBoolean(true);
    testing::WriteItemHeader(w, index.KeyDescriptor()->ID());
    w.WriteIdent(u"BKD");
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(false);
    w.WriteInteger(int32_t{1});
  });
  index.SetDups(idAll);
  EXPECT_EQ(SavedBytes(index, 47501), v1);
  auto bad = v1;
  // The assert pins the offset, so the patch below changes the version value 1 and no other byte;
  // loading version 3 is refused with nxeIncompatibleStream.
  ASSERT_EQ(bad[12], 1);
  bad[12] = 3;  // the version after the item header
  TnxIndexDescriptor back(indices.get(), u"I", 0, &TnxRefKeyDescriptor::ClassInfo());
  EXPECT_EQ(CodeOf<EnxIndexDescriptorException>([&] { LoadBytes(back, bad); }), nxeIncompatibleStream);
}

TEST_F(IndexTest, StandaloneRoundTripAndUnknownClasses) {
  AddField(u"F", nxtInt32);
  // Built with number 4 on file 2 and no owning list; its key is composite, so Add can be called
  // on it.
  std::unique_ptr<TnxIndexDescriptor> index = TnxIndexDescriptor::CreateStandalone(4, u"ByF", 2);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
  // The saved form starts with the index and key class names, as the header lambda below mimics;
  // reading it back restores Number and FileNumber.
  const auto bytes = testing::Written([&](TnxWriter& w) { index->SaveStandalone(w, 47501); });
  std::unique_ptr<TnxIndexDescriptor> back = testing::ReadAll(bytes, [](TnxReader& r) {
    return TnxIndexDescriptor::CreateStandaloneFromReader(r);
  });
  EXPECT_EQ(back->Number(), 4);
  EXPECT_EQ(back->FileNumber(), 2);
  EXPECT_TRUE(back->IsEqual(index.get()));
  // Only the two class names are written, which is enough to reach the class checks before any
  // body is read.
  auto header = [](std::u16string_view cls, std::u16string_view keyCls) {
    return testing::Written([&](TnxWriter& w) {
      w.WriteString(cls);
      w.WriteString(keyCls);
    });
  };
  auto read = [](const std::vector<uint8_t>& bytes) {
    TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    TnxIndexDescriptor::CreateStandaloneFromReader(r);
  };
  // An unknown index class is refused by name; an unknown key class is refused only after a known
  // index class has been read.
  EXPECT_TRUE(Contains(MessageOf<EnxIndexDescriptorException>([&] { read(header(u"TnxNoIndex", u"TnxRefKeyDescriptor")); }),
                       u"IndexDescriptor class is not supported: TnxNoIndex"));
  EXPECT_TRUE(Contains(MessageOf<EnxIndexDescriptorException>([&] { read(header(u"TnxIndexDescriptor", u"TnxNoKey")); }),
                       u"KeyDescriptor class is not supported: TnxNoKey"));
}

// What a field, key, key field or index names must lie inside the table
// it is checked against.
TEST(IsValidForTable, WhatADescriptorNamesLiesInsideTheTable) {
  TnxDictionaryStartupGuard startup;
  TnxDataDictionary table;
  // Two fields, so the only valid field numbers are 0 and 1.
  TnxFieldDescriptor* id = table.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  table.FieldsDescriptor().AddField(u"Name", u"", nxtWideString, 20, 0, false);
  EXPECT_TRUE(id->IsValidForTable(table));
  // The file count comes from the table, so "the last file" and "a file past the last" follow
  // whatever files it holds.
  const int32_t files = table.FilesDescriptor().FileCount();
  const struct {
    const char* name;
    int32_t file;
    std::vector<int32_t> fields;
    bool valid;
  } cases[] = {
      {"the base file, both fields", 0, {0, 1}, true},
      {"the last file", files - 1, {1}, true},
      {"a file past the last", files, {0}, false},
      {"a negative file", -1, {0}, false},
      {"a field past the last", 0, {0, 2}, false},
      {"a negative field", 0, {-1}, false},
      {"no key field", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null parent builds an index outside any list, checked against the table alone.
    TnxIndexDescriptor index(nullptr, u"I", c.file, nullptr);
    auto* key = static_cast<TnxCompKeyDescriptor*>(index.KeyDescriptor());
    // A key with no fields counts as invalid, so validity starts from non-emptiness.
    bool fieldsValid = !c.fields.empty();
    for (int32_t field : c.fields) {
      TnxKeyFieldDescriptor* keyField = key->Add(field);
      const bool inside = field >= 0 && field < 2;
      EXPECT_EQ(keyField->IsValidForTable(table), inside);
      fieldsValid = fieldsValid && inside;
    }
    EXPECT_EQ(key->IsValidForTable(table), fieldsValid);
    // The index is valid only when both its file number and its key are: file 0 with field 2 fails
    // just as the file past the last with field 0 does.
    EXPECT_EQ(index.IsValidForTable(table), c.valid);
  }
  // Keys of a fixed length name nothing.
  TnxIndexDescriptor byRef(nullptr, u"R", 0, &TnxRefKeyDescriptor::ClassInfo());
  // A reference key has no key fields to check, so it is valid for any table.
  EXPECT_TRUE(byRef.KeyDescriptor()->IsValidForTable(table));
  EXPECT_TRUE(byRef.IsValidForTable(table));
}

}  // namespace
}  // namespace revurov
