/*
 * Keeps the class registries for filter descriptors and engines, and the shared machinery that
 * descriptors and engines of every filter class use. Descriptors are read from a stream by their
 * class name and turned into engines through the registry. An engine is chosen by mapping the
 * descriptor's class name to an engine name, and it reads record fields through an InxFieldsSource
 * such as TnxRecordFieldsSource, which caches each field's layout from a fields descriptor. Every
 * engine takes an ID from one process-wide handle table when it is built and returns it when
 * destroyed, and the activate, deactivate and remove calls are routed by that ID. The callback
 * engine defers to a caller's function. The hubs hold member descriptors or member engines, and
 * the engine hub passes buffers and ID-addressed calls down to its members.
 */
#include "dictionary/filters/filter_engines.h"

#include <string>
#include <utility>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/field_types.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/objects/handle_table.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/stream.h"

namespace revurov {

// Both registries are constant-initialized, so they exist before any dynamic initializer in
// another file can reach them.
constinit TnxClassRegistry nxFilterDescriptors;
constinit TnxClassRegistry nxFilterEngines;

namespace {

// The version handed to nxConvertException when reading a descriptor from a stream raises.
constexpr int32_t kConvertForVersion = 47501;

// Filter IDs travel between client and server in 32 bits, so they come
// from a handle table rather than from engine addresses.
TnxHandleTable& FilterIDs() {
  // A function-local static is built on first use, so no engine constructor can run before the
  // table exists, whatever the order in which files are initialized.
  static TnxHandleTable table;
  return table;
}

// Raises the platform list-index error formatted with aInx; the hub's remove-by-reference passes
// -1 when the descriptor is not a member.
[[noreturn]] void RaiseListIndex(int32_t aInx) {
  throw platform::EListError(platform::Format(platform::SListIndexError, {aInx}));
}

}  // namespace

// Narrows each field's type and units to 16 bits and its offset to 32 bits once here, so the
// per-record calls below only index rfsFields.
TnxRecordFieldsSource::TnxRecordFieldsSource(const TnxFieldsDescriptor& aFields) : rfsDescriptor(aFields) {
  for (int32_t i = 0; i < aFields.FieldCount(); ++i) {
    TnxFieldDescriptor& field = *aFields.FieldDescriptor(i);
    rfsFields.push_back({static_cast<uint16_t>(field.FieldType()), static_cast<uint16_t>(field.Units()),
                         field.GetUsedStorageCodePage(), static_cast<uint32_t>(field.Offset())});
  }
}

// The layout names fields by number alone; as the fields descriptor's own
// GetFieldForFilter answers.
bool TnxRecordFieldsSource::GetFieldForFilter(int32_t aField, const char*, const uint8_t* aData,
                                              uint16_t& aType, uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                              uint16_t& aCodePage) const {
  // aName is ignored because this layout resolves fields by number. Out of range answers false and
  // leaves every output untouched.
  if (aField < 0 || aField >= GetFieldCount()) return false;
  const Field& field = rfsFields[static_cast<size_t>(aField)];
  aType = field.Type;
  aSize = field.Units;
  aCodePage = field.CodePage;
  // With no buffer the type, size and code page are still answered, and the field counts as null
  // with no value, so callers can learn a field's shape without a record.
  aIsNull = !aData || rfsDescriptor.IsRecordFieldNullFast(aField, aData);
  if (!aData) {
    aValue = nullptr;
    return true;
  }
  const uint8_t* bytes = aData + field.Offset;
  aValue = bytes;
  // A short string's first byte is its length. For example, bytes 03 'a' 'b' 'c' give size 3 and a
  // value that points at 'a', whatever Units says.
  if (field.Type == nxtShortString) {
    aSize = bytes[0];
    aValue = bytes + 1;
  }
  return true;
}

bool TnxRecordFieldsSource::GetFieldPlace(int32_t aField, TnxFieldPlace& aPlace) const {
  if (aField < 0 || aField >= GetFieldCount()) return false;
  const Field& field = rfsFields[static_cast<size_t>(aField)];
  // A short string's size changes from record to record, so it cannot have a fixed place and has
  // to go through GetFieldForFilter.
  if (field.Type == nxtShortString) return false;
  aPlace.Type = field.Type;
  aPlace.Units = field.Units;
  aPlace.CodePage = field.CodePage;
  aPlace.Offset = field.Offset;
  // Null flags sit after the logical record, one bit per field. For field 10 with a logical length
  // of 100, that is byte 101 (100 + 10/8) and mask 0x04 (1 << 10%8).
  aPlace.NullByte = static_cast<uint32_t>(rfsDescriptor.LogicalRecordLength()) + static_cast<uint32_t>(aField >> 3);
  aPlace.NullMask = static_cast<uint8_t>(1u << (aField & 7));
  return true;
}

// ---- descriptors ----

uint32_t TnxBaseFilterDescriptor::CreateFromStream(platform::TStream& aStream,
                                                   std::unique_ptr<TnxBaseFilterDescriptor>& aFilter) {
  // Cleared first, so every early return and every exception leaves the caller with no descriptor.
  aFilter.reset();
  try {
    uint8_t length = 0;
    // A stream that ends before the length byte answers nxeInvalidParameter.
    if (aStream.Read(&length, 1) != 1) return nxeInvalidParameter;
    // A length of 0 gives an empty name; the lookups below then search for "" and for
    // "Descriptor".
    std::string name(length, '\0');
    if (length > 0 && aStream.Read(name.data(), length) != length) return nxeInvalidParameter;
    // Class names are ASCII; other bytes simply find no class.
    std::u16string wideName(name.begin(), name.end());
    const auto* cls = nxFindClassAs<TnxFilterDescriptorClass>(ClassInfo(), wideName);
    // The stream may carry the short name: "Foo" falls back to "FooDescriptor".
    if (!cls) cls = nxFindClassAs<TnxFilterDescriptorClass>(ClassInfo(), wideName + u"Descriptor");
    // nxSetMessage stores the message as the thread's last one and returns the code, which becomes
    // the return value.
    if (!cls)
      return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"Filter descriptor not supported: %s",
                                            {std::u16string_view(wideName)});
    // This is thrown inside the try, so the catch below turns it into a return code as well.
    if (!cls->CreateFromStreamData)
      throw EnxBaseFilterDescriptorException(nxeCapabilityNotSupported, u"%s can not be created from a stream",
                                             {cls->Name});
    aFilter = cls->CreateFromStreamData(aStream);
    return 0;
  } catch (const std::exception& e) {
    aFilter.reset();
    return nxConvertException(e, nullptr, nullptr, kConvertForVersion);
  }
}

