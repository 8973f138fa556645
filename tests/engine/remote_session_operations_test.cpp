// The remote session's operations end to end over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_extender.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_trans_context.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/module.h"
#include "platform/rtl/text.h"
#include "support/remote_engine_fixture.h"
#include "support/test_engine.h"
#include "support/within.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

std::vector<std::u16string> AliasNames(const TnxAliasDescriptors& aList) {
  std::vector<std::u16string> names;
  for (const auto& entry : aList) names.push_back(entry->adAlias + u"=" + entry->adPath);
  return names;
}

// Fixture whose test server holds three aliases. "Bad " ends in a space: the session refuses that
// name when asked to add it and leaves it out of every listing. "$Sys" passes and shows that a
// leading dollar sign is accepted.
class RemoteSessionOperations : public RemoteEngineFixture {
protected:
  RemoteSessionOperations() {
    handler->Configure([](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}, {u"Bad ", u"/data/b"}, {u"$Sys", u"/data/s"}};
    });
  }
};

// Each row logs in with one user and password pair. Only the first row is accepted; the other two
// must fail with nxeUnknownUserOrPassword and give back no session object.
TEST_F(RemoteSessionOperations, LogInAsksTheUserAndTellsTheServerOfTheClient) {
  const struct {
    const char16_t* user;
    const char16_t* password;
    uint32_t result;
  } rows[] = {{u"admin", u"secret", 0}, {u"admin", u"wrong", nxeUnknownUserOrPassword},
              {u"nobody", u"secret", nxeUnknownUserOrPassword}};
  for (const auto& row : rows) {
    SCOPED_TRACE(platform::Utf16ToUtf8(std::u16string(row.user) + u"/" + row.password));
    TnxAbstractServerObject* opened = nullptr;
    // The last argument is the client version the engine reports to the server during log-in.
    EXPECT_EQ(engine->SessionOpenEx(opened, row.user, row.password, u"here", 5000, nxRemoteClientVersion), row.result);
    // The out-parameter is set exactly when the result is 0, so a refused log-in must leave it
    // null.
    EXPECT_EQ(opened != nullptr, row.result == 0);
    if (!opened) continue;
    auto* session = static_cast<TnxRemoteSession*>(opened);
    // Recording the client-to-server session pair is what lets ServerSession(session) find the
    // handler's session a few lines below.
    serverSessions[session] = handler->LastSession();
    EXPECT_EQ(session->ServerVersion(), 47501);
    // After a successful log-in the session sends exactly one request of its own: the option set
    // that carries the client information.
    EXPECT_EQ(SentBy(session), Ids{nxnmSessionOptionSet});
    const std::u16string info = handler->SessionOption(ServerSession(session), u"_CurrentClientInfo");
    // rfind with position 0 is a prefix test: the stored _CurrentClientInfo value must start with
    // the running program's path.
    EXPECT_EQ(info.rfind(platform::Utf8ToUtf16(platform::ProgramPath()), 0), 0u) << platform::Utf16ToUtf8(info);
    session->Free();
  }
}

