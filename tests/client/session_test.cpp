/*
 * Tests the client session component against a scripted server engine: log-on with retries,
 * prompts and the platform dialog, properties that need an inactive session, alias operations and
 * the merge of alias names into string lists, table streams, timeouts, the session's interfaces,
 * the per-thread default session, destruction, and implicit databases opened by alias. The
 * SessionTest fixture joins a TnxSession to a ScriptedEngine and swaps the platform beep and
 * log-on dialog hooks for counters. Tests steer the engine through fields such as LogonCodes,
 * Codes and Aliases, then read back Logons, Calls and counts. RaisedBy turns an EnxDatabaseError
 * into a text and code, so cases can be compared in tables.
 */
#include "client/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/database.h"
#include "client/database_error.h"
#include "client/trans_context.h"
#include "engine/abstract_task_info.h"
#include "engine/engine_extender.h"
#include "engine/remote/startup.h"
#include "engine/security_interfaces.h"
#include "lowlevel/objects/interfaced_object.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/sync/platform_interface.h"
#include "platform/locale_text.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "support/engine_fixture.h"
#include "support/scripted_engine.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::ScriptedEngine;
using testing::U8;

// What a call raises as EnxDatabaseError, its text and code.
struct SessionRaised {
  // The default text differs from every expected error text, so a call that raises nothing fails a
  // text comparison; code 0 then means nothing was raised.
  std::string text = "(no exception)";
  uint32_t code = 0;
};
// Catches only EnxDatabaseError, so any other exception still reaches gtest and fails the test;
// when aCall returns normally the default SessionRaised comes back.
SessionRaised RaisedBy(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EnxDatabaseError& e) {
    // The message goes through U8 so it can be compared with the narrow literals used throughout
    // the file.
    return {U8(e.Message()), e.ErrorCode()};
  }
  return {};
}

// The counters are globals because the platform hooks are plain function pointers with no context
// to carry a fixture; the fixture constructor zeroes them for each test.
int gBeeps = 0;
void CountBeep() { ++gBeeps; }
int gDialogs = 0;
// Replaces the platform log-on dialog: it counts each call and answers false, so a refused log-on
// that reaches the dialog is given up rather than retried.
bool RefusingDialog(const std::u16string&, std::u16string&, std::u16string&) {
  ++gDialogs;
  return false;
}

class SessionTest : public ::testing::Test {
protected:
  // The name is set first because every error text carries it ("RevurOV: Session1: ..."); the
  // hooks are in place before any test starts the session.
  SessionTest() {
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    gBeeps = 0;
    gDialogs = 0;
    nxPlatformBeep = &CountBeep;
    nxPlatformLogonDialog = &RefusingDialog;
  }
  // Puts the platform hooks back and clears the last converted exception, so neither the counting
  // hooks nor an error text left by one test reaches the next.
  ~SessionTest() override {
    nxResetPlatformHooks();
    EnxBaseException::SetLastConvertedException(0, u"");
  }

  // A prompt that answers aAnswers in turn (then False), counting its calls.
  void Prompt(std::vector<std::pair<std::u16string, std::u16string>> aAnswers) {
    // aAnswers is captured by value so the handler outlives this call; the prompts counter also
    // counts calls made after the answers run out.
    session->OnLogin = [this, aAnswers](TnxBaseSession* aSender, std::u16string& aUser, std::u16string& aPassword,
                                        bool& aResult) {
      EXPECT_EQ(aSender, session.get());
      // The session must hand the handler aResult as false on each call; a handler that leaves it
      // false therefore gives up the log-on.
      EXPECT_FALSE(aResult);
      // prompts++ yields the old count, so the first call reads answer 0; from then on n only
      // grows, and once it reaches the end of aAnswers the handler answers False.
      size_t n = size_t(prompts++);
      if (n >= aAnswers.size()) return;
      aUser = aAnswers[n].first;
      aPassword = aAnswers[n].second;
      aResult = true;
    };
  }

  // Members are destroyed in reverse order, so the session goes before the engine it uses and both
  // go before the startup guard.
  TnxEngineStartupGuard library;
  ComponentPtr<ScriptedEngine> engine{new ScriptedEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  int prompts = 0;
};

// The whole text of a refused log-on, as the session formats it: its name, the message and the
// bracketed code.
constexpr const char* kRefused = "RevurOV: Session1: Unknown user name or password. [$2734/10036]";
// The text of an operation called while the session is not started; it carries no error code.
constexpr const char* kSessionNotStarted = "RevurOV: Session1: This component must be started when performing this operation. [no error code]";

// ---- log-on ----

TEST_F(SessionTest, LogonRetries) {
  using Answers = std::vector<std::pair<std::u16string, std::u16string>>;
  // One log-on scenario: the results the engine gives in turn, the prompt's answers, and what must
  // follow from them.
  struct Case {
    const char* what;
    int32_t retries;
    bool beep;
    // Results the scripted engine gives successive log-ons, front first; the cases show that once
    // the queue is empty the next log-on is accepted.
    std::deque<uint32_t> logonCodes;
    // An empty Answers still installs a handler, which answers False at once; nullopt installs
    // none, so the platform dialog is reached instead.
    std::optional<Answers> prompt;  // none: no OnLogin handler
    // opens counts log-ons the engine saw; prompts, beeps and dialogs count calls to the handler
    // and the two hooks.
    int opens, prompts, beeps, dialogs;
    bool started;
    const char* currentUser;
  };
  // Five refusing answers, more than any retry count below can use up.
  const Answers wrong(5, {u"who", u"bad"});
  // Traced for "a prompt that keeps refusing": retries 3 with four refusals gives the first
  // attempt plus three retries, so 4 opens, 3 prompts and 3 beeps. Retries 0 gives one open and no
  // prompt, and a handler that answers False stops after one open, one prompt and one beep.
  const Case cases[] = {
      {"no retries: refused at once", 0, true, {10036}, wrong, 1, 0, 0, 0, false, ""},
      {"a prompt that keeps refusing", 3, true, {10036, 10036, 10036, 10036}, wrong, 4, 3, 3, 0, false, ""},
      {"a prompt that answers False", 3, true, {10036}, Answers{}, 1, 1, 1, 0, false, ""},
      {"the second answer is accepted", 3, true, {10036, 10036}, Answers{{u"u1", u"p1"}, {u"u2", u"p2"}}, 3, 2, 2, 0,
       true, "u2"},
      {"no beep when switched off", 3, false, {10036, 10036}, Answers{{u"u1", u"p1"}, {u"u2", u"p2"}}, 3, 2, 0, 0,
       true, "u2"},
      {"another error is not retried", 3, true, {nxeServerNotFound}, wrong, 1, 0, 0, 0, false, ""},
      {"no handler: the platform's dialog on the main thread", 3, true, {10036}, std::nullopt, 1, 0, 1, 1, false, ""},
      {"accepted at once", 3, true, {}, wrong, 1, 0, 0, 0, true, "admin"},
  };
  // One session serves all the cases, so each case resets the engine's queue and log, the counters
  // and the handler, and ends by stopping the session again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->LogonCodes = c.logonCodes;
    engine->Logons.clear();
    prompts = gBeeps = gDialogs = 0;
    session->SetUserName(u"admin");
    session->SetPassword(u"pw");
    session->SetPasswordRetries(c.retries);
    session->SetBeepOnLoginError(c.beep);
    // Clears a handler left by an earlier case, so the "no handler" case really has none.
    session->OnLogin = nullptr;
    if (c.prompt) Prompt(*c.prompt);
    SessionRaised raised = RaisedBy([&] { session->SetActive(true); });
    EXPECT_EQ(int(engine->Logons.size()), c.opens);
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(gBeeps, c.beeps);
    EXPECT_EQ(gDialogs, c.dialogs);
    EXPECT_EQ(session->Active(), c.started);
    EXPECT_EQ(U8(session->CurrentUserName()), c.currentUser);
    EXPECT_EQ(engine->SessionCount(), c.started ? 1 : 0);
    EXPECT_EQ(session->AbstractSession() != nullptr, c.started);
    if (c.started) {
      EXPECT_EQ(raised.code, 0u) << raised.text;
      // Each retry goes out with what the prompt answered.
      if (c.prompts) {
        EXPECT_EQ(U8(engine->Logons.back().UserName), c.currentUser);
      }
    } else if (c.logonCodes.front() == 10036) {
      EXPECT_EQ(raised.text, kRefused);
    } else {
      EXPECT_EQ(raised.code, nxeServerNotFound);
    }
    // Stopping also clears CurrentUserName; on a session that never started it changes nothing.
    session->SetActive(false);
    EXPECT_EQ(engine->SessionCount(), 0);
    EXPECT_TRUE(session->CurrentUserName().empty());
  }
}

