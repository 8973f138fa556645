// Readers over received messages, reply writers, the stream reply callback,
// and whole requests from a sending test transport to a listening one whose
// command handler answers through a reply writer on its own thread.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/named_component.h"
#include "support/test_command_handler.h"
#include "support/test_transport.h"
#include "support/u8_text.h"
#include "transport/request_reader.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using testing::LibraryStarted;
using testing::TReplyKind;
using testing::TTestCommandHandler;
using testing::TTestTransport;
using testing::U8;

// ---- nxStreamReplyCallback ----

struct CallbackRow {
  const char* name;
  TnxNetMsgDataType mode;
  TnxMsgID replyID;  // the cookie expects 0x223
  std::string data;
  // The value the callback must leave in srcResult.
  uint32_t expectedResult;
  int32_t expectedLen;              // -7: untouched
  std::string expectedDestination;  // block or stream contents; "-": untouched
  int64_t expectedPosition;         // stream modes
};

// The stream starts as "xy" at position 2. Mode 1 appends "abc" to make "xyabc" and rewinds to 0,
// while mode 2 stays at 5. Rows that must not touch the destination leave "xy" at 2, and a wrong
// message number also leaves the length at -7.
const CallbackRow kCallbackRows[] = {
    {"mode 0 copies into a new heap block", nmdByteArray, 0x223, "abc", 17, 3, "abc", 0},
    {"mode 1 writes and rewinds", nmdStream, 0x223, "abc", 17, 3, "xyabc", 0},
    {"mode 2 leaves the position at the end", nmdStreamLeavePosition, 0x223, "abc", 17, 3, "xyabc", 5},
    {"another message number is unrecognized", nmdStream, 15522, "abc", nxeMessageUnrecognized, -7, "-", 2},
    {"no data sets result and length only", nmdStream, 0x223, "", 17, 0, "-", 2},
    {"no data in mode 0 leaves the block alone", nmdByteArray, 0x223, "", 17, 0, "-", 0},
};

class StreamReplyCallback : public LibraryStarted {};

TEST_F(StreamReplyCallback, HandsTheReplyOverAsTheModeSays) {
  for (const CallbackRow& row : kCallbackRows) {
    SCOPED_TRACE(row.name);
    void* block = nullptr;
    TnxMemoryStream stream;
    // Pre-filled so the position starts at 2, letting the rows tell appending, rewinding and
    // leaving alone apart.
    stream.WriteBuffer("xy", 2);
    platform::TStream* streamVar = &stream;
    int32_t len = -7;
    // The first cookie value is the message number the callback accepts. srcReply is set on the
    // next line according to the mode.
    TnxStreamReplyCookie cookie{0x223, 10756, nullptr, &len, row.mode};
    // srcReply points at the caller's variable: the block pointer in mode 0, the stream pointer in
    // the stream modes. The callback fills or writes through it.
    cookie.srcReply = row.mode == nmdByteArray ? static_cast<void*>(&block) : &streamVar;
    // A matching message gets code 17, so a result of 17 proves the code was passed through. A
    // mismatched one must end as nxeMessageUnrecognized instead of its 0.
    const uint32_t code = row.replyID == 0x223 ? 17 : 0;
    // Empty data goes in as nullptr with length 0.
    nxStreamReplyCallback(row.replyID, code, row.data.empty() ? nullptr : row.data.data(),
                          static_cast<int32_t>(row.data.size()), &cookie);
    EXPECT_EQ(cookie.srcResult, row.expectedResult);
    EXPECT_EQ(len, row.expectedLen);
    if (row.mode == nmdByteArray) {
      if (row.expectedDestination == "-") {
        EXPECT_EQ(block, nullptr);
      } else {
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(static_cast<char*>(block), row.data.size()), row.expectedDestination);
      }
      // Releases the block the callback allocated in mode 0.
      nxFreeMem(block);
    } else {
      const std::string contents(static_cast<char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
      EXPECT_EQ(contents, row.expectedDestination == "-" ? "xy" : row.expectedDestination);
      EXPECT_EQ(stream.Position(), row.expectedPosition);
      // The callback writes into the caller's stream and never replaces the variable.
      EXPECT_EQ(streamVar, &stream);
    }
  }
}

