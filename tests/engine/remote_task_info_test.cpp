// The remote task info end to end over loopback TCP: its status in the
// tagged and the old raw form, a failed task's message, cancel, options
// and the close when it is freed.
#include "engine/remote/remote_task_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/remote/remote_database.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/endian.h"
#include "support/remote_engine_fixture.h"
#include "support/tagged_bytes.h"

namespace revurov::testing {
namespace {

using Ids = std::vector<TnxMsgID>;

// Every test's server offers the single alias Alpha with the single table Orders, so packing
// Orders always gives the server a task to report on.
class RemoteTaskInfoTest : public RemoteEngineFixture {
protected:
  RemoteTaskInfoTest() {
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      h.Tables[u"Alpha"] = {u"Orders"};
    });
  }
  // A task the server started for a pack, on a server of aVersion.
  TnxRemoteTaskInfo* StartTask(int32_t aVersion = 47501) {
    // The version is set before Open, so the session talks to a server of that version; the status
    // tests show it picks the status request the task sends.
    handler->Configure([&](TTestCommandHandler& h) { h.ServerVersion = aVersion; });
    session = Open();
    EXPECT_NE(session, nullptr);
    TnxAbstractDatabase* database = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that
    // return void.
    EXPECT_EQ(session->DatabaseOpen(database, u"Name", u"Alpha", nullptr, omReadWrite, smShared, 5000), 0u);
    TnxAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(database->TablePack(u"Orders", u"", task), 0u);
    // TablePack hands back the abstract task info; the tests rely on the remote session making a
    // TnxRemoteTaskInfo.
    return static_cast<TnxRemoteTaskInfo*>(task);
  }
  // The task ID as four bytes written by platform::StoreU32; this is the untagged form that the
  // raw status, cancel and close requests carry.
  TaggedBytes RawID(const TnxRemoteTaskInfo* aTask) const {
    TaggedBytes bytes(4);
    platform::StoreU32(bytes.data(), aTask->TaskID());
    return bytes;
  }
  // Keeps the payload of the last received request with aMsgID, so a repeated request overrides
  // earlier ones; if none was sent, the result is empty bytes.
  TaggedBytes LastPayload(TnxMsgID aMsgID) const {
    TaggedBytes payload;
    for (const auto& r : handler->Received())
      if (r.msgID == aMsgID) payload = r.data;
    return payload;
  }

  // Set by StartTask; tests that loop free it themselves before the next StartTask replaces it.
  TnxRemoteSession* session = nullptr;
};

// A session that goes with task infos left waits for them to finish
// (20 x 100 ms); the tests free theirs first.
struct TaskFree {
  TnxRemoteTaskInfo* task;
  // Runs when the test body ends, before the fixture's teardown, so the task info goes before its
  // session; a null task is skipped.
  ~TaskFree() {
    if (task) task->Free();
  }
};

TEST_F(RemoteTaskInfoTest, TheSessionMakesATaskInfoForATaskIDItWasGiven) {
  TaskFree started{StartTask()};
  ASSERT_NE(started.task, nullptr);
  void* found = nullptr;
  // The second task info is built from the started task's ID alone, through the creator interface
  // the session gives out.
  ASSERT_EQ(session->QueryInterface(InxRemoteTaskInfoCreator::IID, &found), platform::S_OK);
  TaskFree byID{static_cast<TnxRemoteTaskInfo*>(
      static_cast<InxRemoteTaskInfoCreator*>(found)->CreateRemoteTaskInfo(started.task->TaskID()))};
  ASSERT_NE(byID.task, nullptr);
  EXPECT_EQ(byID.task->TaskID(), started.task->TaskID());
  // Counting from here leaves out the requests made while opening and packing, so only the status
  // request is seen.
  const size_t before = SentCount(session);
  bool completed = false;
  TnxTaskStatus status;
  // At the default version 47501 the status goes out as the tagged 0x503.
  ASSERT_EQ(byID.task->GetStatus(completed, status), 0u);
  EXPECT_TRUE(completed);
  EXPECT_EQ(SentBy(session, before), Ids{0x503});
  // The tagged payload holds the ID as one written signed integer, so it is compared as int32_t.
  EXPECT_EQ(ReadAll(LastPayload(0x503), [](TnxReader& r) { return r.ReadInteger(); }),
            static_cast<int32_t>(started.task->TaskID()));
}

