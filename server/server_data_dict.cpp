/*
 * Gives a table dictionary its server-side behaviour. Validation adds the header-format and
 * sub-engine checks to the dictionary's own. The usable block size drops what encryption and the
 * header format reserve. The dictionary is kept in the main file's named stream "DICT". Reading
 * lifts read-only, loads the stream, takes the file's header signature and locks the dictionary
 * again. Writing validates, stamps the main file's base name, writes under the caller's
 * transaction and locks again.
 */
#include "server/server_data_dict.h"

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/paths.h"
#include "platform/rtl/text.h"
#include "storage/cache/block_access.h"
#include "storage/encryption_engine.h"
#include "storage/engines/stream_engines.h"
#include "storage/engines/sub_engines.h"
#include "storage/file_header.h"
#include "storage/files.h"

namespace revurov {

namespace {

constexpr std::u16string_view kDictStreamName = u"DICT";

std::string_view SignatureText(const TnxBlockSignature& aSignature) {
  return std::string_view(aSignature.data(), aSignature.size());
}

// The main file's name without folder and extension.
std::u16string DataFileBaseName(const TnxBaseStreamEngine& aStreamEngine) {
  std::u16string name = platform::ExtractFileName(aStreamEngine.bseDataFile.File().fiName);
  // rfind takes the last dot, so "a.b.c" becomes "a.b"; dot > 0 keeps a name whose only dot leads,
  // such as ".x", whole.
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

bool TnxServerDataDict::IsCompatibleWith(const TnxDictionaryItem* aItem) const {
  // Only an object whose class is exactly TnxServerDataDict accepts an item whose class is exactly
  // the plain dictionary; a subclass gets only the base answer.
  if (TnxDataDictionary::IsCompatibleWith(aItem)) return true;
  return aItem && &ClassType() == &TnxServerDataDict::ClassInfo() &&
         &aItem->ClassType() == &TnxDataDictionary::ClassInfo();
}

void TnxServerDataDict::CheckValid(bool aForBuild) {
  TnxDataDictionary::CheckValid(aForBuild);
  // Raises for a header format nobody registered or one that refuses it.
  TnxBaseFileHeaderAccessFactory::CheckValid(*this, aForBuild);
  TnxBaseSubEngine::CheckValidAll(*this);
}

uint32_t TnxServerDataDict::UsableBlockSize(TnxBlockSize aBlockSize) {
  uint32_t bytes = TnxDataDictionary::UsableBlockSize(aBlockSize);
  // The encryption reserve is taken off only when an encryption engine is named; the header
  // format's extra reserve, looked up by this dictionary's signature, is always taken off.
  if (!EncryptionEngine().empty())
    bytes -= TnxBaseEncryptionEngine::ReservedSpacePerBlock(EncryptionEngine(), false, aBlockSize);
  bytes -= static_cast<uint32_t>(
      TnxBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(SignatureText(HeaderSignature())));
  return bytes;
}

void TnxServerDataDict::RecreateGuid() { ddSetGuid(platform::CreateGUID()); }

void TnxServerDataDict::ForceOffReadOnly() {
  ddSetReadOnly(false);
  DeactivateCache();
}

void TnxServerDataDict::ReadFromFile(TnxBaseStreamEngine& aStreamEngine, TnxBaseTransaction* aTrans) {
  TnxBytesStream stream;
  if (aStreamEngine.ReadNamedStream(aTrans, kDictStreamName, stream) != 0)
    throw EnxServerDataDictException(nxeCannotOpenFile, u"The data dictionary is missing (%s)",
                                     {aStreamEngine.bseDataFile.File().fiName});
  stream.SetPosition(0);
  // Read-only must be lifted before ReadFromStream fills the dictionary, since any change to a
  // read-only dictionary raises.
  ForceOffReadOnly();
  ReadFromStream(stream, DataFileBaseName(aStreamEngine));
  // The signature stored in the file replaces whatever signature the stream carried.
  SetHeaderSignature(aStreamEngine.bseDataFile.File().fiHeaderSignature);
  MakeReadOnly();
}

void TnxServerDataDict::WriteToFile(TnxBaseStreamEngine& aStreamEngine, TnxBaseTransaction& aTrans,
                                    uint32_t aVersion) {
  // Validated first, not for a build; a failure raises before anything is written.
  CheckValid(false);
  // The stored base name is the main file's current name, so a dictionary written into a renamed
  // file carries the new name.
  ddSetBaseName(DataFileBaseName(aStreamEngine));
  TnxBytesStream stream;
  WriteToStream(stream, aVersion);
  stream.SetPosition(0);
  aStreamEngine.WriteNamedStream(aTrans, kDictStreamName, stream);
  // Reached only when the write returns; if WriteNamedStream raises, the dictionary stays
  // writable.
  MakeReadOnly();
}

}  // namespace revurov
