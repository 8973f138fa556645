/*
 * Tests the server session's alias, password, client-locale, class-list, database-open and
 * close-inactive calls by the numeric codes each returns. The fixture starts the engine and opens
 * one session in its constructor. Extend installs a TestMonitor that attaches a TPasswordExtender
 * to each session opened afterwards, then reopens the session, so later calls pass through an
 * extender that returns vetoes from a table and logs into log. Most tests run a table of rows
 * whose lambdas capture locals by reference and run in order, so state left by one row is seen by
 * the next.
 */
#include "server/server_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dictionary/descriptors/locale_descriptor.h"
#include "index/index_engines.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/alias_handler.h"
#include "server/server_database.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_engine.h"

namespace revurov::testing {
namespace {

// Records what a component linked to the alias handler hears.
class TListener : public TnxComponent {
public:
  using TnxComponent::TnxComponent;
  // Records the op, then still runs the base handling of the notification.
  void DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) override {
    heard.push_back(aOp);
    TnxComponent::DependentNotify(aSender, aOp, aData);
  }
  // Ops in arrival order; tests count how often one op appears.
  std::vector<TnxNotifyOp> heard;
};

// Vetoes from a table; adds "fromExtender" to the passwords a table open
// tries.
class TPasswordExtender : public TestExtender {
public:
  using TestExtender::TestExtender;
  uint32_t Notify(TnxEngineAction aAction, bool aBefore, TnxEngineArgs aArgs) override {
    // Acts only when the third argument is a pointer, which is taken as the list being built;
    // "fromExtender" goes after whatever the session already put there.
    if (aAction == eaBuildPasswords && aArgs.size() == 3 && aArgs[2].eaKind == TnxEngineArg::Pointer)
      static_cast<TnxUnicodeStrings*>(aArgs[2].eaPointer)->push_back(u"fromExtender");
    // The base does the logging and returns the table's veto, if any.
    return TestExtender::Notify(aAction, aBefore, aArgs);
  }
};

// What TestExtender logs for an action.
std::u16string SessionHeard(TnxEngineAction aAction, bool aBefore) {
  // Action 7 heard before gives "x:07b"; the two characters are decimal digits only for actions
  // below 100.
  return std::u16string(u"x:") + char16_t(u'0' + aAction / 10) + char16_t(u'0' + aAction % 10) + (aBefore ? u"b" : u"a");
}

class ServerSessionTest : public ServerFixture {
protected:
  // Each test begins with a started server and one open session held in session.
  ServerSessionTest() {
    Start();
    session = Open();
  }
  // Extenders on every session opened from now on.
  void Extend(std::map<TnxEngineAction, uint32_t> aVetoes) {
    // A fresh monitor replaces any one made earlier.
    monitor.reset(new TestMonitor(nullptr));
    monitor->SetServerEngine(engine.get());
    monitor->SetActive(true);
    // The veto table is copied into the callback, and only server sessions get an extender.
    monitor->attach = [this, aVetoes](TestMonitor* aMonitor, TnxExtendableServerObject* aObject) {
      if (dynamic_cast<TnxServerSession*>(aObject))
        nxCreateEngineExtender<TPasswordExtender>(aMonitor, aObject, TnxEngineActions{}, aVetoes, &log);
    };
    // Reopened so the session exists after the monitor is active; its creation is the first entry
    // in log (eaCreate, after).
    session = Open();
  }