// Each row lists the aliases twice. The last column counts the nxnmSessionAliasGetList requests
// the session sends for those two listings. It is 1 only when the cache is on and nothing makes
// the cache stale between the two listings.
TEST_F(RemoteSessionOperations, AliasListsLeaveOutBadNamesAndComeFromTheCacheOnlyWhileItHolds) {
  const struct {
    const char* name;
    bool cache;
    bool failedAddBetween;
    size_t listings;  // $104 requests for the two listings
  } rows[] = {
      {"no cache: each listing asks", false, false, 2},
      {"cache: the second listing is served locally", true, false, 1},
      {"cache: a failed AliasAdd makes it stale", true, true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine->SetCacheAliases(row.cache);
    TnxRemoteSession* session = Open();
    TnxAliasDescriptors list;
    // Seeding the list with "Kept" shows that AliasGetList appends to what the caller's list
    // already holds instead of clearing it.
    list.push_back(std::make_unique<TnxAliasDescriptor>(u"Kept", u"/k"));
    ASSERT_EQ(session->AliasGetList(list), 0u);
    // "Bad " is missing from the result, while "Kept" stays first and the server's order follows
    // it.
    EXPECT_EQ(AliasNames(list), (std::vector<std::u16string>{u"Kept=/k", u"Alpha=/data/a", u"$Sys=/data/s"}));
    if (row.failedAddBetween) {
      // Adding "Alpha", which already exists, is refused with nxeInvalidAliasName. Even this
      // failed change marks the cache stale, so the third row expects a second request.
      EXPECT_EQ(session->AliasAdd(u"Alpha", u"/again", false), nxeInvalidAliasName);
    }
    TnxAliasDescriptors again;
    ASSERT_EQ(session->AliasGetList(again), 0u);
    EXPECT_EQ(AliasNames(again), (std::vector<std::u16string>{u"Alpha=/data/a", u"$Sys=/data/s"}));
    size_t listings = 0;
    // The bool comparison adds 1 for each alias-listing request among everything the session has
    // sent since it opened.
    for (TnxMsgID id : SentBy(session)) listings += id == nxnmSessionAliasGetList;
    EXPECT_EQ(listings, row.listings);
    session->Free();
  }
}

// Names through a sink, as the session component takes them.
struct NameLog : TnxAliasNameSink {
  // Collects each name in the order the session reports it, so a test can compare the whole
  // sequence at once.
  void AliasName(std::u16string_view aName) override { names.emplace_back(aName); }
  std::vector<std::u16string> names;
};

// AliasGetNames reports the same names as AliasGetList, in the same order, without the bad name.
// With the cache on, the first call fills the cache and the second call is served from it.
TEST_F(RemoteSessionOperations, AliasNamesAloneAreTheListsNames) {
  const struct {
    const char* name;
    bool cache;
    size_t listings;  // $104 requests for two name listings
  } rows[] = {
      {"no cache: read from the reply", false, 2},
      {"cache: filled once, then served locally", true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine->SetCacheAliases(row.cache);
    TnxRemoteSession* session = Open();
    // Two rounds are needed: only the second round can be answered from a cache that the first
    // round filled.
    for (int round = 0; round < 2; ++round) {
      NameLog log;
      ASSERT_EQ(session->AliasGetNames(log), 0u);
      EXPECT_EQ(log.names, (std::vector<std::u16string>{u"Alpha", u"$Sys"})) << "the bad name left out";
    }
    size_t listings = 0;
    for (TnxMsgID id : SentBy(session)) listings += id == nxnmSessionAliasGetList;
    EXPECT_EQ(listings, row.listings);
    // A successful listing leaves the cache valid only when caching is switched on.
    EXPECT_EQ(session->AliasCacheValid(), row.cache);
    session->Free();
  }
}

// Names are taken straight from the reply up to the first entry that is
// not a pair of short texts; the reader takes over at that entry, so each
// name comes once, in order.
TEST_F(RemoteSessionOperations, AliasNamesComeOnceWhereTheReaderTakesOver) {
  // Each row puts one awkward entry third among four aliases. One row uses a path of 301
  // characters; the other uses a path with a character outside 8-bit text.
  const struct {
    const char* what;
    std::u16string name, path;
  } rows[] = {
      {"a long path", u"Beta", u"/" + std::u16string(300, u'p')},
      {"a path beyond 8-bit text", u"Beta", u"/\u20AC"},
  };
  // With caching off, every AliasGetNames call decodes the reply itself, which is the path these
  // rows exercise.
  engine->SetCacheAliases(false);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The row is captured by reference. The handler must be reconfigured before Open so that the
    // new session's listing sees these four entries.
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/a"}, {u"Delta", u"/d"}, {row.name, row.path}, {u"Gamma", u"/g"}};
    });
    TnxRemoteSession* session = Open();
    NameLog log;
    ASSERT_EQ(session->AliasGetNames(log), 0u);
    // The awkward entry's name still appears exactly once and in its place, so no name is lost or
    // repeated where the decoding method switches.
    EXPECT_EQ(log.names, (std::vector<std::u16string>{u"Alpha", u"Delta", row.name, u"Gamma"}));
    session->Free();
  }
}

