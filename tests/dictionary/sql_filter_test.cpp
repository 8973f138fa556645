/*
 * Checks the SQL filter's descriptor and engine, using a scripted statement in place of a real SQL
 * engine. The fixture points the global gScript at its own StatementScript. Once NewScripted is
 * registered through nxSetSqlFilterStatementClass, each ScriptedStatement it builds reads that
 * script on every Evaluate and records the text, the call count and the buffer it saw. The
 * fixture's destructor unregisters the factory and clears gScript, so each test starts with no
 * statement class assigned. Streaming is checked by writing and reading descriptors through a
 * memory stream, and by reading hand-built byte sequences.
 */
#include "dictionary/filters/sql_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "dictionary/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "tests/support/exception_message.h"
#include "tests/support/test_fields_source.h"

namespace revurov::testing {
namespace {

// Stands in for an SQL engine's statement: answers or raises as told and
// records what it saw.
struct StatementScript {
  // The value Evaluate returns when Raise is false.
  bool Answer = true;
  // When true, Evaluate throws instead of answering.
  bool Raise = false;
  // Counts Evaluate calls, so a test can tell when the engine answered without asking the
  // statement.
  int Calls = 0;
  // The base class's buffer as it stood during the last Evaluate.
  const uint8_t* Seen = nullptr;
  // The expression text given to the last statement constructed.
  std::u16string Text;
};
// Set by the fixture for the life of each test; ScriptedStatement reads through it, so statements
// are built only while a fixture exists.
StatementScript* gScript = nullptr;

class ScriptedStatement : public TnxBaseSqlFilterStatement {
public:
  ScriptedStatement(const InxFieldsSource* aSource, const std::u16string& aText)
      : TnxBaseSqlFilterStatement(aSource, aText) {
    gScript->Text = aText;
  }

protected:
  // Reads the record through bsfsBuffer, which the base class holds only for the length of a match
  // call, as the third test checks.
  bool Evaluate() override {
    ++gScript->Calls;
    gScript->Seen = bsfsBuffer;
    if (gScript->Raise) throw std::runtime_error("evaluation failed");
    return gScript->Answer;
  }
};

// The factory passed to nxSetSqlFilterStatementClass; creating an engine calls it with the
// expression text, which the constructor then records in the script.
std::unique_ptr<TnxBaseSqlFilterStatement> NewScripted(const InxFieldsSource* aSource, const std::u16string& aText) {
  return std::make_unique<ScriptedStatement>(aSource, aText);
}

class SqlFilterTest : public ::testing::Test {
protected:
  SqlFilterTest() { gScript = &script_; }
  ~SqlFilterTest() override {
    // Unregistering stops a factory from one test from reaching the next, where gScript would
    // point at a destroyed script.
    nxSetSqlFilterStatementClass(nullptr);
    gScript = nullptr;
  }