// With no user name or password set on the session, the log-on takes the global defaults and the
// default session timeout, and reports "direct" as where it came from.
TEST_F(SessionTest, LogonGoesOutWithDefaultsAndTheEffectiveTimeout) {
  nxDefaultUserName = u"dflt";
  nxDefaultPassword = u"dpw";
  session->SetActive(true);
  // The globals are cleared straight after the start so later tests do not log on with them.
  nxDefaultUserName.clear();
  nxDefaultPassword.clear();
  ASSERT_EQ(engine->Logons.size(), 1u);
  EXPECT_EQ(U8(engine->Logons[0].UserName), "dflt");
  EXPECT_EQ(U8(engine->Logons[0].Password), "dpw");
  EXPECT_EQ(U8(engine->Logons[0].ConnectedFrom), "direct");
  EXPECT_EQ(engine->Logons[0].Timeout, nxDefaultSessionTimeout);
  EXPECT_EQ(U8(session->CurrentUserName()), "dflt");
}

// An exception thrown by OnLogin must pass out of SetActive and leave neither an active session
// nor an engine session behind.
TEST_F(SessionTest, APromptThatRaisesLeavesNoEngineSession) {
  engine->LogonCodes = {10036};
  session->OnLogin = [](TnxBaseSession*, std::u16string&, std::u16string&, bool&) {
    throw EnxBaseException(nxeInvalidParameter);
  };
  // std::exception is enough here, since the test only needs to see that something propagates.
  EXPECT_THROW(session->SetActive(true), std::exception);
  EXPECT_FALSE(session->Active());
  EXPECT_EQ(session->AbstractSession(), nullptr);
  EXPECT_EQ(engine->SessionCount(), 0);
}

// Two refusals are queued but only one log-on goes out: with no handler, no dialog is shown on
// this thread, so the first refusal ends the start.
TEST_F(SessionTest, OffTheMainThreadNoDialogIsShown) {
  engine->LogonCodes = {10036, 10036};
  SessionRaised raised;
  std::thread other([&] { raised = RaisedBy([&] { session->SetActive(true); }); });
  other.join();
  EXPECT_EQ(raised.text, kRefused);
  EXPECT_EQ(gDialogs, 0);
  EXPECT_EQ(engine->Logons.size(), 1u);
  EXPECT_EQ(engine->SessionCount(), 0);
}

// Starting without an engine fails with a code of its own and leaves the session inactive.
TEST_F(SessionTest, NoServerEngine) {
  session->SetServerEngine(nullptr);
  EXPECT_EQ(RaisedBy([&] { session->SetActive(true); }).text,
            "RevurOV: Session1: The session is not connected to a server engine. [$3C69/15465]");
  EXPECT_FALSE(session->Active());
}

// Each setter raises while the session is active and changes nothing; the session stays active
// after all four.
TEST_F(SessionTest, PropertiesThatNeedAnInactiveSession) {
  session->SetActive(true);
  const char* inactive = "RevurOV: Session1: This component must be inactive when performing this operation. [no error code]";
  EXPECT_EQ(RaisedBy([&] { session->SetUserName(u"x"); }).text, inactive);
  EXPECT_EQ(RaisedBy([&] { session->SetPassword(u"x"); }).text, inactive);
  EXPECT_EQ(RaisedBy([&] { session->SetClientLocaleAsDefault(true); }).text, inactive);
  EXPECT_EQ(RaisedBy([&] { session->SetServerEngine(nullptr); }).text, inactive);
  EXPECT_TRUE(session->Active());
}

// ---- operations and their failures ----

TEST_F(SessionTest, FailuresOfTheEngineSessionNameTheSession) {
  // Declared outside the cases so the AliasGetList case can capture it by reference; it outlives
  // every call.
  platform::TStringList list;
  struct Case {
    const char* operation;
    std::function<void(TnxSession&)> call;
  };
  // Each operation name doubles as the key the scripted engine uses in Codes and Calls.
  const Case cases[] = {
      {"AliasAdd", [](TnxSession& s) { s.AddAlias(u"A", u"/a"); }},
      {"AliasDelete", [](TnxSession& s) { s.DeleteAlias(u"A"); }},
      {"AliasModify", [](TnxSession& s) { s.ModifyAlias(u"A", u"B", u""); }},
      {"AliasGetPath", [](TnxSession& s) { s.GetAliasPath(u"A"); }},
      {"AliasGetList", [&list](TnxSession& s) { s.GetAliasNames(&list); }},
      {"PasswordAdd", [](TnxSession& s) { s.PasswordAdd(u"p"); }},
      {"PasswordRemove", [](TnxSession& s) { s.PasswordRemove(u"p"); }},
      {"PasswordRemoveAll", [](TnxSession& s) { s.PasswordRemoveAll(); }},
      {"CloseInactiveTables", [](TnxSession& s) { s.CloseInactiveTables(); }},
      {"CloseInactiveFolders", [](TnxSession& s) { s.CloseInactiveFolders(); }},
  };
  // Each case runs three phases: not started (raises before the engine is reached), started with
  // the engine failing, and started with the engine succeeding; it ends inactive for the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(RaisedBy([&] { c.call(*session); }).text, kSessionNotStarted);
    session->SetActive(true);
    // Widens the ASCII operation name char by char into the u16string key the engine's maps use.
    const std::u16string name(c.operation, c.operation + std::char_traits<char>::length(c.operation));
    // The engine's failure code comes back as an exception whose text the session prefixes with
    // its own name.
    engine->Codes[name] = nxeTableDoesNotExist;
    EXPECT_EQ(RaisedBy([&] { c.call(*session); }).text, "RevurOV: Session1: Table does not exist. [$2728/10024]");
    // One call per failing operation: the session does not retry it.
    EXPECT_EQ(engine->Calls[name], 1);
    EXPECT_TRUE(session->Active());
    // A zero code lets the next call succeed, which brings the call count to 2.
    engine->Codes[name] = 0;
    EXPECT_EQ(RaisedBy([&] { c.call(*session); }).code, 0u);
    EXPECT_EQ(engine->Calls[name], 2);
    session->SetActive(false);
  }
}

// Each Ex form returns its code without asking the engine; Calls staying empty proves none of them
// got through. An empty name gives an invalid alias name on add but an unknown database on delete,
// modify and path.
TEST_F(SessionTest, ArgumentsAreCheckedBeforeTheEngineIsAsked) {
  session->SetActive(true);
  // Starts non-empty: after the empty-name GetAliasPathEx it must be empty, so the out value is
  // cleared even when the check fails.
  std::u16string path = u"stale";
  struct Case {
    const char* what;
    std::function<uint32_t(TnxSession&)> call;
    uint32_t code;
  };
  const Case cases[] = {
      {"add: empty name", [](TnxSession& s) { return s.AddAliasEx(u"", u"/a"); }, nxeInvalidAliasName},
      {"add: bad name", [](TnxSession& s) { return s.AddAliasEx(u"a:b", u"/a"); }, nxeInvalidAliasName},
      {"add: empty path", [](TnxSession& s) { return s.AddAliasEx(u"A", u""); }, nxeInvalidParameter},
      {"delete: empty name", [](TnxSession& s) { return s.DeleteAliasEx(u""); }, nxeUnknownDatabase},
      {"modify: empty name", [](TnxSession& s) { return s.ModifyAliasEx(u"", u"B", u""); }, nxeUnknownDatabase},
      {"modify: nothing new", [](TnxSession& s) { return s.ModifyAliasEx(u"A", u"", u""); }, nxeInvalidParameter},
      {"path: empty name", [&path](TnxSession& s) { return s.GetAliasPathEx(u"", path); }, nxeUnknownDatabase},
      {"names: nil list", [](TnxSession& s) { return s.GetAliasNamesEx(nullptr, true); }, nxeInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(*session), c.code);
  }
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(engine->Calls.empty());
  // The plain forms raise the same codes.
  EXPECT_EQ(RaisedBy([&] { session->GetAliasNames(nullptr); }).text,
            "RevurOV: Session1: Invalid parameter. [$2702/9986]");
  EXPECT_EQ(RaisedBy([&] { session->DeleteAlias(u""); }).code, nxeUnknownDatabase);
  // A nil list is answered without a started session.
  session->SetActive(false);
  // The nil list is checked before the started state, so an inactive session still answers
  // nxeInvalidParameter rather than raising not-started.
  EXPECT_EQ(session->GetAliasNamesEx(nullptr, false), nxeInvalidParameter);
}