// A reply scripted with rkNoListEnd breaks off before the end of its list. AliasGetNames must then
// fail and leave the cache invalid, whether caching is on or off.
TEST_F(RemoteSessionOperations, AliasNamesOfAReplyThatBreaksOffFail) {
  for (const bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache" : "no cache");
    engine->SetCacheAliases(cache);
    handler->Script(nxnmSessionAliasGetList, Injected(TReplyKind::rkNoListEnd));
    TnxRemoteSession* session = Open();
    NameLog log;
    EXPECT_NE(session->AliasGetNames(log), 0u);
    EXPECT_FALSE(session->AliasCacheValid());
    // Passing an empty script restores the handler's normal reply, so the next listing shows that
    // the failure did not spoil the session.
    handler->Script(nxnmSessionAliasGetList, {});
    NameLog again;
    EXPECT_EQ(session->AliasGetNames(again), 0u) << "the next listing goes through";
    EXPECT_EQ(again.names, (std::vector<std::u16string>{u"Alpha", u"$Sys"}));
    session->Free();
  }
}

// Two sessions on one engine share cache invalidation. A successful alias change made through
// either session marks the other session's cache stale as well.
TEST_F(RemoteSessionOperations, AnAliasChangeOnOneSessionMakesEverySessionsCacheStale) {
  engine->SetCacheAliases(true);
  TnxRemoteSession* first = Open();
  TnxRemoteSession* second = Open();
  TnxAliasDescriptors list;
  ASSERT_EQ(first->AliasGetList(list), 0u);
  ASSERT_EQ(second->AliasGetList(list), 0u);
  ASSERT_TRUE(second->AliasCacheValid());
  EXPECT_EQ(first->AliasAdd(u"Delta", u"/data/d", true), 0u);
  EXPECT_FALSE(second->AliasCacheValid());
  std::u16string path;
  // The second session's cache is stale, so the lookup goes to the server. The lower-case "delta"
  // still finds "Delta", so the server matches names without regard to letter case.
  EXPECT_EQ(second->AliasGetPath(u"delta", path), 0u) << "asked the server, letter case ignored";
  EXPECT_EQ(path, u"/data/d");
}

