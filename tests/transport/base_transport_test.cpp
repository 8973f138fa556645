// The transport interface: throttling on the fake clock, traffic counters,
// logging, settings, property rules, start-up of the server name, session
// hand-over and the hand-over of received requests.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/components/component_settings.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "support/fake_transport_clock.h"
#include "support/named_component.h"
#include "support/recording_log.h"
#include "support/test_command_handler.h"
#include "support/test_transport.h"
#include "support/u8_text.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using testing::LibraryStarted;
using testing::Make;
using testing::TFakeTransportClock;
using testing::TRecordingTransportLog;
using testing::TTestCommandHandler;
using testing::TTestTransport;
using testing::U8;

// A test transport that shows its reply delivery and records the waits of
// its send-throttling hook.
class TProbeTransport : public TTestTransport {
public:
  using TTestTransport::TTestTransport;
  using TnxBaseTransport::btDoCallBack;
  // Each timeout the send-throttling hook is handed, in call order, so Send-direction tests can
  // compare waits exactly. The call still goes on to TTestTransport::Sleep, which neither sleeps
  // on the fake clock nor moves it, as the SleepHook test checks.
  std::vector<uint32_t> hookWaits;
  bool Sleep(uint32_t aTimeOut) override {
    hookWaits.push_back(aTimeOut);
    return TTestTransport::Sleep(aTimeOut);
  }
};

// A reply callback that does nothing, so receive-path tests exercise only the throttling, counting
// and logging inside btDoCallBack.
void IgnoreReply(TnxMsgID, uint32_t, const void*, int32_t, void*) {}

// Owns a component made by Make and frees it through its before-destruction step.
template <class T>
struct Freed {
  void operator()(T* aComponent) const { platform::TComponent::Free(aComponent); }
};
template <class T>
using Owned = std::unique_ptr<T, Freed<T>>;
template <class T>
Owned<T> MakeOwned(std::u16string aName) {
  return Owned<T>(Make<T>(std::move(aName)));
}

class TransportTest : public LibraryStarted {};

// ---- throttling ----

enum class Direction { Send, Receive };

// One throttling case, run for both directions. The wait rows fit rest-of-second plus a whole
// second per further full budget: 3500 bytes at 500 ms under 1000/s gives (1000 - 500) + (3 - 1) *
// 1000 = 2500.
struct ThrottleRow {
  const char* name;
  uint32_t limit;
  uint32_t pingTime;
  uint32_t msIntoSecond;  // of the second message; the first opens the second at 0 ms
  uint32_t bytes;         // of the second message
  uint32_t expectedWait;  // 0: no wait at all
};

// With PingTime 200 and a limit, the second message waits the larger of 100 (PingTime / 2) and the
// throttle wait. That gives 100 for 600 bytes and 500 for 1500 bytes; with no limit, PingTime
// alone causes no wait.
const ThrottleRow kThrottleRows[] = {
    {"budget spent 1 ms into the second waits to its end", 1000, 0, 1, 1500, 999},
    {"budget spent 500 ms into the second", 1000, 0, 500, 1500, 500},
    {"budget spent 999 ms into the second waits 1 ms", 1000, 0, 999, 1500, 1},
    {"three seconds' worth adds two whole seconds", 1000, 0, 500, 3500, 2500},
    {"within the budget no wait", 1000, 0, 500, 600, 0},
    {"PingTime 200 with a limit waits at least 100", 1000, 200, 500, 600, 100},
    {"PingTime 200 never shortens a longer wait", 1000, 200, 500, 1500, 500},
    {"PingTime 200 without a limit throttles nothing", 0, 200, 500, 5000, 0},
};