// IsAlias is true only when the path look-up succeeds and returns a non-empty path; a failing
// look-up gives false instead of raising.
TEST_F(SessionTest, IsAliasNeedsAPath) {
  engine->Aliases = {{u"Data", u"/data"}, {u"Empty", u""}};
  session->SetActive(true);
  EXPECT_TRUE(session->IsAlias(u"Data"));
  EXPECT_FALSE(session->IsAlias(u"Empty"));
  EXPECT_FALSE(session->IsAlias(u"Missing"));
  engine->Codes[u"AliasGetPath"] = nxeUnknownDatabase;
  EXPECT_FALSE(session->IsAlias(u"Data"));
}

// Names keep the server's order, skipping any the list already holds. Traced for "kept, no case":
// the held list is gamma, X; the server sends Beta, alpha, Beta, ALPHA, Gamma. Beta and alpha are
// added, the second Beta and ALPHA are duplicates, and Gamma matches the held gamma, giving "gamma
// X Beta alpha".
TEST_F(SessionTest, AliasNamesKeepTheServerOrderWithoutDuplicates) {
  engine->Aliases = {{u"Beta", u"/b"}, {u"alpha", u"/a"}, {u"Beta", u"/b2"}, {u"ALPHA", u"/a2"}, {u"Gamma", u"/g"}};
  struct Case {
    const char* what;
    bool caseSensitive;
    bool emptyList;
    uint32_t failure;
    const char* expected;  // the list's text
  };
  // On failure an emptied list stays empty and a kept list stays as it was.
  const Case cases[] = {
      {"emptied, no case", false, true, 0, "Beta alpha Gamma"},
      {"kept, no case", false, false, 0, "gamma X Beta alpha"},
      {"emptied, with case", true, true, 0, "Beta alpha ALPHA Gamma"},
      {"kept, with case", true, false, 0, "gamma X Beta alpha ALPHA Gamma"},
      {"failure after emptying", false, true, nxeServerNotFound, ""},
      {"failure keeps the list", false, false, nxeServerNotFound, "gamma X"},
  };
  session->SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::TStringList list;
    list.SetCaseSensitive(c.caseSensitive);
    list.Add(u"gamma");
    list.Add(u"X");
    int changes = 0;
    // OnChange counts update brackets, so exactly one means the whole merge ran inside a single
    // BeginUpdate/EndUpdate, failure included.
    list.OnChange = [&changes](platform::TStringList&) { ++changes; };
    // A zero code lets the listing succeed.
    engine->Codes[u"AliasGetList"] = c.failure;
    EXPECT_EQ(session->GetAliasNamesEx(&list, c.emptyList), c.failure);
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
      if (i) text += ' ';
      text += U8(list[i]);
    }
    EXPECT_EQ(text, c.expected);
    // One bracket around the whole change, also on failure.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.UpdateCount(), 0);
  }
}

// Names of printable ASCII are told apart by a folded key until the first
// other text; from then on every name, also those seen before, by the
// collation's sort key. Merging must not change at that switch.
TEST_F(SessionTest, AliasNamesMergeTheSameAcrossTheSwitchToSortKeys) {
  // held fills the list first; server is what the engine returns; expected is the list after the
  // merge, with the list kept.
  struct Case {
    const char* what;
    std::vector<std::u16string> held, server, expected;
  };
  const Case cases[] = {
      {"ASCII alone", {u"alpha"}, {u"ALPHA", u"Beta", u"beta ", u"BETA"}, {u"alpha", u"Beta", u"beta "}},
      // Full-width letters differ from ASCII by more than case alone, but
      // the caseless collation merges them; "\u00DF" and "SS" it keeps apart.
      {"switch inside the server's names",
       {u"alpha"},
       {u"ALPHA", u"\uFF21lpha", u"Stra\u00DFe", u"STRASSE", u"Alpha", u"b"},
       {u"alpha", u"Stra\u00DFe", u"STRASSE", u"b"}},
      {"switch inside the held list", {u"x", u"\uFF59"}, {u"X", u"y", u"Y ", u"z"}, {u"x", u"\uFF59", u"Y ", u"z"}},
      {"ignorable control character", {}, {u"a\u0001", u"A", u"r\u00E9sum\u00E9", u"RESUME"},
       {u"a\u0001", u"r\u00E9sum\u00E9", u"RESUME"}},
  };
  session->SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->Aliases.clear();
    // Every server name gets the same path; only the names matter here.
    for (const auto& name : c.server) engine->Aliases.emplace_back(name, u"/p");
    platform::TStringList list;
    for (const auto& name : c.held) list.Add(name);
    ASSERT_EQ(session->GetAliasNamesEx(&list, false), 0u);
    std::vector<std::u16string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    EXPECT_EQ(names, c.expected);
  }
}

// An emptied list takes the names on its lines as they come; the switch
// to sort keys there must tell the names after it apart as the list does,
// with its lines running out or left over.
TEST_F(SessionTest, AnEmptiedListMergesTheSameAcrossTheSwitchToSortKeys) {
  // The model is built by the list's own IndexOf, with the same case setting, over the server's
  // names in order.
  struct Case {
    const char* what;
    std::vector<std::u16string> server;
    bool caseSensitive;
  };
  // The cases put the first non-ASCII name first, midway or last in the reply, or add a control
  // character or case sensitivity.
  const Case cases[] = {
      {"first", {u"\u00C4rger", u"Main", u"\u00E4RGER", u"MAIN", u"Zeta_Long_Name", u"ZETA_long_name"}, false},
      {"midway",
       {u"Alpha", u"Zeta", u"\uFF21lpha", u"ALPHA", u"Stra\u00DFe", u"STRASSE", u"stra\u00DFe", u"zeta", u"New"},
       false},
      {"last", {u"Main", u"MAIN", u"r\u00E9sum\u00E9"}, false},
      {"control character", {u"a\u0001", u"A", u"b", u"B"}, false},
      {"with case", {u"Main", u"\u00C4rger", u"main", u"\u00E4rger", u"\u00C4rger", u"Main"}, true},
  };
  session->SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->Aliases.clear();
    for (const auto& name : c.server) engine->Aliases.emplace_back(name, u"/p");
    platform::TStringList model;
    model.SetCaseSensitive(c.caseSensitive);
    for (const auto& name : c.server)
      if (model.IndexOf(name) < 0) model.Add(name);
    // Makes sure each case has at least one duplicate, so the merge has something to drop.
    ASSERT_LT(model.Count(), static_cast<int>(c.server.size()));  // something to merge
    // Zero, two and twenty old lines: fewer than the names, near them, or more, so the emptied
    // list's lines run out or are left over.
    for (const int held : {0, 2, 20}) {
      SCOPED_TRACE("held " + std::to_string(held));
      platform::TStringList list;
      list.SetCaseSensitive(c.caseSensitive);
      for (int i = 0; i < held; ++i) list.Add(u"old" + std::u16string(static_cast<size_t>(i), u'x'));
      ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
      std::vector<std::u16string> names, expected;
      for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
      for (int i = 0; i < model.Count(); ++i) expected.push_back(model[i]);
      EXPECT_EQ(names, expected);
    }
  }
}