// The last column says whether AliasGetPath sends a request. A valid cache answers known names
// locally, and also answers any name it does not hold as unknown, without asking the server. An
// empty name or a name with a trailing space is refused before anything is sent, and the two cases
// give different codes.
TEST_F(RemoteSessionOperations, AliasPathsFromTheCacheOrTheServer) {
  const struct {
    const char* name;
    bool cache;
    const char16_t* alias;
    uint32_t result;
    const char16_t* path;
    bool asks;
  } rows[] = {
      {"server: known", false, u"alpha", 0, u"/data/a", true},
      {"server: unknown", false, u"Omega", nxeUnknownDatabase, u"", true},
      {"cache: known, letter case ignored", true, u"ALPHA", 0, u"/data/a", false},
      {"cache: not cached is unknown without asking", true, u"Omega", nxeUnknownDatabase, u"", false},
      {"empty name", false, u"", nxeUnknownDatabase, u"", false},
      {"trailing space", false, u"Alpha ", nxeInvalidAliasName, u"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine->SetCacheAliases(row.cache);
    TnxRemoteSession* session = Open();
    TnxAliasDescriptors list;
    if (row.cache) {
      // Listing first fills the cache, so the rows with caching on start from a valid cache.
      ASSERT_EQ(session->AliasGetList(list), 0u);
    }
    const size_t before = SentCount(session);
    // Presetting the path to "stale" proves that every failure resets it to empty rather than
    // leaving the old value.
    std::u16string path = u"stale";
    EXPECT_EQ(session->AliasGetPath(row.alias, path), row.result);
    EXPECT_EQ(path, row.path);
    // The difference in SentCount shows whether the lookup reached the server.
    EXPECT_EQ(SentCount(session) - before, row.asks ? 1u : 0u);
    session->Free();
  }
}

TEST_F(RemoteSessionOperations, AliasChangesAreCheckedThenSent) {
  TnxRemoteSession* session = Open();
  // Empty names are checked before anything is sent. An empty name gives nxeInvalidAliasName for
  // an add but nxeUnknownDatabase for a delete or a modify.
  EXPECT_EQ(session->AliasAdd(u"", u"/x", false), nxeInvalidAliasName) << "empty is no name to add";
  EXPECT_EQ(session->AliasDelete(u""), nxeUnknownDatabase);
  EXPECT_EQ(session->AliasModify(u"", u"New", u"/n", false), nxeUnknownDatabase);
  EXPECT_EQ(session->AliasAdd(u"Bad ", u"/x", false), nxeInvalidAliasName);
  // The start index 1 skips the log-in option set, so the list holds only requests sent after it,
  // and there must be none.
  EXPECT_EQ(SentBy(session, 1), Ids{}) << "nothing sent for refused names";

  // Each listing after a change shows it (the server keeps no stale list).
  const auto listed = [&] {
    TnxAliasDescriptors list;
    EXPECT_EQ(session->AliasGetList(list), 0u);
    return AliasNames(list);
  };
  using Names = std::vector<std::u16string>;
  EXPECT_EQ(listed(), (Names{u"Alpha=/data/a", u"$Sys=/data/s"}));
  EXPECT_EQ(session->AliasAdd(u"Delta", u"/data/d", true), 0u);
  EXPECT_EQ(listed(), (Names{u"Alpha=/data/a", u"$Sys=/data/s", u"Delta=/data/d"}));
  EXPECT_EQ(session->AliasModify(u"Delta", u"Epsilon", u"/data/e", false), 0u);
  EXPECT_EQ(listed(), (Names{u"Alpha=/data/a", u"$Sys=/data/s", u"Epsilon=/data/e"}));
  EXPECT_EQ(session->AliasDelete(u"Alpha"), 0u);
  // The name is valid, so the request is sent. The server answers nxeUnknownDatabase because the
  // first delete already removed "Alpha".
  EXPECT_EQ(session->AliasDelete(u"Alpha"), nxeUnknownDatabase) << "the server's answer";
  EXPECT_EQ(listed(), (Names{u"$Sys=/data/s", u"Epsilon=/data/e"}));
  // The alias is added on the handler's side without any session call. The next listing still
  // shows it, so nothing in this test is served from a cache.
  handler->Configure([](TTestCommandHandler& h) { h.Aliases.emplace_back(u"Zeta", u"/data/z"); });
  EXPECT_EQ(listed(), (Names{u"$Sys=/data/s", u"Epsilon=/data/e", u"Zeta=/data/z"}));
}

// When the list breaks off with caching on, the session must return an error, add no entries to
// the caller's list and leave its cache invalid.
TEST_F(RemoteSessionOperations, AnAliasListThatBreaksOffAddsNothing) {
  engine->SetCacheAliases(true);
  handler->Script(nxnmSessionAliasGetList, Injected(TReplyKind::rkNoListEnd));
  TnxRemoteSession* session = Open();
  TnxAliasDescriptors list;
  EXPECT_NE(session->AliasGetList(list), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(session->AliasCacheValid());
  // What the caller's list held before stays, and only that.
  list.push_back(std::make_unique<TnxAliasDescriptor>(u"Kept", u"/k"));
  // A second failed listing keeps the caller's own "Kept" entry and adds nothing after it.
  EXPECT_NE(session->AliasGetList(list), 0u);
  EXPECT_EQ(AliasNames(list), (std::vector<std::u16string>{u"Kept=/k"}));
}

// Options are stored on the server. The effective value is found under a name that differs only in
// letter case. OptionList reports name=value pairs, and a cleared option reads back as empty with
// success.
TEST_F(RemoteSessionOperations, TheSessionsOptionsLiveAtTheServer) {
  TnxRemoteSession* session = Open();
  EXPECT_EQ(session->OptionSet(u"Colour", u"blue"), 0u);
  std::u16string value;
  EXPECT_EQ(session->OptionGet(u"Colour", value), 0u);
  EXPECT_EQ(value, u"blue");
  EXPECT_EQ(session->OptionGetEffective(u"colour", value), 0u);
  EXPECT_EQ(value, u"blue");
  platform::TStringList options;
  EXPECT_EQ(session->OptionList(options), 0u);
  EXPECT_GE(options.IndexOf(u"Colour=blue"), 0);
  EXPECT_EQ(session->OptionClear(u"Colour"), 0u);
  EXPECT_EQ(session->OptionGet(u"Colour", value), 0u);
  EXPECT_EQ(value, u"");

  // The scripted reply makes OptionGet fail with the handler's code 8712. The call must return
  // that code unchanged and still empty the value.
  handler->Script(nxnmSessionOptionGet, Fixed(8712));
  value = u"stale";
  EXPECT_EQ(session->OptionGet(u"Colour", value), 8712u);
  EXPECT_EQ(value, u"") << "a failed request leaves the value empty";
}

// DatabaseOpen validates the alias only when the type is exactly "Name". The lower-case "name" row
// is sent unchecked and succeeds. With the "Path" type, even an empty alias is sent. The handler
// gets a table under "/somewhere" so that the path row can open.
TEST_F(RemoteSessionOperations, DatabaseOpenChecksOnlyNamedAliases) {
  handler->Configure([&](TTestCommandHandler& h) { h.Tables[u"/somewhere"] = {u"t"}; });
  const struct {
    const char* name;
    const char16_t* type;
    const char16_t* alias;
    uint32_t result;
    bool sent;
  } rows[] = {
      {"Name, empty", u"Name", u"", nxeUnknownDatabase, false},
      {"Name, bad", u"Name", u"Bad ", nxeInvalidAliasName, false},
      {"Name, unknown to the server", u"Name", u"Omega", nxeUnknownDatabase, true},
      {"Name, known", u"Name", u"alpha", 0, true},
      {"Path, empty", u"Path", u"", 0, true},
      {"Path", u"Path", u"/somewhere", 0, true},
      {"name is case-sensitive: unchecked", u"name", u"", 0, true},
  };
  TnxRemoteSession* session = Open();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = SentCount(session);
    // The output pointer starts as a non-null bogus value, so the check below proves that a
    // failure writes null into it.
    TnxAbstractDatabase* database = reinterpret_cast<TnxAbstractDatabase*>(1);
    EXPECT_EQ(session->DatabaseOpen(database, row.type, row.alias, nullptr, omReadWrite, smShared, 3000), row.result);
    EXPECT_EQ(database != nullptr, row.result == 0);
    const Ids sent = SentBy(session, before);
    // When the row is sent, the first request after `before` must be the database open itself.
    EXPECT_EQ(!sent.empty() && sent[0] == nxnmSessionDatabaseOpen, row.sent);
    if (database) database->Free();
  }
}

// The open request's payload holds tagged values in this order: type, alias, the context's remote
// ID, open mode, share mode and timeout. A database opened on a context the caller supplied does
// not own that context.
TEST_F(RemoteSessionOperations, DatabaseOpenSendsItsArgumentsTagged) {
  TnxRemoteSession* session = Open();
  TnxAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextCreate(context, 4000), 0u);
  TnxAbstractDatabase* database = nullptr;
  ASSERT_EQ(session->DatabaseOpen(database, u"Name", u"Alpha", context, omReadOnly, smExclusive, 3000), 0u);
  const std::vector<TReceivedRequest> received = handler->Received();
  const TReceivedRequest& open = received.back();
  ASSERT_EQ(open.msgID, nxnmSessionDatabaseOpen);
  std::vector<uint8_t> payload = open.data;
  TnxStaticMemoryStream stream(payload.data(), static_cast<int64_t>(payload.size()));
  TnxReader reader(stream);
  EXPECT_EQ(reader.ReadString(), u"Name");
  EXPECT_EQ(reader.ReadString(), u"Alpha");
  EXPECT_EQ(static_cast<uint32_t>(reader.ReadInteger()), context->RemoteID());
  EXPECT_EQ(reader.ReadInteger(), static_cast<int32_t>(omReadOnly));
  EXPECT_EQ(reader.ReadInteger(), static_cast<int32_t>(smExclusive));
  EXPECT_EQ(reader.ReadInteger(), 3000);
  EXPECT_EQ(database->TransContext(), context);
  EXPECT_FALSE(database->OwnsTransContext());
}