// Writes the framing CreateFromStream reads: one length byte, then each UTF-16 unit of the class
// name narrowed to one byte.
void TnxBaseFilterDescriptor::WriteClassName(platform::TStream& aStream) const {
  std::u16string_view name = ClassName();
  std::string bytes(name.begin(), name.end());
  uint8_t length = static_cast<uint8_t>(bytes.size());
  aStream.WriteBuffer(&length, 1);
  aStream.WriteBuffer(bytes.data(), length);
}

// Default for descriptor classes that cannot be streamed. Streamable classes override it, write
// their class name first and then their own data.
uint32_t TnxBaseFilterDescriptor::WriteToStream(platform::TStream&, int32_t) const {
  return EnxBaseException::nxSetMessage(nxeCapabilityNotSupported, u"WriteToStream is not supported by %s",
                                        {ClassName()});
}

// ---- engines ----

TnxBaseFilterEngine::TnxBaseFilterEngine(const TnxBaseFilterDescriptor*, const InxFieldsSource* aFieldsSource)
    : bfFieldsSource(aFieldsSource) {
  // The ID comes from the shared table, so it stays valid across a client/server boundary; the
  // destructor gives it back.
  bfFilterID = FilterIDs().Add(this, &TnxBaseFilterEngine::ClassInfo(), 0);
}

