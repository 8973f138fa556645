/*
 * Holds a table's whole data dictionary as the root table descriptor and turns it into a tagged
 * stream and back. The dictionary owns a files descriptor, which always exists, and an optional
 * stream descriptor; every mutator calls CheckReadOnly first, so a read-only dictionary throws
 * before anything changes. A stream is framed by the frame ident, then the version, the 4-byte
 * header signature and the encryption engine. Versions 3 and up delegate the body to each
 * descriptor's SaveToWriter/LoadFromReader, while versions 1 and 2 use the flat layout in
 * WriteLegacy/ReadLegacy. Reading starts from a cleared dictionary, reads, then validates; on any
 * failure it falls back to defaults, and the GUIDs, cache state and stripped-information flag
 * travel as custom-string lines.
 */
#include "dictionary/data_dictionary.h"

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "lowlevel/wide_strings/utils_convert.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

// Written both first and last in every stream; ExpectIdent rejects a stream that lacks it at
// either end.
constexpr std::u16string_view kFrameIdent = u"RevurOV";
// Keys of the name=value custom lines built by StreamCustomStrings and parsed by
// ReadCustomStrings; a null cache GUID or a zero cache ID is written as an empty value.
constexpr std::u16string_view kGuid = u"$GUID";
constexpr std::u16string_view kCacheGuid = u"$CacheGUID";
constexpr std::u16string_view kCacheCurrentID = u"$CacheCurrentID";
constexpr std::u16string_view kDataDictionaryMissingInformation = u"$MissingInformation";
constexpr std::u16string_view kDataDictionaryCachingState = u"$CachingState";
constexpr std::u16string_view kHigherVersionRequired = u"Higher dictionary version required";
// A client below this version gets RefNr fields written as nxtInt64, a version capped at 4, and
// the information-stripped flag.
constexpr uint32_t kDataDictionaryClientVersionRefNr = 47005;
constexpr uint32_t kClientVersionLayout4 = 30900;
// CheckValid for a build replaces the old signature with the current one; reading keeps whatever
// signature the stream holds.
constexpr TnxBlockSignature kSignatureOld{'N', 'X', '!', '1'};
constexpr TnxBlockSignature kSignature{'N', 'X', '!', '2'};
// Legacy file kinds.
constexpr int32_t kFileKindBase = 0;
constexpr int32_t kFileKindBlob = 2;
constexpr int32_t kFileKindOther = 1;

[[noreturn]] void Incompatible() { throw EnxDataDictionaryException(nxeIncompatibleStream); }

void ExpectIdent(TnxReader& aReader, std::u16string_view aIdent) {
  if (aReader.NextValue() != vaIdent || aReader.ReadIdent() != aIdent) Incompatible();
}

// Reads a class name and looks it up within aFamily; an unknown name raises class-not-supported
// with aKindWord and the name, so the result is never null.
template <class Record>
const Record* ReadClass(TnxReader& aReader, const TnxRegisterableClass& aFamily, std::u16string_view aKindWord) {
  const std::u16string className = aReader.ReadString();
  const auto* cls = nxFindClassAs<Record>(aFamily, className);
  if (!cls) nxRaiseClassNotSupported<EnxDataDictionaryException>(aKindWord, className);
  return cls;
}

// A negative count rejects the stream; zero is allowed and makes the reading loop do nothing.
int32_t ReadCount(TnxReader& aReader) {
  const int32_t count = aReader.ReadInteger();
  if (count < 0) Incompatible();
  return count;
}

// Legacy layouts (version 2 and below) cannot carry GUID, BCD or FmtBCD fields.
bool IsFieldForLegacy(TnxFieldType aType) noexcept { return aType != nxtGuid && aType != nxtBCD && aType != nxtFmtBCD; }

// Depth-first over this table and all of its nested tables; stops at the first table that passes
// aTest.
bool TreeHas(const TnxBaseTableDescriptor& aTable, bool (*aTest)(const TnxBaseTableDescriptor&)) {
  if (aTest(aTable)) return true;
  const TnxTablesDescriptor& tables = aTable.TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i)
    if (TreeHas(*tables.TableDescriptor(i), aTest)) return true;
  return false;
}

}  // namespace