// A transaction context that belongs to another session is refused with nxeDifferentSessions. The
// output stays null and nothing is sent.
TEST_F(RemoteSessionOperations, AContextOfAnotherSessionIsRefusedUnsent) {
  TnxRemoteSession* session = Open();
  TnxRemoteSession* other = Open();
  TnxAbstractTransContext* foreign = nullptr;
  ASSERT_EQ(other->TransContextCreate(foreign, 1000), 0u);
  const size_t before = SentCount(session);
  TnxAbstractDatabase* database = nullptr;
  EXPECT_EQ(session->DatabaseOpen(database, u"Name", u"Alpha", foreign, omReadWrite, smShared, 1000),
            nxeDifferentSessions);
  EXPECT_EQ(database, nullptr);
  EXPECT_EQ(SentCount(session), before);
}

// The create request carries the timeout as four raw bytes, low byte first: 0x01020304 goes out as
// 4, 3, 2, 1. The context owns the ID the server returns, and freeing the context sends a close
// request with that ID in the same byte order.
TEST_F(RemoteSessionOperations, TransContextCreateSendsTheTimeoutAndOwnsTheServersID) {
  TnxRemoteSession* session = Open();
  TnxAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextCreate(context, 0x01020304), 0u);
  ASSERT_NE(context, nullptr);
  const TReceivedRequest create = handler->Received().back();
  EXPECT_EQ(create.msgID, nxnmSessionTransContextCreate);
  EXPECT_EQ(create.data, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_TRUE(static_cast<TnxRemoteTransContext*>(context)->OwnsID());
  EXPECT_EQ(context->Timeout(), 0x01020304u);
  const uint32_t id = context->RemoteID();
  context->Free();
  const TReceivedRequest close = handler->Received().back();
  EXPECT_EQ(close.msgID, nxnmTransContextClose);
  // The close payload is the ID in little-endian order, built here by shifting out each byte.
  EXPECT_EQ(close.data, (std::vector<uint8_t>{uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)}));
}