// 600 names, each third one followed by an upper-case copy, give 800 entries. The held list has
// NAME_500 to NAME_699, so Name_500 to Name_599 match held lines caselessly and only Name_0 to
// Name_499 are added, after the 200 held lines: 700 in all, with list[200 + i] == Name_i.
TEST_F(SessionTest, ManyAliasNamesMergeByCaselessEquality) {
  // Enough names that their keys collide in the set and probe on.
  engine->Aliases.clear();
  for (int i = 0; i < 600; ++i) {
    const std::u16string name = u"Name_" + platform::Utf8ToUtf16(std::to_string(i));
    engine->Aliases.emplace_back(name, u"/p");
    if (i % 3 == 0) engine->Aliases.emplace_back(platform::AnsiUpperCase(name), u"/q");
  }
  session->SetActive(true);
  platform::TStringList list;
  for (int i = 500; i < 700; ++i) list.Add(u"NAME_" + platform::Utf8ToUtf16(std::to_string(i)));
  ASSERT_EQ(session->GetAliasNamesEx(&list, false), 0u);
  ASSERT_EQ(list.Count(), 700);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(list[200 + i], u"Name_" + platform::Utf8ToUtf16(std::to_string(i)));
}

// On a new thread the merge's set starts small and grows as the names
// come, placing the keys it holds anew each time: a name met again after
// that must still be found, however the set tells names apart.
TEST_F(SessionTest, AliasNamesMergeWhileTheSetGrows) {
  // caseSensitive chooses how the list compares; a non-empty first is sent ahead of all the other
  // names.
  struct Case {
    const char* what;
    bool caseSensitive;
    std::u16string first;  // makes the set take sort keys from the start
  };
  // "sort keys" begins with a name beyond ASCII; "code units" compares with case; "folded" is
  // caseless ASCII throughout.
  const Case cases[] = {
      {"code units", true, u""},
      {"sort keys", false, u"\u00C4rger"},
      {"folded", false, u""},
  };
  session->SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->Aliases.clear();
    if (!c.first.empty()) engine->Aliases.emplace_back(c.first, u"/p");
    // Each step adds Name_i; when i % 4 is 3 it also repeats the entry at index i / 3 of the list
    // built so far, and when i % 4 is 1 it repeats that entry upper-cased, so duplicates come from
    // far back.
    for (int i = 0; i < 400; ++i) {
      const std::u16string name = u"Name_" + platform::Utf8ToUtf16(std::to_string(i));
      engine->Aliases.emplace_back(name, u"/p");
      // Names from far back, as they were and in upper case.
      const std::u16string& back = engine->Aliases[static_cast<size_t>(i / 3)].first;
      if (i % 4 == 3) engine->Aliases.emplace_back(back, u"/q");
      if (i % 4 == 1) engine->Aliases.emplace_back(platform::AnsiUpperCase(back), u"/q");
    }
    platform::TStringList list, model;
    list.SetCaseSensitive(c.caseSensitive);
    model.SetCaseSensitive(c.caseSensitive);
    for (const auto& alias : engine->Aliases)
      if (model.IndexOf(alias.first) < 0) model.Add(alias.first);
    uint32_t result = 1;
    // The listing runs on a fresh thread that is joined at once; result starts at 1 so a listing
    // that never ran fails the assert.
    std::thread([&] { result = session->GetAliasNamesEx(&list, true); }).join();
    ASSERT_EQ(result, 0u);
    std::vector<std::u16string> names, expected;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    for (int i = 0; i < model.Count(); ++i) expected.push_back(model[i]);
    EXPECT_EQ(names, expected);
  }
}

// A list with a comparison of its own: by code unit.
class OrdinalList : public platform::TStringList {
public:
  // Compares by code unit whatever the list's case setting, so only exact copies count as held.
  int CompareStrings(std::u16string_view a, std::u16string_view b) const override { return a.compare(b); }
};

// For each pair, the list's own IndexOf decides whether the alias counts as held, and the merge
// must agree. "Alpha"/"ALPHA" is held by the caseless list (count 1) but not by the case-sensitive
// or ordinal list (count 2).
TEST_F(SessionTest, AliasNamesSkipWhatTheListsOwnComparisonHolds) {
  const std::pair<std::u16string, std::u16string> pairs[] = {
      {u"Straße", u"STRASSE"}, {u"Résumé", u"resume"}, {u"Résumé", u"RÉSUMÉ"},
      {u"Alpha", u"ALPHA"},    {u"a-b", u"ab"},        {u"Data", u"Data "},
  };
  session->SetActive(true);
  for (const auto& [held, alias] : pairs) {
    SCOPED_TRACE(U8(held) + " / " + U8(alias));
    engine->Aliases = {{alias, u"/p"}};
    platform::TStringList plain;
    platform::TStringList withCase;
    withCase.SetCaseSensitive(true);
    OrdinalList ordinal;
    // The cast gives the braced list one element type, so it deduces to an initializer_list of
    // base pointers.
    for (platform::TStringList* list : {&plain, &withCase, static_cast<platform::TStringList*>(&ordinal)}) {
      list->Add(held);
      const bool holds = list->IndexOf(alias) >= 0;
      ASSERT_EQ(session->GetAliasNamesEx(list, false), 0u);
      EXPECT_EQ(list->Count(), holds ? 1 : 2);
    }
  }
}

TEST_F(SessionTest, AliasListingsStayRightOverManyListings) {
  // The merge's set forgets a listing's keys without wiping its table each
  // time; over enough listings that it must wipe it at last, every listing
  // still gives all its names, its duplicates skipped.
  session->SetActive(true);
  // Each listing sends 1000 names and 100 lower-cased copies of every tenth, so 1000 distinct
  // names are expected.
  constexpr int kNames = 1000;
  const auto listing = [&](int aRound) {
    engine->Aliases.clear();
    for (int i = 0; i < kNames; ++i) {
      // Rounds shift the names by a few, so a key of an earlier listing
      // lies where this one's differ.
      const std::u16string name = u"Name_" + platform::Utf8ToUtf16(std::to_string(i + aRound % 7));
      // Odd rounds send the names upper-cased.
      engine->Aliases.emplace_back(aRound % 2 ? platform::AnsiUpperCase(name) : name, u"/p");
      if (i % 10 == 0) engine->Aliases.emplace_back(platform::AnsiLowerCase(name), u"/q");
    }
  };
  platform::TStringList list;
  for (int round = 0; round < 80; ++round) {
    listing(round);
    ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
    // The list is emptied each round, so exactly kNames lines must remain.
    ASSERT_EQ(list.Count(), kNames) << round;
    // A copy follows every tenth entry, so list index i sits at Aliases index i + (i + 9) / 10;
    // for i = 97 there are 10 copies before it, giving index 107.
    for (int i = 0; i < kNames; i += 97)
      ASSERT_EQ(list[i], engine->Aliases[static_cast<size_t>(i + (i + 9) / 10)].first) << round;
  }
}

TEST_F(SessionTest, EachAliasListingStartsAfresh) {
  // The merge keeps its buffers between listings: neither the names nor
  // the keys of one listing may reach the next.
  session->SetActive(true);
  // The fourth and fifth rounds are the same, so a listing that remembers the last one's keys
  // would drop names there; the empty round must leave an empty list.
  const std::vector<std::vector<std::u16string>> rounds = {
      {u"Alpha", u"Beta", u"Gamma", u"Delta"}, {u"gamma"}, {}, {u"Beta", u"ALPHA"}, {u"Beta", u"ALPHA"}};
  platform::TStringList list;
  int tag = 0;
  for (const auto& round : rounds) {
    engine->Aliases.clear();
    for (const auto& name : round) engine->Aliases.emplace_back(name, u"/p");
    // The old lines' objects must not stay with the new names.
    for (int i = 0; i < list.Count(); ++i) list.SetObjects(i, &tag);
    ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
    std::vector<std::u16string> names;
    for (int i = 0; i < list.Count(); ++i) {
      names.push_back(list[i]);
      EXPECT_EQ(list.Objects(i), nullptr) << i;
    }
    EXPECT_EQ(names, round);
  }
}

// A list whose own comparison runs llDuring once: there it lists aliases
// itself, on the same thread, while the outer listing merges.
class ListingList : public platform::TStringList {
public:
  // std::exchange clears llDuring before calling it, so it runs once even if the nested listing
  // leads back into this comparison.
  int CompareStrings(std::u16string_view a, std::u16string_view b) const override {
    if (llDuring) std::exchange(llDuring, nullptr)();
    return a.compare(b);
  }
  // Mutable because CompareStrings is const.
  mutable std::function<void()> llDuring;
};

