/*
 * Tests the journal engine class registry across storage start-up and shut-down. A start-up guard
 * registers three engine classes, found by name in any case, with kinds 0, 1 and 2, and makes the
 * rollback class the default. Each class's Create builds an engine that reports that kind, and its
 * Check accepts an empty folder. Leaving the guard's scope unregisters the three and clears a
 * default that points at one of them. A default set to an outside class before start-up stays in
 * place.
 */
#include "storage/journal/journal_classes.h"

#include <gtest/gtest.h>

#include "platform/rtl/text.h"
#include "storage/journal/journal_engine.h"
#include "storage/startup.h"
#include "support/temp_dir.h"

namespace revurov {
namespace {

class JournalClassesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The tests watch what start-up registers and clears, so they only hold when no storage is
    // started yet.
    if (nxStorageStartupCount() != 0) GTEST_SKIP() << "storage already started by another test";
    // The current default is saved and cleared so each test starts with none; TearDown puts it
    // back.
    saved_ = nxDefaultJournalEngineClass();
    nxSetDefaultJournalEngineClass(nullptr);
  }
  void TearDown() override { nxSetDefaultJournalEngineClass(saved_); }
  const TnxJournalEngineClass* saved_ = nullptr;
};

TEST_F(JournalClassesTest, StartUpRegistersTheThreeByNameAndMakesTheRollbackJournalTheDefault) {
  EXPECT_EQ(nxFindJournalEngineClass(u"Tnx1xJournalEngine"), nullptr);
  {
    TnxStorageStartupGuard storage;
    struct TCase {
      const char16_t* Name;
      int32_t Kind;
    } cases[] = {{u"Tnx1xJournalEngine", 0}, {u"TNX1XCOMMITJOURNALENGINE", 1}, {u"tnx1xrollbackjournalengine", 2}};
    testing::TempDir dir;
    for (const TCase& c : cases) {
      const TnxJournalEngineClass* found = nxFindJournalEngineClass(c.Name);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Kind, c.Kind);
      auto journal = found->Create(u"1.n$2", platform::PosixFileOps());
      EXPECT_EQ(dynamic_cast<Tnx1xJournalEngine&>(*journal).jeJournalKind(), c.Kind);
      // An empty folder holds no journals, so Check has nothing to replay and must not raise.
      EXPECT_NO_THROW(found->Check(u"", platform::Utf8ToUtf16(dir.Dir())));
    }
    EXPECT_EQ(nxFindJournalEngineClass(u"TnxNoJournal"), nullptr);
    EXPECT_EQ(nxDefaultJournalEngineClass(), &nxRollbackJournalEngineClass());
    EXPECT_EQ(nxDefaultJournalEngineClassName(), u"Tnx1xRollbackJournalEngine");
  }
  EXPECT_EQ(nxDefaultJournalEngineClass(), nullptr);
  EXPECT_EQ(nxFindJournalEngineClass(u"Tnx1xJournalEngine"), nullptr);
}

TEST_F(JournalClassesTest, AnotherDefaultSetBeforeStaysAndOnlyOurOwnIsClearedAtShutDown) {
  // An outside class with null Create and Check; it is only registered and made the default, never
  // called.
  const TnxJournalEngineClass other{u"TOtherJournal", 2, nullptr, nullptr};
  nxRegisterJournalEngineClass(other);
  nxSetDefaultJournalEngineClass(&other);
  {
    TnxStorageStartupGuard storage;
    EXPECT_EQ(nxDefaultJournalEngineClass(), &other);
  }
  EXPECT_EQ(nxDefaultJournalEngineClass(), &other);
  {
    TnxStorageStartupGuard storage;
    // Making one of the guard's own classes the default means shut-down clears it to null. The
    // outside default set earlier is not brought back.
    nxSetDefaultJournalEngineClass(&nxCommitJournalEngineClass());
  }
  EXPECT_EQ(nxDefaultJournalEngineClass(), nullptr);
  nxUnregisterJournalEngineClass(other);
  EXPECT_EQ(nxFindJournalEngineClass(u"TOtherJournal"), nullptr);
}

}  // namespace
}  // namespace revurov
