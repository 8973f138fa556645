// The session component over the remote engine to the test command handler
// on 127.0.0.1 (the tests' private network namespace).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/database_error.h"
#include "client/session.h"
#include "engine/abstract_session.h"
#include "engine/name_rules.h"
#include "engine/remote/remote_session.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/locale_text.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "support/remote_engine_fixture.h"
#include "support/tagged_bytes.h"
#include "support/u8_text.h"
#include "support/within.h"

namespace revurov {
namespace {

using testing::TTestCommandHandler;
using testing::U8;
using testing::Within;
using namespace std::chrono_literals;
using Logins = std::vector<std::pair<std::u16string, std::u16string>>;

class RemoteSessionComponentTest : public testing::RemoteEngineFixture {
protected:
  explicit RemoteSessionComponentTest(testing::TServing aServing = testing::TServing::Scripted)
      : RemoteEngineFixture(aServing) {
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    session->SetBeepOnLoginError(false);
  }
  // Destroyed before the engine and the transport.
  testing::ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
};

// Also against a real server engine.
class RemoteSessionComponentModes : public RemoteSessionComponentTest,
                                    public ::testing::WithParamInterface<testing::TServing> {
protected:
  RemoteSessionComponentModes() : RemoteSessionComponentTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Serving, RemoteSessionComponentModes,
                         ::testing::Values(testing::TServing::Scripted, testing::TServing::InProcess),
                         testing::ServingName);

TEST_P(RemoteSessionComponentModes, RefusedTwiceThenAccepted) {
  session->SetUserName(u"guest");
  session->SetPassword(u"nothing");
  Logins answers = {{u"admin", u"wrong"}, {u"admin", u"secret"}};
  size_t asked = 0;
  session->OnLogin = [&](TnxBaseSession*, std::u16string& aUser, std::u16string& aPassword, bool& aResult) {
    if (asked >= answers.size()) return;
    aUser = answers[asked].first;
    aPassword = answers[asked].second;
    ++asked;
    aResult = true;
  };
  session->SetActive(true);
  EXPECT_EQ(handler->Logins(), (Logins{{u"guest", u"nothing"}, {u"admin", u"wrong"}, {u"admin", u"secret"}}));
  EXPECT_EQ(U8(session->CurrentUserName()), "admin");
  EXPECT_EQ(handler->Sessions().size(), 1u);
  session->SetActive(false);
  // The end of the session reaches the server on its own thread.
  EXPECT_TRUE(Within(10s, [&] { return handler->Sessions().empty(); }));
}

TEST_F(RemoteSessionComponentTest, TheRefusalCarriesTheServersText) {
  struct Case {
    const char* what;
    std::u16string serverText;
    const char* expected;
  };
  const Case cases[] = {
      {"the server's own", u"Account locked for guest",
       "RevurOV: Session1: Account locked for guest [$2734/10036]"},
      // The failed start leaves the last text in the thread's slot; it must
      // not be taken for the next refusal.
      {"the table text", u"", "RevurOV: Session1: Unknown user name or password. [$2734/10036]"},
  };
  session->SetUserName(u"guest");
  session->SetPasswordRetries(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handler->Configure([&](TTestCommandHandler& h) { h.RefusalText = c.serverText; });
    std::string text = "(no exception)";
    try {
      session->SetActive(true);
    } catch (const EnxDatabaseError& e) {
      text = U8(e.Message());
      EXPECT_EQ(e.ErrorCode(), 10036u);
    }
    EXPECT_EQ(text, c.expected);
    EXPECT_FALSE(session->Active());
    EXPECT_EQ(session->AbstractSession(), nullptr);
    EXPECT_TRUE(handler->Sessions().empty());
    EXPECT_EQ(engine->SessionCount(), 0);
  }
}

TEST_F(RemoteSessionComponentTest, AliasNamesFromTheServer) {
  handler->Configure([](TTestCommandHandler& h) {
    h.Aliases = {{u"Main", u"/m"}, {u"Archive", u"/a"}, {u"main", u"/m2"}, {u"Zeta", u"/z"}};
  });
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  platform::TStringList list;
  list.Add(u"ZETA");
  EXPECT_EQ(session->GetAliasNamesEx(&list, false), 0u);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(U8(list[0]), "ZETA");
  EXPECT_EQ(U8(list[1]), "Main");
  EXPECT_EQ(U8(list[2]), "Archive");
  session->GetAliasNames(&list);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(U8(list[2]), "Zeta");
}

TEST_F(RemoteSessionComponentTest, AliasNamesOverTheWire) {
  const std::u16string longest(128, u'L');  // the longest name an alias may have
  std::u16string longestOtherCase = longest;
  longestOtherCase.back() = u'l';
  struct Case {
    const char* what;
    std::vector<std::u16string> server;
    bool caseSensitive;
    std::vector<std::u16string> expected;  // emptied first
  };
  const Case cases[] = {
      {"no aliases", {}, false, {}},
      {"case duplicates, no case", {u"Main", u"main", u"Zeta", u"MAIN", u"zeta"}, false, {u"Main", u"Zeta"}},
      {"case duplicates, with case", {u"Main", u"main", u"Main"}, true, {u"Main", u"main"}},
      {"the longest names", {longest, longestOtherCase, longest + u"X", u"short"}, false, {longest, u"short"}},
      {"the longest names, with case", {longest, longestOtherCase, longest}, true, {longest, longestOtherCase}},
  };
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases.clear();
      for (const auto& name : c.server) h.Aliases.emplace_back(name, u"/p/" + name);
    });
    platform::TStringList list;
    list.SetCaseSensitive(c.caseSensitive);
    list.Add(u"old");
    ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
    std::vector<std::u16string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    EXPECT_EQ(names, c.expected);
  }
}