// The outer listing still gives Alpha, Beta, Gamma after the nested call has replaced the engine's
// aliases, so its names were already in hand when it began comparing; the inner listing must give
// only its own two names.
TEST_F(SessionTest, AnAliasListingInsideAnotherKeepsBothWhole) {
  engine->Aliases = {{u"Alpha", u"/a"}, {u"Beta", u"/b"}, {u"Alpha", u"/a2"}, {u"Gamma", u"/g"}};
  session->SetActive(true);
  platform::TStringList inner;
  ListingList outer;
  outer.llDuring = [&] {
    engine->Aliases = {{u"Inner", u"/i"}, {u"Gamma", u"/g"}};
    ASSERT_EQ(session->GetAliasNamesEx(&inner, true), 0u);
  };
  ASSERT_EQ(session->GetAliasNamesEx(&outer, true), 0u);
  // An empty llDuring proves the nested listing really ran.
  ASSERT_FALSE(outer.llDuring);
  const auto names = [](const platform::TStringList& l) {
    std::vector<std::u16string> r;
    for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
  };
  EXPECT_EQ(names(outer), (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));
  EXPECT_EQ(names(inner), (std::vector<std::u16string>{u"Inner", u"Gamma"}));
}

// While inactive the list is cleared but not filled, and a nil list is accepted; once active the
// engine's classes are listed, and the result code set here does not stop it.
TEST_F(SessionTest, RegisteredClassListIsClearedAndFilledWhenOpen) {
  engine->RegisteredClasses = {u"One", u"Two"};
  platform::TStringList list;
  list.Add(u"old");
  session->GetRegisteredClassList(TnxClassListType(0), &list);
  EXPECT_EQ(list.Count(), 0);
  session->GetRegisteredClassList(TnxClassListType(0), nullptr);
  session->SetActive(true);
  engine->Codes[u"GetRegisteredClassList"] = nxeInvalidParameter;  // not looked at
  session->GetRegisteredClassList(TnxClassListType(0), &list);
  EXPECT_EQ(list.Count(), 2);
}

// Table streams copy bytes both ways, TableExists reports the engine's answer without allowing
// system tables, and alias and table names are checked before the engine is asked.
TEST_F(SessionTest, TableStreamsAndExistence) {
  EXPECT_EQ(RaisedBy([&] { session->TableExists(u"Data", u"T", u""); }).text, kSessionNotStarted);
  session->SetActive(true);
  engine->Tables = {u"Customers"};
  engine->Streams[u"Customers/Layout"] = "layout bytes";

  auto read = session->TableStreamRead(u"Data", u"Customers", u"", u"Layout");
  ASSERT_TRUE(read);
  // The buffer is sized from the stream and filled from its start.
  std::string bytes(size_t(read->GetSize()), '\0');
  read->Seek(0, platform::TSeekOrigin::soBeginning);
  read->Read(bytes.data(), int64_t(bytes.size()));
  EXPECT_EQ(bytes, "layout bytes");
  session->TableStreamWrite(u"Data", u"Orders", u"", u"Layout", *read);
  EXPECT_EQ(engine->Streams[u"Orders/Layout"], "layout bytes");

  EXPECT_TRUE(session->TableExists(u"Data", u"Customers", u""));
  // LastAllowSystem records the flag the session passed with TableExists.
  EXPECT_FALSE(engine->LastAllowSystem);
  EXPECT_FALSE(session->TableExists(u"Data", u"Orders", u""));
  // Its result code is not looked at.
  engine->Codes[u"TableExists"] = nxeUnknownDatabase;
  EXPECT_TRUE(session->TableExists(u"Data", u"Customers", u""));

  struct Case {
    const char* what;
    std::u16string alias, table;
    uint32_t code;
  };
  const Case cases[] = {
      {"empty alias", u"", u"T", nxeUnknownDatabase},
      {"bad alias", u"a:b", u"T", nxeInvalidAliasName},
      {"empty table", u"Data", u"", nxeTableDoesNotExist},
      {"bad table", u"Data", u"a b?", nxeInvalidTableName},
  };
  // The stream call counts are taken here, so the unchanged total after the cases proves no case
  // reached the engine.
  const int calls = engine->Calls[u"TableStreamRead"] + engine->Calls[u"TableStreamWrite"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TnxMemoryStream stream;
    // An empty alias gives an unknown database and an empty table gives a missing table, while
    // malformed names give codes of their own; the read, the write and TableExists all agree.
    EXPECT_EQ(session->TableStreamReadEx(c.alias, c.table, u"", u"S", stream), c.code);
    EXPECT_EQ(session->TableStreamWriteEx(c.alias, c.table, u"", u"S", stream), c.code);
    EXPECT_EQ(RaisedBy([&] { session->TableExists(c.alias, c.table, u""); }).code, c.code);
  }
  EXPECT_EQ(engine->Calls[u"TableStreamRead"] + engine->Calls[u"TableStreamWrite"], calls);

  engine->Codes[u"TableStreamRead"] = nxeTableDoesNotExist;
  EXPECT_EQ(RaisedBy([&] { session->TableStreamRead(u"Data", u"Gone", u"", u"S"); }).text,
            "RevurOV: Session1: Table does not exist. [$2728/10024]");
}

// ---- timeouts ----

TEST_F(SessionTest, TimeoutIsAppliedInOneBatch) {
  // Setting the timeout on an active session goes to the engine session inside one batch; -1
  // brings back the default, and it takes a second batch.
  session->SetActive(true);
  EXPECT_EQ(session->AbstractSession()->Timeout(), nxDefaultSessionTimeout);
  session->SetTimeout(2500);
  EXPECT_EQ(session->AbstractSession()->Timeout(), 2500u);
  EXPECT_EQ(engine->BatchesBegun, 1);
  EXPECT_EQ(engine->BatchesEnded, 1);
  session->SetTimeout(-1);
  EXPECT_EQ(session->AbstractSession()->Timeout(), nxDefaultSessionTimeout);

  // A failure inside the batch still ends it.
  engine->RaiseOnTimeout = nxeInvalidParameter;
  // The third batch is begun and ended although the timeout change raises inside it.
  EXPECT_THROW(session->SetTimeout(7), std::exception);
  EXPECT_EQ(engine->BatchesBegun, 3);
  EXPECT_EQ(engine->BatchesEnded, 3);
  engine->RaiseOnTimeout = 0;

  // Inactive: only the property changes.
  session->SetActive(false);
  // While inactive only the property changes: no batch begins, and the effective timeout is the
  // value set.
  session->SetTimeout(100);
  EXPECT_EQ(engine->BatchesBegun, 3);
  EXPECT_EQ(session->GetEffectiveTimeout(), 100u);
}

// ---- interfaces ----

TEST_F(SessionTest, SessionRequestsGoToTheEngineSession) {
  platform::TInterfacePtr<InxSessionRequests> requests;
  void* found = nullptr;
  // QueryInterface hands back a raw pointer; the session itself outlives every use of r below.
  ASSERT_EQ(session->QueryInterface(InxSessionRequests::IID, &found), platform::S_OK);
  auto* r = static_cast<InxSessionRequests*>(found);
  // A timeout of 0 makes the request take the session's timeout; the direct form passes its
  // timeout unchanged.
  auto request = [r](uint32_t aTimeout) {
    return r->ProcessRequest(nullptr, 0, 0x700, aTimeout, nullptr, 0, nullptr, nullptr, nmdByteArray, false,
                             nullptr);
  };
  auto direct = [r](uint32_t aTimeout) {
    return r->ProcessRequestDirect(0, 0x700, aTimeout, nullptr, 0, nullptr, nullptr, nmdByteArray);
  };
  // Without an engine session.
  EXPECT_EQ(request(0), nxeServerNotFound);
  EXPECT_EQ(direct(0), nxeServerNotFound);
  r->ProcessPost(nullptr, 0, 0x700, 0, nullptr, 0);
  EXPECT_TRUE(engine->RequestTimeouts.empty());

  session->SetTimeout(3000);
  session->SetActive(true);
  EXPECT_EQ(request(0), 0u);
  EXPECT_EQ(direct(40), 0u);
  r->ProcessPost(nullptr, 0, 0x700, 0, nullptr, 0);
  // 3000 comes from the session timeout for the request and the post, and 40 is the direct call's
  // own value.
  EXPECT_EQ(engine->RequestTimeouts, (std::vector<uint32_t>{3000, 40, 3000}));

  // An engine session without the interface.
  session->SetActive(false);
  // The engine session made after this restart lacks the requests interface, so both forms answer
  // as if there were none.
  engine->AnswerRequests = false;
  session->SetActive(true);
  EXPECT_EQ(request(0), nxeServerNotFound);
  EXPECT_EQ(direct(0), nxeServerNotFound);
}

