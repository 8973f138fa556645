// A root table builds its fulltext table engine from its dictionary when
// it creates or opens its files, and frees it with them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/text.h"
#include "server/engines/fulltext_table_engine.h"
#include "server/server_database.h"
#include "server/server_folder.h"
#include "server/server_table.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace revurov::testing {
namespace {

class TnxUnservedFulltextDescriptor : public TnxFulltextDescriptor {
  REVUROV_REGISTERABLE_RECORD(TnxUnservedFulltextDescriptor, TnxFulltextDescriptor, TnxCustomDescriptorClass,
                              (&nxNewNamedDescriptor<TnxBaseCustomDescriptor, TnxUnservedFulltextDescriptor>))
  using TnxFulltextDescriptor::TnxFulltextDescriptor;
};

// ID numbering the records through "ByID"; with a fulltext descriptor of
// one index with one bit-array token index when asked.
std::unique_ptr<TnxDataDictionary> Dictionary(const TnxCustomDescriptorClass* aFulltextClass) {
  // Field 0 is ID and field 1 is Text. The ByID key's Add(0) and the token extractor's field
  // number 1 refer to these positions, so reordering the AddField calls changes what both of them
  // point at.
  auto dict = std::make_unique<TnxDataDictionary>();
  dict->FieldsDescriptor().AddField(u"ID", u"", nxtWord32, 0, 0, true);
  dict->FieldsDescriptor().AddField(u"Text", u"", nxtWideString, 40, 0, false);
  TnxIndexDescriptor* byId =
      dict->IndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo());
  static_cast<TnxCompKeyDescriptor*>(byId->KeyDescriptor())->Add(0);
  // With a null class no custom descriptor is added at all. The "Plain" case uses this, and it
  // expects the table to get no fulltext engine.
  if (aFulltextClass) {
    auto* fulltext =
        static_cast<TnxFulltextDescriptor*>(dict->CustomDescsDescriptor().AddCustom(nxFulltextName, aFulltextClass));
    TnxFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"");
    // Field number 1 is the Text field added above, so the extractor reads its tokens from Text.
    index->TokenExtractorHub().AddFieldTokenExtractor(1, u"Text");
    // The bit-array token index is tied to index number 0 of the table's indices. Each fulltext
    // index built here therefore has exactly one token index, which the first test checks through
    // TokenIndexCount.
    static_cast<TnxBitArrayTokenIndexDescriptor*>(index->TokenIndexHub().AddTokenIndex(u""))->AddIndex(0);
  }
  return dict;
}

class ServerTableFulltextTest : public ServerFixture {
protected:
  // Starts the server, opens a session and opens the temporary folder as a read/write shared
  // database. Every later step reaches tables through db->Folder(), so this has to succeed first.
  ServerTableFulltextTest() {
    Start();
    session = Open();
    TnxAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseOpen(database, u"Path", platform::Utf8ToUtf16(dir.Dir()), nullptr, omReadWrite,
                                    smShared, 1000),
              0u);
    db = static_cast<TnxServerDatabase*>(database);
  }

  // Returns the create's error code instead of asserting. The caller can then check failure codes
  // such as nxeSubEngineNotSupported and whether aTable stayed null.
  uint32_t Create(std::u16string_view aName, const TnxDataDictionary& aDict, TnxServerRootTable*& aTable) {
    return db->Folder()->sfTableCreate(aName, u"", false, aDict, tsPersistent, aTable);
  }
  // A failed open is reported through EXPECT and yields null, so the caller must still ASSERT_NE
  // before using the table.
  TnxServerRootTable* Reopen(std::u16string_view aName) {
    TnxServerRootTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(db->Folder()->sfTableOpen(aName, {}, omReadWrite, smShared, false, table, readOnly), 0u)
        << LastMessage();
    return table;
  }

  TempDir dir;
  TnxServerSession* session = nullptr;
  TnxServerDatabase* db = nullptr;
};

// Each case creates, checks, frees and reopens. The second check shows the engine is built again
// from the dictionary stored in the file, not just kept from the create.
TEST_F(ServerTableFulltextTest, OnlyATableWithAFulltextDescriptorGetsAFulltextEngine) {
  struct Case {
    const char16_t* name;
    const TnxCustomDescriptorClass* fulltext;
  } cases[] = {{u"Plain", nullptr}, {u"Docs", &TnxFulltextDescriptor::ClassInfo()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.name));
    TnxServerRootTable* table = nullptr;
    ASSERT_EQ(Create(c.name, *Dictionary(c.fulltext), table), 0u) << LastMessage();
    // The engine pointer must be non-null exactly when the dictionary carries a fulltext
    // descriptor.
    EXPECT_EQ(table->FulltextEngine() != nullptr, c.fulltext != nullptr);
    table->Free();
    table = Reopen(c.name);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->FulltextEngine() != nullptr, c.fulltext != nullptr);
    // The dynamic_cast yields null for the "Plain" case, so these checks only run for "Docs". They
    // expect the engine to share the table's own indices engine and to mirror the single fulltext
    // index with one token index built by Dictionary.
    if (auto* engine = dynamic_cast<TnxFulltextTableEngine*>(table->FulltextEngine())) {
      EXPECT_EQ(engine->MainIndicesEngine(), table->IndicesEngine());
      ASSERT_EQ(engine->FulltextIndexCount(), 1);
      EXPECT_EQ(engine->FulltextIndex(0).TokenIndexCount(), 1);
    }
    table->Free();
  }
}

// The class is registered only for this test so the dictionary can name it, and it is unregistered
// at the end so later tests never see it.
TEST_F(ServerTableFulltextTest, AnUnservedFulltextClassFailsTheCreate) {
  TnxUnservedFulltextDescriptor::ClassInfo().Register();
  TnxServerRootTable* table = nullptr;
  EXPECT_EQ(Create(u"Docs", *Dictionary(&TnxUnservedFulltextDescriptor::ClassInfo()), table),
            nxeSubEngineNotSupported);
  EXPECT_EQ(table, nullptr);
  // A failed create must leave no table registered in the folder, and the out-pointer stays null.
  EXPECT_EQ(db->Folder()->TableCount(), 0);
  TnxUnservedFulltextDescriptor::ClassInfo().Unregister();
}

}  // namespace
}  // namespace revurov::testing
