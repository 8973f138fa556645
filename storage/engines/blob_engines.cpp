/*
 * Creates BLOB engines by looking up the engine class that a BLOB descriptor names in the family's
 * class registry, and checks descriptors through the same lookup. It also gives every engine
 * shared helpers that read or size a file BLOB. The constructor takes the table version from the
 * first table file and binds the engine to the table file chosen by the descriptor's file number.
 * Each file BLOB call opens the external file through TFileBlobFile and closes it before
 * returning. Three file error codes come back as return values, and every other exception
 * propagates. Startup registers the family and shutdown unregisters it.
 */
#include "storage/engines/blob_engines.h"

#include <algorithm>

#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/memory_manager.h"
#include "platform/paths.h"
#include "platform/rtl/stream.h"
#include "storage/cache/block_access.h"
#include "storage/files.h"

namespace revurov {

constinit TnxClassRegistry nxBlobEngines;

namespace {

constexpr std::u16string_view kBlobWord = u"BLOB";
// A file BLOB is read in pieces of this size, whatever the length asked.
constexpr uint32_t kFileReadPiece = 1u << 20;

// The descriptor's FileNumber indexes the table's file list; a negative or out-of-range number, or
// an empty entry, throws nxeInvalidParameter. For example, number 3 with two files throws.
TnxBlockAccess& BlobFileOf(const TnxSubEngineArgs& aArgs) {
  const auto* descriptor = static_cast<TnxBaseBlobDescriptor*>(aArgs.Descriptor);
  const int32_t number = descriptor->FileNumber();
  const TnxBlockAccessList& files = *aArgs.Files;
  if (number < 0 || static_cast<size_t>(number) >= files.size() || !files[static_cast<size_t>(number)])
    throw EnxBaseBlobEngineException(nxeInvalidParameter, u"Invalid file number: %d", {number});
  return *files[static_cast<size_t>(number)];
}

// The version always comes from the first file, whichever file holds the BLOBs; an empty list or a
// null first entry throws with number 0.
int32_t TableVersionOf(const TnxSubEngineArgs& aArgs) {
  if (aArgs.Files->empty() || !aArgs.Files->front())
    throw EnxBaseBlobEngineException(nxeInvalidParameter, u"Invalid file number: %d", {0});
  return aArgs.Files->front()->File().fiZirezVersion;
}

// A name with no registered class throws, so callers never get a null class.
const TnxSubEngineClass& FindBlobClass(std::u16string_view aName) {
  const TnxSubEngineClass* c = TnxBaseBlobEngine::ClassInfo().FindEngineClass(aName);
  if (!c) nxRaiseUnknownEngine<EnxBaseBlobEngineException>(kBlobWord, aName);
  return *c;
}

// The external file of a file BLOB, open for reading below the table's
// folder and closed again by Close or, after a failure, by the destructor.
class TFileBlobFile {
public:
  TFileBlobFile(TnxBlockAccess& aBlobFile, std::u16string_view aFileName) {
    TnxBaseFile& table = aBlobFile.File();
    const std::u16string name = table.ExpandRelativeFileName(aFileName);
    file_ = TnxBaseFile::Alloc(false, name, nullptr);
    // The folder as ExpandRelativeFileName just resolved it.
    file_->fiBeneath = table.fiPath;
    file_->OpenFile(omReadOnly, smShared, false, false);
  }
  // A throw from a destructor during unwinding would terminate the program, so close errors are
  // dropped here; Close is the call that reports them.
  ~TFileBlobFile() {
    if (file_ && file_->FileIsOpen()) {
      try {
        file_->CloseFile();
      } catch (...) {
      }
    }
  }
  TnxBaseFile& File() { return *file_; }
  void Close() { file_->CloseFile(); }

private:
  std::unique_ptr<TnxBaseFile> file_;
};

struct TFreeMem {
  void operator()(void* p) const noexcept { nxFreeMem(p); }
};

// The three codes of the external file; everything else goes on.
template <class Call>
uint32_t FileBlobCall(Call&& aCall) {
  // On success the code aCall returns passes through, so 0 means success.
  try {
    return aCall();
  } catch (const EnxBaseException& e) {
    switch (e.ErrorCode()) {
      case nxeReadFailure:
        return nxeFileBlobReadFailed;
      case nxeCannotAccessFile:
        return nxeFileBlobOpenFailed;
      case nxeFileNotClosed:
        return nxeFileBlobCloseFailed;
      default:
        throw;
    }
  }
}

}  // namespace

// bbeBlobFile is a reference, so the table file it names must outlive the engine.
TnxBaseBlobEngine::TnxBaseBlobEngine(const TnxSubEngineArgs& aArgs)
    : TnxBaseSubEngine(aArgs.Descriptor->ID(), TableVersionOf(aArgs)), bbeBlobFile(BlobFileOf(aArgs)) {}

std::unique_ptr<TnxBaseBlobEngine> TnxBaseBlobEngine::CreateEngine(TnxBaseBlobDescriptor* aDescriptor,
                                                                   const TnxBlockAccessList& aFiles,
                                                                   TnxBaseTransaction* aTrans) {
  // A null descriptor means the table has no BLOBs: no engine and no error.
  if (!aDescriptor) return nullptr;
  const TnxSubEngineClass& c = FindBlobClass(aDescriptor->BlobEngine());
  std::unique_ptr<TnxBaseSubEngine> engine = c.DoCreate({aDescriptor, aTrans, nullptr, &aFiles});
  // A class whose DoCreate yields null is reported the same way as a missing one.
  if (!engine) nxRaiseUnknownEngine<EnxBaseBlobEngineException>(kBlobWord, aDescriptor->BlobEngine());
  return std::unique_ptr<TnxBaseBlobEngine>(static_cast<TnxBaseBlobEngine*>(engine.release()));
}

std::unique_ptr<TnxBaseBlobEngine> TnxBaseBlobEngine::CreateEngine(TnxBaseTableDescriptor& aDictionary,
                                                                   const TnxBlockAccessList& aFiles,
                                                                   TnxBaseTransaction* aTrans) {
  return CreateEngine(aDictionary.BlobDescriptor(), aFiles, aTrans);
}

void TnxBaseBlobEngine::CheckValidFromDescriptor(TnxBaseBlobDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  FindBlobClass(aDescriptor->BlobEngine()).DoCheckValidDescriptor(*aDescriptor);
}

void TnxBaseBlobEngine::CheckValid(TnxBaseTableDescriptor& aDictionary) {
  CheckValidFromDescriptor(aDictionary.BlobDescriptor());
}

uint32_t TnxBaseBlobEngine::ReadFileBlobData(std::u16string_view aFileName, uint32_t aOffset,
                                             platform::TStream& aStream, uint32_t aLen) {
  return FileBlobCall([&]() -> uint32_t {
    TFileBlobFile file(bbeBlobFile, aFileName);
    // A zero length still opens and closes the file, so a missing file still returns an error
    // code.
    if (aLen > 0) {
      // One buffer serves every piece. For example, aLen 3 MiB makes three 1 MiB reads, while aLen
      // 100 allocates only 100 bytes.
      const uint32_t piece = std::min(aLen, kFileReadPiece);
      std::unique_ptr<uint8_t, TFreeMem> buffer(static_cast<uint8_t*>(nxGetMem(piece)));
      // Kept in 64 bits so that advancing past 4 GiB cannot wrap.
      int64_t at = aOffset;
      uint32_t left = aLen;
      while (left > 0) {
        const uint32_t want = std::min(left, piece);
        const uint32_t got = file.File().ReadFileAt(at, want, buffer.get());
        if (got > 0) aStream.WriteBuffer(buffer.get(), got);
        // A short read means the file ended: the bytes got are written and the loop stops, so
        // fewer than aLen bytes arrive while the result is still 0.
        if (got < want) break;
        at += got;
        left -= got;
      }
    }
    file.Close();
    return 0;
  });
}

uint32_t TnxBaseBlobEngine::GetFileBlobSize(std::u16string_view aFileName, uint32_t& aLength) {
  // Zeroed first, so the length reads 0 whenever a mapped error code is returned.
  aLength = 0;
  return FileBlobCall([&]() -> uint32_t {
    TFileBlobFile file(bbeBlobFile, aFileName);
    const int64_t size = file.File().PositionFileEOF();
    // The file is closed before the range check, so a file that is too large is closed too.
    file.Close();
    // A length of 32 bits cannot say it; a cut one would read as another file.
    if (size < 0 || size > int64_t{UINT32_MAX}) return nxeBlobTooLarge;
    aLength = static_cast<uint32_t>(size);
    return 0;
  });
}

// Engine classes are found through this family's ClassInfo, which these two calls register and
// unregister.
void nxBlobEnginesStartup() { TnxBaseBlobEngine::ClassInfo().RegisterFamily(); }
void nxBlobEnginesShutdown() noexcept { TnxBaseBlobEngine::ClassInfo().UnregisterFamily(); }

}  // namespace revurov