TEST_F(SessionTest, ClassActivationWithoutAnEngineSessionIsDisconnected) {
  platform::TInterfacePtr<platform::IInterface> made;
  // Without an engine session the activation answers RPC_E_DISCONNECTED and leaves the out pointer
  // empty.
  EXPECT_EQ(session->CreateInstance(platform::TGUID{}, nullptr, platform::IInterface::IID, made),
            platform::RPC_E_DISCONNECTED);
  EXPECT_FALSE(made);
}

// A server's logged-in user; an administrator offers the administration too.
class TUser final : public TnxInterfacedObject, public InxLoggedInUser31000, public InxLoggedInAdministrator31000 {
public:
  TUser(std::u16string aName, bool aAdmin) : name(std::move(aName)), admin(aAdmin) {}
  platform::HRESULT QueryInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return TnxInterfacedObject::QueryInterface(iid, obj);
  }
  int32_t AddRef() noexcept override { return TnxInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TnxInterfacedObject::Release(); }
  std::u16string GetUserName() override { return name; }
  bool GetIsUser() override { return true; }
  bool GetIsAdmin() override { return admin; }
  bool GetHasReadAccess() override { return true; }
  bool GetHasWriteAccess() override { return admin; }
  void ChangePassword(const std::u16string&) override {}
  std::vector<std::u16string> UserList() override { return {name}; }
  std::vector<std::u16string> AdminList() override { return {name}; }
  bool UserExists(const std::u16string& aUserName) override { return aUserName == name; }
  void AddUser(const std::u16string&, const std::u16string&, bool, bool, bool) override {}
  void RemoveUser(const std::u16string&) override {}
  platform::TInterfacePtr<InxModifyUser31000> ModifyUser(const std::u16string&) override { return nullptr; }
  void GrantAdminKey(const std::u16string&) override {}
  void RevokeAdminKey(const std::u16string&) override {}
  void SetUserDisabled(const std::u16string&, bool) override {}
  void SetUserPassword(const std::u16string&, const std::u16string&) override {}
  std::u16string name;
  bool admin = false;

protected:
  // The administrator interface is offered only when admin is set, so a plain user's query for it
  // fails and LoggedInAdministrator comes back empty.
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxLoggedInUser31000>(this, iid, obj) ||
           (admin && nxOfferInterface<InxLoggedInAdministrator31000>(this, iid, obj)) ||
           TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// Answers the security extender interface with the user it was built with and no security monitor.
class TSecurity final : public TnxInterfacedObject, public InxSecurityExtender31000 {
public:
  explicit TSecurity(platform::TInterfacePtr<InxLoggedInUser31000> aUser) : user(aUser) {}
  platform::HRESULT QueryInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return TnxInterfacedObject::QueryInterface(iid, obj);
  }
  int32_t AddRef() noexcept override { return TnxInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TnxInterfacedObject::Release(); }
  platform::TInterfacePtr<InxAbstractSecurityMonitorComponentInfo31000> GetSecurityMonitor() override {
    return nullptr;
  }
  platform::TInterfacePtr<InxLoggedInUser31000> GetLoggedInUser() override { return user; }
  platform::TInterfacePtr<InxLoggedInUser31000> user;

protected:
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxSecurityExtender31000>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// The security extender a server attaches to a session: it answers its
// class only.
class TSecurityExtender final : public TnxBaseEngineExtender {
public:
  // Attached to an engine session, it answers one class ID and refuses all others.
  TSecurityExtender(TnxExtendableServerObject* aSession, platform::TInterfacePtr<InxLoggedInUser31000> aUser)
      : TnxBaseEngineExtender(nullptr, aSession), user(aUser) {}
  platform::HRESULT beeCreateInstance(const platform::TGUID& aClassID, platform::IInterface*,
                                      const platform::TGUID& aInterfaceID, void** aInterface) override {
    *aInterface = nullptr;
    if (!(aClassID == platform::nxGuid("{AB65C05B-90BA-44BC-8D73-09132DE3D55B}"))) return platform::E_NOINTERFACE;
    // Each accepted call builds a fresh TSecurity around the stored user; the local pointer holds
    // it while QueryInterface hands the caller the asked-for interface.
    const platform::TInterfacePtr<TSecurity> security(nxCreate<TSecurity>(user));
    return security->QueryInterface(aInterfaceID, aInterface);
  }
  // Answers 0 for every engine action; the test needs only the class activation.
  uint32_t Notify(TnxEngineAction, bool, TnxEngineArgs) override { return 0; }
  platform::TInterfacePtr<InxLoggedInUser31000> user;
};

TEST_F(SessionTest, ConnectionVersionAndTheLoggedInUser) {
  const std::string notStarted =
      "RevurOV: Session1: This component must be started when performing this operation. [no error code]";
  // Before the start every call here raises not-started, and IsConnected is false.
  EXPECT_FALSE(session->IsConnected());
  EXPECT_EQ(RaisedBy([&] { session->ServerVersion(); }).text, notStarted);
  EXPECT_EQ(RaisedBy([&] { session->LoggedInUser(); }).text, notStarted);
  EXPECT_EQ(RaisedBy([&] { session->LoggedInAdministrator(); }).text, notStarted);
  session->SetActive(true);
  EXPECT_TRUE(session->IsConnected());
  EXPECT_EQ(session->ServerVersion(), session->AbstractSession()->ServerVersion());
  // A server without a security extender.
  EXPECT_FALSE(session->LoggedInUser());
  EXPECT_FALSE(session->LoggedInAdministrator());

  const struct {
    const char* name;
    bool admin;
  } rows[] = {{"a plain user", false}, {"an administrator", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::TInterfacePtr<TUser> user(nxCreate<TUser>(u"anna", row.admin));
    // The extender attaches to the engine session, so the session's look-ups below reach TUser
    // through it.
    auto* extender = nxCreateEngineExtender<TSecurityExtender>(
        session->AbstractSession(), platform::TInterfacePtr<InxLoggedInUser31000>(user.Get()));
    const platform::TInterfacePtr<InxLoggedInUser31000> loggedIn = session->LoggedInUser();
    ASSERT_TRUE(loggedIn);
    EXPECT_EQ(U8(loggedIn->GetUserName()), "anna");
    const platform::TInterfacePtr<InxLoggedInAdministrator31000> admin = session->LoggedInAdministrator();
    // Only the administrator row gets the administrator interface.
    EXPECT_EQ(static_cast<bool>(admin), row.admin);
    if (admin) {
      EXPECT_TRUE(admin->UserExists(u"anna"));
    }
    // Freed before the next row, so each row sees only its own extender.
    extender->Free();
  }
  session->SetActive(false);
  EXPECT_FALSE(session->IsConnected());
}

TEST_F(SessionTest, TaskInfosByIDOnlyFromAnEngineSessionThatMakesThem) {
  void* found = nullptr;
  ASSERT_EQ(session->QueryInterface(InxRemoteTaskInfoCreator::IID, &found), platform::S_OK);
  auto* creator = static_cast<InxRemoteTaskInfoCreator*>(found);
  // Without an engine session no task info is made; the started scripted session makes none
  // either.
  EXPECT_EQ(creator->CreateRemoteTaskInfo(7), nullptr);
  session->SetActive(true);
  // The scripted engine session reaches no server's tasks.
  EXPECT_EQ(creator->CreateRemoteTaskInfo(7), nullptr);
}

class RecordingNotifier : public TnxInterfacedObject, public InxSessionNotifier {
public:
  RecordingNotifier() : TnxInterfacedObject(true) {}
  platform::HRESULT QueryInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return TnxInterfacedObject::QueryInterface(iid, obj);
  }
  int32_t AddRef() noexcept override { return TnxInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TnxInterfacedObject::Release(); }
  // Counts each SessionDisconnected the session passes on.
  void SessionDisconnected() override { ++told; }
  std::atomic<int> told{0};
};

