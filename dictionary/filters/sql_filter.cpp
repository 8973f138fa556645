/*
 * Installs and reads the process-wide factory for SQL filter statements, streams SQL filter
 * descriptors, and builds engines that pass each record buffer to a statement made by that
 * factory. The engine's constructor reads the factory once and calls it with the fields source and
 * the SQL text. MatchesBuffer then lends the record to the statement for a single Evaluate call
 * and clears the buffer pointer afterwards, so Buffer() is null between evaluations.
 */
#include "dictionary/filters/sql_filter.h"

#include <atomic>
#include <string>
#include <utility>

#include "lowlevel/errors/error_codes.h"
#include "platform/nls.h"
#include "platform/rtl/stream.h"

namespace revurov {

namespace {

// The store uses release order and the load uses acquire order, so a thread that sees the factory
// pointer also sees everything written before it was installed.
std::atomic<TnxSqlFilterStatementFactory> gSqlFilterStatementClass{nullptr};

// Stream kinds for the text's encoding: kind 1 is 8-bit text in the system code page and kind 2 is
// UTF-16. Only these two are read, and only kind 2 is written.
constexpr uint8_t kAnsiText = 1;
constexpr uint8_t kWideText = 2;

}  // namespace

void nxSetSqlFilterStatementClass(TnxSqlFilterStatementFactory aFactory) noexcept {
  gSqlFilterStatementClass.store(aFactory, std::memory_order_release);
}

TnxSqlFilterStatementFactory nxSqlFilterStatementClass() noexcept {
  return gSqlFilterStatementClass.load(std::memory_order_acquire);
}

// The buffer pointer is set only for the Evaluate call and is reset before returning. The
// catch-all swallows every exception and rejects the record, so the reset happens on the throwing
// path too.
bool TnxBaseSqlFilterStatement::MatchesBuffer(const uint8_t* aBuffer) noexcept {
  bsfsBuffer = aBuffer;
  bool result = false;
  try {
    result = Evaluate();
  } catch (...) {
    result = false;
  }
  bsfsBuffer = nullptr;
  return result;
}

// Layout: class name, one kind byte, a 4-byte count of UTF-16 code units, then the units at 2
// bytes each. For example, "abc" writes 2, then 3, then 6 bytes. aVersion is ignored, so every
// reader gets the same form.
uint32_t TnxSqlFilterDescriptor::WriteToStream(platform::TStream& aStream, int32_t) const {
  WriteClassName(aStream);
  uint8_t kind = kWideText;
  int32_t length = static_cast<int32_t>(bsfdExpression.size());
  aStream.WriteBuffer(&kind, 1);
  aStream.WriteBuffer(&length, 4);
  if (length > 0) aStream.WriteBuffer(bsfdExpression.data(), int64_t(length) * 2);
  return 0;
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxSqlFilterDescriptor::ReadStreamData(platform::TStream& aStream) {
  auto incompatible = [] { throw EnxSqlFilterDescriptorException(nxeIncompatibleStream); };
  uint8_t kind = 0;
  int32_t length = 0;
  if (aStream.Read(&kind, 1) != 1 || (kind != kAnsiText && kind != kWideText)) incompatible();
  if (aStream.Read(&length, 4) != 4 || length < 0) incompatible();
  // The length is untrusted: never allocate more than the stream holds.
  int64_t bytes = int64_t(length) * (kind == kWideText ? 2 : 1);
  // For example, kind 2 with length 5 needs 10 bytes; if only 8 bytes remain after the length, the
  // stream is refused before anything is allocated.
  if (bytes > aStream.GetSize() - aStream.Position()) incompatible();
  std::u16string text;
  if (kind == kWideText) {
    text.assign(size_t(length), u'\0');
    if (length > 0 && aStream.Read(text.data(), bytes) != bytes) incompatible();
  } else if (length > 0) {
    std::string ansi(size_t(length), '\0');
    if (aStream.Read(ansi.data(), bytes) != bytes) incompatible();
    // The first call only sizes the UTF-16 result, which can differ from the byte count in
    // multibyte code pages. A size of zero or less raises the OS error, and the second call fills
    // the text.
    int need = platform::MultiByteToWideChar(platform::CP_ACP, 0, ansi.data(), length, nullptr, 0);
    if (need <= 0) nxRaiseLastOSError(u"TnxSqlFilterDescriptor/MultiByteToWideChar", 0);
    text.assign(size_t(need), u'\0');
    platform::MultiByteToWideChar(platform::CP_ACP, 0, ansi.data(), length, text.data(), need);
  }
  return std::make_unique<TnxSqlFilterDescriptor>(std::move(text));
}

TnxSqlFilterEngine::TnxSqlFilterEngine(const TnxBaseFilterDescriptor* aDescriptor,
                                       const InxFieldsSource* aFieldsSource)
    : TnxBaseSqlFilterEngine(aDescriptor, aFieldsSource) {
  sfeExpression = dynamic_cast<const TnxSqlFilterDescriptor&>(*aDescriptor).Expression();
  // The factory is read once per engine, so installing a different one later does not change
  // engines that are already built.
  TnxSqlFilterStatementFactory factory = nxSqlFilterStatementClass();
  if (!factory)
    throw EnxSqlFilterEngineException(nxeCapabilityNotSupported,
                                      u"SQL Filters require SqlFilterStatementClass to be assigned");
  sfeStatement = factory(aFieldsSource, sfeExpression);
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxSqlFilterEngine::CreateDescriptor() const {
  return std::make_unique<TnxSqlFilterDescriptor>(sfeExpression);
}

bool TnxSqlFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
  // An inactive engine or a null buffer passes every record before the statement is checked. A
  // factory that returned null is therefore reported only on the first active match, not at
  // construction.
  if (!GetActive() || !aBuffer) return true;
  if (!sfeStatement)
    throw EnxSqlFilterEngineException(nxeCapabilityNotSupported,
                                      u"TnxSqlFilterEngine.MatchesBuffer requires sfeStatement to be assigned");
  return sfeStatement->MatchesBuffer(aBuffer);
}

void TnxSqlFilterEngine::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  TnxBaseSqlFilterEngine::GetExceptionData(aContainer, aFlag);
  // The SQL text is added under "Expression" after the base class's entries.
  aContainer.AddString(u"Expression", sfeExpression);
}

}  // namespace revurov