// The name listing passes over the paths without converting them: paths
// of every encoding and length, one crossing the reader's buffer, must
// leave the names in order; the descriptor listing still has them whole.
TEST_F(RemoteSessionComponentTest, AliasNamesPassOverPathsOfEveryEncoding) {
  const std::vector<std::pair<std::u16string, std::u16string>> aliases = {
      {u"Empty", u""},
      {u"Ansi", u"/data/a"},
      {u"Long", u"/" + std::u16string(300, u'l')},
      {u"Crossing", u"/" + std::u16string(6000, u'c')},
      {u"Utf8", u"/d\u00e4ta/\u20ac"},
      {u"Wide", u"/\u00e4"},
      {u"Last", u"/z"},
  };
  handler->Configure([&](TTestCommandHandler& h) { h.Aliases = aliases; });
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  platform::TStringList list;
  ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
  std::vector<std::u16string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  std::vector<std::u16string> expected;
  for (const auto& alias : aliases) expected.push_back(alias.first);
  EXPECT_EQ(names, expected);

  TnxAliasDescriptors descriptors;
  ASSERT_EQ(session->AbstractSession()->AliasGetList(descriptors), 0u);
  ASSERT_EQ(descriptors.size(), aliases.size());
  for (size_t i = 0; i < aliases.size(); ++i) {
    EXPECT_EQ(descriptors[i]->adAlias, aliases[i].first);
    EXPECT_EQ(descriptors[i]->adPath, aliases[i].second) << U8(aliases[i].first);
  }
}

// Names that come as ASCII bytes are checked, widened and keyed on the
// way in; the list must end as one merged by searching it with its own
// comparison would. Characters next to the letters ('@' '[' ']' '^' '_'
// '{' '}' '~') differ from letters by the case bit alone, lengths run
// across the eight-byte words, held lines beyond ASCII switch the keys to
// sort keys, a Turkish collation takes the ASCII keys away, and a sorted
// list puts the names in its own order.
TEST_F(RemoteSessionComponentTest, AliasNamesFromTheWireMergeAsTheListCompares) {
  struct Locale {
    std::string saved = platform::UserLocale();
    ~Locale() { platform::SetUserLocale(saved); }
  } locale;
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  const std::u16string serverChars = u"AZazIi@[]^_{}~09 -$:`";
  const std::vector<std::u16string> heldBeyondAscii = {u"Stra\u00DFe", u"\u00C4rger", u"\uFF21b", u"I\u0307", u"\u0131"};
  std::mt19937 random(20261212);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const auto randomName = [&] {
    std::u16string name;
    const size_t length = pick(4) == 0 ? pick(3) : 1 + pick(19);
    for (size_t i = 0; i < length; ++i) name += serverChars[pick(serverChars.size())];
    return name;
  };
  for (int trial = 0; trial < 60; ++trial) {
    const bool caseSensitive = trial % 3 == 2;
    const bool emptyList = trial % 2 == 1;
    const bool turkish = trial % 5 == 4;
    const bool sorted = trial % 7 == 3;
    SCOPED_TRACE("trial " + std::to_string(trial));
    platform::SetUserLocale(turkish ? "tr_TR" : "de_DE");
    std::vector<std::u16string> server;
    for (size_t i = 0, n = 1 + pick(40); i < n; ++i) {
      // Now and then a name again, in another case.
      if (!server.empty() && pick(3) == 0) {
        std::u16string again = server[pick(server.size())];
        for (char16_t& c : again)
          if (pick(2)) c = c >= u'a' && c <= u'z' ? c - 32 : (c >= u'A' && c <= u'Z' ? c + 32 : c);
        server.push_back(again);
      } else {
        server.push_back(randomName());
      }
    }
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases.clear();
      for (const auto& name : server) h.Aliases.emplace_back(name, u"/p");
    });
    platform::TStringList list;
    list.SetCaseSensitive(caseSensitive);
    list.SetSorted(sorted);
    for (size_t i = 0, n = pick(4); i < n; ++i)
      list.Add(pick(2) ? heldBeyondAscii[pick(heldBeyondAscii.size())] : server[pick(server.size())]);

    // What searching the list itself gives.
    platform::TStringList model;
    model.SetCaseSensitive(caseSensitive);
    model.SetSorted(sorted);
    if (!emptyList)
      for (int i = 0; i < list.Count(); ++i) model.Add(list[i]);
    for (const auto& name : server)
      if (nxValidateAliasName(name, false) == 0 && model.IndexOf(name) < 0) model.Add(name);

    ASSERT_EQ(session->GetAliasNamesEx(&list, emptyList), 0u);
    std::vector<std::u16string> names, expected;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    for (int i = 0; i < model.Count(); ++i) expected.push_back(model[i]);
    ASSERT_EQ(names, expected);
  }
}

