// Call contexts: their routes, the context block on the tagged stream, and
// the current context of each thread, also when contexts travel between
// threads (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "platform/os_thread.h"
#include "platform/rtl/endian.h"
#include "remoting_test_support.h"
#include "support/tagged_bytes.h"
#include "transport/remoting/call_context.h"
#include "transport/remoting/interfaced_filer.h"

namespace revurov {
namespace {

using platform::HRESULT;
using platform::S_FALSE;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;
using testing::AppendGuid;
using testing::TaggedBytes;

// Every test here runs under testing::RemotingStarted, whose set-up and tear-down wrap each test;
// the fixture adds nothing of its own.
class CallContext : public testing::RemotingStarted {};

const TGUID kServerA = platform::nxGuid("{01020304-0506-0708-090A-0B0C0D0E0F10}");
const TGUID kCallA = platform::nxGuid("{A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8}");
const TGUID kServerB = platform::nxGuid("{F0E0D0C0-B0A0-9080-7060-504030201000}");
const TGUID kCallB = platform::nxGuid("{11111111-2222-3333-4444-555555555555}");
// A received route of two hops, each entry a server ID with a call ID; a context built from it
// appends a third entry for this process.
const TnxRoutingPath kTwoHops{{kServerA, kCallA}, {kServerB, kCallB}};

// Returns the object's route and records a failing GetRoutingPath as a test failure while still
// returning whatever was filled in.
TnxRoutingPath PathOf(InxRoutingPath* aObject) {
  TnxRoutingPath path;
  EXPECT_EQ(aObject->GetRoutingPath(path), S_OK);
  return path;
}

// Splits a GUID into four 32-bit words through its 16-byte form, so tests can check the word
// relations that instance IDs are built with.
std::array<uint32_t, 4> WordsOf(const TGUID& aGuid) {
  uint8_t raw[16];
  platform::GUIDToBytes(aGuid, raw);
  std::array<uint32_t, 4> words;
  for (int i = 0; i < 4; ++i) words[i] = platform::LoadU32(raw + 4 * i);
  return words;
}

// An object standing at the end of a given route.
class RoutedObject final : public TnxInterfacedObject, public InxRoutingPath {
public:
  // The route and the HRESULT are fixed at construction; a failing answer still fills in the path,
  // which lets a test show that the code, not the path, decides.
  explicit RoutedObject(TnxRoutingPath aPath, HRESULT aAnswer = S_OK) : path(std::move(aPath)), answer(aAnswer) {}
  HRESULT GetRoutingPath(TnxRoutingPath& aPath) override {
    aPath = path;
    return answer;
  }
  TnxRoutingPath path;
  HRESULT answer;

protected:
  // Offers InxRoutingPath before deferring to the base, so a query for that interface finds this
  // object.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxRoutingPath>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// Serializes a context's block through an interfaced writer into tagged bytes and records a
// failing WriteCallContext as a test failure.
TaggedBytes BlockOf(InxCallContext& aContext) {
  return testing::Written([&](TnxWriter& w) {
    TnxInterfacedWriter writer(w);
    EXPECT_EQ(aContext.WriteCallContext(&writer), S_OK);
  });
}

// Parses tagged bytes through nxReadCallContext and passes its HRESULT on; aContext receives the
// new context.
HRESULT ReadBlock(const TaggedBytes& aBytes, TInterfacePtr<InxCallContext>& aContext) {
  return testing::ReadAll(aBytes, [&](TnxReader& r) {
    TnxInterfacedReader reader(r);
    return nxReadCallContext(reader, aContext);
  });
}

// With no current context, nxGetCallContext hands out a fresh one without making it current; only
// a scope does, and inside one the same call returns that current context.
TEST_F(CallContext, ThreadWithoutOneGetsAContextOfItsOwnEntryCurrentOnlyInItsScope) {
  ASSERT_FALSE(nxCurrentCallContext());
  TInterfacePtr<InxCallContext> context;
  nxGetCallContext(context);
  ASSERT_TRUE(context);
  EXPECT_FALSE(nxCurrentCallContext());

  const TnxRoutingPath path = PathOf(context.Get());
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].oiServerID, nxProcessID());
  // The single entry names this process as server, and its instance ID carries the creating
  // thread's ID as the third word, with the first word the XOR of the other three.
  const auto words = WordsOf(path[0].oiInstanceID);
  EXPECT_EQ(words[2], platform::CurrentThreadId());
  EXPECT_EQ(words[0], words[1] ^ words[2] ^ words[3]);
  EXPECT_EQ(context->GetThreadID(), platform::CurrentThreadId());
  {
    TnxCallContextScope scope(context);
    EXPECT_EQ(nxCurrentCallContext(), context);
    TInterfacePtr<InxCallContext> again;
    nxGetCallContext(again);
    EXPECT_EQ(again, context);
  }
  EXPECT_FALSE(nxCurrentCallContext());
  // Only this test's reference is left: the scope kept none.
  EXPECT_EQ(static_cast<TnxCallContext*>(context.Get())->RefCount(), 1);
}

// Scopes stack per thread: leaving the inner one reinstates whatever context was current when it
// opened.
TEST_F(CallContext, NestedScopesRestoreTheOuterContext) {
  TInterfacePtr<InxCallContext> outer(nxCreate<TnxCallContext>());
  TInterfacePtr<InxCallContext> inner(nxCreate<TnxCallContext>());
  TnxCallContextScope outerScope(outer);
  {
    TnxCallContextScope innerScope(inner);
    EXPECT_EQ(nxCurrentCallContext(), inner);
  }
  EXPECT_EQ(nxCurrentCallContext(), outer);
}

// A thousand fresh contexts must give a thousand distinct instance IDs; set::insert returns false
// in .second on any repeat.
TEST_F(CallContext, InstanceIdsDifferForEveryContext) {
  std::set<std::array<uint32_t, 4>> seen;
  for (int i = 0; i < 1000; ++i) {
    TInterfacePtr<TnxCallContext> context(nxCreate<TnxCallContext>());
    EXPECT_TRUE(seen.insert(WordsOf(context->Identity().oiInstanceID)).second);
  }
}

TEST_F(CallContext, ContextFromAReceivedPathAppendsItsOwnEntry) {
  TInterfacePtr<TnxCallContext> context(nxCreate<TnxCallContext>(kTwoHops));
  const TnxRoutingPath path = PathOf(context.Get());
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0], kTwoHops[0]);
  EXPECT_EQ(path[1], kTwoHops[1]);
  EXPECT_EQ(path[2].oiServerID, nxProcessID());
  EXPECT_EQ(path[2], context->Identity());
}