TnxDataDictionary::TnxDataDictionary() : TnxBaseTableDescriptor(nullptr, TDeferChildren{}) {
  // Made here, once the dictionary answers as the root, so that its items
  // take their IDs from it.
  btdCreateChildren();
  // Must exist before Clear, because ClearContents clears this files descriptor and, when defaults
  // are added, adds the base file to it.
  ddFilesDescriptor = std::make_unique<TnxFilesDescriptor>(this);
  Clear(false);
}

TnxDataDictionary::~TnxDataDictionary() {
  ddReadOnly = false;
  btdDestroyContents();
  ddStreamDescriptor.reset();
  ddFilesDescriptor.reset();
}

void TnxDataDictionary::SetHeaderSignature(const TnxBlockSignature& aValue) {
  CheckReadOnly();
  ddHeaderSignature = aValue;
}

void TnxDataDictionary::SetEncryptionEngine(std::u16string_view aValue) {
  CheckReadOnly();
  ddEncryptionEngine = aValue;
}

// A thrown exception leaves the dictionary unchanged, since each caller checks before its first
// assignment.
void TnxDataDictionary::CheckReadOnly() {
  if (ddReadOnly) throw EnxDataDictionaryException(nxeDictionaryReadOnly, u"The data dictionary is read only");
}

uint32_t TnxDataDictionary::UsableBlockSize(TnxBlockSize aBlockSize) { return nxBlockSizeBytes(aBlockSize); }

// Replaces any existing stream descriptor; a null class means the base stream descriptor class.
TnxBaseStreamDescriptor* TnxDataDictionary::AddStreamDescriptor(const TnxStreamDescriptorClass* aStreamClass) {
  CheckReadOnly();
  ddStreamDescriptor.reset();
  if (!aStreamClass) aStreamClass = &TnxBaseStreamDescriptor::ClassInfo();
  ddStreamDescriptor = aStreamClass->Create(this, "Stream");
  return ddStreamDescriptor.get();
}

void TnxDataDictionary::RemoveStreamDescriptor() {
  CheckReadOnly();
  ddStreamDescriptor.reset();
}

// Only ClearContents lowers this switch again.
void TnxDataDictionary::MakeReadOnly() {
  ddReadOnly = true;
  ActivateCache();
}

// Does nothing if some table in the tree is already a cache, and that check comes before the
// read-only check. If marking turns some table into a cache, the cache GUID takes the dictionary's
// GUID; otherwise the saved current ID is reset to 0.
void TnxDataDictionary::MakeCache(bool aSilent) {
  const auto isCache = [](const TnxBaseTableDescriptor& t) { return t.CachingState() == tcsIsCache; };
  if (TreeHas(*this, isCache)) return;
  CheckReadOnly();
  ddCacheCurrentID = ddCurrentID;
  MarkInCache(aSilent);
  ddEncryptionEngine.clear();
  if (TreeHas(*this, isCache))
    ddCacheGuid = ddGuid;
  else
    ddCacheCurrentID = 0;
}

// -1 when there is no files descriptor.
int32_t TnxDataDictionary::GetFileFromExt(std::u16string_view aFileExt) const noexcept {
  return ddFilesDescriptor ? ddFilesDescriptor->GetFileFromExt(aFileExt) : -1;
}

