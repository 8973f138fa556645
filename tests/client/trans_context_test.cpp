/*
 * Tests a transaction context component against a scripted engine. The fixture gives the session
 * the engine and gives the context the session, and names both so that error texts can be
 * compared. Each test drives the context, or databases bound to it, and then checks what the
 * engine recorded (opens, freed contexts, timeouts, fail-safe and snapshot flags) or the exact
 * error message raised. Engine failures are injected by call name through the engine's Codes map,
 * and operations are tried both before and after SetActive(true).
 */
#include "client/trans_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/database.h"
#include "client/database_error.h"
#include "client/session.h"
#include "engine/abstract_database.h"
#include "engine/remote/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "support/engine_fixture.h"
#include "support/exception_message.h"
#include "support/scripted_engine.h"
#include "support/u8_text.h"

namespace revurov {
namespace {

using testing::ComponentPtr;
using testing::ScriptedEngine;
using testing::U8;

// Returns the message of the EnxDatabaseError raised by the call, converted to UTF-8 so that tests
// compare it with narrow literals.
std::string TransContextRaised(const std::function<void()>& aCall) {
  return U8(testing::MessageOf<EnxDatabaseError>(aCall));
}

// Expected text for any operation tried before the context is active; it names Context1, the name
// the fixture gives the context.
constexpr const char* kTransContextNotStarted =
    "RevurOV: Context1: This component must be started when performing this operation. [no error code]";

class TransContextTest : public ::testing::Test {
protected:
  // The session must have its engine and the context its session before anything is activated;
  // without an owning session activation fails (see ActivationFailures).
  TransContextTest() {
    engine->Aliases = {{u"Data", u"/srv/data"}, {u"Other", u"/srv/other"}};
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    context->SetName(u"Context1");
    context->SetSession(session.get());
  }

  // Builds a database on the fixture's session by alias only, neither bound to the context nor
  // opened, so each test chooses both.
  ComponentPtr<TnxDatabase> Database(std::u16string_view aAlias) {
    ComponentPtr<TnxDatabase> database{new TnxDatabase(nullptr)};
    database->SetSession(session.get());
    database->SetAliasName(aAlias);
    return database;
  }

