/*
 * Tests how nxConvertException turns an exception into a code plus a text held in a per-thread
 * slot, and how that pair rebuilds an equivalent exception elsewhere. The version argument selects
 * the tag form written into the text. A data-providing object adds structured entries and a
 * placeholder, and an optional log receives a formatted dump. The fixture starts the
 * exception-data unit and resets the thread's minimum version and slot for each test.
 */
#include "lowlevel/streams/exception_conversion.h"

#include <gtest/gtest.h>

#include <thread>

#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/exception_data.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {
namespace {

class ExceptionConversion : public ::testing::Test {
protected:
  // Clearing the slot keeps a previous test's text from reaching one built from a code alone.
  void SetUp() override {
    nxExceptionDataStartup();
    nxSetThreadMinVersion(0);
    EnxBaseException::SetLastConvertedException(0, u"");
  }
  void TearDown() override {
    nxSetThreadMinVersion(0);
    nxExceptionDataShutdown();
  }
  // Reads only the slot's text; the code is discarded.
  static std::u16string SlotMessage() {
    uint32_t code;
    std::u16string msg;
    EnxBaseException::GetLastConvertedException(code, msg);
    return msg;
  }
};

// Supplies three entries, the last a nested container, for conversion to serialize.
struct Described : TnxObject, InxExceptionData {
  void GetExceptionData(InxExceptionDataContainer& c, bool) override {
    c.AddString(u"Table", u"Kunden");
    c.AddInteger(u"Records", 42);
    c.AddContainer(u"Index")->AddBoolean(u"Unique", true);
  }
};


TEST_F(ExceptionConversion, CodeAloneLeavesTheMessageEmpty) {
  EnxBaseException e(10024);
  EXPECT_EQ(nxConvertException(e), 10024u);
  EXPECT_EQ(SlotMessage(), u"");
  // The slot text is empty, so a new exception from the code alone falls back to that code's own
  // text.
  EnxBaseException again(10024);
  EXPECT_EQ(again.ProcessedErrorString(), u"Table does not exist.");
}

TEST_F(ExceptionConversion, CustomInfosTravelAsTagsInTheChosenForm) {
  EnxBaseException e(10024, u"T1" + nxMessageTagForVersion(47501, u"OSError", u"5"));
  EXPECT_EQ(nxConvertException(e), 10024u);
  EXPECT_EQ(SlotMessage(), u"T1<[--!OSError=5!--]>");
  // The lower version 41100 switches the custom-info tag to its marked form.
  EXPECT_EQ(nxConvertException(e, nullptr, nullptr, 41100), 10024u);
  EXPECT_EQ(SlotMessage(), u"T1<[--!\u00FEOSError=5\u00FE!--]>");
}

TEST_F(ExceptionConversion, ForeignAndRuntimeExceptionsGetFixedCodes) {
  platform::EConvertError foreign(u"Boom");
  // Foreign exceptions get 15521 and carry their class and message as tags; an OS error gets 11047
  // plus an OSError tag.
  EXPECT_EQ(nxConvertException(foreign), 15521u);
  EXPECT_EQ(SlotMessage(), u"Unexpected exception object raised: [EConvertError] Boom"
                           u"<[--!Exception.Class=EConvertError!--]><[--!Exception.Message=Boom!--]>");
  platform::EOSError os(u"Zugriff verweigert", 13);
  EXPECT_EQ(nxConvertException(os), 11047u);
  EXPECT_EQ(SlotMessage(), u"Zugriff verweigert<[--!OSError=13!--]><[--!Exception.Class=EOSError!--]>"
                           u"<[--!Exception.Message=Zugriff verweigert!--]>");
  // Out-of-memory, either kind, maps to 9473 with no text.
  EXPECT_EQ(nxConvertException(platform::EOutOfMemory()), 9473u);
  EXPECT_EQ(SlotMessage(), u"");
  EXPECT_EQ(nxConvertException(std::bad_alloc()), 9473u);
  EnxBaseException noCode(u"Plain");
  // A base exception without a code gets 15520 and keeps its message unchanged.
  EXPECT_EQ(nxConvertException(noCode), 15520u);
  EXPECT_EQ(SlotMessage(), noCode.Message());
  try {
    throw 42;
  } catch (...) {
    // A thrown non-exception value is still converted, with its class shown as "[unknown]".
    EXPECT_EQ(nxConvertCurrentException(), 15521u);
  }
  EXPECT_EQ(SlotMessage().rfind(u"Unexpected exception object raised: [[unknown]] ", 0), 0u);
}

TEST_F(ExceptionConversion, DescribedObjectsAddDataAndAPlaceholder) {
  Described obj;
  EnxBaseException e(10024);
  EXPECT_EQ(nxConvertException(e, nullptr, &obj, 41100), 10024u);
  // Data from the object puts a placeholder at the start of the text, in the marked form for 41100
  // and the plain form for 47501.
  EXPECT_EQ(SlotMessage().rfind(u"<[!\u00FEOrg\u00FE!>", 0), 0u);
  std::vector<std::u16string> lines;
  TnxConvertLog log = [&](const std::u16string& text, uint32_t code, TnxConvertLogPriority p) {
    lines.push_back(text);
    EXPECT_EQ(code, 10024u);
    EXPECT_EQ(p, TnxConvertLogPriority::Warn);
  };
  EXPECT_EQ(nxConvertException(e, &log, &obj, 47501), 10024u);
  EXPECT_EQ(SlotMessage().rfind(u"<[!Org!]>", 0), 0u);
  ASSERT_EQ(lines.size(), 1u);
  // The dump indents by nesting depth and shows integers in hex as well: 42 becomes $0000002A.
  EXPECT_EQ(lines[0], u"Exception Cvt: " + e.Message() + u"\r\nExceptionData:\r\n  Table: Kunden\r\n"
                      u"  Records: 42 ($0000002A)\r\n  Index:\r\n    Unique: True\r\n");
}

TEST_F(ExceptionConversion, LogPriorityFollowsTheCode) {
  struct Case { uint32_t code; TnxConvertLogPriority p; };
  for (Case c : {Case{11047, TnxConvertLogPriority::Fatal}, Case{8962, TnxConvertLogPriority::Error},
                 Case{12039, TnxConvertLogPriority::Error}, Case{15521, TnxConvertLogPriority::Error},
                 Case{15522, TnxConvertLogPriority::Error}, Case{10241, TnxConvertLogPriority::Info},
                 Case{15461, TnxConvertLogPriority::Info}, Case{15507, TnxConvertLogPriority::Info},
                 Case{10024, TnxConvertLogPriority::Warn}, Case{9473, TnxConvertLogPriority::Warn}})
    EXPECT_EQ(nxConvertLogPriority(c.code), c.p) << c.code;
}

// A server thread converts; the client thread rebuilds from code and text.
TEST_F(ExceptionConversion, AnotherThreadRebuildsTheSameMessageInfosAndData) {
  uint32_t code = 0;
  std::u16string text, original;
  Described obj;
  std::thread server([&] {
    EnxBaseException e(10024, u"Kein Zugriff: <[!Org!]>" + nxMessageTag(u"Module", u"srv"));
    original = e.ProcessedErrorString();
    // The slot is per thread, so it must be read here, inside the server thread.
    code = nxConvertException(e, nullptr, &obj, 0);
    EnxBaseException::GetLastConvertedException(code, text);
  });
  server.join();
  EnxBaseException rebuilt(code, text);
  EXPECT_EQ(rebuilt.ErrorCode(), 10024u);
  EXPECT_EQ(rebuilt.ProcessedErrorString(), original);
  // The placeholder in the message is replaced by the code's text, and the Module tag becomes a
  // custom info.
  EXPECT_EQ(rebuilt.ProcessedErrorString(), u"Kein Zugriff: Table does not exist.");
  EXPECT_EQ(rebuilt.CustomInfos().Values(u"Module"), u"srv");
  ASSERT_NE(rebuilt.ExceptionData(), nullptr);
  auto data = rebuilt.ExceptionData();
  ASSERT_EQ(data->Count(), 3);
  EXPECT_EQ(data->Values(0)->AsString(), u"Kunden");
  EXPECT_EQ(data->Values(1)->AsInteger(), 42);
  EXPECT_TRUE(data->Values(2)->AsContainer()->Values(0)->AsBoolean());
  // Same thread: nxCreate with the code alone takes the slot's message.
  EnxBaseException::SetLastConvertedException(code, text);
  EnxBaseException fromSlot(code);
  EXPECT_EQ(fromSlot.ProcessedErrorString(), original);
}

}  // namespace
}  // namespace revurov