// A notifier registered after the start hears once when the session stops. One registered before
// the start hears when the engine session's notifications report Disconnected, and not again on
// the stop that follows: told stays at 2.
TEST_F(SessionTest, NotifiersHearWhenTheEngineSessionGoes) {
  RecordingNotifier notifier;
  session->SetActive(true);
  session->SessionNotifications()->RegisterNotifier(&notifier);
  session->SetActive(false);
  EXPECT_EQ(notifier.told, 1);

  // Made before the start: registered with the engine session then.
  session->SessionNotifications()->RegisterNotifier(&notifier);
  session->SetActive(true);
  static_cast<TnxSessionNotifications*>(session->AbstractSession()->SessionNotifications())->Disconnected();
  EXPECT_EQ(notifier.told, 2);
  session->SetActive(false);
  EXPECT_EQ(notifier.told, 2);
}

// Four threads wait until all are ready, then ask for the notifications at once; all must get the
// same object, and the engine session holds one registration.
TEST_F(SessionTest, NotificationsAreMadeOnceAcrossThreads) {
  session->SetActive(true);
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  InxSessionNotifications* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = session->SessionNotifications();
    });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  // The winner alone registered with the engine session.
  EXPECT_EQ(static_cast<TnxSessionNotifications*>(session->AbstractSession()->SessionNotifications())->Count(), 1);
}

// ---- default session per thread ----

TEST_F(SessionTest, DefaultSessionPerThread) {
  // A second session, so that making it default shows that the first loses the flag.
  ComponentPtr<TnxSession> second{new TnxSession(nullptr)};
  second->SetName(u"Session2");
  EXPECT_FALSE(session->Default());
  session->SetDefault(true);
  EXPECT_EQ(TnxBaseSession::DefaultSession(), session.get());
  second->SetDefault(true);
  EXPECT_FALSE(session->Default());
  EXPECT_TRUE(second->Default());
  EXPECT_EQ(TnxBaseSession::DefaultSession(), second.get());

  SessionRaised onOther;
  bool firstOnOther = true;
  // Starts at a non-null value so a null afterwards proves the other thread wrote it; firstOnOther
  // starts true for the same reason.
  TnxBaseSession* defaultOnOther = session.get();
  std::thread other([&] {
    // Asking another thread's default session for its flag raises the error shown below; asking a
    // session that is not the default answers false.
    onOther = RaisedBy([&] { second->Default(); });
    firstOnOther = session->Default();
    defaultOnOther = TnxBaseSession::DefaultSession();
  });
  other.join();
  EXPECT_EQ(onOther.text,
            "RevurOV: Session2: Default session has been used in another thread [$2107/8455]");
  EXPECT_FALSE(firstOnOther);
  EXPECT_EQ(defaultOnOther, nullptr);

  // Setting the value it already has changes nothing; setting false clears the thread's default.
  second->SetDefault(true);  // its value already: nothing
  second->SetDefault(false);
  EXPECT_EQ(TnxBaseSession::DefaultSession(), nullptr);
  second->SetDefault(true);
  // Destroying the default session also clears the slot.
  second.reset();
  EXPECT_EQ(TnxBaseSession::DefaultSession(), nullptr);
}

// When a thread ends, its default slot goes with it, so the session no longer counts as default
// and can be made default again here.
TEST_F(SessionTest, AThreadThatEndsLeavesItsDefaultSession) {
  std::thread other([&] { session->SetDefault(true); });
  other.join();
  // The slot is gone with its thread; the session no longer points there.
  EXPECT_FALSE(session->Default());
  session->SetDefault(true);
  EXPECT_TRUE(session->Default());
  session->SetDefault(false);
}

// The session is destroyed on the main thread while it is the owner thread's default; the step
// handshake makes the owner look only after the reset, and it must find the slot empty.
TEST_F(SessionTest, ASessionDestroyedOnAnotherThreadLeavesTheSlot) {
  std::atomic<int> step{0};
  TnxBaseSession* seen = session.get();
  std::thread owner([&] {
    session->SetDefault(true);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen = TnxBaseSession::DefaultSession();
  });
  while (step.load() != 1) std::this_thread::yield();
  session.reset();
  step = 2;
  owner.join();
  EXPECT_EQ(seen, nullptr);
}

// The even sessions are destroyed while their threads wait, so those threads must see null; the
// odd ones see their own session, and after their threads end those sessions are no longer
// default.
TEST_F(SessionTest, ManyThreadsEndWhileSessionsComeAndGo) {
  // Eight threads each make their own session default; half the sessions
  // are destroyed here while their threads still run, then all threads end.
  constexpr int kThreads = 8;
  std::vector<ComponentPtr<TnxSession>> sessions;
  for (int i = 0; i < kThreads; ++i) sessions.emplace_back(new TnxSession(nullptr));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<TnxBaseSession*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      sessions[size_t(i)]->SetDefault(true);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      seen[size_t(i)] = TnxBaseSession::DefaultSession();
    });
  while (ready.load() != kThreads) std::this_thread::yield();
  // Done while every thread is parked on go, so each of these sessions is still its thread's
  // default.
  for (int i = 0; i < kThreads; i += 2) sessions[size_t(i)].reset();
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(seen[size_t(i)], nullptr);
    } else {
      EXPECT_EQ(seen[size_t(i)], sessions[size_t(i)].get());
      // Its thread is gone, and with it the slot.
      EXPECT_FALSE(sessions[size_t(i)]->Default());
    }
  }
}

// ---- destruction ----

TEST_F(SessionTest, DestroyingAnActiveSessionEndsItsEngineSession) {
  // Destroying an active session ends its engine session and leaves nothing depending on the
  // engine, which stays active.
  session->SetActive(true);
  ASSERT_EQ(engine->SessionCount(), 1);
  session.reset();
  EXPECT_EQ(engine->SessionCount(), 0);
  EXPECT_EQ(engine->DependentCount(), 0);
  EXPECT_TRUE(engine->Active());
}

TEST_F(SessionTest, AnEngineThatGoesTakesTheSessionDown) {
  // Freeing the engine stops the session and drops both its engine and its engine session.
  session->SetActive(true);
  engine.reset();
  EXPECT_FALSE(session->Active());
  EXPECT_EQ(session->ServerEngine(), nullptr);
  EXPECT_EQ(session->AbstractSession(), nullptr);
}

// ---- databases by alias ----

class SessionDatabasesTest : public SessionTest {
protected:
  SessionDatabasesTest() {
    // Two aliases and two tables shared by every database test.
    engine->Aliases = {{u"Data", u"/srv/data"}, {u"Other", u"/srv/other"}};
    engine->Tables = {u"Customers", u"Orders"};
  }
};

// OpenDatabase starts the session itself and makes an active implicit database owned by the
// session. Look-ups by alias ignore case, FindDatabase never makes one, and the engine opens the
// database once.
TEST_F(SessionDatabasesTest, OneImplicitDatabasePerAliasInAnyCase) {
  EXPECT_EQ(session->FindDatabase(u"Data"), nullptr);
  TnxDatabase* data = session->OpenDatabase(u"Data");
  EXPECT_TRUE(session->Active());
  EXPECT_TRUE(data->Active());
  EXPECT_TRUE(data->Implicit());
  EXPECT_EQ(data->Owner(), session.get());
  EXPECT_EQ(session->OpenDatabase(u"DATA"), data);
  EXPECT_EQ(session->FindDatabase(u"data"), data);
  EXPECT_EQ(session->FindDatabase(u"Other"), nullptr);  // never made by a look-up
  EXPECT_EQ(engine->Opens.size(), 1u);
  EXPECT_EQ(session->DatabaseCount(), 1);
}