// The handler returns 3 bytes where the session needs a 4-byte ID. The create is then refused with
// nxeMessageUnrecognized, and no context is registered on the session.
TEST_F(RemoteSessionOperations, RawRepliesShorterThanTheirLayoutAreRefused) {
  TnxRemoteSession* session = Open();
  handler->Script(nxnmSessionTransContextCreate, Fixed(0, {1, 2, 3}));
  TnxAbstractTransContext* context = nullptr;
  EXPECT_EQ(session->TransContextCreate(context, 1000), nxeMessageUnrecognized);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(session->TransContexts().empty());

  // A successful TableExists reply with no data is equally too short. The call must fail and set
  // exists back to false.
  handler->Script(nxnmSessionTableExists, Fixed(0));
  bool exists = true;
  EXPECT_EQ(session->TableExists(u"Alpha", u"t", u"", exists, false), nxeMessageUnrecognized);
  EXPECT_FALSE(exists);
}

// Servers above version 47001 get the session's own TableExists request. Older servers are reached
// through a temporary database. Timeout batching needs a version above 47004, so 47002 and 47004
// have the table request but no batching.
TEST_F(RemoteSessionOperations, TableRequestsOfTheirOwnOnlyOnServersAbove47001) {
  const struct {
    int32_t version;
    bool ownRequests;
  } rows[] = {{47501, true}, {47004, true}, {47002, true}, {47001, false}, {44999, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = row.version; });
    TnxRemoteSession* session = Open();
    EXPECT_EQ(session->ServerVersion(), row.version);
    EXPECT_EQ(session->TimeoutBatchSupported(), row.version > 47004);
    const size_t before = SentCount(session);
    bool exists = true;
    const uint32_t result = session->TableExists(u"Alpha", u"t", u"", exists, false);
    const Ids sent = SentBy(session, before);
    if (row.ownRequests) {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(sent, Ids{nxnmSessionTableExists});
    } else {
      // Through a temporary database and its own request.
      EXPECT_EQ(result, 0u);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0], nxnmSessionDatabaseOpen);
      // The table request on the temporary database is matched only by its numeric ID.
      EXPECT_NE(std::find(sent.begin(), sent.end(), TnxMsgID{0x721}), sent.end());
    }
    // Both routes leave exists false.
    EXPECT_FALSE(exists);
    session->Free();
  }
}