// Parameterised on Direction: Send goes through Write and its sleep hook, Receive through
// btDoCallBack and the fake clock's sleeps.
class ThrottleTest : public TransportTest, public ::testing::WithParamInterface<Direction> {
protected:
  // The waits of both messages, as the direction does them.
  std::vector<uint32_t> Run(const ThrottleRow& aRow) {
    // The fake clock starts exactly on second 77, so msIntoSecond is simply added to 77'000 for
    // the second message.
    TFakeTransportClock clock(77'000);
    auto t = MakeOwned<TProbeTransport>(u"T");
    t->SetMaxBytesPerSecond(aRow.limit);
    t->SetPingTime(aRow.pingTime);
    // The buffer holds the larger second message. The first message reads only 10 bytes of it, and
    // every row has at least 600.
    const std::vector<uint8_t> data(aRow.bytes);
    auto message = [&](uint32_t aBytes) {
      if (GetParam() == Direction::Send)
        t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), aBytes);
      else
        t->btDoCallBack(&IgnoreReply, 5, 0, data.data(), static_cast<int32_t>(aBytes), nullptr, 0);
    };
    // Opens the second at 0 ms; being the first of its second, its bytes are not counted.
    message(10);
    TFakeTransportClock::Set(77'000 + aRow.msIntoSecond);
    message(aRow.bytes);
    // Send waits are read from the hook record and receive waits from the fake clock, since each
    // direction waits through a different path.
    return GetParam() == Direction::Send ? t->hookWaits : TFakeTransportClock::Sleeps();
  }
};

// Each row builds its own clock and transport inside Run, and SCOPED_TRACE names the row in any
// failure.
TEST_P(ThrottleTest, WaitsForTheRestOfTheSecondOnceTheBudgetIsSpent) {
  for (const ThrottleRow& row : kThrottleRows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> expected;
    // The first message of a second is not counted; PingTime still applies.
    if (row.limit && row.pingTime / 2) expected.push_back(row.pingTime / 2);
    if (row.expectedWait) expected.push_back(row.expectedWait);
    EXPECT_EQ(Run(row), expected);
  }
}

// Starts 900 ms into second 77, so the third message falls into second 78 after only 200 ms of
// fake time. If the count carried over, 900 + 900 = 1800 would exceed the 1000 budget and cause a
// wait.
TEST_P(ThrottleTest, ANewSecondStartsTheCountAgain) {
  TFakeTransportClock clock(77'900);
  auto t = MakeOwned<TProbeTransport>(u"T");
  t->SetMaxBytesPerSecond(1000);
  const std::vector<uint8_t> data(900);
  auto message = [&] {
    if (GetParam() == Direction::Send)
      t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), 900);
    else
      t->btDoCallBack(&IgnoreReply, 5, 0, data.data(), 900, nullptr, 0);
  };
  message();  // opens second 77
  message();  // 900 counted
  TFakeTransportClock::Set(78'100);
  message();  // second 78: not counted
  message();  // 900 counted
  EXPECT_TRUE(t->hookWaits.empty());
  EXPECT_TRUE(TFakeTransportClock::Sleeps().empty());
}

// The name generator turns each Direction into "Send" or "Receive" for the instantiated test
// names.
INSTANTIATE_TEST_SUITE_P(BothDirections, ThrottleTest,
                         ::testing::Values(Direction::Send, Direction::Receive),
                         [](const auto& aInfo) {
                           return aInfo.param == Direction::Send ? "Send" : "Receive";
                         });

TEST_F(TransportTest, SendThrottlingGoesThroughTheSleepHookWhichDoesNotWait) {
  TFakeTransportClock clock(77'000);
  auto t = MakeOwned<TProbeTransport>(u"T");
  // A budget of 100 bytes per second, so a 500-byte message is five seconds' worth.
  t->SetMaxBytesPerSecond(100);
  const std::vector<uint8_t> data(500);
  t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), 10);
  t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), 500);
  // The rest of the second (all of it, 0 ms in) and four more for the excess.
  EXPECT_EQ(t->hookWaits, std::vector<uint32_t>{5000});
  EXPECT_TRUE(TFakeTransportClock::Sleeps().empty());
  // The hook reports the wait but the fake time stays where it was.
  EXPECT_EQ(TFakeTransportClock::Now(), 77'000u);
}

// ---- counters ----