  // Declared first, so the dictionary starts before the other members are built and stops after
  // they are destroyed.
  TnxDictionaryStartupGuard startup_;
  TestFieldsSource source_;
  StatementScript script_;
  // Zeroed bytes standing for a record; only their address is compared, because the scripted
  // statement never reads them.
  uint8_t record_[4] = {};
};

TEST_F(SqlFilterTest, WithoutSqlEngineEnginesAreRefusedButDescriptorsStream) {
  TnxSqlFilterDescriptor descriptor(u"Qty > 5 AND Name LIKE '%son%'");
  // With no factory assigned, creating an engine throws, yet the same descriptor can still be
  // written and read back below.
  try {
    TnxBaseFilterEngine::CreateFor(descriptor, &source_);
    FAIL() << "no exception";
  } catch (const EnxSqlFilterEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289u);
    EXPECT_TRUE(Contains(e.Message(), u"SQL Filters require SqlFilterStatementClass to be assigned"));
  }
  TnxMemoryStream stream;
  // A zero result means success, both here and from CreateFromStream.
  ASSERT_EQ(descriptor.WriteToStream(stream, 47501), 0u);
  stream.SetPosition(0);
  std::unique_ptr<TnxBaseFilterDescriptor> read;
  // CreateFromStream picks the descriptor class from the stream and hands ownership back through
  // read.
  ASSERT_EQ(TnxBaseFilterDescriptor::CreateFromStream(stream, read), 0u);
  EXPECT_EQ(dynamic_cast<TnxSqlFilterDescriptor&>(*read).Expression(), descriptor.Expression());
}

TEST_F(SqlFilterTest, StatementDecidesAndItsErrorsReject) {
  nxSetSqlFilterStatementClass(&NewScripted);
  TnxSqlFilterDescriptor descriptor(u"Qty > 5");
  auto engine = TnxBaseFilterEngine::CreateFor(descriptor, &source_);
  EXPECT_EQ(script_.Text, u"Qty > 5");
  // A new engine is inactive and matches every record without asking the statement.
  EXPECT_TRUE(engine->MatchesBuffer(record_));
  EXPECT_EQ(script_.Calls, 0);  // inactive
  engine->SetActive(true);
  // Even when active, a null buffer matches without a call.
  EXPECT_TRUE(engine->MatchesBuffer(nullptr));
  EXPECT_EQ(script_.Calls, 0);
  script_.Answer = false;
  EXPECT_FALSE(engine->MatchesBuffer(record_));
  EXPECT_EQ(script_.Seen, record_);
  script_.Answer = true;
  script_.Raise = true;
  // An exception from the statement is caught and counts as no match; only the two calls made with
  // record_ reached Evaluate, so Calls is 2.
  EXPECT_FALSE(engine->MatchesBuffer(record_));
  EXPECT_EQ(script_.Calls, 2);
  // The engine rebuilds a descriptor carrying the same expression.
  auto copy = engine->CreateDescriptor();
  EXPECT_EQ(dynamic_cast<TnxSqlFilterDescriptor&>(*copy).Expression(), u"Qty > 5");
}

TEST_F(SqlFilterTest, StatementForgetsTheBufferAfterEachCall) {
  // Built directly, bypassing the factory, to test the base class's MatchesBuffer on its own.
  ScriptedStatement statement(&source_, u"x");
  for (bool raise : {false, true}) {
    script_.Raise = raise;
    EXPECT_EQ(statement.MatchesBuffer(record_), !raise);
    // The buffer is cleared after a normal return and after a throw alike.
    EXPECT_EQ(statement.Buffer(), nullptr);
  }
}

TEST_F(SqlFilterTest, StreamReadsBothKindsAndRefusesBadOnes) {
  std::string name = "TnxSqlFilterDescriptor";
  // The class name prefixed by its length in one byte; each case appends its own bytes after this
  // head.
  std::string head = char(name.size()) + name;
  struct Case {
    const char* what;
    std::string data;
    uint32_t code;
    std::u16string text;
  };
  // A code of 0 means the descriptor must load with the given text, and any other code must come
  // back from CreateFromStream as it is. The explicit lengths keep embedded zero bytes that a
  // plain literal would cut off.
  const Case cases[] = {
      {"8-bit text", std::string("\x01\x03\x00\x00\x00" "a<b", 8), 0, u"a<b"},
      {"UTF-16 text", std::string("\x02\x02\x00\x00\x00" "a\0b\0", 9), 0, u"ab"},
      {"empty text", std::string("\x02\x00\x00\x00\x00", 5), 0, u""},
      {"kind 3", std::string("\x03\x00\x00\x00\x00", 5), 15498, u""},
      {"length missing", std::string("\x02\x01\x00", 3), 15498, u""},
      {"negative length", std::string("\x02\xff\xff\xff\xff", 5), 15498, u""},
      {"text shorter than announced", std::string("\x02\x03\x00\x00\x00" "a\0", 7), 15498, u""},
      {"huge length", std::string("\x02\xff\xff\xff\x7f", 5), 15498, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = head + c.data;
    TnxMemoryStream stream;
    // Written first and then rewound, so the read starts at the head.
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    stream.SetPosition(0);
    std::unique_ptr<TnxBaseFilterDescriptor> read;
    EXPECT_EQ(TnxBaseFilterDescriptor::CreateFromStream(stream, read), c.code);
    if (c.code == 0) {
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(dynamic_cast<TnxSqlFilterDescriptor&>(*read).Expression(), c.text);
    }
  }
}

}  // namespace
}  // namespace revurov::testing
