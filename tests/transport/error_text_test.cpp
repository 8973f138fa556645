// A reply's error text read back over every real medium: a client of each
// transport against its listener and the test command handler.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/string_list.h"
#include "support/named_component.h"
#include "support/test_command_handler.h"
#include "transport/error_text.h"
#include "transport/named_pipe/named_pipe_transport.h"
#include "transport/support/pipe_medium.h"
#include "transport/support/shm_medium.h"
#include "transport/tcp/tcp_transport.h"
#include "transport/transport_test_support.h"

namespace revurov {
namespace {

using testing::Make;
using testing::NumberedText;
using testing::PatternBytes;
using Frame = std::vector<uint8_t>;

// Releases components through TComponent::Free rather than delete, so unique_ptr can hold
// transports and handlers.
struct ErrorTextFreed {
  void operator()(platform::TComponent* aComponent) const { platform::TComponent::Free(aComponent); }
};
using Transport = std::unique_ptr<TnxBasePooledTransport, ErrorTextFreed>;
using Handler = std::unique_ptr<testing::TTestCommandHandler, ErrorTextFreed>;

// One transport kind under test: a factory for its listener, bound to the command handler, and one
// for a matching client.
struct TMedium {
  const char* name;
  // The started listener serving through aHandler.
  std::function<Transport(testing::TTestCommandHandler* aHandler)> listen;
  // A client of that listener, not yet started.
  std::function<Transport(TnxBasePooledTransport& aServer)> client;
};

// Lets gtest print the medium's name in failure messages instead of raw bytes.
void PrintTo(const TMedium& aMedium, std::ostream* aOut) { *aOut << aMedium.name; }

const TMedium kMedia[] = {
    {"tcp",
     [](testing::TTestCommandHandler* aHandler) {
       // Port 0 leaves the choice of port to the system; the client learns the real port from
       // ListeningPort.
       Transport server(Make<TnxIPv4Transport>(u"S"));
       auto& tcp = static_cast<TnxIPv4Transport&>(*server);
       platform::TStringList addresses;
       addresses.Add(u"127.0.0.1");
       tcp.SetListenAddresses(addresses);
       tcp.SetServerName(u"TextServer");
       tcp.SetMode(nxtmListen);
       tcp.SetPort(0);
       tcp.SetHeartbeatInterval(0);
       tcp.SetCommandHandler(aHandler);
       tcp.SetActive(true);
       return server;
     },
     [](TnxBasePooledTransport& aServer) {
       Transport client(Make<TnxIPv4Transport>(u"C"));
       client->SetServerName(u"TextServer@127.0.0.1");
       // Needs the started server, so listen has to run before client.
       client->SetPort(static_cast<TnxIPv4Transport&>(aServer).ListeningPort());
       client->SetHeartbeatInterval(0);
       return client;
     }},
    {"named_pipe",
     [](testing::TTestCommandHandler* aHandler) {
       Transport server(Make<TnxNamedPipeTransport>(u"S"));
       server->SetServerName(u"TextServer");
       server->SetMode(nxtmListen);
       // Listener and client both take their pipe from PipeMediumPort, so they meet without
       // passing the server along.
       server->SetPort(testing::PipeMediumPort());
       server->SetHeartbeatInterval(0);
       server->SetCommandHandler(aHandler);
       server->SetActive(true);
       return server;
     },
     [](TnxBasePooledTransport&) {
       Transport client(Make<TnxNamedPipeTransport>(u"C"));
       client->SetServerName(u"TextServer");
       client->SetPort(testing::PipeMediumPort());
       client->SetHeartbeatInterval(0);
       return client;
     }},
    {"shared_memory",
     [](testing::TTestCommandHandler* aHandler) {
       // ShmUnique is called with the same base name by both factories, so the client opens the
       // listener's segment.
       return Transport(testing::ShmServer(testing::ShmUnique(u"TextServer"), aHandler).release());
     },
     [](TnxBasePooledTransport&) {
       return Transport(testing::ShmClient(testing::ShmUnique(u"TextServer")).release());
     }},
};

class ErrorTextMedium : public testing::LibraryStarted, public ::testing::WithParamInterface<TMedium> {
protected:
  // Order matters: the handler has to exist before the listener that serves through it, and the
  // listener has to be started before the client is built from it and connected.
  void SetUp() override {
    LibraryStarted::SetUp();
    handler.reset(Make<testing::TTestCommandHandler>(u"H"));
    server = GetParam().listen(handler.get());
    ASSERT_EQ(server->State(), nxsStarted);
    client = GetParam().client(*server);
    client->SetActive(true);
    ASSERT_EQ(client->State(), nxsStarted);
    int32_t version = 0;
    // A zero result opens the session that every Ask uses.
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"secret", 5000, 47501, version, session), 0u);
  }
  // Frees in the reverse order of SetUp, so the listener is gone before its handler, then clears
  // the thread's error record so the next test starts empty.
  void TearDown() override {
    client.reset();
    server.reset();
    handler.reset();
    EnxBaseException::SetLastConvertedException(0, u"");
    LibraryStarted::TearDown();
  }
  struct TReply : testing::TCapturedReply {
    std::u16string text;  // the thread's last converted exception's
  };
  TReply Ask(TnxMsgID aMsgID) {
    TReply reply;
    // Cleared first, so the text read afterwards can only have come from this reply.
    EnxBaseException::SetLastConvertedException(0, u"");
    testing::TCapturedReply& captured = reply;
    client->Request(0, session, 0, aMsgID, 0, nullptr, 0, &TReply::Callback, &captured);
    uint32_t code = 0;
    // Read as soon as Request returns; the checks on the result only hold if the reply has been
    // delivered by then.
    EnxBaseException::GetLastConvertedException(code, reply.text);
    return reply;
  }