TEST_F(StreamReplyCallback, WorksWithoutLengthOrDestination) {
  // No destination and no length pointer, so only srcResult may be written: here the code 9 for
  // the matching message 5.
  TnxStreamReplyCookie cookie{5, 0, nullptr, nullptr, nmdByteArray};
  nxStreamReplyCallback(5, 9, "abc", 3, &cookie);
  EXPECT_EQ(cookie.srcResult, 9u);
}

// ---- readers and writers ----

class ReaderTest : public LibraryStarted {
protected:
  // A message whose data are the values aWrite writes.
  template <class F>
  static TnxDataMessage Message(TnxMsgID aMsgID, F aWrite) {
    TnxMemoryStream stream;
    {
      // The writer lives in its own scope, so it is gone before the stream's size and memory are
      // taken.
      TnxWriter writer(stream);
      aWrite(writer);
    }
    TnxDataMessage message;
    message.dmMsg = aMsgID;
    message.dmDataLen = stream.GetSize();
    // The data are copied into a heap block of exactly the written size, owned by the message.
    message.dmData = nxAllocHeapBlock(static_cast<size_t>(message.dmDataLen));
    std::memcpy(message.dmData.get(), stream.Memory(), static_cast<size_t>(message.dmDataLen));
    return message;
  }
};

// Reply writers borrow their thread's kept stream when it is free.
class ReplyWriterTest : public LibraryStarted {};

TEST_F(ReplyWriterTest, WritersOfOneThreadNeverShareAStreamAndEachStartsEmpty) {
  {
    TnxReplyWriter outer(0x100);
    outer.WriteInteger(1);
    // outer now holds the thread's kept stream, so the inner writer below must get another.
    TnxMemoryStream& a = outer.StreamForSending();
    {
      TnxReplyWriter inner(0x101);  // while the kept stream is lent out
      inner.WriteInteger(300);
      TnxMemoryStream& b = inner.StreamForSending();
      EXPECT_NE(&a, &b);
      // 300 is written as a tag and two bytes, and outer's 1 as a tag and one byte. That gives 3
      // here and 2 below.
      EXPECT_EQ(b.GetSize(), 3);
    }
    EXPECT_EQ(a.GetSize(), 2) << "nothing of the inner reply";
    outer.WriteInteger(2);  // left unsent in the buffer
  }
  {
    TnxReplyWriter large(0x102);
    // 3 MiB, larger than the 1 MiB the kept stream may hold on to afterwards.
    const std::vector<uint8_t> blob(3 * 1024 * 1024, 0x5A);
    large.Write(blob.data(), static_cast<int64_t>(blob.size()));
    EXPECT_EQ(large.StreamForSending().GetSize(), static_cast<int64_t>(blob.size()));
  }
  // Both earlier writers are gone, so this one gets the kept stream back: empty, at position 0 and
  // shrunk.
  TnxReplyWriter next(0x103);
  TnxMemoryStream& stream = next.StreamForSending();
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_LE(stream.Capacity(), 1024 * 1024) << "a large reply's memory is not kept";
}

TEST_F(ReaderTest, ReadsTheMessageInPlaceAndRefusesWrites) {
  const TnxDataMessage message = Message(0x223, [](TnxWriter& w) {
    w.WriteInteger(int32_t{42});
    w.WriteString(u"table");
  });
  // The reader works on the message's own block, as the pointer check below shows.
  auto reader = TnxDataMessageReader::Create(message);
  EXPECT_EQ(reader->MsgID(), 0x223u);
  EXPECT_EQ(reader->ReadInteger(), 42);
  TnxDataMessageStream& stream = reader->StreamForReading();
  EXPECT_EQ(stream.Memory(), message.dmData.get()) << "no copy";
  EXPECT_EQ(stream.Position(), 2) << "the read-ahead is given back: tag and one byte of 42";
  EXPECT_EQ(U8(reader->ReadString()), "table");
  // Write reports 0 bytes taken, and WriteBuffer, which needs all of them, throws.
  EXPECT_EQ(stream.Write("z", 1), 0);
  EXPECT_THROW(stream.WriteBuffer("z", 1), platform::Exception);
  // A reply writer answers under the request's message number.
  EXPECT_EQ(reader->CreateReplyWriter()->MsgID(), 0x223u);
}