TEST_F(TransportTest, CountsSentAndReceivedMessagesWithHeaderAndCompression) {
  // Sent bytes count only the payload, while each received message adds 32 header bytes. When the
  // uncompressed size is given as 0, the actual size stands in for it: 100 + 200 = 300 sent
  // uncompressed.
  auto t = MakeOwned<TProbeTransport>(u"T");
  const std::vector<uint8_t> data(1000);
  t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), 100);
  t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 11, 200, data.data(), 50);
  t->btDoCallBack(&IgnoreReply, 5, 0, data.data(), 100, nullptr, 0);
  // Received with a compressed size of 300: 300 + 32 = 332 actual bytes, and 1000 + 32 = 1032
  // uncompressed.
  t->btDoCallBack(&IgnoreReply, 5, 0, data.data(), 1000, nullptr, 300);
  // An error reply with no data still counts as a message, adding only its 32 header bytes to both
  // received totals.
  t->btDoCallBack(&IgnoreReply, 5, nxeLostConnection, nullptr, 0, nullptr, 0);
  EXPECT_EQ(t->MessagesSent(), 2);
  EXPECT_EQ(t->ActualBytesSent(), 150);
  EXPECT_EQ(t->UncompressedBytesSent(), 300);
  EXPECT_EQ(t->MessagesReceived(), 3);
  EXPECT_EQ(t->ActualBytesReceived(), 132 + 332 + 32);
  EXPECT_EQ(t->UncompressedBytesReceived(), 132 + 1032 + 32);
  // Nothing here compresses or decompresses, so both timers stay at zero.
  EXPECT_EQ(t->CompressTime(), 0);
  EXPECT_EQ(t->UncompressTime(), 0);

  // ClearStats zeroes all six traffic counters, checked together by their sum.
  t->ClearStats();
  EXPECT_EQ(t->MessagesSent() + t->MessagesReceived() + t->ActualBytesSent() +
                t->ActualBytesReceived() + t->UncompressedBytesSent() +
                t->UncompressedBytesReceived(),
            0);

  // With KeepStats off, neither Write nor btDoCallBack counts anything.
  t->SetKeepStats(false);
  t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), 100);
  t->btDoCallBack(&IgnoreReply, 5, 0, data.data(), 100, nullptr, 0);
  EXPECT_EQ(t->MessagesSent() + t->MessagesReceived(), 0);
}

// Eight threads each send and receive 500 messages on one transport; a lost update would show as a
// short count. Received bytes are 4000 messages × (64 + 32) = 384,000.
TEST_F(TransportTest, CountersAddUpFromManyThreads) {
  auto t = MakeOwned<TProbeTransport>(u"T");
  const std::vector<uint8_t> data(64);
  constexpr int kThreads = 8, kMessages = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int m = 0; m < kMessages; ++m) {
        t->Write(nullptr, 0, 1, 0, 5, nxmtRequest, 0, 0, 0, data.data(), 64);
        t->btDoCallBack(&IgnoreReply, 5, 0, data.data(), 64, nullptr, 0);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->MessagesSent(), kThreads * kMessages);
  EXPECT_EQ(t->MessagesReceived(), kThreads * kMessages);
  EXPECT_EQ(t->ActualBytesReceived(), int64_t{kThreads} * kMessages * 96);
}

// ---- logging ----

class TransportLogTest : public TransportTest {
protected:
  // The transport is named Tr1 because that name appears in every logged heading.
  void SetUp() override {
    TransportTest::SetUp();
    log = MakeOwned<TRecordingTransportLog>(u"Log");
    t = MakeOwned<TProbeTransport>(u"Tr1");
    t->SetEventLog(log.get());
    t->SetEventLogEnabled(true);
  }
  // Both are freed before the base TearDown, the transport first while the log it writes to still
  // exists.
  void TearDown() override {
    t.reset();
    log.reset();
    TransportTest::TearDown();
  }
  // Distinct values for each argument let every logged field be matched to its source. The receive
  // carries message ID 0x104, error 0x2732 and compressed size 400.
  void Traffic() {
    const uint8_t data[8] = {};
    t->Write(nullptr, 0x1A2B, 0xC0DE, -3, 0x223, nxmtRequest, 10036, 11, 600, data, 300);
    t->btDoCallBack(&IgnoreReply, 0x104, 0x2732, data, 1200, nullptr, 400);
  }
  Owned<TRecordingTransportLog> log;
  Owned<TProbeTransport> t;
};

