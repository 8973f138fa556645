// The whole road under a killed server: the test command handler serves a
// folder of real tables from a child process, a remote client here sends a
// stream of single-record commits over loopback TCP, and the child is
// killed at a random point (after a random delay, or at its n-th request,
// before or after serving it). A new child on the same folder must hold
// every commit the client saw answered 0; of the one in flight all or
// nothing, and whatever is there stays so in every later life.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/keys/comp_key_engines.h"
#include "engine/batch_stream.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/in_process_server.h"
#include "support/position_table.h"
#include "support/spawned_child.h"
#include "support/temp_dir.h"
#include "support/test_command_handler.h"
#include "support/test_size.h"
#include "support/test_tcp_server.h"
#include "support/within.h"
#include "transport/tcp/tcp_transport.h"

namespace revurov::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char16_t* kTable = u"Commits";
constexpr const char16_t* kIndices[] = {u"ByID", u"ByName", u"ByGrpStamp"};

// The record of commit aID: every field follows from the ID.
std::vector<uint8_t> RecordOf(TnxFieldsDescriptor& aFields, int32_t aID) {
  std::vector<uint8_t> record(size_t(aFields.RecordLength()), 0);
  aFields.InitRecord(record.data());
  aFields.SetRecordField(0, record.data(), &aID);
  if (aID % 5 == 0) {
    aFields.SetRecordField(1, record.data(), nullptr);
  } else {
    const std::string name = "c" + std::to_string(aID % 11);
    uint8_t text[16] = {uint8_t(name.size())};
    std::memcpy(text + 1, name.data(), name.size());
    aFields.SetRecordField(1, record.data(), text);
  }
  const int32_t grp = aID % 3;
  const int32_t stamp = 7 * aID;
  aFields.SetRecordField(2, record.data(), &grp);
  aFields.SetRecordField(3, record.data(), &stamp);
  return record;
}

// ---- the child: a handler serving the folder until it is killed ----

// Kills its own process at the n-th request once commits began, before or
// after serving it; the rest goes to the server.
class TKillingBackend : public TTestCommandHandler::TServedBackend {
public:
  TKillingBackend(TInProcessServer& aServer, int aKillAt, bool aAfterServing)
      : kbServer(aServer), kbLeft(aKillAt), kbAfter(aAfterServing) {}

  uint32_t AddSession(TnxSessionID aSessionID, const std::u16string& aUserName, const std::u16string& aPassword,
                      int32_t aClientVersion, int32_t& aServerVersion) override {
    return kbServer.AddSession(aSessionID, aUserName, aPassword, aClientVersion, aServerVersion);
  }
  uint32_t RemoveSession(TnxSessionID aSessionID) override { return kbServer.RemoveSession(aSessionID); }
  TTestCommandHandler::TAnswer Answer(TnxMsgID aMsgID, TnxSessionID aSessionID,
                                      const std::vector<uint8_t>& aRequest) override {
    // Transaction starts open the stream; reads of the check before it
    // are no kill points.
    const TnxMsgID plain = aMsgID & ~TnxMsgID(0x10);  // the forms that answer the state too
    if (plain == 0x901 || plain == 0x902) kbStreaming = true;
    const bool last = kbStreaming && kbLeft > 0 && --kbLeft == 0;
    if (last && !kbAfter) raise(SIGKILL);
    TTestCommandHandler::TAnswer answer = kbServer.Answer(aMsgID, aSessionID, aRequest);
    if (last) raise(SIGKILL);
    return answer;
  }
  void Seed(const TTestCommandHandler& aModel) override { kbServer.Seed(aModel); }

private:
  TInProcessServer& kbServer;
  std::atomic<bool> kbStreaming{false};
  std::atomic<int> kbLeft;
  bool kbAfter;
};

// Arguments: the folder, the file to write the port to, the request to
// die at (0: never), "after" to die after serving it.
int ServeFolderChild(const std::vector<std::string>& aArgs) {
  if (aArgs.size() != 4) return 2;
  TnxEngineStartupGuard library;
  TInProcessServer server(aArgs[0]);
  TKillingBackend backend(server, std::stoi(aArgs[2]), aArgs[3] == "after");
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  handler->ServeFrom(&backend);
  handler->Configure([](TTestCommandHandler& h) { h.Aliases = {{u"Main", u"/main"}}; });
  ComponentPtr<TTestTcpServer> tcp{new TTestTcpServer(nullptr)};
  tcp->SetCommandHandler(handler.get());
  tcp->SetActive(true);
  const uint16_t port = tcp->ListeningPort();
  if (port == 0) return 3;
  {
    std::ofstream out(aArgs[1] + ".part");
    out << port;
  }
  std::filesystem::rename(aArgs[1] + ".part", aArgs[1]);
  // Serves until the parent kills it; the bound only stops an orphan.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(1s);
  return 4;
}
REVUROV_CHILD_ENTRY("serve-folder", ServeFolderChild);

// ---- the parent ----