TEST_F(ReaderTest, AMessageWithoutDataGivesAnEmptyStream) {
  // dmData is left empty.
  TnxDataMessage message;
  message.dmMsg = 7;
  auto reader = TnxDataMessageReader::Create(message);
  EXPECT_EQ(reader->StreamForReading().GetSize(), 0);
  EXPECT_EQ(reader->BytesLeft(), 0);
}

// A request format with a u32 prefix before the values, and a writer that
// marks its replies.
class TMarkedWriter : public TnxReplyWriter {
public:
  // Error 77 is only a mark. It lets TPrefixedReader see that its own writer exists.
  explicit TMarkedWriter(TnxMsgID aMsgID) : TnxReplyWriter(aMsgID) { Error = 77; }
};

class TPrefixedReader : public TnxRequestReader {
public:
  uint32_t prefix = 0;
  bool writerFirst = false;

protected:
  using TnxRequestReader::TnxRequestReader;
  // Lets Create reach the protected constructor and hooks.
  friend class TnxDataMessageReader;
  std::unique_ptr<TnxReplyWriter> CreateReplyWriter() override {
    return std::make_unique<TMarkedWriter>(MsgID());
  }
  // Runs after CreateReplyWriter, which the mark shows, then takes four raw bytes before the
  // tagged values.
  void ReadPrefix() override {
    writerFirst = Writer().Error == 77;
    Read(&prefix, sizeof prefix);
  }
};

TEST_F(ReaderTest, SubclassHooksRunOnceTheReaderIsWhole) {
  const TnxDataMessage message = Message(9, [](TnxWriter& w) {
    const uint32_t prefix = 0xA1B2C3D4;
    w.Write(&prefix, sizeof prefix);
    w.WriteBoolean(true);
  });
  // Create builds the reader and then runs its hooks, so both fields are set when it returns.
  auto reader = TnxDataMessageReader::Create<TPrefixedReader>(message);
  EXPECT_TRUE(reader->writerFirst);
  EXPECT_EQ(reader->prefix, 0xA1B2C3D4u);
  // The boolean is read right after the four-byte prefix.
  EXPECT_TRUE(reader->ReadBoolean());
}

// ---- requests between two test transports ----

struct RequestReaderFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};

class RequestTest : public LibraryStarted {
protected:
  // The server listens under the name S with the test handler. The client looks for S and is
  // pointed straight at the server object.
  void SetUp() override {
    LibraryStarted::SetUp();
    handler.reset(testing::Make<TTestCommandHandler>(u"Handler"));
    server.reset(testing::Make<TTestTransport>(u"Server"));
    server->SetMode(nxtmListen);
    server->SetServerName(u"S");
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client.reset(testing::Make<TTestTransport>(u"Client"));
    client->SetServerName(u"S");
    client->Server = server.get();
    client->SetActive(true);
  }
  // The client goes before the server it points at, and the server before the handler it calls.
  void TearDown() override {
    client.reset();
    server.reset();
    handler.reset();
    LibraryStarted::TearDown();
  }

  struct Result {
    uint32_t code;
    std::string data;
  };
  // Sends one request whose stream reply callback writes the reply into a local stream. The result
  // is read straight after Request, so the callback has run by then. session stays 0 unless a
  // login sets it.
  Result Ask(TnxMsgID aMsgID, const std::string& aData, TnxTransportID aTransportID = 0) {
    TnxMemoryStream reply;
    platform::TStream* replyVar = &reply;
    int32_t len = 0;
    TnxStreamReplyCookie cookie{aMsgID, 10756, &replyVar, &len, nmdStream};
    client->Request(aTransportID, session, 0, aMsgID, 0, aData.data(),
                    static_cast<int32_t>(aData.size()), &nxStreamReplyCallback, &cookie);
    // len is the reply length the callback stored, so only the reply bytes are taken.
    return {cookie.srcResult, std::string(static_cast<char*>(reply.Memory()), static_cast<size_t>(len))};
  }