  TnxServerSession* session = nullptr;
  ComponentPtr<TestMonitor> monitor;
  // Filled by the extenders in SessionHeard's format.
  std::vector<std::u16string> log;
  // Real folder that the "Here" alias points at.
  TempDir dir;
};

// ---- aliases ----

TEST_F(ServerSessionTest, AliasRowsAnswerTheirCodes) {
  // One alias exists first so the "taken" rows have a name to clash with; "SALES" and "sales"
  // clash, so names compare without regard to case.
  ASSERT_EQ(session->AliasAdd(u"Sales", u"/data/sales", false), 0u);
  std::u16string path;
  TnxAliasDescriptors list;
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t result;
  } cases[] = {
      {"add empty", [&] { return session->AliasAdd(u"", u"/x", false); }, 10067},
      {"add malformed", [&] { return session->AliasAdd(u"a/b", u"/x", false); }, 10067},
      {"add taken", [&] { return session->AliasAdd(u"SALES", u"/x", false); }, 10009},
      {"add path with ;", [&] { return session->AliasAdd(u"Other", u"/x;y", false); }, 9986},
      {"get path empty", [&] { return session->AliasGetPath(u"", path); }, 10014},
      {"get path malformed", [&] { return session->AliasGetPath(u" a", path); }, 10067},
      {"get path unknown", [&] { return session->AliasGetPath(u"Nobody", path); }, 10014},
      {"delete empty", [&] { return session->AliasDelete(u""); }, 10014},
      {"delete unknown", [&] { return session->AliasDelete(u"Nobody"); }, 10014},
      {"modify empty", [&] { return session->AliasModify(u"", u"X", u"", false); }, 10014},
      {"modify to a malformed name", [&] { return session->AliasModify(u"Sales", u"a/b", u"", false); }, 10067},
      {"modify to a taken name", [&] { return session->AliasModify(u"Sales", u"sales", u"", false); }, 10009},
  };
  // Every row fails, so afterwards the list holds only Sales.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
  EXPECT_EQ(session->AliasGetList(list), 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->adAlias, u"Sales");

  // Renames and repaths in one call.
  EXPECT_EQ(session->AliasModify(u"Sales", u"Books", u"/b", false), 0u);
  // Preset so the next line shows that a failed lookup empties the out-parameter.
  path = u"stale";
  EXPECT_EQ(session->AliasGetPath(u"Sales", path), 10014u);
  EXPECT_EQ(path, u"");
  // Found in lower case, as for the taken-name rows.
  EXPECT_EQ(session->AliasGetPath(u"books", path), 0u);
  EXPECT_EQ(path, u"/b");
  EXPECT_EQ(session->AliasDelete(u"Books"), 0u);
}

TEST_F(ServerSessionTest, AliasListLeavesOutNamesThatAreNoIdentifiers) {
  // Added through the handler directly, so a name the session would refuse does exist.
  engine->AliasHandler()->Add(u" Spaced", u"/s", false);
  engine->AliasHandler()->Add(u"Good", u"/g", false);
  TnxAliasDescriptors list;
  // The list is not cleared: "Kept" stays in front, "Good" is appended and " Spaced" is left out.
  list.push_back(std::make_unique<TnxAliasDescriptor>(u"Kept", u"/k"));
  EXPECT_EQ(session->AliasGetList(list), 0u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->adAlias, u"Kept");
  EXPECT_EQ(list[1]->adAlias, u"Good");
}

TEST_F(ServerSessionTest, WithoutAliasHandlerEveryAliasOperationNamesItself) {
  // The handler is removed while the engine is inactive, then the engine is restarted and a
  // session is reopened on it.
  engine->SetActive(false);
  engine->SetAliasHandler(nullptr);
  Start();
  session = Open();
  std::u16string path;
  TnxAliasDescriptors list;
  TnxAbstractDatabase* database = nullptr;
  struct Case {
    const char* operation;
    std::function<uint32_t()> call;
  } cases[] = {
      {"AliasAdd", [&] { return session->AliasAdd(u"A", u"/a", false); }},
      {"AliasDelete", [&] { return session->AliasDelete(u"A"); }},
      {"AliasModify", [&] { return session->AliasModify(u"A", u"", u"/b", false); }},
      {"AliasGetList", [&] { return session->AliasGetList(list); }},
      {"AliasGetPath", [&] { return session->AliasGetPath(u"A", path); }},
      {"AliasType = 'Name'",
       [&] { return session->DatabaseOpen(database, u"Name", u"A", nullptr, omReadWrite, smShared, 1000); }},
  };
  for (const Case& c : cases) {
    // Every row fails with the same code, and the message names that row's operation; for
    // DatabaseOpen it names the alias type used.
    EXPECT_EQ(c.call(), 12289u) << c.operation;
    EXPECT_EQ(LastMessage(), std::string(c.operation) + " requires an AliasHandler");
  }
}