// Releasing the ID here means a freed engine's ID no longer resolves to it.
TnxBaseFilterEngine::~TnxBaseFilterEngine() { FilterIDs().Remove(bfFilterID); }

std::unique_ptr<TnxBaseFilterEngine> TnxBaseFilterEngine::CreateFor(const TnxBaseFilterDescriptor& aDescriptor,
                                                                    const InxFieldsSource* aFieldsSource) {
  // Registry lookup uses the engine name derived from the descriptor's class name.
  std::u16string name = nxEngineNameForDescriptor(aDescriptor.ClassName());
  const auto* cls = nxFindClassAs<TnxFilterEngineClass>(ClassInfo(), name);
  // Raises for a missing class and also for a registered class that has no Create function.
  if (!cls || !cls->Create) nxRaiseUnknownEngine<EnxBaseFilterEngineException>(u"Filter", name);
  return cls->Create(&aDescriptor, aFieldsSource);
}

// Duplicates by a round trip through a fresh descriptor and the registry, so the copy is built
// like any new engine and gets its own ID. The descriptor is freed on return, so each engine's
// constructor must copy what it needs from it.
std::unique_ptr<TnxBaseFilterEngine> TnxBaseFilterEngine::Duplicate(const InxFieldsSource* aFieldsSource) const {
  std::unique_ptr<TnxBaseFilterDescriptor> descriptor = CreateDescriptor();
  std::unique_ptr<TnxBaseFilterEngine> engine = CreateFor(*descriptor, aFieldsSource);
  engine->bfActive = bfActive;
  return engine;
}

// The base engine answers only to its own ID. On a match the caller's variable is reset, which
// destroys this object.
uint32_t TnxBaseFilterEngine::RemoveFilter(TnxFilterID aFilterID, std::unique_ptr<TnxBaseFilterEngine>& aFilterVar) {
  if (aFilterID != bfFilterID) return nxeInvalidFilterHandle;
  // Frees this engine: nothing of it may be touched afterwards.
  aFilterVar.reset();
  return 0;
}

// ID 0 addresses whichever engine receives the call; any other ID must be this engine's.
uint32_t TnxBaseFilterEngine::ActivateFilter(TnxFilterID aFilterID) {
  if (aFilterID != 0 && aFilterID != bfFilterID) return nxeInvalidFilterHandle;
  SetActive(true);
  return 0;
}

uint32_t TnxBaseFilterEngine::DeactivateFilter(TnxFilterID aFilterID) {
  if (aFilterID != 0 && aFilterID != bfFilterID) return nxeInvalidFilterHandle;
  SetActive(false);
  return 0;
}

// Adds the active flag to the base class's diagnostic data.
void TnxBaseFilterEngine::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  TnxBaseRegisterableEngine::GetExceptionData(aContainer, aFlag);
  aContainer.AddBoolean(u"Active", GetActive());
}

// ---- callback filter ----

TnxCallbackFilterEngine::TnxCallbackFilterEngine(const TnxBaseFilterDescriptor* aDescriptor,
                                                 const InxFieldsSource* aFieldsSource)
    : TnxBaseFilterEngine(aDescriptor, aFieldsSource) {
  // A reference dynamic_cast throws std::bad_cast when the descriptor is of another class.
  const auto& descriptor = dynamic_cast<const TnxCallbackFilterDescriptor&>(*aDescriptor);
  cbfeCallback = descriptor.cbfdCallback;
  cbfeCookie = descriptor.cbfdCookie;
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxCallbackFilterEngine::CreateDescriptor() const {
  return std::make_unique<TnxCallbackFilterDescriptor>(cbfeCookie, cbfeCallback);
}

bool TnxCallbackFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
  // Rejects only when the engine is active, has a callback, and the callback answers false.
  // Inactive engines and engines with no callback accept every buffer.
  return !(GetActive() && cbfeCallback && !cbfeCallback(cbfeCookie, aBuffer));
}

void TnxCallbackFilterEngine::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  TnxBaseFilterEngine::GetExceptionData(aContainer, aFlag);
  aContainer.AddPointer(u"Cookie", cbfeCookie);
}