  std::unique_ptr<TTestCommandHandler, RequestReaderFreed> handler;
  std::unique_ptr<TTestTransport, RequestReaderFreed> server;
  std::unique_ptr<TTestTransport, RequestReaderFreed> client;
  TnxSessionID session = 0;
};

TEST_F(RequestTest, LogInWithTheHandlersUserOnly) {
  int32_t version = 0;
  // The handler knows one user. A wrong password is refused with its own code and grants no
  // session.
  EXPECT_EQ(client->EstablishConnection(0, u"admin", u"wrong", 1000, 47501, version, session),
            nxeUnknownUserOrPassword);
  EXPECT_EQ(client->EstablishConnection(0, u"admin", u"secret", 1000, 47501, version, session), 0u);
  // The first session the handler grants is 1, and the version passed in comes back.
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(version, 47501);
  client->TerminateConnection(0, session, 1000);
  // Ending the connection removes the session from the handler.
  EXPECT_TRUE(handler->Sessions().empty());
}

TEST_F(RequestTest, ReplyWriterOnTheHandlerThreadAnswersThroughTheServingTransport) {
  // Messages 0x301 to 0x305 are scripted. 0x300 is not, so it falls to the handler's echo.
  handler->Script(0x301, {TReplyKind::rkFixed, {'o', 'k'}, 0, {}});
  handler->Script(0x302, {TReplyKind::rkFixed, {}, nxeUnknownUserOrPassword, u"who are you"});
  handler->Script(0x303, {TReplyKind::rkRaise, {}, 8451, u"broken"});
  handler->Script(0x304, {TReplyKind::rkReplyTwice, {'1'}, 0, {}});
  handler->Script(0x305, {TReplyKind::rkNoReply, {}, 0, {}});
  struct Row {
    const char* name;
    TnxMsgID msgID;
    uint32_t code;
    std::string data;
  } rows[] = {
      {"echo", 0x300, 0, "payload"},
      {"fixed reply", 0x301, 0, "ok"},
      {"fixed code", 0x302, nxeUnknownUserOrPassword, ""},
      {"exception before the reply", 0x303, 8451, ""},
      {"the second reply is refused", 0x304, 0, "1"},
      {"no reply", 0x305, nxeMessageUnrecognized, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row sends the same payload; only the echo row gets it back.
    const Result result = Ask(row.msgID, "payload");
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.data, row.data);
  }
  // Every request reached the handler and was counted once by both the server and the client.
  EXPECT_EQ(handler->Received().size(), std::size(rows));
  EXPECT_EQ(server->MsgCount(), static_cast<int32_t>(std::size(rows)));
  EXPECT_EQ(client->MessagesSent(), static_cast<int64_t>(std::size(rows)));
  EXPECT_EQ(client->MessagesReceived(), static_cast<int64_t>(std::size(rows)));
  EXPECT_EQ(server->MessagesSent(), 4) << "no reply went out for the exception, the refused second reply or the missing one";
}

TEST_F(RequestTest, TransportFailuresArriveThroughTheCallback) {
  // Any nonzero transport ID from a client is refused, and the callback carries the code.
  EXPECT_EQ(Ask(0x300, "x", 5).code, nxeInvalidHandle) << "a client passes no transport ID";
  // With the server stopped, the request ends as a lost connection and never reaches the handler.
  server->SetActive(false);
  EXPECT_EQ(Ask(0x300, "x").code, nxeLostConnection);
  EXPECT_TRUE(handler->Received().empty());
}

TEST_F(RequestTest, PostsAreServedWithoutReply) {
  // A post takes no callback. The handler still receives its one byte.
  client->Post(0, session, 0, 0x310, "p", 1, 0);
  const auto received = handler->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, std::vector<uint8_t>{'p'});
  EXPECT_EQ(server->MessagesSent(), 0);
}

}  // namespace
}  // namespace revurov