// A name is handed on from the reader's buffer once its path has been
// passed over; where that pass refills the buffer, the name must have
// been kept apart. A first path of every length near the buffer's size
// puts the next names, their paths and their tags on every side of the
// buffer's end.
TEST_F(RemoteSessionComponentTest, AliasNamesWhereverTheReadersBufferBreaks) {
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  for (size_t padding = 4040; padding <= 4100; ++padding) {
    SCOPED_TRACE("padding " + std::to_string(padding));
    const std::vector<std::pair<std::u16string, std::u16string>> aliases = {
        {u"Pad", u"/" + std::u16string(padding, u'x')},
        {u"Name1", u"/p"},
        {u"Second_Name", u"/q"},
        {u"name1", u"/r"},
        {u"Bad:Name", u"/s"},
        {u"Last", u"/" + std::u16string(5000, u'y')},  // so that a refill writes over the whole buffer
    };
    handler->Configure([&](TTestCommandHandler& h) { h.Aliases = aliases; });
    platform::TStringList list;
    ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
    std::vector<std::u16string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Pad", u"Name1", u"Second_Name", u"Last"}));
  }
}

// The names are read where the reply lies, entries of short ASCII texts
// straight from its bytes, the reader taking over at the first other
// entry. A reply cut anywhere must fail with the code and text of the
// descriptor listing, which reads every value with the reader, and a whole
// one must give that listing's names less the list's duplicates, whatever
// follows the list's end.
TEST_F(RemoteSessionComponentTest, AliasNamesOfAReplyCutAnywhereFailAsTheReaderFailsIt) {
  const std::string longest(128, 'N');
  using Entries = std::vector<std::pair<std::string, std::string>>;  // 8-bit texts (long ones as such)
  const Entries fast = {{"Main", "/m"}, {"main", "/m2"}, {"Bad:Name", "/b"}, {" Lead", "/l"}, {"Zeta", ""},
                        {longest, "/n"}, {longest + "X", "/o"}};
  struct Case {
    const char* what;
    Entries tail;  // after the fast ones
  };
  const Case cases[] = {
      {"a name beyond ASCII midway", {{"M\xE4rz", "/x"}, {"Ok", "/y"}, {"OK", "/y2"}}},
      {"a long path midway", {{"Long", "/" + std::string(300, 'p')}, {"After", "/a"}}},
      {"a long name midway", {{std::string(256, 'L'), "/l"}, {"After", "/a"}}},
      {"the fast entries alone", {}},
  };
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TaggedBytes reply = testing::Written([&](TnxWriter& w) {
      w.WriteListBegin();
      for (const Entries* entries : {&fast, &c.tail})
        for (const auto& [alias, path] : *entries) {
          w.WriteAnsiString(alias);
          w.WriteAnsiString(path);
        }
      w.WriteListEnd();
      w.WriteBoolean(true);  // not read
    });
    for (size_t cut = 0; cut <= reply.size(); ++cut) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      handler->Script(nxnmSessionAliasGetList,
                      testing::Fixed(0, std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(cut))));
      platform::TStringList list;
      list.Add(u"old");
      const uint32_t result = session->GetAliasNamesEx(&list, true);
      uint32_t code = 0;
      std::u16string text;
      if (result != 0) EnxBaseException::GetLastConvertedException(code, text);
      TnxAliasDescriptors descriptors;
      const uint32_t expectedResult = session->AbstractSession()->AliasGetList(descriptors);
      ASSERT_EQ(result, expectedResult);
      if (result != 0) {
        uint32_t expectedCode = 0;
        std::u16string expectedText;
        EnxBaseException::GetLastConvertedException(expectedCode, expectedText);
        EXPECT_EQ(code, expectedCode);
        // The text up to the data that comes with it (the session's uptime among them).
        const auto message = [](const std::u16string& aText) { return U8(aText.substr(0, aText.find(u"<[--!"))); };
        EXPECT_EQ(message(text), message(expectedText));
        EXPECT_NE(message(text), "");
        EXPECT_EQ(list.Count(), 0);
        continue;
      }
      platform::TStringList model;
      for (const auto& descriptor : descriptors)
        if (model.IndexOf(descriptor->adAlias) < 0) model.Add(descriptor->adAlias);
      std::vector<std::u16string> names, expected;
      for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
      for (int i = 0; i < model.Count(); ++i) expected.push_back(model[i]);
      EXPECT_EQ(names, expected);
      EXPECT_GE(names.size(), 3u);
    }
  }
  handler->Script(nxnmSessionAliasGetList, {});
}