// An implicit database ignores a move to another session and refuses a new alias or path; a change
// of case only is accepted and keeps it findable under the old spelling.
TEST_F(SessionDatabasesTest, AnImplicitDatabaseKeepsItsSessionAndAlias) {
  TnxDatabase* data = session->GetImplicitDatabase(u"Data", true);
  ComponentPtr<TnxSession> other{new TnxSession(nullptr)};
  data->SetSession(other.get());
  EXPECT_EQ(data->Session(), session.get());
  const char* kImplicit = "RevurOV: <unnamed TnxDatabase instance>: AliasName can't be changed for an implicit database [no error code]";
  EXPECT_EQ(RaisedBy([&] { data->SetAliasName(u"Other"); }).text, kImplicit);
  EXPECT_EQ(RaisedBy([&] { data->SetAliasPath(u"/srv"); }).text, kImplicit);
  data->SetAliasName(u"DATA");  // a change of case names the same alias
  EXPECT_EQ(U8(data->AliasName()), "DATA");
  EXPECT_EQ(session->FindDatabase(u"Data"), data);
}

// Each call fails on its argument before any database is made or the session is started.
TEST_F(SessionDatabasesTest, AliasNamesAreCheckedFirst) {
  platform::TStringList list;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {"empty alias", [&] { session->GetImplicitDatabase(u"", true); },
       "RevurOV: Session1: Unknown database. [$271E/10014]"},
      {"invalid alias", [&] { session->OpenDatabase(u"a;b"); }, "RevurOV: Session1: Invalid alias name. \";\" is not a valid character. [$2753/10067]"},
      {"table names: empty alias", [&] { session->GetTableNames(u"", &list); },
       "RevurOV: Session1: Unknown database. [$271E/10014]"},
      {"table names: nil list", [&] { session->GetTableNames(u"Data", nullptr); },
       "RevurOV: Session1: Invalid parameter. [$2702/9986]"},
      {"changed tables: nil list", [&] { session->GetChangedTables(u"Data", nullptr); },
       "RevurOV: Session1: Invalid parameter. [$2702/9986]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RaisedBy(c.call).text, c.text);
  }
  EXPECT_EQ(session->DatabaseCount(), 0);
  EXPECT_FALSE(session->Active());
}

// GetTableNames reuses the one implicit database, opening it if needed and leaving it as active or
// inactive as it found it. On a failing listing the code is raised and the old list is left empty.
TEST_F(SessionDatabasesTest, TableNamesLeaveTheImplicitDatabaseAsTheyFoundIt) {
  struct Case {
    const char* what;
    bool wasActive;
    uint32_t listCode;
  };
  const Case cases[] = {
      {"inactive, listed", false, 0},
      {"active, listed", true, 0},
      {"inactive, the list fails", false, nxeRecordLocked},
      {"active, the list fails", true, nxeRecordLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same implicit database comes back in every case, which keeps DatabaseCount at 1.
    TnxDatabase* data = session->GetImplicitDatabase(u"Data", true);
    data->SetActive(c.wasActive);
    engine->Codes[u"TableGetList"] = c.listCode;
    platform::TStringList list;
    list.Add(u"left over");
    const SessionRaised raised = RaisedBy([&] { session->GetTableNames(u"DATA", &list); });
    EXPECT_EQ(raised.code, c.listCode);
    EXPECT_EQ(data->Active(), c.wasActive);
    if (c.listCode == 0) {
      ASSERT_EQ(list.Count(), 2);
      EXPECT_EQ(U8(list.Strings(0)), "Customers");
    } else {
      EXPECT_EQ(list.Count(), 0);
    }
  }
  EXPECT_EQ(session->DatabaseCount(), 1);
}

// An inactive implicit database lists no changed tables, and asking creates it without opening it;
// once it is opened, the engine's changed table is listed.
TEST_F(SessionDatabasesTest, ChangedTablesOnlyFromAnOpenImplicitDatabase) {
  engine->Changed = {u"Orders"};
  platform::TStringList list;
  session->SetActive(true);
  session->GetChangedTables(u"Data", &list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(session->FindDatabase(u"Data")->Active());
  session->OpenDatabase(u"Data");
  session->GetChangedTables(u"Data", &list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(U8(list.Strings(0)), "Orders");
}

// With the implicit database inactive, TableExists goes to the engine session without opening it;
// once it is open, the question goes to the database, which TableCalls records.
TEST_F(SessionDatabasesTest, TableExistsAsksAnOpenImplicitDatabaseElseTheEngineSession) {
  session->SetActive(true);
  session->GetImplicitDatabase(u"Data", true);
  EXPECT_TRUE(session->TableExists(u"Data", u"Customers", u""));
  EXPECT_EQ(engine->Calls[u"TableExists"], 1);
  EXPECT_TRUE(engine->TableCalls.empty());  // the inactive database was not opened
  session->OpenDatabase(u"Data");
  EXPECT_FALSE(session->TableExists(u"Data", u"Missing", u""));
  EXPECT_EQ(engine->TableCalls, (std::vector<std::u16string>{u"TableExists Missing"}));
}

TEST_F(SessionDatabasesTest, ClosingInactiveLocalDatabasesClosesOnlyImplicitOnes) {
  // Not started, the call raises before anything else.
  EXPECT_EQ(RaisedBy([&] { session->CloseInactiveLocalDatabases(); }).text, kSessionNotStarted);
  TnxDatabase* data = session->OpenDatabase(u"Data");
  TnxDatabase* other = session->OpenDatabase(u"Other");
  ComponentPtr<TnxDatabase> own{new TnxDatabase(nullptr)};
  own->SetSession(session.get());
  own->SetAliasName(u"Data");
  own->SetActive(true);
  // Closes the implicit databases Data and Other but leaves the explicitly made database open, and
  // calls the engine once.
  session->CloseInactiveFolders();
  EXPECT_FALSE(data->Active());
  EXPECT_FALSE(other->Active());
  EXPECT_TRUE(own->Active());
  EXPECT_EQ(engine->Calls[u"CloseInactiveFolders"], 1);
}

// Three databases (one explicit, two implicit) and one transaction context belong to the session
// when it is destroyed.
TEST_F(SessionDatabasesTest, ASessionDestroyedWithImplicitAndExplicitDatabases) {
  ComponentPtr<TnxDatabase> own{new TnxDatabase(nullptr)};
  ComponentPtr<TnxTransContext> context{new TnxTransContext(nullptr)};
  own->SetSession(session.get());
  own->SetAliasName(u"Data");
  context->SetSession(session.get());
  own->SetTransContext(context.get());
  own->SetActive(true);
  session->OpenDatabase(u"Data");
  session->GetImplicitDatabase(u"Other", true);
  EXPECT_EQ(session->DatabaseCount(), 3);
  EXPECT_EQ(session->TransContextCount(), 1);
  session.reset();
  // The implicit ones went with the session, each once (the sanitizer
  // build sees a second free); the others are left without a session.
  EXPECT_EQ(engine->DatabasesFreed, 2);
  EXPECT_FALSE(own->Active());
  EXPECT_EQ(own->Session(), nullptr);
  EXPECT_EQ(context->Session(), nullptr);
  EXPECT_EQ(engine->SessionCount(), 0);
  // Its context, brought up first, has no session either.
  EXPECT_EQ(RaisedBy([&] { own->SetActive(true); }).text,
            "RevurOV: <unnamed TnxTransContext instance>: No owning session [no error code]");
}

// Freeing the implicit, default database first removes it from the session's alias look-up,
// default, database count and components; opening the alias again makes a new active one.
TEST_F(SessionDatabasesTest, AnImplicitDatabaseFreedFirstLeavesItsAlias) {
  TnxDatabase* data = session->OpenDatabase(u"Data");
  data->SetDefault(true);
  platform::TComponent::Free(data);
  EXPECT_EQ(session->FindDatabase(u"Data"), nullptr);
  EXPECT_EQ(session->DefaultDatabase(), nullptr);
  EXPECT_EQ(session->DatabaseCount(), 0);
  EXPECT_EQ(session->ComponentCount(), 0);
  TnxDatabase* again = session->OpenDatabase(u"Data");
  EXPECT_TRUE(again->Active());
  session.reset();
}

}  // namespace
}  // namespace revurov