// Every clear gives the dictionary a fresh GUID and sets version 3. With aSkipDefaults the
// dictionary is left with no stream, record, file or index, which reading relies on because it
// rebuilds them from the stream.
void TnxDataDictionary::ClearContents(bool aSkipDefaults, bool aNotify) {
  ddGuid = platform::CreateGUID();
  ddCacheGuid = platform::GUID_NULL;
  ddCacheCurrentID = 0;
  // True unless the locale fixes are disabled; CheckValid keeps it in step with the version (4
  // sets it, 3 clears it).
  ddUseByteOrderForWideString = !nxDisable30900LocaleFixes();
  ddReadOnly = false;
  ddBaseName.clear();
  TnxBaseTableDescriptor::ClearContents(aSkipDefaults, aNotify);
  DeactivateCache();
  ddFilesDescriptor->Clear(aNotify);
  ddVersion = 3;
  ddStreamDescriptor.reset();
  ddHeaderSignature = kSignature;
  ddEncryptionEngine.clear();
  if (aSkipDefaults) return;
  // Defaults: stream and record descriptors, a base file with an empty extension and a 4k block,
  // and the sequential-access index.
  AddStreamDescriptor();
  AddRecordDescriptor();
  ddFilesDescriptor->AddFile(u"", nxbs4k, u"")->SetDesc(u"Data/DataDict File");
  EnsureIndicesDescriptor()->AddIndex(nxSequentialAccessIndexName, 0, idNone, nxSequentialAccessIndexName,
                                      &TnxRefKeyDescriptor::ClassInfo());
}

// Copies only the fields, then drops any indices the copy brought along.
void TnxDataDictionary::AssignOnlyFields(const TnxBaseTableDescriptor& aSource) {
  TnxBaseTableDescriptor::AssignOnlyFields(aSource);
  RemoveIndicesDescriptor();
}

// A dictionary is copied by a stream round trip at the library's own version. Any other source is
// handled by the base class.
void TnxDataDictionary::Assign(const TnxPersistent* aSource) {
  const auto* source = dynamic_cast<const TnxDataDictionary*>(aSource);
  if (!source) {
    TnxBaseTableDescriptor::Assign(aSource);
    return;
  }
  CheckReadOnly();
  const TnxDictCopyScope copy;
  // The copy's bytes stay on the heap: a memory stream maps pages of its
  // own, and unmapping them stops every thread of the process for a TLB
  // flush, which costs more than the whole copy.
  TnxBytesStream stream;
  // Written before Clear, then read back under the source's base name; ReadFromStream resets to
  // defaults if the read fails.
  source->WriteToStream(stream, nxLibraryVersion);
  stream.SetPosition(0);
  Clear(false);
  ReadFromStream(stream, source->ddBaseName);
}

std::unique_ptr<TnxDataDictionary> TnxDataDictionary::Duplicate() const {
  auto copy = std::make_unique<TnxDataDictionary>();
  copy->Assign(this);
  return copy;
}

// Dictionaries below version 2 always need a pack.
bool TnxDataDictionary::DoRequiresPack() const { return TnxBaseTableDescriptor::DoRequiresPack() || ddVersion < 2; }