TEST_F(ServerSessionTest, AliasChangesAreBroadcastWhateverTheirResult) {
  ComponentPtr<TListener> listener{new TListener(nullptr)};
  // Linked as a dependent of the alias handler and unlinked at the end, while the listener still
  // exists.
  TnxComponent::LinkDependent(engine->AliasHandler(), listener.get());
  EXPECT_EQ(session->AliasAdd(u"A", u"/a", false), 0u);
  EXPECT_EQ(session->AliasAdd(u"A", u"/a", false), 10009u);
  EXPECT_EQ(session->AliasModify(u"A", u"", u"/b", false), 0u);
  EXPECT_EQ(session->AliasDelete(u"A"), 0u);
  std::u16string path;
  EXPECT_EQ(session->AliasGetPath(u"A", path), 10014u);  // reads tell nobody
  // Four changes: two adds (the second failing with 10009), the modify and the delete; the failed
  // add counts, the lookup does not.
  EXPECT_EQ(std::count(listener->heard.begin(), listener->heard.end(), nxn_AliasesChanged), 4);
  TnxComponent::UnlinkDependent(engine->AliasHandler(), listener.get());
}

TEST_F(ServerSessionTest, AnExtenderVetoStopsTheAliasChange) {
  // Only AliasAdd is vetoed; its code comes back unchanged and the handler stays untouched.
  Extend({{eaAliasAdd, 4711}});
  EXPECT_EQ(session->AliasAdd(u"A", u"/a", false), 4711u);
  EXPECT_FALSE(engine->AliasHandler()->IsAlias(u"A"));
  // Not vetoed, but fails because the vetoed add left no alias.
  EXPECT_EQ(session->AliasDelete(u"A"), 10014u);
  // The failed delete is told before, not after.
  EXPECT_EQ(log, (std::vector<std::u16string>{SessionHeard(eaCreate, false), SessionHeard(eaAliasAdd, true),
                                              SessionHeard(eaAliasDelete, true)}));
}

// ---- passwords ----

TEST_F(ServerSessionTest, PasswordRowsAnswerTheirCodes) {
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t result;
  } cases[] = {
      {"add", [&] { return session->PasswordAdd(u"one"); }, 0},
      {"add again", [&] { return session->PasswordAdd(u"one"); }, 10009},
      {"add in other case", [&] { return session->PasswordAdd(u"ONE"); }, 0},
      {"add empty", [&] { return session->PasswordAdd(u""); }, 9986},
      {"remove empty", [&] { return session->PasswordRemove(u""); }, 9986},
      {"remove unknown", [&] { return session->PasswordRemove(u"two"); }, 8712},
      {"remove", [&] { return session->PasswordRemove(u"one"); }, 0},
      {"remove again", [&] { return session->PasswordRemove(u"one"); }, 8712},
  };
  // Rows run in order: "ONE" is a separate password from "one", so passwords compare with case,
  // unlike aliases; after the removals only "ONE" is left.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
  TnxUnicodeStrings tried;
  // With an empty table password only the session's passwords are tried.
  session->ssBuildPasswords(u"A", u"T", u"", tried);
  EXPECT_EQ(tried, TnxUnicodeStrings{u"ONE"});
  EXPECT_EQ(session->PasswordRemoveAll(), 0u);
  // tried is reused; getting exactly {"table"} shows the call replaces its contents rather than
  // appending.
  session->ssBuildPasswords(u"A", u"T", u"table", tried);
  EXPECT_EQ(tried, TnxUnicodeStrings{u"table"});
}