// In Send mode, nxtpLogRequests covers the outgoing Write and nxtpLogReplies the incoming
// callback. Message IDs and error codes print as decimal/hex (0x223 = 547, 0x2734 = 10036), while
// transport and session IDs print in hex only.
TEST_F(TransportLogTest, SendModeLogsRequestsAndRepliesAsBlocks) {
  t->SetEventLogOptions(nxtpLogRequests | nxtpLogReplies);
  Traffic();
  const auto blocks = log->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].lines, (std::vector<std::string>{
                                 "SendRequest [Tr1: nxtmSend]",
                                 "  aTransportID:       [1A2B]",
                                 "  aSessionID:         [C0DE]",
                                 "  aThreadPriority:    [-3]",
                                 "  aMsgID:             [547/223]",
                                 "  aMsgType:           [1]",
                                 "  aErrorCode:         [10036/2734]",
                                 "  aCompressType:      [11]",
                                 "  aUncompressedSize:  [600]",
                                 "  aBufferSize:        [300]",
                             }));
  EXPECT_EQ(blocks[1].lines, (std::vector<std::string>{
                                 "RecieveReply [Tr1: nxtmSend]",
                                 "  aMsgID:               [260/104]",
                                 "  aErrorCode:           [10034/2732]",
                                 "  aReplyDataLen:        [1200]",
                                 "  aReplyCompressedSize: [400]",
                             }));
  for (const auto& b : blocks) {
    EXPECT_EQ(b.priority, lpDebug);
    EXPECT_EQ(b.category, "transport");
  }
}

// In Listen mode the options swap: nxtpLogReplies logs the Write as SendReply, and nxtpLogRequests
// logs the callback as RecieveRequest. Blocks accumulate across Traffic calls, so the second check
// expects two.
TEST_F(TransportLogTest, ListenModeSwapsTheOptionsAndHeadings) {
  t->SetMode(nxtmListen);
  t->SetEventLogOptions(nxtpLogReplies);
  Traffic();
  auto blocks = log->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].lines.front(), "SendReply [Tr1: nxtmListen]");
  t->SetEventLogOptions(nxtpLogRequests);
  Traffic();
  blocks = log->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].lines.front(), "RecieveRequest [Tr1: nxtmListen]");
}

// The error and API-trace options log no traffic, and a disabled log records nothing even with
// both traffic options set.
TEST_F(TransportLogTest, NothingIsLoggedWithoutTheOptionOrWithTheLogDisabled) {
  t->SetEventLogOptions(nxtpLogErrors | nxtpLogApiTrace);
  Traffic();
  t->SetEventLogOptions(nxtpLogRequests | nxtpLogReplies);
  t->SetEventLogEnabled(false);
  Traffic();
  EXPECT_TRUE(log->Blocks().empty());
}

// ---- settings and properties ----

class TCollectedSettings : public TnxBaseSettings {
public:
  // Keeps ownership of every setting the transport offers, in the order added; AddSetting hands
  // back the stored pointer.
  std::vector<std::unique_ptr<TnxBaseSetting>> items;
  TnxBaseSetting* AddSetting(std::unique_ptr<TnxBaseSetting> aSetting) override {
    items.push_back(std::move(aSetting));
    return items.back().get();
  }
};

// A configuration backed by an exact-match map: a missing name yields the caller's default, and
// SetValue overwrites.
class TBaseTransportConfiguration : public TnxBaseComponentConfiguration {
public:
  TBaseTransportConfiguration() : TnxBaseComponentConfiguration(nullptr) {}
  std::map<std::u16string, platform::TnxVariant> values;
  platform::TnxVariant GetValue(std::u16string_view aName,
                                const platform::TnxVariant& aDefault) override {
    auto it = values.find(std::u16string(aName));
    return it == values.end() ? aDefault : it->second;
  }
  void SetValue(std::u16string_view aName, const platform::TnxVariant& aValue) override {
    values[std::u16string(aName)] = aValue;
  }
};