// ---- descriptor hub ----

TnxBaseFilterDescriptor& TnxFilterDescriptorHub::Filters(int32_t aInx) const {
  // Indices are checked before the vector is touched, so a bad index raises the list error and
  // never reads out of bounds.
  if (aInx < 0 || aInx >= FilterCount()) RaiseListIndex(aInx);
  return *fdhList[static_cast<size_t>(aInx)];
}

TnxBaseFilterDescriptor& TnxFilterDescriptorHub::AddFilter(std::unique_ptr<TnxBaseFilterDescriptor> aFilter) {
  fdhList.push_back(std::move(aFilter));
  return *fdhList.back();
}

void TnxFilterDescriptorHub::RemoveFilter(int32_t aInx) {
  if (aInx < 0 || aInx >= FilterCount()) RaiseListIndex(aInx);
  // Erasing frees the descriptor, and every later member moves down one index.
  fdhList.erase(fdhList.begin() + aInx);
}

// Members are matched by address, not by equality; the first match is removed.
void TnxFilterDescriptorHub::RemoveFilter(const TnxBaseFilterDescriptor& aFilter) {
  for (size_t i = 0; i < fdhList.size(); ++i)
    if (fdhList[i].get() == &aFilter) return RemoveFilter(static_cast<int32_t>(i));
  RaiseListIndex(-1);
}

void TnxFilterDescriptorHub::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  TnxBaseFilterDescriptor::GetExceptionData(aContainer, aFlag);
  // Each member adds its own data under "Filters[i]", using its position in the list.
  for (size_t i = 0; i < fdhList.size(); ++i)
    aContainer.AddObject(u"Filters[" + nxIntToStr(static_cast<int32_t>(i)) + u"]",
                         fdhList[i].get(), aFlag);
}

// ---- engine hub ----

TnxFilterEngineHub::TnxFilterEngineHub(const TnxBaseFilterDescriptor* aDescriptor,
                                       const InxFieldsSource* aFieldsSource)
    : TnxBaseFilterEngine(aDescriptor, aFieldsSource) {
  // A null descriptor gives an empty hub. Duplicate relies on this and then adds duplicated
  // members itself.
  if (!aDescriptor) return;
  const auto& hub = dynamic_cast<const TnxFilterDescriptorHub&>(*aDescriptor);
  // Each member is built through the registry over the same fields source, in the descriptor's
  // order, and gets its own filter ID.
  for (int32_t i = 0; i < hub.FilterCount(); ++i) AddFilter(CreateFor(hub.Filters(i), aFieldsSource));
}

// The base initializer reads aFilter1's fields source before the body moves aFilter1 away, so
// aFilter1 must not be null.
TnxFilterEngineHub::TnxFilterEngineHub(std::unique_ptr<TnxBaseFilterEngine> aFilter1,
                                       std::unique_ptr<TnxBaseFilterEngine> aFilter2)
    : TnxBaseFilterEngine(nullptr, aFilter1->FieldsSource()) {
  AddFilter(std::move(aFilter1));
  AddFilter(std::move(aFilter2));
}

// Same index check and list error as the descriptor hub's Filters.
TnxBaseFilterEngine& TnxFilterEngineHub::Filters(int32_t aInx) const {
  if (aInx < 0 || aInx >= FilterCount()) RaiseListIndex(aInx);
  return *fehList[static_cast<size_t>(aInx)];
}

TnxBaseFilterEngine& TnxFilterEngineHub::AddFilter(std::unique_ptr<TnxBaseFilterEngine> aFilter) {
  fehList.push_back(std::move(aFilter));
  return *fehList.back();
}

// A hub counts as active when any member is; its own bfActive does not take part here.
bool TnxFilterEngineHub::GetActive() const {
  for (const auto& member : fehList)
    if (member->GetActive()) return true;
  return false;
}