TEST_F(ServerSessionTest, ExtendersMayChangeThePasswordsATableOpenTries) {
  Extend({});
  ASSERT_EQ(session->PasswordAdd(u"p1"), 0u);
  TnxUnicodeStrings tried;
  session->ssBuildPasswords(u"A", u"T", u"table", tried);
  // Order: session passwords, then the table's, then what the extender appends.
  EXPECT_EQ(tried, (TnxUnicodeStrings{u"p1", u"table", u"fromExtender"}));
}

TEST_F(ServerSessionTest, AKickedSessionAnswers9990) {
  // After Kick, calls fail with 9990 and change nothing, as the alias check shows.
  session->Kick();
  EXPECT_EQ(session->PasswordAdd(u"p"), 9990u);
  EXPECT_EQ(session->AliasAdd(u"A", u"/a", false), 9990u);
  EXPECT_FALSE(engine->AliasHandler()->IsAlias(u"A"));
}

// ---- client locale ----

TEST_F(ServerSessionTest, ClientLocaleIsBuiltOnceFromTheOption) {
  struct Case {
    const char16_t* value;
    uint32_t locale;  // 0: none
  } cases[] = {{u"1031", 1031}, {u"abc", 0}, {u"0", 0}, {u"-5", 0}};
  for (const Case& c : cases) {
    // A fresh session per row, because the locale is built on the first ClientDefaultLocale call
    // and kept.
    TnxServerSession* s = Open();
    ASSERT_EQ(s->OptionSet(u"SQL_DEFAULT_LOCALE", c.value), 0u);
    const TnxLocaleDescriptor* first = s->ClientDefaultLocale();
    if (c.locale == 0) {
      EXPECT_EQ(first, nullptr) << platform::Utf16ToUtf8(c.value);
      // Not looked at again.
      ASSERT_EQ(s->OptionSet(u"SQL_DEFAULT_LOCALE", u"1033"), 0u);
      EXPECT_EQ(s->ClientDefaultLocale(), nullptr);
    } else {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->Locale(), c.locale);
      EXPECT_TRUE(first->IsDefaultStringLiteralLocale());
      // The same object on the second call: it is not rebuilt.
      EXPECT_EQ(s->ClientDefaultLocale(), first);
    }
  }
  EXPECT_EQ(session->ClientDefaultLocale(), nullptr);  // no option at all
}

// ---- class lists ----

TEST_F(ServerSessionTest, IndexEngineListLeavesOutCacheEnginesEveryTime) {
  // Both test classes are unregistered before any check, so the registry is restored whatever the
  // results.
  static const TnxRegisterableClass kCacheEngine{u"TnxTestBlobCacheKeyEngine", &TnxBaseIndexEngine::ClassInfo(),
                                                 nullptr};
  static const TnxRegisterableClass kKeyEngine{u"TnxTestKeyEngine", &TnxBaseIndexEngine::ClassInfo(), nullptr};
  kCacheEngine.Register();
  kKeyEngine.Register();
  platform::TStringList first, second;
  const uint32_t r1 = session->GetRegisteredClassList(setIndexEngines, first);
  const uint32_t r2 = session->GetRegisteredClassList(setIndexEngines, second);
  // Listing twice leaves the cache engine registered; it is only missing from the output.
  const bool stillRegistered = TnxBaseIndexEngine::ClassInfo().FindClass(u"TnxTestBlobCacheKeyEngine") != nullptr;
  kCacheEngine.Unregister();
  kKeyEngine.Unregister();
  EXPECT_EQ(r1, 0u);
  EXPECT_EQ(r2, 0u);
  EXPECT_TRUE(stillRegistered);
  EXPECT_NE(first.IndexOf(u"TnxTestKeyEngine"), -1);
  // Both calls give the same list.
  EXPECT_EQ(first.Text(), second.Text());
  EXPECT_EQ(first.IndexOf(u"TnxTestBlobCacheKeyEngine"), -1);
}