// A read replaces the stream's 11 old bytes with the 3 bytes of the reply and rewinds the stream.
// A write appends the stream's raw content after its tagged arguments.
TEST_F(RemoteSessionOperations, TableStreamsTravelWhole) {
  TnxRemoteSession* session = Open();
  handler->Script(nxnmSessionTableStreamRead, Fixed(0, {'a', 'b', 'c'}));
  TnxMemoryStream stream;
  stream.WriteBuffer("old content", 11);
  ASSERT_EQ(session->TableStreamRead(u"Alpha", u"t", u"", u"s", stream), 0u);
  EXPECT_EQ(stream.GetSize(), 3);
  EXPECT_EQ(stream.Position(), 0);

  TnxMemoryStream out;
  out.WriteBuffer("xyz", 3);
  ASSERT_EQ(session->TableStreamWrite(u"Alpha", u"t", u"pw", u"s", out), 0u);
  const std::vector<uint8_t> payload = handler->Received().back().data;
  ASSERT_GE(payload.size(), 3u);
  EXPECT_EQ(std::string(payload.end() - 3, payload.end()), "xyz") << "the raw content follows the tagged values";
}

// An error code that the server sends together with a text is returned as the result. The text can
// then be read through GetLastConvertedException. The remaining calls each send one request, in
// the order the calls are made.
TEST_F(RemoteSessionOperations, AServersTextTravelsWithItsCode) {
  TnxRemoteSession* session = Open();
  handler->Script(nxnmSessionPasswordAdd, Fixed(nxeInvalidParameter, {}, u"no such password"));
  EXPECT_EQ(session->PasswordAdd(u"pw"), nxeInvalidParameter);
  uint32_t code = 0;
  std::u16string message;
  EnxBaseException::GetLastConvertedException(code, message);
  EXPECT_EQ(code, nxeInvalidParameter);
  EXPECT_NE(message.find(u"no such password"), std::u16string::npos) << platform::Utf16ToUtf8(message);
  EXPECT_EQ(session->PasswordRemove(u"pw"), 0u);
  EXPECT_EQ(session->PasswordRemoveAll(), 0u);
  EXPECT_EQ(session->CloseInactiveFolders(), 0u);
  EXPECT_EQ(session->CloseInactiveTables(), 0u);
  EXPECT_EQ(SentBy(session, 1), (Ids{nxnmSessionPasswordAdd, nxnmSessionPasswordRemove,
                                                nxnmSessionPasswordRemoveAll, nxnmSessionCloseInactiveFolders,
                                                nxnmSessionCloseInactiveTables}));
}

