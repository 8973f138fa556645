/*
 * Remote filter engines match every record locally and forward activation, deactivation and
 * removal of their filter to the owning cursor under the server's filter ID; the key variant
 * routes the same actions through the cursor's key-filter request instead.
 */
#include "engine/remote/remote_filter_engines.h"

#include "engine/remote/remote_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/format.h"

namespace revurov {

namespace {
// Every descriptor request fails with nxeCapabilityNotSupported, naming the engine's class in the
// message.
template <class E>
[[noreturn]] void RaiseNoDescriptor(std::u16string_view aClassName) {
  throw E(nxeCapabilityNotSupported, platform::Format(u"%s not supported by %s", {u"CreateDescriptor", aClassName}));
}
}  // namespace

TnxRemoteFilterEngine::TnxRemoteFilterEngine(TnxRemoteCursor& aCursor, uint32_t aServerFilterID)
    : TnxBaseFilterEngine(nullptr, nullptr), rfCursor(aCursor), rfFilterID(aServerFilterID) {}

// A key engine's destructor has already reported and cleared the flag; during base destruction
// Report resolves to this class's version, so only the plain filter request could go out here.
TnxRemoteFilterEngine::~TnxRemoteFilterEngine() {
  if (rfConnected) {
    rfConnected = false;
    Report(faRemove);
  }
}

// aFieldsSource is ignored; the copy shares the cursor and server ID and takes over the active and
// connected flags.
std::unique_ptr<TnxBaseFilterEngine> TnxRemoteFilterEngine::Duplicate(const InxFieldsSource*) const {
  auto engine = std::make_unique<TnxRemoteFilterEngine>(rfCursor, rfFilterID);
  engine->bfActive = bfActive;
  engine->rfConnected = rfConnected;
  return engine;
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxRemoteFilterEngine::CreateDescriptor() const {
  RaiseNoDescriptor<EnxRemoteFilterEngineException>(ClassName());
}

// Reports only after the base succeeds, and the server's result then replaces the base's 0.
uint32_t TnxRemoteFilterEngine::ActivateFilter(TnxFilterID aFilterID) {
  const uint32_t result = TnxBaseFilterEngine::ActivateFilter(aFilterID);
  if (result == 0 && rfConnected && aFilterID != 0) return Report(faActivate);
  return result;
}

uint32_t TnxRemoteFilterEngine::DeactivateFilter(TnxFilterID aFilterID) {
  const uint32_t result = TnxBaseFilterEngine::DeactivateFilter(aFilterID);
  if (result == 0 && rfConnected && aFilterID != 0) return Report(faDeactivate);
  return result;
}

// Once the flag is cleared, destruction sends no removal.
void TnxRemoteFilterEngine::Disconnect() {
  TnxBaseFilterEngine::Disconnect();
  rfConnected = false;
}

uint32_t TnxRemoteFilterEngine::Report(uint8_t aAction) {
  return rfCursor.ProcessFilterAction(static_cast<TnxFilterAction>(aAction), rfFilterID);
}

TnxRemoteKeyFilterEngine::TnxRemoteKeyFilterEngine(TnxRemoteCursor& aCursor, uint32_t aServerKeyFilterID)
    : TnxRemoteFilterEngine(aCursor, aServerKeyFilterID) {}

TnxRemoteKeyFilterEngine::~TnxRemoteKeyFilterEngine() {
  // Here, not in the base: only this class's report sends the key request.
  if (rfConnected) {
    // Cleared so the base destructor, which would call the plain filter report, sends nothing
    // more.
    rfConnected = false;
    Report(faRemove);
  }
}

std::unique_ptr<TnxBaseFilterEngine> TnxRemoteKeyFilterEngine::Duplicate(const InxFieldsSource*) const {
  auto engine = std::make_unique<TnxRemoteKeyFilterEngine>(rfCursor, rfFilterID);
  engine->bfActive = bfActive;
  engine->rfConnected = rfConnected;
  return engine;
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxRemoteKeyFilterEngine::CreateDescriptor() const {
  RaiseNoDescriptor<EnxRemoteKeyFilterEngineException>(ClassName());
}

uint32_t TnxRemoteKeyFilterEngine::Report(uint8_t aAction) {
  return rfCursor.ProcessKeyFilterAction(static_cast<TnxFilterAction>(aAction), rfFilterID);
}

}  // namespace revurov