  // Declared first, so it is constructed before the components below and destroyed after them.
  TnxEngineStartupGuard library;
  ComponentPtr<ScriptedEngine> engine{new ScriptedEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TnxTransContext> context{new TnxTransContext(nullptr)};
};

TEST_F(TransContextTest, DatabasesOpenInsideItAndShareItsTransaction) {
  ComponentPtr<TnxDatabase> data = Database(u"Data");
  ComponentPtr<TnxDatabase> other = Database(u"Other");
  data->SetTransContext(context.get());
  other->SetTransContext(context.get());
  EXPECT_EQ(context->DatabaseCount(), 2);
  // Opening a database bound to an inactive context brings the context up, so each engine open is
  // given the context's engine handle.
  data->SetActive(true);
  other->SetActive(true);
  // The context came up first, with the session before it.
  EXPECT_TRUE(context->Active());
  // Both opens carrying the same handle shows that the two databases share one engine-side
  // context.
  ASSERT_EQ(engine->Opens.size(), 2u);
  EXPECT_EQ(engine->Opens[0].Context, context->AbstractTransContext());
  EXPECT_EQ(engine->Opens[1].Context, context->AbstractTransContext());
  context->SetFailSafe(true);
  // The argument reaches the engine as the snapshot flag, next to the fail-safe flag set on the
  // line above.
  context->StartTransaction(true);
  EXPECT_TRUE(engine->LastFailSafe);
  EXPECT_TRUE(engine->LastSnapShot);
  EXPECT_TRUE(data->InTransaction());
  EXPECT_TRUE(other->InTransaction());
  // Committing through one database ends the shared transaction, so the context and the other
  // database leave it too.
  other->Commit();
  EXPECT_FALSE(context->InTransaction());
  EXPECT_FALSE(data->InTransaction());
}

TEST_F(TransContextTest, InTransactionAndItsFailures) {
  // Each of these needs an active context, and before SetActive(true) all raise the same
  // not-started text.
  EXPECT_EQ(TransContextRaised([&] { context->InTransaction(); }), kTransContextNotStarted);
  EXPECT_EQ(TransContextRaised([&] { context->StartTransaction(); }), kTransContextNotStarted);
  EXPECT_EQ(TransContextRaised([&] { context->Commit(); }), kTransContextNotStarted);
  EXPECT_EQ(TransContextRaised([&] { context->Rollback(); }), kTransContextNotStarted);
  EXPECT_EQ(TransContextRaised([&] { context->TransactionCorrupted(); }), kTransContextNotStarted);
  context->SetActive(true);
  EXPECT_FALSE(context->InTransaction());
  EXPECT_TRUE(context->TryStartTransaction());
  EXPECT_TRUE(context->InTransaction());
  // TryStartTransaction returns false instead of raising while a transaction is already running.
  EXPECT_FALSE(context->TryStartTransaction());
  context->Rollback();
  EXPECT_FALSE(context->InTransaction());
  // Makes the engine's level query fail; the expected text is built from the same code through the
  // library's own message formatting.
  engine->Codes[u"TransactionGetLevel"] = nxeRecordLocked;
  std::u16string text;
  nxBdeErrorMessage(int32_t(nxeRecordLocked), text);
  EXPECT_EQ(TransContextRaised([&] { context->InTransaction(); }),
            U8(nxFormatComponentCodeMessage(u"Context1", text, nxeRecordLocked)));
}

TEST_F(TransContextTest, ActivationFailures) {
  // A refused engine create leaves the context inactive and without an engine handle.
  engine->Codes[u"TransContextCreate"] = nxeInvalidParameter;
  EXPECT_EQ(TransContextRaised([&] { context->SetActive(true); }), "RevurOV: Context1: Invalid parameter. [$2702/9986]");
  EXPECT_FALSE(context->Active());
  EXPECT_EQ(context->AbstractTransContext(), nullptr);
  // With no session the context cannot start, and this gets its own message without a code.
  context->SetSession(nullptr);
  EXPECT_EQ(TransContextRaised([&] { context->SetActive(true); }), "RevurOV: Context1: No owning session [no error code]");
}

TEST_F(TransContextTest, StoppingFreesTheEngineContext) {
  context->SetActive(true);
  const int before = engine->ContextsFreed;
  // Stopping frees exactly one engine context and clears the handle.
  context->SetActive(false);
  EXPECT_EQ(engine->ContextsFreed, before + 1);
  EXPECT_EQ(context->AbstractTransContext(), nullptr);
}

TEST_F(TransContextTest, DatabasesTakeTheSessionsDefaultContext) {
  // Marking the context default registers it with its session, and a database made on that session
  // then picks it up unasked.
  context->SetDefault(true);
  EXPECT_EQ(session->DefaultTransContext(), context.get());
  ComponentPtr<TnxDatabase> data = Database(u"Data");
  EXPECT_EQ(data->TransContext(), context.get());
  // A context of another session gives way to the new session's default.
  ComponentPtr<TnxSession> second{new TnxSession(nullptr)};
  data->SetSession(second.get());
  EXPECT_EQ(data->TransContext(), nullptr);
  // Naming a context brings its session along.
  data->SetTransContext(context.get());
  EXPECT_EQ(data->Session(), session.get());
}

TEST_F(TransContextTest, AContextThatGoesClosesAndForgetsItsDatabases) {
  ComponentPtr<TnxDatabase> data = Database(u"Data");
  data->SetTransContext(context.get());
  data->SetActive(true);
  // Destroying the context closes its bound databases, unbinds them, and removes it from the
  // session's list.
  context.reset();
  EXPECT_FALSE(data->Active());
  EXPECT_EQ(data->TransContext(), nullptr);
  EXPECT_EQ(session->TransContextCount(), 0);
  // Opened again, it makes a context of its own on the engine side.
  data->SetActive(true);
  EXPECT_EQ(engine->Opens.back().Context, nullptr);
}

TEST_F(TransContextTest, TimeoutReachesTheEngineContext) {
  context->SetActive(true);
  // Clears what activation sent, so that only the calls below are compared.
  engine->ContextTimeouts.clear();
  context->SetTimeout(250);
  session->SetTimeout(3000);  // the context keeps its own
  context->SetTimeout(-1);    // and now follows the session
  // The engine gets 250 when it is set, 250 again when the session changes (the context keeps its
  // own), then the session's 3000 once -1 hands the timeout back.
  EXPECT_EQ(engine->ContextTimeouts, (std::vector<uint32_t>{250, 250, 3000}));
}

}  // namespace
}  // namespace revurov