// Freeing the session first reports a permanent failure, then closes its database and a
// transaction context, then ends the server session. A context is closed although none was created
// explicitly, so the database opened here without one leaves a context behind to close.
TEST_F(RemoteSessionOperations, FreeingTheSessionReportsThenClosesItsObjectsThenEndsTheSession) {
  TnxRemoteSession* session = Open();
  const TnxSessionID id = ServerSession(session);
  TnxAbstractDatabase* database = nullptr;
  ASSERT_EQ(session->DatabaseOpen(database, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 1000), 0u);
  const size_t before = SentCount(session);
  session->Free();
  // The end of the session is not answered: it arrives when it arrives.
  auto ended = [&] {
    for (const auto& event : handler->Events())
      if (event.sessionID == id && event.msgID == kSessionEndEvent) return true;
    return false;
  };
  ASSERT_TRUE(Within(std::chrono::seconds(10), ended));
  Ids events;
  for (const auto& event : handler->Events())
    if (event.sessionID == id) events.push_back(event.msgID);
  // This drops the events caused before Free, which assumes each earlier request produced exactly
  // one event. Only what Free caused is left for the comparison.
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(events, (Ids{nxnmSessionFailedPermanent, nxnmDatabaseClose, nxnmTransContextClose, kSessionEndEvent}));
}


// Each row wraps one session operation together with the extender action it should trigger.
// AliasGetNames reports under eaAliasGetList. A vetoed operation returns the veto code 77, sends
// nothing and is logged once. An allowed operation sends one request and is logged before and
// after.
TEST_F(RemoteSessionOperations, ExtendersHearEachOperationBeforeAndAfterAndCanVetoIt) {
  const struct {
    const char* name;
    TnxEngineAction action;
    std::function<uint32_t(TnxRemoteSession&)> operation;
  } rows[] = {
      {"AliasGetList", eaAliasGetList,
       [](TnxRemoteSession& s) {
         TnxAliasDescriptors list;
         return s.AliasGetList(list);
       }},
      {"AliasGetNames", eaAliasGetList,
       [](TnxRemoteSession& s) {
         NameLog log;
         return s.AliasGetNames(log);
       }},
      {"AliasAdd", eaAliasAdd, [](TnxRemoteSession& s) { return s.AliasAdd(u"Delta", u"/d", false); }},
      {"AliasDelete", eaAliasDelete, [](TnxRemoteSession& s) { return s.AliasDelete(u"Alpha"); }},
      {"AliasModify", eaAliasModify, [](TnxRemoteSession& s) { return s.AliasModify(u"Alpha", u"A", u"/a", false); }},
      {"AliasGetPath", eaAliasGetPath,
       [](TnxRemoteSession& s) {
         std::u16string path;
         return s.AliasGetPath(u"Alpha", path);
       }},
      {"CloseInactiveTables", eaCloseInactiveTables, [](TnxRemoteSession& s) { return s.CloseInactiveTables(); }},
      {"CloseInactiveFolders", eaCloseInactiveFolders, [](TnxRemoteSession& s) { return s.CloseInactiveFolders(); }},
      {"GetRegisteredClassList", eaGetRegisteredClassList,
       [](TnxRemoteSession& s) {
         platform::TStringList list;
         return s.GetRegisteredClassList(TnxClassListType(0), list);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool veto : {true, false}) {
      SCOPED_TRACE(veto ? "vetoed" : "allowed");
      // The aliases are reset to "Alpha" alone on every pass. Otherwise an earlier pass's add,
      // delete or modify could make the next pass's operation fail.
      handler->Configure([](TTestCommandHandler& h) {
        h.Aliases = {{u"Alpha", u"/data/a"}};
      });
      TnxRemoteSession* session = Open();
      std::vector<std::u16string> log;
      std::map<TnxEngineAction, uint32_t> vetoes;
      if (veto) vetoes[row.action] = 77;
      // The extender listens only to this row's action and vetoes it when the map holds a code for
      // that action.
      nxCreateEngineExtender<TestExtender>(nullptr, session, TnxEngineActions{row.action}, vetoes, &log);
      const size_t before = SentCount(session);
      EXPECT_EQ(row.operation(*session), veto ? 77u : 0u);
      EXPECT_EQ(SentCount(session) - before, veto ? 0u : 1u);
      // The log shows the after-notification only when the operation succeeded.
      EXPECT_EQ(log.size(), veto ? 1u : 2u) << "before, and after a success";
      session->Free();
    }
  }
}

}  // namespace
}  // namespace revurov::testing