TEST_F(TransportTest, OffersRespondToBroadCastsAndStoresItUnderItsKey) {
  auto t = MakeOwned<TTestTransport>(u"T");
  TCollectedSettings settings;
  t->GetConfigSettings(settings);
  // The transport's own setting is expected last, after those of its bases.
  ASSERT_FALSE(settings.items.empty());
  const TnxBaseSetting& last = *settings.items.back();
  EXPECT_EQ(U8(last.fName), "RespondToBroadCasts");
  EXPECT_EQ(U8(last.fPropertyName), "RespondToBroadCasts");
  EXPECT_EQ(last.fSettingType, nxstBoolean);
  EXPECT_EQ(U8(last.fDefaultValue.AsString()), "false");

  TBaseTransportConfiguration config;
  // The configuration key is spelled RespondToBroadcasts, unlike the setting's RespondToBroadCasts
  // name. The map lookup is case-sensitive, so only this spelling is read and written by
  // LoadConfig and SaveConfig.
  config.values[u"RespondToBroadcasts"] = platform::TnxVariant::FromBoolean(true);
  t->LoadConfig(config);
  EXPECT_TRUE(t->RespondToBroadcasts());
  t->SetRespondToBroadcasts(false);
  t->SaveConfig(config);
  EXPECT_FALSE(config.values.at(u"RespondToBroadcasts").AsBoolean());
}

// Writes the state-component settings and then version 2 with a boolean, skipping the base
// transport's own save, so the stream looks like a newer format.
class TVersion2Transport : public TTestTransport {
public:
  using TTestTransport::TTestTransport;
  void SaveSettingsToStream(TnxWriter& aWriter) override {
    TnxStateComponent::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{2});
    aWriter.WriteBoolean(true);
  }
};