// IsOnRoute takes the object's route of length n and compares only its last entry with entry n-1
// of the context's route: a two-entry route ending in full[1] matches even with a wrong first
// entry, while an empty route, a mismatch or a route longer than the context's gives S_FALSE.
TEST_F(CallContext, IsOnRouteComparesTheObjectsLastEntryAtItsPlace) {
  TInterfacePtr<TnxCallContext> context(nxCreate<TnxCallContext>(kTwoHops));
  const TnxRoutingPath full = PathOf(context.Get());
  struct Case {
    const char* what;
    TnxRoutingPath path;
    HRESULT answer;
  };
  const Case cases[] = {
      {"empty path", {}, S_FALSE},
      {"first entry", {full[0]}, S_OK},
      {"first two entries", {full[0], full[1]}, S_OK},
      {"the whole route", full, S_OK},
      {"only the last entry matters", {{kServerB, kCallB}, full[1]}, S_OK},
      {"other entry at its place", {full[0], {kServerA, kCallB}}, S_FALSE},
      {"longer than the route", {full[0], full[1], full[2], full[2]}, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TInterfacePtr<RoutedObject> object(nxCreate<RoutedObject>(c.path));
    EXPECT_EQ(context->IsOnRoute(object.Get()), c.answer);
  }
  // A failing GetRoutingPath passes its code through unchanged, although the path it filled in
  // would match; a null object is refused with E_INVALIDARG.
  TInterfacePtr<RoutedObject> failing(nxCreate<RoutedObject>(full, platform::E_UNEXPECTED));
  EXPECT_EQ(context->IsOnRoute(failing.Get()), platform::E_UNEXPECTED);
  EXPECT_EQ(context->IsOnRoute(nullptr), platform::E_INVALIDARG);
}

// Entering and leaving act as a counter: after two enters and one leave the context is still in a
// call.
TEST_F(CallContext, InCallCountsEnteredCalls) {
  TInterfacePtr<InxCallContext> context(nxCreate<TnxCallContext>());
  EXPECT_FALSE(context->IsInCall());
  context->EnterCall();
  context->EnterCall();
  context->LeaveCall();
  EXPECT_TRUE(context->IsInCall());
  context->LeaveCall();
  EXPECT_FALSE(context->IsInCall());
}

// The block is the interface ID, the version and the whole route as a list of GUIDs, two per
// entry, ending with this context's own entry.
TEST_F(CallContext, BlockIsTheInterfaceIdVersionOneAndTheRoute) {
  TInterfacePtr<TnxCallContext> context(nxCreate<TnxCallContext>(kTwoHops));
  TaggedBytes expected;
  AppendGuid(expected, InxCallContext::IID);
  expected.insert(expected.end(), {0x02, 0x01});        // vaInt8 1
  expected.insert(expected.end(), {0x01, 0x02, 0x03});  // list begin, vaInt8 3
  AppendGuid(expected, kServerA);
  AppendGuid(expected, kCallA);
  AppendGuid(expected, kServerB);
  AppendGuid(expected, kCallB);
  AppendGuid(expected, nxProcessID());
  AppendGuid(expected, context->Identity().oiInstanceID);
  expected.push_back(0x00);  // list end
  EXPECT_EQ(BlockOf(*context), expected);
  // The interface ID as it lies in the block, D1 to D3 little-endian.
  const uint8_t iid[16] = {0xB6, 0x03, 0xD4, 0x4B, 0x9E, 0xC7, 0xA3, 0x47,
                           0xBA, 0xAF, 0x7D, 0xF5, 0x57, 0x7E, 0x77, 0x3C};
  // The interface ID's 16 raw bytes sit at offsets 5 to 20, after the five bytes AppendGuid writes
  // ahead of each GUID's data.
  EXPECT_EQ(TaggedBytes(expected.begin() + 5, expected.begin() + 21), TaggedBytes(iid, iid + 16));
  // A null writer is refused with E_INVALIDARG.
  EXPECT_EQ(context->WriteCallContext(nullptr), platform::E_INVALIDARG);
}

// Reading a block creates a new context whose route is the sent route plus one fresh entry; the
// read does not make it current, and the new entry differs from the sender's own.
TEST_F(CallContext, ReadBlockGivesANewContextOneHopLongerNotMadeCurrent) {
  TInterfacePtr<TnxCallContext> sent(nxCreate<TnxCallContext>(kTwoHops));
  TInterfacePtr<InxCallContext> received;
  ASSERT_EQ(ReadBlock(BlockOf(*sent), received), S_OK);
  ASSERT_TRUE(received);
  EXPECT_FALSE(nxCurrentCallContext());
  TnxRoutingPath expected = PathOf(sent.Get());
  const TnxRoutingPath path = PathOf(received.Get());
  ASSERT_EQ(path.size(), 4u);
  // The expected last entry is taken from the result, since its instance ID is generated while
  // reading.
  expected.push_back(path[3]);
  EXPECT_EQ(path, expected);
  EXPECT_NE(path[3], path[2]);
}

// Only a block with InxCallContext's interface ID and version 1 is accepted; the other interface's
// block answers RPC_E_INVALID_HEADER and any other version RPC_E_VERSION_MISMATCH.
TEST_F(CallContext, ReadRefusesOtherBlocksAndVersions) {
  TaggedBytes otherInterface;
  AppendGuid(otherInterface, InxRoutingPath::IID);
  otherInterface.insert(otherInterface.end(), {0x02, 0x01, 0x0D});
  struct Case {
    const char* what;
    TaggedBytes bytes;
    HRESULT answer;
  };
  // Versions 2, 0 and 0xFF, the signed byte -1, are all written as one tagged byte and all count
  // as mismatches.
  std::vector<Case> cases{{"another interface's block", otherInterface, platform::RPC_E_INVALID_HEADER}};
  for (const auto& [what, version] : {std::pair{"version 2", uint8_t{2}}, std::pair{"version 0", uint8_t{0}},
                                      std::pair{"version -1", uint8_t{0xFF}}}) {
    TaggedBytes bytes;
    AppendGuid(bytes, InxCallContext::IID);
    bytes.insert(bytes.end(), {0x02, version, 0x0D});
    cases.push_back({what, bytes, platform::RPC_E_VERSION_MISMATCH});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TInterfacePtr<InxCallContext> context(nxCreate<TnxCallContext>());
    TnxStaticMemoryStream s(const_cast<uint8_t*>(c.bytes.data()), static_cast<int64_t>(c.bytes.size()));
    TnxReader r(s);
    TnxInterfacedReader reader(r);
    EXPECT_EQ(nxReadCallContext(reader, context), c.answer);
    // A refused block leaves the out-parameter empty, although it entered holding a context.
    EXPECT_FALSE(context);
  }
}

TEST_F(CallContext, DamagedBlockRaisesTheReadersErrorAndGivesNoContext) {
  TInterfacePtr<TnxCallContext> sent(nxCreate<TnxCallContext>(kTwoHops));
  TaggedBytes bytes = BlockOf(*sent);
  // Dropping the final byte removes the list end, so the reader runs out inside the route and
  // throws EReadError rather than returning an HRESULT.
  bytes.resize(bytes.size() - 1);  // no list end
  TnxStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TnxReader r(s);
  TnxInterfacedReader reader(r);
  // The out-parameter starts out holding the sender, so the check after the throw shows that the
  // failed read cleared it.
  TInterfacePtr<InxCallContext> context(sent.Get());
  EXPECT_THROW(nxReadCallContext(reader, context), platform::EReadError);
  EXPECT_FALSE(context);
}

// Eight threads nest two contexts each, hand their inner one to the next
// thread, make the received one current in a scope of their own and release
// it there. Each thread sees only its own chain throughout.
TEST_F(CallContext, EachThreadSeesOnlyItsOwnChainWhileContextsTravel) {
  // Each thread writes only faults[t], so the counts need no synchronization before the joins make
  // them visible.
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  // Slot t is filled by thread t-1 before the first barrier and emptied by thread t between the
  // first and the second, so each inner context crosses to the next thread.
  std::array<TInterfacePtr<InxCallContext>, kThreads> handed;
  std::barrier sync(kThreads);
  std::array<int, kThreads> faults{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& fault = faults[t];
      for (int round = 0; round < kRounds; ++round) {
        TInterfacePtr<InxCallContext> outer;
        nxGetCallContext(outer);
        TnxCallContextScope outerScope(outer);
        TaggedBytes block;
        {
          // The inner context extends the outer route by one entry, as a context received over a
          // call would.
          TInterfacePtr<InxCallContext> inner(nxCreate<TnxCallContext>(PathOf(outer.Get())));
          TnxCallContextScope innerScope(inner);
          if (nxCurrentCallContext() != inner) ++fault;
          handed[(t + 1) % kThreads] = inner;
          block = BlockOf(*inner);
        }
        if (nxCurrentCallContext() != outer) ++fault;
        sync.arrive_and_wait();
        TInterfacePtr<InxCallContext> foreign = std::move(handed[t]);
        sync.arrive_and_wait();
        {
          TnxCallContextScope foreignScope(foreign);
          if (nxCurrentCallContext() != foreign) ++fault;
        }
        if (nxCurrentCallContext() != outer) ++fault;
        foreign.Reset();  // often the last reference: made on another thread
        TInterfacePtr<InxCallContext> received;
        if (ReadBlock(block, received) != S_OK) ++fault;
        {
          TnxCallContextScope receivedScope(received);
          if (nxCurrentCallContext() != received) ++fault;
        }
        // Leaving the scope gave its reference back, so only the local pointer still holds the
        // received context.
        if (static_cast<TnxCallContext*>(received.Get())->RefCount() != 1) ++fault;
        if (nxCurrentCallContext() != outer) ++fault;
        sync.arrive_and_wait();
      }
      // After the last round every scope has closed, so the thread ends as it started, with no
      // current context.
      if (nxCurrentCallContext()) ++fault;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace revurov