// Duplicates member by member instead of making the base class's descriptor round trip, so each
// member keeps its own active flag and the hub's flag is copied.
std::unique_ptr<TnxBaseFilterEngine> TnxFilterEngineHub::Duplicate(const InxFieldsSource* aFieldsSource) const {
  auto hub = std::make_unique<TnxFilterEngineHub>(nullptr, aFieldsSource);
  for (const auto& member : fehList) hub->AddFilter(member->Duplicate(aFieldsSource));
  hub->bfActive = bfActive;
  return hub;
}

// The member descriptors come in list order, the order in which the descriptor constructor
// rebuilds the members.
std::unique_ptr<TnxBaseFilterDescriptor> TnxFilterEngineHub::CreateDescriptor() const {
  auto hub = std::make_unique<TnxFilterDescriptorHub>();
  for (const auto& member : fehList) hub->AddFilter(member->CreateDescriptor());
  return hub;
}

// ANDs the members: the first member that rejects ends the scan. An empty hub accepts every
// buffer, and each member applies its own active check.
bool TnxFilterEngineHub::MatchesBuffer(const uint8_t* aBuffer) {
  for (const auto& member : fehList)
    if (!member->MatchesBuffer(aBuffer)) return false;
  return true;
}

// The hub's own ID removes the whole hub through the base class. Any other ID is matched only
// against the direct members' IDs.
uint32_t TnxFilterEngineHub::RemoveFilter(TnxFilterID aFilterID, std::unique_ptr<TnxBaseFilterEngine>& aFilterVar) {
  if (aFilterID == FilterID()) return TnxBaseFilterEngine::RemoveFilter(aFilterID, aFilterVar);
  size_t at = 0;
  while (at < fehList.size() && fehList[at]->FilterID() != aFilterID) ++at;
  if (at == fehList.size()) return nxeInvalidFilterHandle;
  // Erasing the member destroys it and releases its filter ID.
  fehList.erase(fehList.begin() + static_cast<ptrdiff_t>(at));
  // When one member is left, it takes the hub's place in the caller's variable. For example,
  // removing A from a hub of A and B leaves the variable owning B. Nothing of the hub may be
  // touched after that assignment.
  if (fehList.size() == 1) {
    std::unique_ptr<TnxBaseFilterEngine> last = std::move(fehList.front());
    fehList.clear();
    aFilterVar = std::move(last);  // frees this hub
  } else if (fehList.empty()) {
    aFilterVar.reset();  // frees this hub
  }
  return 0;
}

// With ID 0 every member receives the call, and the last member's code is returned. With a nonzero
// ID the first member that accepts ends the loop. An empty hub answers nxeInvalidFilterHandle.
// Member hubs recurse through their own overrides.
uint32_t TnxFilterEngineHub::SetMembersActive(TnxFilterID aFilterID, bool aActive) {
  uint32_t result = nxeInvalidFilterHandle;
  for (const auto& member : fehList) {
    result = aActive ? member->ActivateFilter(aFilterID) : member->DeactivateFilter(aFilterID);
    if (aFilterID != 0 && result == 0) break;
  }
  return result;
}

uint32_t TnxFilterEngineHub::ActivateFilter(TnxFilterID aFilterID) { return SetMembersActive(aFilterID, true); }
uint32_t TnxFilterEngineHub::DeactivateFilter(TnxFilterID aFilterID) { return SetMembersActive(aFilterID, false); }

// The base class disconnects first, then each member in list order.
void TnxFilterEngineHub::Disconnect() {
  TnxBaseFilterEngine::Disconnect();
  for (const auto& member : fehList) member->Disconnect();
}

// The hub evaluates locally when any member does.
bool TnxFilterEngineHub::IsEvalLocal() const {
  for (const auto& member : fehList)
    if (member->IsEvalLocal()) return true;
  return false;
}

// The hub evaluates remotely when any member does, so a hub whose members are mixed answers true
// to both questions.
bool TnxFilterEngineHub::IsEvalRemote() const {
  for (const auto& member : fehList)
    if (member->IsEvalRemote()) return true;
  return false;
}

}  // namespace revurov