// A version 1 stream round-trips RespondToBroadcasts; a version 2 stream is refused with
// nxeIncompatibleStream.
TEST_F(TransportTest, SettingsStreamCarriesVersionOneAndRespondToBroadcasts) {
  TnxMemoryStream stream;
  {
    auto source = MakeOwned<TTestTransport>(u"A");
    source->SetRespondToBroadcasts(true);
    TnxWriter writer(stream);
    // The writer is destroyed at the end of this scope, before the stream is rewound for reading.
    source->SaveSettingsToStream(writer);
  }
  stream.SetPosition(0);
  auto target = MakeOwned<TTestTransport>(u"B");
  {
    TnxReader reader(stream);
    target->LoadSettingsFromStream(reader);
  }
  EXPECT_TRUE(target->RespondToBroadcasts());

  TnxMemoryStream newer;
  {
    auto source = MakeOwned<TVersion2Transport>(u"C");
    TnxWriter writer(newer);
    source->SaveSettingsToStream(writer);
  }
  newer.SetPosition(0);
  TnxReader reader(newer);
  try {
    target->LoadSettingsFromStream(reader);
    FAIL() << "a version 2 stream was taken";
  } catch (const EnxTransportException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
}

TEST_F(TransportTest, CreatedWithTheDocumentedDefaults) {
  auto t = MakeOwned<TTestTransport>(u"T");
  EXPECT_EQ(t->Mode(), nxtmSend);
  EXPECT_EQ(t->Timeout(), 3000u);
  EXPECT_EQ(t->ThreadPriorityMin(), -15);
  EXPECT_EQ(t->ThreadPriorityMax(), 15);
  EXPECT_TRUE(t->KeepStats());
  EXPECT_FALSE(t->RespondToBroadcasts());
  EXPECT_EQ(U8(t->DisplayCategory()), "Transports");
  EXPECT_EQ(t->ServerGUID(), platform::TGUID{});
  platform::TStringList captions;
  t->GetStatsCaptions(captions);
  ASSERT_GE(captions.Count(), 2);
  EXPECT_EQ(U8(captions[0]), "Uptime");
  EXPECT_EQ(U8(captions[1]), "Last Start Error");
}

// Once started, each of the four wiring setters throws with the inactive message, and the trace
// names the failing row.
TEST_F(TransportTest, WiringPropertiesNeedTheTransportInactive) {
  auto handler = MakeOwned<TTestCommandHandler>(u"H");
  auto t = MakeOwned<TTestTransport>(u"T");
  t->SetServerName(u"Server1");
  t->SetActive(true);
  ASSERT_EQ(t->State(), nxsStarted);
  const std::string inactive = "This component must be inactive when performing this operation.";
  struct Row {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"Mode", [&] { t->SetMode(nxtmListen); }},
      {"RespondToBroadcasts", [&] { t->SetRespondToBroadcasts(true); }},
      {"CommandHandler", [&] { t->SetCommandHandler(handler.get()); }},
      {"ServerName", [&] { t->SetServerName(u"Server2"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.change();
      ADD_FAILURE() << "changed while started";
    } catch (const EnxTransportException& e) {
      EXPECT_NE(U8(e.Message()).find(inactive), std::string::npos) << U8(e.Message());
    }
  }
  // Unchanged values and the other mode's name pass.
  t->SetServerName(u"Server1");
  t->SetServerNameDesigntime(u"Designed");
  t->SetMode(nxtmSend);
  EXPECT_EQ(U8(t->ServerName()), "Server1");
  EXPECT_EQ(U8(t->ServerNameDesigntime()), "Designed");
}

// SetMode sets the state from IsSupported: nxsUnsupported when false, nxsInactive when true. While
// loading, the state is left alone until EndLoading applies it.
TEST_F(TransportTest, ModeChangeSetsTheStateBySupport) {
  auto t = MakeOwned<TTestTransport>(u"T");
  t->IsSupported = false;
  t->SetMode(nxtmListen);
  EXPECT_EQ(t->State(), nxsUnsupported);
  t->IsSupported = true;
  t->SetMode(nxtmSend);
  EXPECT_EQ(t->State(), nxsInactive);

  t->IsSupported = false;
  t->BeginLoading();
  t->SetMode(nxtmListen);
  EXPECT_EQ(t->State(), nxsInactive) << "no state change while loading";
  t->EndLoading();
  EXPECT_EQ(t->State(), nxsUnsupported) << "Loaded sets it";
}

// ---- start-up ----

class TnxServerEngine : public TnxStateComponent, public InxServerEngineName {
  REVUROV_COMPONENT_CLASS(TnxServerEngine, TnxStateComponent)
  using TnxStateComponent::TnxStateComponent;
  // A fixed name a linked listening transport is expected to take as its runtime server name.
  std::u16string ServerEngineName() const override { return u"EngineName"; }
};

// Two sources are checked in turn. A linked engine supplies ServerNameRuntime; an attached handler
// supplies ServerName and the server GUID. Each block frees its components on exit, the transport
// before its engine or handler.
TEST_F(TransportTest, ListeningTransportTakesItsNameFromEngineOrHandler) {
  {
    auto engine = MakeOwned<TnxServerEngine>(u"E");
    auto t = MakeOwned<TTestTransport>(u"T");
    t->SetMode(nxtmListen);
    TnxComponent::LinkDependent(t.get(), engine.get());
    t->SetActive(true);
    EXPECT_EQ(U8(t->ServerNameRuntime()), "EngineName");
  }
  {
    auto handler = MakeOwned<TTestCommandHandler>(u"H");
    handler->HandlerServerName = u"FromHandler";
    auto t = MakeOwned<TTestTransport>(u"T");
    t->SetMode(nxtmListen);
    t->SetCommandHandler(handler.get());
    t->SetActive(true);
    EXPECT_EQ(t->State(), nxsStarted);
    EXPECT_EQ(U8(t->ServerName()), "FromHandler");
    EXPECT_EQ(t->ServerGUID(), TTestCommandHandler::kServerGUID);
  }
}

// Every failed start throws its own code and leaves the transport in nxsInactive. The fake clock
// stays installed for the whole loop.
TEST_F(TransportTest, StartFailsWithoutNameOrSupport) {
  TFakeTransportClock clock;
  struct Row {
    const char* name;
    TnxTransportMode mode;
    bool supportedAtStart;
    uint32_t code;
  } rows[] = {
      {"listening without a name", nxtmListen, true, nxeNoServerName},
      {"sending without an answering server", nxtmSend, true, nxeServerNotFound},
      {"support lost before the start", nxtmSend, false, nxeCapabilityNotSupported},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = MakeOwned<TTestTransport>(u"T");
    t->SetMode(row.mode);
    t->IsSupported = row.supportedAtStart;
    try {
      t->SetActive(true);
      ADD_FAILURE() << "started";
    } catch (const EnxTransportException& e) {
      EXPECT_EQ(e.ErrorCode(), row.code);
    }
    EXPECT_EQ(t->State(), nxsInactive);
  }
}

// ---- sessions and received requests ----

class TPlainHandler : public TnxBaseCommandHandler {
  REVUROV_COMPONENT_CLASS(TPlainHandler, TnxBaseCommandHandler)
  using TnxBaseCommandHandler::TnxBaseCommandHandler;
  // The only override is the GUID, so session calls reach TnxBaseCommandHandler's own behaviour.
  platform::TGUID GetServerGUID() const override { return platform::TGUID{}; }
};

// Precedence is the OnAddSession event, then the attached handler, else failure. With no receiver,
// btRemoveSession throws and btSessionFailed is silently ignored. The base handler refuses
// btAddSession but returns 0 from btRemoveSession.
TEST_F(TransportTest, AddSessionGoesToTheEventElseTheHandlerElseFails) {
  auto t = MakeOwned<TTestTransport>(u"T");
  t->SetMode(nxtmListen);
  TnxSessionID session = 0;
  int32_t version = 0;
  try {
    t->btAddSession(u"u", u"p", u"addr", 100, 47501, session, version);
    FAIL();
  } catch (const EnxTransportException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeCapabilityNotSupported);
    EXPECT_NE(U8(e.Message()).find(
                  "btAddSession requires an OnAddSession handler or an attached CommandHandler"),
              std::string::npos);
  }
  EXPECT_THROW(t->btRemoveSession(7), EnxTransportException);
  t->btSessionFailed(7);  // nobody to tell

  auto plain = MakeOwned<TPlainHandler>(u"P");
  t->SetCommandHandler(plain.get());
  try {
    t->btAddSession(u"u", u"p", u"addr", 100, 47501, session, version);
    FAIL();
  } catch (const EnxCommandHandlerException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeCapabilityNotSupported);
    EXPECT_NE(U8(e.Message()).find("bchAddSession not supported by TnxBaseCommandHandler"),
              std::string::npos);
  }
  EXPECT_EQ(t->btRemoveSession(7), 0u);

  auto handler = MakeOwned<TTestCommandHandler>(u"H");
  t->SetCommandHandler(handler.get());
  // TTestCommandHandler accepts admin/secret, hands out session 1 and echoes the client version; a
  // wrong password returns nxeUnknownUserOrPassword rather than throwing.
  EXPECT_EQ(t->btAddSession(u"admin", u"secret", u"addr", 100, 47501, session, version), 0u);
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(version, 47501);
  EXPECT_EQ(t->btAddSession(u"admin", u"wrong", u"addr", 100, 47501, session, version),
            nxeUnknownUserOrPassword);

  std::u16string seenUser;
  t->OnAddSession = [&](TnxBaseTransport* aSender, const std::u16string& aUser,
                        const std::u16string&, int32_t, int32_t, TnxSessionID& aSession,
                        int32_t& aVersion) -> uint32_t {
    EXPECT_EQ(aSender, t.get());
    seenUser = aUser;
    aSession = 99;
    aVersion = 1;
    return 0;
  };
  // Accepts only session 99, the one OnAddSession hands out.
  t->OnRemoveSession = [](TnxBaseTransport*, TnxSessionID aSession) -> uint32_t {
    return aSession == 99 ? 0 : nxeInvalidHandle;
  };
  EXPECT_EQ(t->btAddSession(u"x", u"y", u"addr", 100, 47501, session, version), 0u);
  EXPECT_EQ(session, 99u);
  EXPECT_EQ(U8(seenUser), "x");
  EXPECT_EQ(t->btRemoveSession(99), 0u);
  EXPECT_EQ(handler->Sessions().size(), 1u) << "the event took precedence";
}