// Whether aPid ended by SIGKILL; waits up to aLimit, leaves it uncollected.
bool KilledWithin(int32_t aPid, std::chrono::seconds aLimit) {
  bool killed = false;
  Within(aLimit, [&] {
    siginfo_t info{};
    if (waitid(P_PID, id_t(aPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
    killed = info.si_code == CLD_KILLED && info.si_status == SIGKILL;
    return true;
  });
  return killed;
}

// One client's road to one child: transport, remote engine, session and
// database, freed in reverse whatever became of the server.
struct TRoad {
  explicit TRoad(uint16_t aPort) {
    client->SetServerName(u"127.0.0.1");
    client->SetPort(aPort);
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    engine->SetTransport(client.get());
    engine->SetActive(true);
  }
  ~TRoad() {
    if (database) database->Free();
    if (session) session->Free();
  }
  uint32_t Open() {
    TnxAbstractServerObject* opened = nullptr;
    if (const uint32_t r = engine->SessionOpenEx(opened, u"admin", u"secret", u"crash", 5000, nxRemoteClientVersion))
      return r;
    session = static_cast<TnxRemoteSession*>(opened);
    return session->DatabaseOpen(database, u"Name", u"Main", nullptr, omReadWrite, smShared, 5000);
  }

  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  TnxRemoteSession* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
};

class InProcessCrashSweep : public ::testing::Test {
protected:
  // How a life ends: the child dies at its n-th request of the stream, or
  // the parent kills it after a delay.
  struct Kill {
    int atRequest = 0;  // 0: by the parent
    bool afterServing = false;
    std::chrono::microseconds delay{0};
  };

  std::string PortFile() const { return work.Dir() + "port"; }
  std::string Folder() const { return work.Dir() + "data"; }

  // Starts a child on the folder; its port, or 0.
  uint16_t Start(std::optional<TChildProcess>& aChild, const Kill& aKill) {
    std::filesystem::remove(PortFile());
    const int32_t pid = SpawnChild("serve-folder", {Folder(), PortFile(), std::to_string(aKill.atRequest),
                                                    aKill.afterServing ? "after" : "before"});
    if (pid <= 0) return 0;
    aChild.emplace(pid);
    uint16_t port = 0;
    Within(20s, [&] {
      std::ifstream in(PortFile());
      return bool(in >> port);
    });
    return port;
  }

  // The IDs the table holds through one index, each record checked whole;
  // fails the test on any fault of the read itself.
  std::vector<int32_t> IDsThrough(TnxAbstractDatabase& aDatabase, const char16_t* aIndex) {
    std::vector<int32_t> ids;
    TnxAbstractCursor* cursor = nullptr;
    const uint32_t opened =
        aDatabase.CursorOpen(cursor, kTable, u"", omReadOnly, smShared, 5000, aIndex, -1, false, 0, 500, nullptr);
    EXPECT_EQ(opened, 0u) << platform::Utf16ToUtf8(aIndex);
    if (opened != 0) return ids;
    TnxFieldsDescriptor& fields = cursor->_Dictionary()->FieldsDescriptor();
    TnxRecordGetBatchExOptions options = 1u << gboSetToBeginOrEnd;
    // Bounded: a batch of no cut-off holds every record, the loop only
    // guards against a server that stops early.
    for (int round = 0; round < 100; ++round) {
      TnxBatchStreamAccess* access = nullptr;
      const uint32_t r = cursor->RecordGetBatch(-1, options, access, 0, true);
      std::unique_ptr<TnxBatchStreamAccess> owned(access);
      EXPECT_EQ(r, 0u);
      if (r != 0 || !access) break;
      options = 0;
      access->Reset(false);
      TnxBatchStreamEntry entry;
      while (access->Next(entry)) {
        if (!entry.Record()) continue;
        int32_t id = 0;
        bool isNull = false;
        fields.GetRecordField(0, entry.Record(), isNull, &id);
        const std::vector<uint8_t> expected = RecordOf(fields, id);
        EXPECT_EQ(std::vector<uint8_t>(entry.Record(), entry.Record() + expected.size()), expected)
            << "record " << id << " through " << platform::Utf16ToUtf8(aIndex);
        ids.push_back(id);
      }
      EXPECT_EQ(access->Error(), 0u);
      if (access->InnerError() != 0) {
        EXPECT_EQ(access->InnerError(), nxeAtEndOfTable);
        break;
      }
    }
    cursor->Free();
    return ids;
  }

  // A new life's check: what was confirmed is there, the one in flight
  // is there whole or not at all, through every index alike.
  void Check(TnxAbstractDatabase& aDatabase) {
    std::vector<int32_t> byID = IDsThrough(aDatabase, kIndices[0]);
    ASSERT_TRUE(std::is_sorted(byID.begin(), byID.end()));
    for (const char16_t* index : kIndices) {
      std::vector<int32_t> ids = IDsThrough(aDatabase, index);
      std::sort(ids.begin(), ids.end());
      ASSERT_EQ(ids, byID) << "index " << platform::Utf16ToUtf8(index) << " disagrees with ByID";
    }
    const std::set<int32_t> present(byID.begin(), byID.end());
    ASSERT_EQ(present.size(), byID.size()) << "an ID twice";
    for (int32_t id : confirmed) ASSERT_TRUE(present.count(id)) << "commit " << id << " answered 0 but is lost";
    for (int32_t id : present)
      if (!confirmed.count(id)) {
        ASSERT_EQ(inFlight, std::optional<int32_t>(id)) << "record " << id << " was never committed";
        confirmed.insert(id);
      }
    inFlight.reset();
  }

  // Single-record commits until one fails or aCount are done; the IDs go
  // on from nextID. Answers the code that ended it (0: all done).
  uint32_t Stream(TnxAbstractDatabase& aDatabase, int aCount) {
    TnxAbstractCursor* cursor = nullptr;
    if (const uint32_t r =
            aDatabase.CursorOpen(cursor, kTable, u"", omReadWrite, smShared, 5000, u"", -1, false, 0, 500, nullptr))
      return r;
    TnxFieldsDescriptor& fields = cursor->_Dictionary()->FieldsDescriptor();
    uint32_t result = 0;
    for (int i = 0; i < aCount && result == 0; ++i) {
      const int32_t id = nextID++;
      inFlight = id;
      std::vector<uint8_t> record = RecordOf(fields, id);
      if ((result = aDatabase.TransactionStart(true, false)) != 0) break;
      if ((result = cursor->RecordInsert(nxltNoLock, record.data(), nullptr)) != 0) {
        aDatabase.TransactionRollback();
        break;
      }
      if ((result = aDatabase.TransactionCommit()) != 0) break;
      confirmed.insert(id);
      inFlight.reset();
    }
    cursor->Free();
    return result;
  }

  TnxEngineStartupGuard library;
  TempDir work;
  std::set<int32_t> confirmed;
  std::optional<int32_t> inFlight;
  int32_t nextID = 1;
};

TEST_F(InProcessCrashSweep, EveryCommitAnsweredZeroSurvivesTheServersKill) {
  const int lives = TestSize(4, 30);
  const int perLife = TestSize(20, 60);
  std::mt19937 random(TestSize(20261211u, 424242u));
  std::filesystem::create_directories(Folder());

  // Set-up: the table built through the road, and the pace of a commit
  // for the parent's kill delays.
  std::chrono::microseconds perCommit{0};
  {
    std::optional<TChildProcess> child;
    const uint16_t port = Start(child, Kill{});
    ASSERT_NE(port, 0);
    TRoad road(port);
    ASSERT_EQ(road.Open(), 0u);
    // ID unique, Name (may be null) and Grp/Stamp with duplicates: a record
    // torn between its data and one of its keys shows in one index's walk.
    auto dict = PositionDictionary();
    ASSERT_EQ(road.database->TableBuild(false, kTable, u"", dict.get(), tsPersistent, false), 0u);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(Stream(*road.database, 3), 0u);
    perCommit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began) / 3;
  }

  int killedInStream = 0;
  for (int life = 0; life < lives; ++life) {
    Kill kill;
    if (random() % 2) {
      // About three requests a commit: start, insert, commit.
      kill.atRequest = 1 + int(random() % uint32_t(3 * perLife));
      kill.afterServing = random() % 2;
    } else {
      kill.delay = std::chrono::microseconds(random() % uint64_t(std::max<int64_t>(1, perCommit.count() * perLife)));
    }
    SCOPED_TRACE("life " + std::to_string(life) + ", kill at request " + std::to_string(kill.atRequest) +
                 (kill.afterServing ? " after serving" : "") + ", delay " + std::to_string(kill.delay.count()) +
                 " us");
    std::optional<TChildProcess> child;
    const uint16_t port = Start(child, kill);
    ASSERT_NE(port, 0);
    TRoad road(port);
    ASSERT_EQ(road.Open(), 0u);
    Check(*road.database);
    if (HasFatalFailure()) return;

    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> fired{false};
    std::thread killer;
    if (kill.atRequest == 0)
      killer = std::thread([&, pid = child->Pid()] {
        std::unique_lock<std::mutex> guard(lock);
        if (wake.wait_for(guard, kill.delay, [&] { return stop; })) return;
        fired = true;
        platform::KillProcess(uint32_t(pid));
      });
    const uint32_t ended = Stream(*road.database, perLife);
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    wake.notify_all();
    if (killer.joinable()) killer.join();
    if (ended != 0) {
      // Only the kill may end the stream early.
      if (kill.atRequest == 0) {
        EXPECT_TRUE(fired) << "the stream failed with " << ended << " before the kill";
      }
      EXPECT_TRUE(KilledWithin(child->Pid(), 10s)) << "the stream failed with " << ended << " on a live server";
      ++killedInStream;
    }
    // A life whose kill came after its last commit ends idle.
    child.reset();
  }

  std::optional<TChildProcess> child;
  const uint16_t port = Start(child, Kill{});
  ASSERT_NE(port, 0);
  TRoad road(port);
  ASSERT_EQ(road.Open(), 0u);
  Check(*road.database);
  EXPECT_GT(killedInStream, 0) << "no kill met the stream";
  EXPECT_GE(confirmed.size(), 3u);
}

}  // namespace
}  // namespace revurov::testing