TEST_F(RemoteTaskInfoTest, TheStatusIsTaggedFrom30500OnAndRawBelow) {
  const struct {
    int32_t version;
    TnxMsgID msgID;
    std::u16string message;  // only the tagged form carries one
  } rows[] = {{47501, 0x503, u"half done"}, {30500, 0x503, u"half done"}, {30499, 0x501, u""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    handler->Configure([&](TTestCommandHandler& h) {
      // Reset first, so no field from an earlier row or the fixture leaks into this one.
      h.TaskStatus = {};
      h.TaskStatus.totalRecs = 200;
      h.TaskStatus.recsRead = 100;
      h.TaskStatus.percentDone = 50;
      h.TaskStatus.finished = false;
      h.TaskStatus.errorMessage = u"half done";
    });
    TnxRemoteTaskInfo* task = StartTask(row.version);
    ASSERT_NE(task, nullptr);
    const size_t before = SentCount(session);
    // completed starts true and the message starts stale, so the test sees both overwritten; the
    // raw row must clear the message to empty.
    bool completed = true;
    TnxTaskStatus status;
    status.tsErrorMessage = u"stale";
    ASSERT_EQ(task->GetStatus(completed, status), 0u);
    EXPECT_EQ(SentBy(session, before), Ids{row.msgID});
    if (row.msgID == 0x501)
      EXPECT_EQ(LastPayload(0x501), RawID(task));
    else
      EXPECT_EQ(LastPayload(0x503), Written([&](TnxWriter& w) { w.WriteInteger(int32_t(task->TaskID())); }));
    EXPECT_FALSE(completed);
    // Start and snapshot times are not configured above, so they come from the handler's own
    // status.
    EXPECT_EQ(status.tsStartTime, 1u);
    EXPECT_EQ(status.tsSnapshotTime, 2u);
    EXPECT_EQ(status.tsTotalRecs, 200u);
    EXPECT_EQ(status.tsRecsRead, 100u);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsPercentDone, 50);
    EXPECT_EQ(status.tsErrorMessage, row.message);
    task->Free();
    session->Free();
  }
}

TEST_F(RemoteTaskInfoTest, ARawStatusShorterThan26BytesIsRefused) {
  // 30000 is below 30500, so the raw 0x501 is used; a 25-byte reply is one byte short of the 26 it
  // needs.
  TnxRemoteTaskInfo* task = StartTask(30000);
  ASSERT_NE(task, nullptr);
  const TaskFree freeTask{task};
  handler->Script(0x501, Fixed(0, TaggedBytes(25, 0x11)));
  bool completed = true;
  TnxTaskStatus status;
  EXPECT_EQ(task->GetStatus(completed, status), nxeMessageUnrecognized);
  // The refused reply still resets completed and zeroes the status.
  EXPECT_FALSE(completed);
  EXPECT_EQ(status.tsTotalRecs, 0u);

  TaggedBytes exact(26, 0);
  // Only the last byte is set, and completed comes back true, so the finished flag sits in the
  // final byte.
  exact[25] = 1;
  handler->Script(0x501, Fixed(0, exact));
  EXPECT_EQ(task->GetStatus(completed, status), 0u);
  EXPECT_TRUE(completed);
}