// Files and stream descriptors are answered from this dictionary's own fields, and the result is
// true even when the stream descriptor is absent and aDescriptor becomes null.
bool TnxDataDictionary::FindRelatedDescriptorOfType(const TnxRegisterableClass& aType, TnxDictionaryItem*& aDescriptor,
                                                    TnxDictionaryItem* aFrom) {
  if (aType.InheritsFrom(TnxFilesDescriptor::ClassInfo())) {
    aDescriptor = ddFilesDescriptor.get();
    return true;
  }
  if (aType.InheritsFrom(TnxBaseStreamDescriptor::ClassInfo())) {
    aDescriptor = ddStreamDescriptor.get();
    return true;
  }
  return TnxBaseTableDescriptor::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

bool TnxDataDictionary::TreeHasCachingState() const {
  return TreeHas(*this, [](const TnxBaseTableDescriptor& t) { return t.CachingState() != tcsNone; });
}

// For a build, raises the version step by step. Example: version 1 with locale fixes on and no
// caching or RefNr field goes 1→2 (record alignment updated)→3→4 with the byte-order flag set. A
// RefNr field or any caching state lifts it to 5. A version 5 without either drops back to 4, and
// with locale fixes off a 4 falls to 3 and the flag clears.
void TnxDataDictionary::CheckValid(bool aForBuild) {
  if (aForBuild) {
    if (ddMissingInformation)
      throw EnxDataDictionaryException(
          nxeUnsupportedDictionaryDescriptor,
          u"This DataDictionary is missing information which was stripped to make it compatible with an older "
          u"client version and can't be used to restructure or create a table.");
    // Each step checks the read-only switch, so a read-only dictionary throws only when a change
    // is actually needed.
    auto setVersion = [this](int32_t aVersion) {
      CheckReadOnly();
      ddVersion = aVersion;
    };
    if (ddVersion == 1) {
      setVersion(2);
      FieldsDescriptor().UpdateLogRecLenAlign();
    }
    if (ddVersion == 2) setVersion(3);
    if (!nxDisable30900LocaleFixes() && ddVersion == 3) {
      setVersion(4);
      ddUseByteOrderForWideString = true;
    }
    if (TreeHasCachingState() || HasAnyRefNrField()) {
      if (ddVersion < 5) setVersion(5);
    } else if (ddVersion == 5) {
      setVersion(4);
    }
    if (nxDisable30900LocaleFixes() && ddVersion == 4) {
      setVersion(3);
      ddUseByteOrderForWideString = false;
    }
    if (ddHeaderSignature == kSignatureOld) {
      CheckReadOnly();
      ddHeaderSignature = kSignature;
    }
  }
  // Required in every case, including CheckValid(false) right after reading.
  if (!ddStreamDescriptor)
    throw EnxDataDictionaryException(nxeInvalidDescriptor, u"A stream descriptor is required");
  ddStreamDescriptor->CheckValid(aForBuild);
  ddFilesDescriptor->CheckValid(aForBuild);
  TnxBaseTableDescriptor::CheckValid(aForBuild);
}

bool TnxDataDictionary::IsEqual(const TnxDictionaryItem* aItem) const {
  if (!TnxBaseTableDescriptor::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TnxDataDictionary*>(aItem);
  // The encryption engine names are compared ASCII case-insensitively.
  return other && platform::AsciiSameText(ddEncryptionEngine, other->ddEncryptionEngine) &&
         nxBothAbsentOrEqual(ddStreamDescriptor.get(), other->ddStreamDescriptor.get()) &&
         nxBothAbsentOrEqual(ddFilesDescriptor.get(), other->ddFilesDescriptor.get());
}

std::vector<std::u16string> TnxDataDictionary::StreamCustomStrings() const {
  // The table's own line comes last, as a writer that stores these lines
  // in the item before writing it would have them.
  std::vector<std::u16string> lines = TnxLocalizedDictionaryItem::StreamCustomStrings();
  nxSetLineValue(lines, kDataDictionaryMissingInformation, u"");
  nxSetLineValue(lines, kGuid, platform::GUIDToString(ddGuid));
  nxSetLineValue(lines, kCacheGuid,
                 ddCacheGuid == platform::GUID_NULL ? std::u16string() : platform::GUIDToString(ddCacheGuid));
  nxSetLineValue(lines, kCacheCurrentID, ddCacheCurrentID == 0 ? std::u16string() : nxIntToStr(ddCacheCurrentID));
  // "True" also when the write in progress has set nxDictInfoStripped, which WriteToWriter does
  // before any item header is written.
  nxSetLineValue(lines, kDataDictionaryMissingInformation, ddMissingInformation || nxDictInfoStripped ? u"True" : u"");
  nxSetLineValue(lines, kDataDictionaryCachingState, nxTableCachingStateIdent(CachingState()));
  return lines;
}

// The cache GUID and ID are reset even when there are no lines; the GUID from ClearContents stays
// unless a line replaces it.
void TnxDataDictionary::ReadCustomStrings() {
  ddCacheGuid = platform::GUID_NULL;
  ddCacheCurrentID = 0;
  if (!HasCustomStrings()) return;
  const platform::TStringList& lines = CustomStrings();
  auto guidOf = [](const std::u16string& aText, platform::TGUID& aGuid) {
    // A GUID text that does not parse rejects the stream as incompatible.
    if (!platform::TryStringToGUID(aText, aGuid))
      throw EnxDataDictionaryException(nxeIncompatibleStream, u"Invalid GUID: %s", {aText});
  };
  if (const std::u16string text = lines.Values(kGuid); !text.empty()) guidOf(text, ddGuid);
  if (const std::u16string text = lines.Values(kCacheGuid); !text.empty()) guidOf(text, ddCacheGuid);
  // A missing or non-numeric value gives 0.
  ddCacheCurrentID = nxAnsiStrToIntDef(platform::Utf16ToUtf8(lines.Values(kCacheCurrentID)), 0);
  // Any non-empty value sets the flag; nothing here clears it.
  if (!lines.Values(kDataDictionaryMissingInformation).empty()) ddMissingInformation = true;
}

// ---- writing ----

void TnxDataDictionary::WriteToStream(platform::TStream& aStream, uint32_t aClientVersion) const {
  TnxWriter writer(aStream);
  WriteToWriter(writer, aClientVersion);
  writer.FlushBuffer();
}

void TnxDataDictionary::WriteToWriter(TnxWriter& aWriter, uint32_t aClientVersion) const {
  // The item header that says so comes before the places that drop it.
  nxDictInfoStripped = aClientVersion < kDataDictionaryClientVersionRefNr && (HasAnyRefNrField() || TreeHasInternalIndices());
  // Caps the written version by client. Example: a version-5 dictionary is written as 2 below
  // nxClientVersionIDs, as 3 below kClientVersionLayout4, as 4 below
  // kDataDictionaryClientVersionRefNr, and as 5 otherwise.
  int32_t version = ddVersion;
  if (aClientVersion < nxClientVersionIDs)
    version = std::min(version, 2);
  else if (aClientVersion < kClientVersionLayout4)
    version = std::min(version, 3);
  else if (aClientVersion < kDataDictionaryClientVersionRefNr)
    version = std::min(version, 4);
  // A legacy layout is refused when there is a locale descriptor or a field that IsFieldForLegacy
  // rejects.
  if (version <= 2) {
    // Refused before anything is written.
    bool refused = LocaleDescriptor() != nullptr;
    for (int32_t i = 0; !refused && i < FieldsDescriptor().FieldCount(); ++i)
      refused = !IsFieldForLegacy(FieldsDescriptor().FieldDescriptor(i)->FieldType());
    if (refused) throw EnxDataDictionaryException(nxeIncompatibleStream, kHigherVersionRequired);
  }
  aWriter.WriteIdent(kFrameIdent);
  aWriter.WriteInteger(version);
  aWriter.Write(ddHeaderSignature.data(), 4);
  aWriter.WriteString(ddEncryptionEngine);
  if (version >= 3) {
    // The reader reads this boolean only for version 4 and up, mirroring this write.
    if (version >= 4) aWriter.WriteBoolean(ddUseByteOrderForWideString);
    aWriter.WriteIdent(u"StreamDescriptor");
    aWriter.WriteBoolean(ddStreamDescriptor != nullptr);
    if (ddStreamDescriptor) {
      aWriter.WriteString(ddStreamDescriptor->ClassName());
      ddStreamDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteIdent(u"FilesDescriptor");
    // Always true; ReadFromReader rejects a stream where it is false.
    aWriter.WriteBoolean(true);
    aWriter.WriteString(ddFilesDescriptor->ClassName());
    ddFilesDescriptor->SaveToWriter(aWriter, aClientVersion);
    // The table's own contents come after both descriptors, then the current ID.
    SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteIdent(u"CurrentID");
    aWriter.WriteInteger(ddCurrentID);
  } else {
    WriteLegacy(aWriter, aClientVersion, version);
  }
  aWriter.WriteIdent(kFrameIdent);
}

void TnxDataDictionary::WriteLegacy(TnxWriter& aWriter, uint32_t aClientVersion, int32_t aVersion) const {
  // Engine names fall back to the default engines when their descriptors are absent.
  aWriter.WriteString(ddStreamDescriptor ? ddStreamDescriptor->StreamEngine() : nxDefaultStorageEngine);
  aWriter.WriteString(AutoIncDescriptor() ? AutoIncDescriptor()->AutoIncEngine() : nxDefaultStorageEngine);
  aWriter.WriteString(IndicesDescriptor() ? IndicesDescriptor()->IndicesEngine() : nxDefaultIndexEngine);
  // Record and blob descriptors are each written as ident, presence flag, then class name and
  // contents only when present.
  for (const auto& [ident, item] : {std::pair<std::u16string_view, const TnxDictionaryItem*>{u"RecordDescriptor",
                                                                                             RecordDescriptor()},
                                    {u"BlobDescriptor", BlobDescriptor()}}) {
    aWriter.WriteIdent(ident);
    aWriter.WriteBoolean(item != nullptr);
    if (!item) continue;
    aWriter.WriteString(item->ClassName());
    item->SaveToWriter(aWriter, aClientVersion);
  }

  aWriter.WriteIdent(u"FileDescriptor");
  aWriter.WriteInteger(ddFilesDescriptor->FileCount());
  const int32_t blobFile = BlobDescriptor() ? BlobDescriptor()->FileNumber() : -1;
  for (int32_t i = 0; i < ddFilesDescriptor->FileCount(); ++i) {
    const TnxFileDescriptor& file = *ddFilesDescriptor->FileDescriptor(i);
    aWriter.WriteString(file.ClassName());
    aWriter.WriteString(file.Extension());
    // Example: three files with the blob descriptor on file 1 give kinds base, blob, other. File 0
    // is always base, even if the blob file number is 0.
    aWriter.WriteInteger(i == 0 ? kFileKindBase : i == blobFile ? kFileKindBlob : kFileKindOther);
    file.SaveToWriter(aWriter, aClientVersion);
  }

  const TnxFieldsDescriptor& fields = FieldsDescriptor();
  aWriter.WriteIdent(u"FieldDescriptor");
  aWriter.WriteInteger(fields.FieldCount());
  for (int32_t i = 0; i < fields.FieldCount(); ++i) {
    const TnxFieldDescriptor& field = *fields.FieldDescriptor(i);
    TnxFieldType type = field.FieldType();
    // Only the written type changes; the field itself stays RefNr.
    if (type == nxtRefNr && aClientVersion < kDataDictionaryClientVersionRefNr) {
      type = nxtInt64;
      nxDictInfoStripped = true;
    }
    aWriter.WriteString(field.ClassName());
    aWriter.WriteString(field.Name());
    aWriter.WriteString(field.Desc());
    aWriter.WriteString(nxFieldTypeIdent(type));
    aWriter.WriteInteger(field.Units());
    aWriter.WriteInteger(field.DecPl());
    aWriter.WriteBoolean(field.Required());
    field.SaveToWriter(aWriter, aClientVersion);
  }

  aWriter.WriteIdent(u"IndexDescriptor");
  if (const TnxMainIndicesDescriptor* indices = IndicesDescriptor()) {
    aWriter.WriteInteger(indices->IndexCount());
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      const TnxIndexDescriptor& index = *indices->IndexDescriptor(i);
      aWriter.WriteString(index.ClassName());
      aWriter.WriteString(index.KeyDescriptor()->ClassName());
      aWriter.WriteString(index.Name());
      aWriter.WriteInteger(index.FileNumber());
      index.SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteInteger(indices->DefaultIndex());
  } else {
    // With no indices descriptor, a count of 0 and a default index of -1 are written.
    aWriter.WriteInteger(int32_t{0});
    aWriter.WriteInteger(int32_t{-1});
  }
  // Version 2 adds the logical record length; ReadLegacy reads both values and discards them.
  aWriter.WriteInteger(fields.LogRecLen());
  if (aVersion == 2) aWriter.WriteInteger(fields.LogicalRecordLength());

  const TnxCustomDescsDescriptor& customs = CustomDescsDescriptor();
  aWriter.WriteIdent(u"CustomDescriptor");
  aWriter.WriteInteger(customs.CustomCount());
  for (int32_t i = 0; i < customs.CustomCount(); ++i) {
    const TnxBaseCustomDescriptor& custom = *customs.CustomDescriptor(i);
    aWriter.WriteString(custom.ClassName());
    aWriter.WriteString(custom.Name());
    custom.SaveToWriter(aWriter, aClientVersion);
  }
}

// ---- reading ----

void TnxDataDictionary::ReadFromStream(platform::TStream& aStream, std::u16string_view aBaseName) {
  // A read-only dictionary stays as it is; ClearContents would lift the
  // switch.
  CheckReadOnly();
  // On any failure the dictionary is reset to its defaults and the exception rethrown, so a
  // half-read dictionary is never left behind.
  try {
    ClearContents(true, false);
    ddBaseName = aBaseName;
    {
      // The reader is scoped so its buffer is flushed before validation runs.
      TnxReader reader(aStream);
      ReadFromReader(reader);
      reader.FlushBuffer();
    }
    CheckValid(false);
  } catch (...) {
    ClearContents(false, false);
    throw;
  }
}

void TnxDataDictionary::ReadFromReader(TnxReader& aReader) {
  CheckReadOnly();
  ExpectIdent(aReader, kFrameIdent);
  const int32_t version = aReader.ReadInteger();
  // Only versions 1 through 5 are accepted.
  if (version < 1 || version > 5) Incompatible();
  ddVersion = version;
  aReader.Read(ddHeaderSignature.data(), 4);
  ddEncryptionEngine = aReader.ReadString();
  ddStreamDescriptor.reset();
  // Stays false unless a version 4 or later stream stores it.
  ddUseByteOrderForWideString = false;
  if (version >= 3) {
    if (version >= 4) ddUseByteOrderForWideString = aReader.ReadBoolean();
    ExpectIdent(aReader, u"StreamDescriptor");
    if (aReader.ReadBoolean())
      AddStreamDescriptor(
          ReadClass<TnxStreamDescriptorClass>(aReader, TnxBaseStreamDescriptor::ClassInfo(), u"StreamDescriptor"))
          ->LoadFromReader(aReader);
    ExpectIdent(aReader, u"FilesDescriptor");
    if (!aReader.ReadBoolean()) Incompatible();
    const auto* files =
        ReadClass<TnxFilesDescriptorClass>(aReader, TnxFilesDescriptor::ClassInfo(), u"FilesDescriptor");
    // The stream's files class must be exactly the class of the existing files descriptor, which
    // is loaded in place rather than replaced.
    if (files != &ddFilesDescriptor->ClassType()) Incompatible();
    ddFilesDescriptor->LoadFromReader(aReader);
    LoadFromReader(aReader);
    ExpectIdent(aReader, u"CurrentID");
    ddCurrentID = aReader.ReadInteger();
  } else {
    ReadLegacy(aReader);
  }
  ExpectIdent(aReader, kFrameIdent);
  // The GUIDs and cache state are parsed only after the closing frame ident has been checked.
  ReadCustomStrings();
}

void TnxDataDictionary::ReadLegacy(TnxReader& aReader) {
  // The three engine names arrive in the order WriteLegacy wrote them.
  AddStreamDescriptor()->SetStreamEngine(aReader.ReadString());
  AddAutoIncDescriptor()->SetAutoIncEngine(aReader.ReadString());
  AddIndicesDescriptor()->SetIndicesEngine(aReader.ReadString());

  ExpectIdent(aReader, u"RecordDescriptor");
  // A record descriptor is always added, with the default class when the stream has none; the blob
  // descriptor follows the same rule.
  if (aReader.ReadBoolean())
    AddRecordDescriptor(
        ReadClass<TnxRecordDescriptorClass>(aReader, TnxBaseRecordDescriptor::ClassInfo(), u"RecordDescriptor"))
        ->LoadFromReader(aReader);
  else
    AddRecordDescriptor();
  ExpectIdent(aReader, u"BlobDescriptor");
  if (aReader.ReadBoolean())
    AddBlobDescriptor(ReadClass<TnxBlobDescriptorClass>(aReader, TnxBaseBlobDescriptor::ClassInfo(), u"BlobDescriptor"))
        ->LoadFromReader(aReader);
  else
    AddBlobDescriptor();

  ExpectIdent(aReader, u"FileDescriptor");
  const int32_t fileCount = ReadCount(aReader);
  for (int32_t i = 0; i < fileCount; ++i) {
    const auto* cls = ReadClass<TnxFileDescriptorClass>(aReader, TnxFileDescriptor::ClassInfo(), u"FileDescriptor");
    std::u16string extension = aReader.ReadString();
    const int32_t kind = aReader.ReadInteger();
    // Only file 0 may be the base file, and its extension is cleared.
    if (kind == kFileKindBase) {
      if (i != 0) Incompatible();
      extension.clear();
    } else if (kind == kFileKindBlob) {
      TnxBaseBlobDescriptor* blob = BlobDescriptor();
      // Refuses a second blob file when the blob descriptor already points to a different nonzero
      // file.
      if (blob && blob->FileNumber() != 0 && blob->FileNumber() != i)
        throw EnxDataDictionaryException(nxeInvalidDescriptor, u"A BLOB file has already been defined");
    }
    TnxFileDescriptor* file = ddFilesDescriptor->AddFile(extension, nxbs4k, u"", cls);
    file->LoadFromReader(aReader);
    // The blob descriptor's file number is set only after the file has loaded.
    if (kind == kFileKindBlob && BlobDescriptor()) BlobDescriptor()->SetFileNumber(i);
  }

  TnxFieldsDescriptor& fields = FieldsDescriptor();
  ExpectIdent(aReader, u"FieldDescriptor");
  const int32_t fieldCount = ReadCount(aReader);
  for (int32_t i = 0; i < fieldCount; ++i) {
    // The header is read into a temporary descriptor whose values and class create the real field,
    // which then loads the rest of its data.
    std::unique_ptr<TnxFieldDescriptor> header = nxReadFieldHeader(aReader, nullptr);
    fields
        .AddField(header->Name(), header->Desc(), header->FieldType(), header->Units(), header->DecPl(),
                  header->Required(), &static_cast<const TnxFieldDescriptorClass&>(header->ClassType()))
        ->LoadFromReader(aReader);
  }

  ExpectIdent(aReader, u"IndexDescriptor");
  const int32_t indexCount = ReadCount(aReader);
  // Created before the loop and removed again when the count is zero; the default index is still
  // read in that case.
  TnxMainIndicesDescriptor* indices = EnsureIndicesDescriptor();
  for (int32_t i = 0; i < indexCount; ++i) {
    const auto* cls = ReadClass<TnxIndexDescriptorClass>(aReader, TnxIndexDescriptor::ClassInfo(), u"IndexDescriptor");
    const auto* keyClass =
        ReadClass<TnxKeyDescriptorClass>(aReader, TnxBaseKeyDescriptor::ClassInfo(), u"KeyDescriptor");
    const std::u16string name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    indices->AddIndex(name, fileNumber, idNone, u"", keyClass, cls)->LoadFromReader(aReader);
  }
  const int32_t defaultIndex = aReader.ReadInteger();
  if (indexCount == 0)
    RemoveIndicesDescriptor();
  else
    indices->SetDefaultIndex(defaultIndex);
  // The record lengths follow from the fields; they are read past.
  aReader.ReadInteger();
  // The extra value exists only in version 2 streams.
  if (ddVersion == 2) aReader.ReadInteger();

  ExpectIdent(aReader, u"CustomDescriptor");
  const int32_t customCount = ReadCount(aReader);
  for (int32_t i = 0; i < customCount; ++i) {
    const auto* cls =
        ReadClass<TnxCustomDescriptorClass>(aReader, TnxBaseCustomDescriptor::ClassInfo(), u"CustomDescriptor");
    const std::u16string name = aReader.ReadString();
    // Each custom descriptor is added by name under its read class, then loads its own data.
    CustomDescsDescriptor().AddCustom(name, cls)->LoadFromReader(aReader);
  }
}

}  // namespace revurov