// SetCommandHandler makes the transport dependent on the handler, so freeing the started handler
// stops the transport and clears its handler.
TEST_F(TransportTest, HandlerGoingAwayDeactivatesTheTransport) {
  auto t = MakeOwned<TTestTransport>(u"T");
  auto handler = MakeOwned<TTestCommandHandler>(u"H");
  t->SetMode(nxtmListen);
  t->SetServerName(u"S");
  t->SetCommandHandler(handler.get());
  EXPECT_TRUE(t->IsDependentOn(handler.get()));
  t->SetActive(true);
  ASSERT_EQ(t->State(), nxsStarted);
  handler.reset();
  EXPECT_EQ(t->State(), nxsInactive);
  EXPECT_EQ(t->CommandHandler(), nullptr);
}

// The hook is set as a plain function, so what it sees is kept in a global, cleared at the start
// of the test that uses it.
std::vector<TnxMsgID> gHookMessages;
void RecordChannelRequest(const TnxDataMessage& aMessage) { gHookMessages.push_back(aMessage.dmMsg); }

// With no handler a request is dropped but still counted, and it sets the current transport.
// Channel requests go to the hook when one is set and to the handler otherwise; other requests
// reach the handler even with a hook. All four processed messages are counted.
TEST_F(TransportTest, ReceivedRequestsGoToTheChannelHookOrTheHandler) {
  gHookMessages.clear();
  auto t = MakeOwned<TTestTransport>(u"T");
  TnxDataMessage remoting, engine;
  remoting.dmMsg = nxChannelRequestMsgID;
  engine.dmMsg = 0x223;

  t->btProcessMessage(engine);  // no receiver: dropped
  EXPECT_EQ(t->MsgCount(), 1);
  EXPECT_EQ(TnxBaseTransport::CurrentTransport(), t.get());

  auto handler = MakeOwned<TTestCommandHandler>(u"H");
  handler->Script(nxChannelRequestMsgID, {testing::TReplyKind::rkNoReply, {}, 0, {}});
  handler->Script(0x223, {testing::TReplyKind::rkNoReply, {}, 0, {}});
  t->SetCommandHandler(handler.get());
  t->btProcessMessage(remoting);  // no hook: the handler
  nxSetChannelRequestHook(&RecordChannelRequest);
  t->btProcessMessage(remoting);
  t->btProcessMessage(engine);
  // The hook is cleared so later tests' channel requests reach their handlers.
  nxSetChannelRequestHook(nullptr);

  EXPECT_EQ(gHookMessages, std::vector<TnxMsgID>{nxChannelRequestMsgID});
  const auto received = handler->Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].msgID, nxChannelRequestMsgID);
  EXPECT_EQ(received[1].msgID, 0x223u);
  EXPECT_EQ(t->MsgCount(), 4);
  t->ResetMsgCount();
  EXPECT_EQ(t->MsgCount(), 0);
  // Freeing the transport clears it as the current transport.
  t.reset();
  EXPECT_EQ(TnxBaseTransport::CurrentTransport(), nullptr);
}

// A new thread starts with no current transport: Reply throws and there is no session callback. A
// current transport that was never started still refuses Reply.
TEST_F(TransportTest, ReplyNeedsAServingTransport) {
  std::thread([] {
    EXPECT_EQ(TnxBaseTransport::CurrentTransport(), nullptr);
    EXPECT_THROW(TnxBaseTransport::Reply(1, 0, nullptr, 0), EnxTransportException);
    EXPECT_FALSE(TnxBaseTransport::GetSessionCallback());
  }).join();
  auto t = MakeOwned<TTestTransport>(u"T");
  t->btSetCurrentTransport();
  try {
    TnxBaseTransport::Reply(1, 0, nullptr, 0);
    FAIL() << "replied on a transport that is not started";
  } catch (const EnxTransportException& e) {
    EXPECT_NE(U8(e.Message()).find("must be started"), std::string::npos);
  }
}

}  // namespace
}  // namespace revurov