TEST_F(RemoteTaskInfoTest, AFailedTasksMessageBecomesTheThreadsMessage) {
  const int32_t versions[] = {47501, 30499};
  for (int32_t version : versions) {
    SCOPED_TRACE(version);
    handler->Configure([&](TTestCommandHandler& h) {
      h.TaskStatus = {};
      h.TaskStatus.errorCode = nxeTableDoesNotExist;
      h.TaskStatus.errorMessage = u"the table went away";
    });
    TnxRemoteTaskInfo* task = StartTask(version);
    ASSERT_NE(task, nullptr);
    // Clears the thread's last converted exception, so what is read later can only come from this
    // GetStatus.
    EnxBaseException::SetLastConvertedException(0, u"");
    bool completed = false;
    TnxTaskStatus status;
    ASSERT_EQ(task->GetStatus(completed, status), 0u) << "the task's failure is in its status";
    EXPECT_TRUE(completed);
    EXPECT_EQ(status.tsErrorCode, nxeTableDoesNotExist);
    uint32_t code = 0;
    std::u16string message;
    EnxBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(code, nxeTableDoesNotExist);
    // The raw reply carries no message, so below 30500 only the code reaches the thread.
    EXPECT_EQ(message, version >= 30500 ? u"the table went away" : u"");
    task->Free();
    session->Free();
  }
}

TEST_F(RemoteTaskInfoTest, AFailedRequestLeavesTheStatusEmpty) {
  TnxRemoteTaskInfo* task = StartTask();
  ASSERT_NE(task, nullptr);
  const TaskFree freeTask{task};
  handler->Script(0x503, Fixed(nxeInvalidHandle));
  bool completed = true;
  TnxTaskStatus status;
  status.tsTotalRecs = 9;
  // The reply's code is returned as it is, and the 9 put in beforehand is cleared.
  EXPECT_EQ(task->GetStatus(completed, status), nxeInvalidHandle);
  EXPECT_FALSE(completed);
  EXPECT_EQ(status.tsTotalRecs, 0u);
}

TEST_F(RemoteTaskInfoTest, CancelAndFreeingTellTheServer) {
  TnxRemoteTaskInfo* task = StartTask();
  ASSERT_NE(task, nullptr);
  const uint32_t id = task->TaskID();
  // After the pack, the handler lists the task as open.
  EXPECT_EQ(handler->OpenTasks().count(id), 1u);
  size_t before = SentCount(session);
  ASSERT_EQ(task->Cancel(), 0u);
  EXPECT_EQ(SentBy(session, before), Ids{0x502});
  EXPECT_EQ(LastPayload(0x502), RawID(task));

  const TaggedBytes raw = RawID(task);
  before = SentCount(session);
  task->Free();
  // Every task info cancels when it goes; then the server's handle is closed.
  EXPECT_EQ(SentBy(session, before), (Ids{0x502, 0x5FF}));
  EXPECT_EQ(LastPayload(0x5FF), raw);
  EXPECT_EQ(handler->OpenTasks().count(id), 0u);
  // The ID appears twice: once for the explicit Cancel, once for the cancel sent on Free.
  EXPECT_EQ(handler->CancelledTasks(), (std::vector<uint32_t>{id, id}));
}

TEST_F(RemoteTaskInfoTest, OptionsCarryTheTaskID) {
  TnxRemoteTaskInfo* task = StartTask();
  ASSERT_NE(task, nullptr);
  const TaskFree freeTask{task};
  ASSERT_EQ(task->OptionSet(u"Mode", u"fast"), 0u);
  // The option request is tagged: the ID, then the name and value as written strings.
  EXPECT_EQ(LastPayload(0x5F4), Written([&](TnxWriter& w) {
              w.WriteInteger(int32_t(task->TaskID()));
              w.WriteString(u"Mode");
              w.WriteString(u"fast");
            }));
  std::u16string value;
  ASSERT_EQ(task->OptionGet(u"Mode", value), 0u);
  EXPECT_EQ(value, u"fast");
  platform::TStringList list;
  ASSERT_EQ(task->OptionList(list), 0u);
  EXPECT_EQ(list.Count(), 1);
  ASSERT_EQ(task->OptionClear(u"Mode"), 0u);
  // Once cleared, Mode has no effective value either, so the result is empty.
  ASSERT_EQ(task->OptionGetEffective(u"Mode", value), 0u);
  EXPECT_EQ(value, u"");
}

}  // namespace
}  // namespace revurov::testing