TEST_F(ServerSessionTest, ClassListsOfEveryKind) {
  platform::TStringList list;
  // Preset to show that each call replaces the list's contents.
  list.Add(u"old");
  EXPECT_EQ(session->GetRegisteredClassList(setEncryptionEngines, list), 0u);
  ASSERT_GT(list.Count(), 0);
  // The encryption list has an empty entry first.
  EXPECT_EQ(list[0], u"");  // no encryption first
  for (TnxClassListType type : {setAutoIncEngines, setBlobEngines, setDefaultDescriptors, setValidationDescriptors,
                                setRecordDescriptors, setRIActionDescriptors}) {
    EXPECT_EQ(session->GetRegisteredClassList(type, list), 0u) << int(type);
    EXPECT_EQ(list.IndexOf(u"old"), -1);
  }
  // An unknown list type is answered with 8712.
  EXPECT_EQ(session->GetRegisteredClassList(static_cast<TnxClassListType>(200), list), 8712u);
}

// ---- the road to a folder ----

TEST_F(ServerSessionTest, DatabaseOpenResolvesTheFolderFirst) {
  ASSERT_EQ(session->AliasAdd(u"Missing", u"/no/such/folder", false), 0u);
  ASSERT_EQ(session->AliasAdd(u"Here", platform::Utf8ToUtf16(dir.Dir()), false), 0u);
  TnxAbstractDatabase* database = nullptr;
  struct Case {
    const char* name;
    std::u16string type, alias;
    uint32_t result;
    // Null means the message is not checked.
    const char* message;
  } cases[] = {
      {"empty alias", u"Name", u"", 10014, nullptr},
      {"malformed alias", u"name", u"a/b", 10067, nullptr},
      {"unknown alias", u"Name", u"Nobody", 10014, nullptr},
      {"alias of a missing folder", u"Name", u"Missing", 10018, nullptr},
      {"missing path", u"path", u"/no/such/folder", 10018, nullptr},
      {"unknown type", u"Url", u"x", 12289, "AliasType 'Url' not supported"},
  };
  // The type compares without regard to case ("name"), and type "path" takes a folder path instead
  // of an alias.
  for (const Case& c : cases) {
    EXPECT_EQ(session->DatabaseOpen(database, c.type, c.alias, nullptr, omReadWrite, smShared, 1000), c.result)
        << c.name;
    // On every failure database stays null.
    EXPECT_EQ(database, nullptr);
    if (c.message) {
      EXPECT_EQ(LastMessage(), c.message) << c.name;
    }
  }
  // None of them made a folder.
  EXPECT_EQ(engine->FolderCount(), 0);
  // Succeeds for the alias of a real folder, and the database reports the alias it was opened by.
  ASSERT_EQ(session->DatabaseOpen(database, u"Name", u"Here", nullptr, omReadWrite, smShared, 1000), 0u);
  ASSERT_NE(database, nullptr);
  std::u16string alias;
  EXPECT_EQ(database->GetAlias(alias), 0u);
  EXPECT_EQ(alias, u"Here");
  // Released by its own Free call.
  database->Free();
}

TEST_F(ServerSessionTest, ClosingInactiveObjectsAsksTheExtenders) {
  // Only table closing is vetoed: folders are logged before and after, while the vetoed table
  // close is logged only before.
  Extend({{eaCloseInactiveTables, 77}});
  EXPECT_EQ(session->CloseInactiveFolders(), 0u);
  EXPECT_EQ(session->CloseInactiveTables(), 77u);
  EXPECT_EQ(log, (std::vector<std::u16string>{SessionHeard(eaCreate, false),
                                              SessionHeard(eaCloseInactiveFolders, true),
                                              SessionHeard(eaCloseInactiveFolders, false),
                                              SessionHeard(eaCloseInactiveTables, true)}));
}

}  // namespace
}  // namespace revurov::testing