  Handler handler;
  Transport server;
  Transport client;
  TnxSessionID session = 0;
};

TEST_P(ErrorTextMedium, ALongErrorTextIsCutToTheSameWholeCharactersOnEveryMedium) {
  // The first segment holds a 4-byte count and UTF-16 text, so 2 × 32734 + 4 = 65472 is the
  // segment size this pins.
  constexpr size_t kKept = (nxMaxErrorTextSegment - 4) / 2;
  ASSERT_EQ(kKept, 32734u);
  // Payloads that end in the first block, fill it past the text, and run
  // on into further blocks.
  const size_t payloads[] = {0, 3, 70000};
  // 32000 fits whole, while 32740, 32760 and 40000 are cut to 32734 characters.
  const size_t lengths[] = {32000, 32740, 32760, 40000};
  // Each case scripts a fresh message ID from 0x61 upward, so an earlier script never answers a
  // later request.
  TnxMsgID id = 0x60;
  for (const size_t payload : payloads) {
    for (const size_t length : lengths) {
      SCOPED_TRACE(::testing::Message() << length << " characters, " << payload << " payload bytes");
      const std::u16string text = NumberedText(length);
      const Frame data = PatternBytes(payload);
      handler->Script(++id, testing::Fixed(10036, data, text));
      const TReply reply = Ask(id);
      EXPECT_EQ(reply.code, 10036u);
      EXPECT_TRUE(reply.data == data) << reply.data.size();
      // NumberedText gives a cut at any other place a different prefix, so comparing the exact
      // prefix pins where the cut lands.
      EXPECT_EQ(reply.text.size(), std::min(length, kKept));
      EXPECT_TRUE(reply.text == text.substr(0, kKept));
    }
  }
  // The connection carries on as before.
  handler->Script(++id, testing::Fixed(0, {7}));
  const TReply after = Ask(id);
  EXPECT_EQ(after.code, 0u);
  EXPECT_EQ(after.data, Frame{7});
}

// Names each instance after its medium, e.g. Media/ErrorTextMedium.…/tcp.
INSTANTIATE_TEST_SUITE_P(Media, ErrorTextMedium, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<TMedium>& aInfo) { return std::string(aInfo.param.name); });

}  // namespace
}  // namespace revurov