// Names taken straight from the reply reach the list in runs; refused
// names, duplicates and an entry the reader must take can come anywhere
// in a run or at its ends, and the list must end as one merged name by
// name would.
TEST_F(RemoteSessionComponentTest, AliasNamesInLongRepliesMergeInOrder) {
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  for (const size_t odd : {0, 62, 63, 64, 65, 127, 128, 199}) {
    SCOPED_TRACE("odd entries at " + std::to_string(odd));
    std::vector<std::pair<std::u16string, std::u16string>> aliases;
    for (size_t i = 0; i < 200; ++i) {
      std::u16string name = u"Name_" + platform::Utf8ToUtf16(std::to_string(i));
      if (i % 7 == 6) name = platform::AnsiUpperCase(aliases[i - 5].first);  // a duplicate, runs apart
      if (i == odd || i == odd + 1) name = u"Bad:" + name;
      // The reader takes over at the entry with the long path.
      aliases.emplace_back(name, i == (odd + 30) % 200 ? u"/" + std::u16string(300, u'p') : u"/p");
    }
    handler->Configure([&](TTestCommandHandler& h) { h.Aliases = aliases; });
    for (const bool emptyList : {true, false}) {
      SCOPED_TRACE(emptyList ? "emptied" : "kept");
      platform::TStringList list, model;
      list.Add(u"NAME_3");
      if (!emptyList) model.Add(u"NAME_3");
      for (const auto& alias : aliases)
        if (nxValidateAliasName(alias.first, false) == 0 && model.IndexOf(alias.first) < 0) model.Add(alias.first);
      ASSERT_EQ(session->GetAliasNamesEx(&list, emptyList), 0u);
      std::vector<std::u16string> names, expected;
      for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
      for (int i = 0; i < model.Count(); ++i) expected.push_back(model[i]);
      EXPECT_EQ(names, expected);
    }
  }
}

TEST_F(RemoteSessionComponentTest, AnAliasReplyThatBreaksOffAddsNothing) {
  handler->Configure([](TTestCommandHandler& h) { h.Aliases = {{u"Main", u"/m"}, {u"Zeta", u"/z"}}; });
  handler->Script(nxnmSessionAliasGetList, testing::Injected(testing::TReplyKind::rkNoListEnd));
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  for (const bool emptyList : {false, true}) {
    SCOPED_TRACE(emptyList ? "emptied" : "kept");
    platform::TStringList list;
    list.Add(u"Held");
    EXPECT_NE(session->GetAliasNamesEx(&list, emptyList), 0u);
    ASSERT_EQ(list.Count(), emptyList ? 0 : 1);
    if (!emptyList) {
      EXPECT_EQ(U8(list[0]), "Held");
    }
  }
  handler->Script(nxnmSessionAliasGetList, {});
  platform::TStringList list;
  ASSERT_EQ(session->GetAliasNamesEx(&list, true), 0u);
  EXPECT_EQ(list.Count(), 2);
}

TEST_P(RemoteSessionComponentModes, DestroyingAnActiveSessionEndsItAtTheServer) {
  session->SetUserName(u"admin");
  session->SetPassword(u"secret");
  session->SetActive(true);
  ASSERT_EQ(handler->Sessions().size(), 1u);
  session.reset();
  EXPECT_TRUE(Within(10s, [&] { return handler->Sessions().empty(); }));
  EXPECT_TRUE(engine->Active());
}

}  // namespace
}  // namespace revurov
