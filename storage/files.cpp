/*
 * Implements the Linux disk file behind tables and other storage files: opening with Windows-style
 * share modes built from byte-range locks, reading and decrypting single blocks, block runs and
 * the header, and queueing dirty blocks to write them later in gathered, encrypted runs. Two
 * global class pointers decide which subclass Alloc builds. Writes follow a fixed order:
 * WriteBlock only queues, PrepareFlushFile takes the queue, sorts it and reserves room for the
 * file to grow, FlushFile writes and syncs, and RollbackUnwritten hands back whatever a failed
 * flush left. Temporary files get no descriptor; their blocks live only in the buffer manager, so
 * every disk call on them raises or returns nothing.
 */
#include "storage/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/session_stats.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/heap/block_manager.h"
#include "platform/file_identity.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"
#include "storage/cache/buffer_manager.h"
#include "storage/encryption_engine.h"
#include "storage/file_header.h"
#include "storage/journal/replication_log.h"

namespace revurov {

namespace {

using platform::TFileLockKind;
using platform::TFileLockWait;
using platform::TOpenFlags;

// The four share-mode bytes: each open holds a shared lock on those that
// say what it does and what it denies.
enum TShareByte : int64_t { sbReads, sbWrites, sbDeniesRead, sbDeniesWrite };

// Map the two modes onto the four share bytes: every open mode except write-only reads and every
// one except read-only writes; only exclusive denies reading, and every share mode except shared
// denies writing.
bool Reads(TnxOpenMode aMode) { return aMode != omWriteOnly; }
bool Writes(TnxOpenMode aMode) { return aMode != omReadOnly; }
bool DeniesRead(TnxShareMode aMode) { return aMode == smExclusive; }
bool DeniesWrite(TnxShareMode aMode) { return aMode != smShared; }

// Refused like a Windows sharing violation.
constexpr int kShareRefused = EBUSY;
// What a temporary file answers to disk I/O: it has no descriptor.
constexpr int kNoDisk = EBADF;
// The most blocks one gathered write of a flush carries; their encrypted
// images, of 64 KB at most, fill one 4 MB pool block.
constexpr size_t kMaxRun = 64;
// Keeps kMaxRun tied to the 4 MB buffer FlushFile takes: a full run of the largest blocks must fit
// in it, or WriteRun's coded images would overrun it.
static_assert(kMaxRun * nxMaxBlockSize == size_t{4} << 20);

// Which class Alloc builds for table files and for all others; the setters may be called from any
// thread, and startup and shutdown change only the values they installed themselves.
std::atomic<const TnxFileClass*> gTableFileClass{nullptr};
std::atomic<const TnxFileClass*> gOtherFileClass{nullptr};
// Temporary files are told apart by a number of their own, not by address.
std::atomic<uint32_t> gTemporaryIDs{0};

// Sort classes of the flush: the blocks that extend the file first, the
// header last.
int FlushClass(TnxBlockNumber aNumber, uint32_t aBlocks) {
  // Block 0 is the header. For example, with 100 blocks on disk, block 120 gets class 0, block 40
  // gets 1, block 2 gets 2 and block 0 gets 3, so the file grows first and the header is written
  // after everything else.
  if (aNumber == 0) return 3;
  if (aNumber <= 2) return 2;
  return aNumber >= aBlocks ? 0 : 1;
}

// A block buffer from the memory manager's pool, given back with the
// object; from the general heap where the pool is not there (sanitizer
// builds run on the system allocator). Neither is cleared: every caller
// writes what it reads back, and clearing 4 MB per flush made the
// sanitizer builds' commits with encryption a hundred times slower.
class TBlockBuffer {
public:
  // The pooled block is tried first; only when it is null is a heap array made, 4 MB for nxbs4M
  // and otherwise 4096 << aSize bytes, so a size of 1 gives 8 KB.
  explicit TBlockBuffer(mm::TnxBlockSizeAll aSize) : size_(aSize), pooled_(mm::nxBlockAllocBySize(aSize)) {
    if (!pooled_) heap_.reset(new uint8_t[aSize == mm::nxbs4M ? size_t{4} << 20 : size_t{4096} << aSize]);
  }
  // Only the pooled block is given back here; the heap array frees itself through its unique_ptr.
  ~TBlockBuffer() {
    if (pooled_) mm::nxBlockFreeBySize(size_, pooled_);
  }
  // A copy would hand the same pooled block back twice.
  TBlockBuffer(const TBlockBuffer&) = delete;
  TBlockBuffer& operator=(const TBlockBuffer&) = delete;
  uint8_t* Data() noexcept { return pooled_ ? static_cast<uint8_t*>(pooled_) : heap_.get(); }

private:
  mm::TnxBlockSizeAll size_;
  void* pooled_;
  std::unique_ptr<uint8_t[]> heap_;
};

// ";" and aValue in upper-case hex, at least aDigits digits.
void AppendHexPart(std::u16string& aOut, uint64_t aValue, size_t aDigits) {
  // Digits are gathered least significant first and emitted in reverse; 16 slots hold any 64-bit
  // value. For example, 0x2A with 8 digits appends ";0000002A", and 0 still gives one digit
  // because the loop runs at least once.
  char16_t digits[16];
  size_t n = 0;
  do {
    digits[n++] = u"0123456789ABCDEF"[aValue & 15];
    aValue >>= 4;
  } while (aValue != 0);
  aOut += u';';
  aOut.append(aDigits > n ? aDigits - n : 0, u'0');
  while (n > 0) aOut += digits[--n];
}

}  // namespace

// Atomic loads and stores, so a class can be installed or read while files are being allocated.
const TnxFileClass* nxTableFileClass() noexcept { return gTableFileClass.load(); }
void nxSetTableFileClass(const TnxFileClass* aClass) noexcept { gTableFileClass.store(aClass); }
const TnxFileClass* nxOtherFileClass() noexcept { return gOtherFileClass.load(); }
void nxSetOtherFileClass(const TnxFileClass* aClass) noexcept { gOtherFileClass.store(aClass); }

// Installs the default classes only where none is set yet, so a class set beforehand with
// nxSetTableFileClass or nxSetOtherFileClass is kept.
void nxFilesStartup() {
  const TnxFileClass* none = nullptr;
  gTableFileClass.compare_exchange_strong(none, &TnxOverlappedLinuxFile::ClassInfo());
  // A failed compare_exchange_strong wrote the current value into none; it has to be null again
  // for the second exchange.
  none = nullptr;
  gOtherFileClass.compare_exchange_strong(none, &TnxBaseFile::ClassInfo());
}

// Clears a pointer only while it still holds the default, so a class installed by someone else
// outlives shutdown.
void nxFilesShutdown() {
  const TnxFileClass* ours = &TnxOverlappedLinuxFile::ClassInfo();
  gTableFileClass.compare_exchange_strong(ours, nullptr);
  ours = &TnxBaseFile::ClassInfo();
  gOtherFileClass.compare_exchange_strong(ours, nullptr);
}

// A function-local static built once on first use; Create builds a base file over the platform's
// file operations, in the folder passed in when there is one.
const TnxFileClass& TnxBaseFile::ClassInfo() noexcept {
  static const TnxFileClass info{u"TnxBaseLinuxFile",
                                 [](std::u16string_view aName, const std::u16string* aRealFolder) {
                                   return std::make_unique<TnxBaseFile>(aName, platform::FileOps(), aRealFolder);
                                 }};
  return info;
}

// The explicit return type converts the derived file to the base unique_ptr that TnxFileClass's
// factory has to return.
const TnxFileClass& TnxOverlappedLinuxFile::ClassInfo() noexcept {
  static const TnxFileClass info{u"TnxOverlappedLinuxFile",
                                 [](std::u16string_view aName,
                                    const std::u16string* aRealFolder) -> std::unique_ptr<TnxBaseFile> {
                                   return std::make_unique<TnxOverlappedLinuxFile>(aName, platform::FileOps(),
                                                                                   aRealFolder);
                                 }};
  return info;
}

// Table files use the table class when one is set and fall back to the other class; non-table
// files never use the table class. Without any class or factory this throws nxeInvalidFileData.
// When a sibling with a resolved folder has a name with the same folder spelling, its path is
// passed on so the constructor skips RefreshPath.
std::unique_ptr<TnxBaseFile> TnxBaseFile::Alloc(bool aForTable, std::u16string_view aName, TnxBufferManager* aBufMgr,
                                                const TnxBaseFile* aSibling) {
  const TnxFileClass* fileClass = aForTable ? nxTableFileClass() : nullptr;
  if (!fileClass) fileClass = nxOtherFileClass();
  if (!fileClass || !fileClass->Create) throw EnxBaseFileException(nxeInvalidFileData);
  // Spelled with the same folder: resolving it again would give the same.
  const bool sameFolder = aSibling && !aSibling->fiPath.empty() &&
                          platform::ExtractFilePath(aName) == platform::ExtractFilePath(aSibling->fiName);
  std::unique_ptr<TnxBaseFile> file = fileClass->Create(aName, sameFolder ? &aSibling->fiPath : nullptr);
  file->fiBufMgr = aBufMgr;
  // The cached maximum size is copied only when the new file really took the sibling's folder,
  // which saves CalcMaxFileSize one query.
  if (sameFolder && file->fiPath == aSibling->fiPath) file->fiMaxFileSize = aSibling->fiMaxFileSize;
  return file;
}

int64_t TnxBaseFile::nxGetMaxFileSizeForPath(std::u16string_view aPath) {
  return platform::MaxFileSizeForPath(platform::ToOsPath(aPath));
}

// Every file, temporary or not, takes a fresh number from the shared counter; because the
// increment comes first, the first number is 1.
TnxBaseFile::TnxBaseFile(std::u16string_view aName, platform::TFileOps& aOps, const std::u16string* aRealFolder)
    : fiName(aName), fiOps(&aOps), fiTemporaryID(++gTemporaryIDs) {
  if (aRealFolder)
    fiPath = *aRealFolder;
  else
    RefreshPath();
}

// Resolves the folder part of the name into a real path with a trailing delimiter, and forgets the
// cached maximum size because the new folder may sit on another file system.
void TnxBaseFile::RefreshPath() {
  fiPath = platform::IncludeTrailingPathDelimiter(platform::RealFolderPath(platform::ExtractFilePath(fiName)));
  fiMaxFileSize = -1;
}

// Reads and checks the header, then keeps its access factory and encryption engine; errors come
// back as a code. On any nonzero result the factory is not kept, so fiHeaderAccessFactory stays
// empty.
uint32_t TnxBaseFile::ReadHeader(const std::vector<std::u16string>& aPasswords, bool& aIsReadOnly,
                                 bool aKeepImage) {
  aIsReadOnly = false;
  fiHeaderAccessFactory.reset();
  TBlockBuffer buffer(mm::nxbs64k);
  uint8_t* header = buffer.Data();
  // Only the first 4 KB are read before the block size is looked at; the 64 KB buffer holds a
  // header block of any size.
  ReadFileExactAt(0, 4096, header);
  std::memcpy(fiHeaderSignature.data(), header, 4);
  TnxFileHeaderAccessFactoryPtr factory = TnxBaseFileHeaderAccessFactory::CreateFactory({}, header, *this);
  // With larger blocks the whole header block is read again over the first 4 KB.
  if (fiBlockSize != nxbs4k) ReadFileExactAt(0, BlockBytes(), header);
  // The image as read, before the checks below prepare anything in it.
  if (aKeepImage) fiHeaderImage.assign(header, header + BlockBytes());
  // The code built by nxSetMessage is returned, not thrown, and the factory made above is dropped.
  if (fiZirezVersion > nxMaxZirezVersion)
    return EnxBaseException::nxSetMessage(
        nxeTableTooNew,
        u"Table \"%s\" was created with version %5.4f of RevurOV, which is newer than this server's version (%5.4f).",
        {fiName, fiZirezVersion / 10000.0, nxMaxZirezVersion / 10000.0});
  // Converts the byte limit into whole blocks, capped to 32 bits: with a 16 TB limit (2^44) and 4
  // KB blocks, 2^44 >> 12 = 2^32, which clamps to UINT32_MAX.
  fiMaxBlocks = static_cast<uint32_t>(std::min<int64_t>(CalcMaxFileSize() >> (12 + fiBlockSize), UINT32_MAX));
  fiEncryptionEngine.reset();
  uint32_t result = 0;
  if (!fiEncryptionEngineName.empty()) {
    result = TnxBaseEncryptionEngine::CreateEngine(fiEncryptionEngineName, aPasswords,
                                                   factory->GetEncryptionEngineHeader(header), false, fiForServer,
                                                   fiEncryptionEngine);
    // A password that only allows reading counts as success, with the caller told to open
    // read-only.
    if (result == nxeTableReadOnly) {
      aIsReadOnly = true;
      result = 0;
    }
    // The header is prepared before its checksum is checked, which is why the kept image was
    // copied before this.
    if (result == 0 && fiEncryptionEngine) {
      factory->PrepareChecksum(header, false);
      fiEncryptionEngine->VerifyHeaderChecksum(header, BlockBytes());
    }
  }
  if (result == 0) fiHeaderAccessFactory = std::move(factory);
  return result;
}

// Creates block 0 for a new file through the cache owner's buffer manager, or through fiBufMgr
// when the file is not cached, and throws when neither exists. It then starts a new engine in
// create mode with an empty table checksum.
uint32_t TnxBaseFile::AddHeader(TnxBaseTransaction& aTrans, const std::vector<std::u16string>& aPasswords,
                               const TnxBlockSignature& aSignature) {
  TnxBufferManager* bm = fiBlockCache ? TnxBufferManager::OwnerOf(*this) : fiBufMgr;
  if (!bm) throw EnxBaseFileException(nxeInvalidFileData);
  TnxBlockGuard guard;
  guard.Hold(bm->AddBlock(*this, &aTrans, 0, guard.ReleaseMethod()));
  uint8_t* header = guard.Block();
  TnxFileHeaderAccessFactoryPtr factory = TnxBaseFileHeaderAccessFactory::CreateFactory(aSignature, header, *this);
  {
    // Both fields are changed only while the buffer manager's lock is held.
    TnxLockGuard<TnxBufferManager, &TnxBufferManager::Lock, &TnxBufferManager::Unlock> locked(*bm);
    // The transaction bound the file before it had a header.
    fiTransUsedBlocks = fiUsedBlocks;
    fiHeaderSignature = aSignature;
  }
  fiHeaderAccessFactory = std::move(factory);
  fiEncryptionEngine.reset();
  fiCheckSumSize = 0;
  fiChecksum.clear();
  uint32_t result = 0;
  if (!fiEncryptionEngineName.empty()) {
    result = TnxBaseEncryptionEngine::CreateEngine(fiEncryptionEngineName, aPasswords,
                                                   fiHeaderAccessFactory->GetEncryptionEngineHeader(header), true,
                                                   fiForServer, fiEncryptionEngine);
    if (result == 0 && fiEncryptionEngine) fiHeaderAccessFactory->PrepareChecksum(header, true);
  }
  return result;
}

TnxBaseFile::~TnxBaseFile() {
  // Closing drops the share locks; an error here has nobody left to tell.
  if (fiHandle != platform::InvalidFileHandle) fiOps->Close(fiHandle);
}

// A trimmed name that starts with the path delimiter is returned as it is; any other name is put
// under the folder resolved again now. For example, "data/x" with fiPath "/srv/db/" gives
// "/srv/db/data/x". Resolving also resets the cached maximum file size.
std::u16string TnxBaseFile::ExpandRelativeFileName(std::u16string_view aFileName) {
  const std::u16string_view name = platform::Trim(aFileName);
  if (!name.empty() && name.front() == platform::PathDelim) return std::u16string(name);
  // The folder may have moved or come into being since.
  RefreshPath();
  return fiPath + std::u16string(name);
}

std::u16string TnxBaseFile::FileName() const {
  if (IsTemporary()) return u"(memory)";
  return fiPath + platform::ExtractFileName(fiName);
}

// A temporary file is named by its number alone. A file on disk gets its path and, while open with
// a readable identity, device, inode and birth time in fixed-width hex, so two names for one file
// get one ID and a file replaced under the same name gets a new one.
std::u16string TnxBaseFile::GetFileID() const {
  if (IsTemporary()) return platform::Format(u"%.8x", {fiTemporaryID});
  std::u16string id = FileName();
  platform::TFileIdentity identity;
  if (FileIsOpen() && platform::GetFileIdentity(fiHandle, identity)) {
    // As Format's ";%.16x;%.16x;%.16x;%.8x" spells them, without its cost on
    // every table open.
    AppendHexPart(id, identity.device, 16);
    AppendHexPart(id, identity.inode, 16);
    AppendHexPart(id, static_cast<uint64_t>(identity.birthSeconds), 16);
    AppendHexPart(id, identity.birthNanoseconds, 8);
  }
  return id;
}

// Always throws; the message carries the action, the file name, the errno value and the system's
// text for it.
void TnxBaseFile::RaiseOS(uint32_t aCode, std::u16string_view aWhat, int aError) const {
  throw EnxLinuxFileException(aCode, u"INTERNAL: %s [%s, error %d, %s]",
                              {aWhat, fiName, aError, platform::SysErrorMessage(static_cast<uint32_t>(aError))});
}

// Always throws, with the byte count that was asked for, not the count actually done.
void TnxBaseFile::RaiseShort(uint32_t aCode, std::u16string_view aWhat, int64_t aBytes) const {
  throw EnxLinuxFileException(aCode, u"INTERNAL: %s [%s, %d bytes]", {aWhat, fiName, aBytes});
}

// After a failed open, the error recorded by OpenFile is raised again so callers see why; any
// other closed state gives nxeInvalidFileData.
void TnxBaseFile::CheckOpen() const {
  if (fiName.empty() || !FileIsOpen()) {
    if (fiOpenError == 0) throw EnxLinuxFileException(nxeInvalidFileData);
    RaiseOS(nxeCannotAccessFile, u"File could not be opened", fiOpenError);
  }
}

// A pointer, not a view: the view's length would be counted on every read.
platform::TFileHandle TnxBaseFile::DiskHandle(uint32_t aCode, const char16_t* aWhat) const {
  // A temporary file passes the open check but has no descriptor, so it raises EBADF under the
  // caller's error code.
  CheckOpen();
  if (IsTemporary()) RaiseOS(aCode, aWhat, kNoDisk);
  return fiHandle;
}

// Emulates Windows share modes with four lock bytes starting at nxShareLockOffset: each open holds
// shared locks on the bytes for what it does and denies, then probes the opposite bytes. Any lock
// error or conflict throws, and OpenFile then closes the descriptor.
void TnxBaseFile::TakeShareLocks(TnxOpenMode aOpenMode, TnxShareMode aShareMode) {
  // Announce first, then look for conflicts: of two opens racing, at least
  // one sees the other, so a conflicting pair never both succeed.
  const bool mine[4] = {Reads(aOpenMode), Writes(aOpenMode), DeniesRead(aShareMode), DeniesWrite(aShareMode)};
  // What another open must not hold for each of ours.
  const TShareByte against[4] = {sbDeniesRead, sbDeniesWrite, sbReads, sbWrites};
  bool checked[4] = {};
  // For example, a read-write open that denies writing gives mine {1,1,0,1} and checked {0,1,1,1}:
  // locks on offsets +0 (length 2) and +3 (length 1), then one probe of +1 (length 3).
  for (int b = sbReads; b <= sbDeniesWrite; ++b)
    if (mine[b]) checked[against[b]] = true;
  // Neighbouring bytes are one range: one call for each run.
  const auto forEachRun = [](const bool(&aBytes)[4], const auto& aCall) {
    for (int64_t b = sbReads; b <= sbDeniesWrite;) {
      if (!aBytes[b]) {
        ++b;
        continue;
      }
      int64_t end = b + 1;
      while (end <= sbDeniesWrite && aBytes[end]) ++end;
      aCall(nxShareLockOffset + b, end - b);
      b = end;
    }
  };
  forEachRun(mine, [&](int64_t aOffset, int64_t aLength) {
    const int err = fiOps->Lock(fiHandle, TFileLockKind::lkShared, TFileLockWait::lwTry, aOffset, aLength);
    if (err != 0) RaiseOS(nxeCannotAccessFile, u"File could not be opened", err);
  });
  forEachRun(checked, [&](int64_t aOffset, int64_t aLength) {
    bool conflict = false;
    // Asks whether an exclusive lock on the range would conflict, that is, whether someone else
    // holds any lock on those bytes; nothing is locked by the probe.
    const int err = fiOps->LockConflicts(fiHandle, TFileLockKind::lkExclusive, aOffset, aLength, conflict);
    if (err != 0) RaiseOS(nxeCannotAccessFile, u"File could not be opened", err);
    if (conflict) RaiseOS(nxeCannotAccessFile, u"File could not be opened", kShareRefused);
  });
}

// Precondition: the file has a name and is not open yet, otherwise nxeInvalidFileData. A temporary
// file only records its modes. On disk, a failed open records its error for CheckOpen and
// CloseFile, and a failed share check closes the descriptor again, so either way the file is left
// closed.
void TnxBaseFile::OpenFile(TnxOpenMode aOpenMode, TnxShareMode aShareMode, bool aWriteThru, bool aCreateFile) {
  if (fiName.empty() || FileIsOpen()) throw EnxLinuxFileException(nxeInvalidFileData);
  fiOpenError = 0;
  fiIsLink = false;
  if (IsTemporary()) {
    fiTemporaryOpen = true;
    fiOpenMode = aOpenMode;
    fiShareMode = aShareMode;
    fiWriteThru = aWriteThru;
    return;
  }
  // Share locks need read access, so a write-only open reads too.
  TOpenFlags flags = aOpenMode == omReadOnly ? TOpenFlags::ofRead : TOpenFlags::ofReadWrite;
  if (aCreateFile) flags = flags | TOpenFlags::ofCreate | TOpenFlags::ofTruncate;
  if (aWriteThru && aOpenMode != omReadOnly) flags = flags | TOpenFlags::ofDataSync;
  platform::TFileHandle handle = platform::InvalidFileHandle;
  int err = 0;
  if (!fiBeneath.empty()) {
    err = OpenBeneath(flags, handle);
  } else {
    const std::string path = platform::ToOsPath(fiName);
    if (aCreateFile) {
      // Creation opens the path as given; only existing files are checked for being links.
      err = fiOps->Open(path, flags, platform::DefaultFilePermissions, handle);
    } else {
      // A link refuses the first open; the second follows it.
      err = fiOps->Open(path, flags | TOpenFlags::ofNoFollow, platform::DefaultFilePermissions, handle);
      if (err == ELOOP) {
        fiIsLink = true;
        err = fiOps->Open(path, flags, platform::DefaultFilePermissions, handle);
      }
    }
    // When denied write access or on a read-only file system, an existing file is opened read-only
    // instead, and its share locks are then taken for reading only. Opens beneath a folder never
    // retry this way.
    if ((err == EACCES || err == EROFS) && !aCreateFile && aOpenMode != omReadOnly) {
      aOpenMode = omReadOnly;
      err = fiOps->Open(path, TOpenFlags::ofRead, platform::DefaultFilePermissions, handle);
    }
  }
  if (err != 0) {
    fiOpenError = err;
    RaiseOS(nxeCannotAccessFile, u"File could not be opened", err);
  }
  fiHandle = handle;
  try {
    TakeShareLocks(aOpenMode, aShareMode);
  } catch (...) {
    fiOps->Close(fiHandle);
    fiHandle = platform::InvalidFileHandle;
    // Recorded as a sharing refusal whatever error TakeShareLocks raised, so a later CheckOpen
    // reports the refusal.
    fiOpenError = kShareRefused;
    throw;
  }
  fiOpenMode = aOpenMode;
  fiShareMode = aShareMode;
  fiWriteThru = aWriteThru;
  // A hint set while the file was closed takes effect here.
  if (fiAccessHint != platform::TAccessHint::ahNormal) fiOps->Advise(fiHandle, fiAccessHint);
}

// The name must start with fiBeneath and be longer than it; the rest is opened beneath that folder
// with links allowed only inside it. For example, fiBeneath "/data/" with name "/data/t.dat" opens
// "t.dat", and a name of just "/data/" gives EXDEV. Creating files this way is refused.
int TnxBaseFile::OpenBeneath(TOpenFlags aFlags, platform::TFileHandle& aHandle) {
  if (platform::HasFlag(aFlags, TOpenFlags::ofCreate)) throw EnxLinuxFileException(nxeInvalidFileData);
  const std::u16string_view name(fiName);
  // Not below the folder even by its spelling: nothing is opened.
  if (name.size() <= fiBeneath.size() || name.substr(0, fiBeneath.size()) != fiBeneath) return EXDEV;
  return fiOps->OpenBeneath(platform::ToOsPath(fiBeneath), platform::ToOsPath(name.substr(fiBeneath.size())),
                            aFlags | TOpenFlags::ofLinksInside, aHandle);
}

void TnxBaseFile::SetAccessHint(platform::TAccessHint aHint) noexcept {
  // Stored even while closed, so that OpenFile can apply it.
  fiAccessHint = aHint;
  // Only a hint: a file system that refuses it reads as before.
  if (fiHandle != platform::InvalidFileHandle) fiOps->Advise(fiHandle, aHint);
}

// After a failed open there is no descriptor: the first close only clears the recorded error. A
// temporary file only clears its open flag.
void TnxBaseFile::CloseFile() {
  if (fiOpenError != 0) {
    fiOpenError = 0;
    return;
  }
  CheckOpen();
  if (fiTemporaryOpen) {
    fiTemporaryOpen = false;
    return;
  }
  const platform::TFileHandle handle = fiHandle;
  // The handle is cleared before closing, so a failing close still leaves the file closed and the
  // destructor does not close it again.
  fiHandle = platform::InvalidFileHandle;
  if (const int err = fiOps->Close(handle)) RaiseOS(nxeFileNotClosed, u"File could not be closed", err);
}

int64_t TnxBaseFile::FileSize() {
  CheckOpen();
  // Its blocks are the buffer manager's; none of them is on disk.
  if (IsTemporary()) return 0;
  int64_t size = 0;
  if (const int err = fiOps->GetSize(fiHandle, size)) RaiseOS(nxeReadFailure, u"Error when getting size of file", err);
  return size;
}

// fiMaxFileSize is -1 until asked; an empty folder asks about the current directory.
int64_t TnxBaseFile::CalcMaxFileSize() {
  // Asked once for each resolution of the folder.
  if (fiMaxFileSize < 0)
    fiMaxFileSize =
        nxGetMaxFileSizeForPath(fiPath.empty() ? std::u16string_view(u".") : std::u16string_view(fiPath));
  return fiMaxFileSize;
}

uint32_t TnxBaseFile::PhysicalBlockCount() {
  // A partial last block is not counted: 10000 bytes with 4 KB blocks give 2.
  return static_cast<uint32_t>(std::min<int64_t>(FileSize() / BlockBytes(), UINT32_MAX));
}

// Reads at the current file position and may return fewer bytes than asked, for example at end of
// file.
uint32_t TnxBaseFile::ReadFile(uint32_t aToRead, void* aBuffer) {
  const platform::TFileHandle handle = DiskHandle(nxeReadFailure, u"Error when reading from file");
  int64_t done = 0;
  if (const int err = fiOps->Read(handle, aBuffer, aToRead, done))
    RaiseOS(nxeReadFailure, u"Error when reading from file", err);
  return static_cast<uint32_t>(done);
}

void TnxBaseFile::ReadFileExact(uint32_t aToRead, void* aBuffer) {
  if (ReadFile(aToRead, aBuffer) != aToRead)
    RaiseShort(nxeReadFailure, u"Could not read exact number of bytes from file", aToRead);
}

void TnxBaseFile::WriteFileExact(uint32_t aToWrite, const void* aBuffer) {
  const platform::TFileHandle handle = DiskHandle(nxeWriteFailure, u"Error when writing to file");
  int64_t done = 0;
  if (const int err = fiOps->Write(handle, aBuffer, aToWrite, done))
    RaiseOS(nxeWriteFailure, u"Error when writing to file", err);
  if (done != aToWrite) RaiseShort(nxeWriteFailure, u"Could not write exact number of bytes to file", aToWrite);
}

// A temporary file raises through the same message with EBADF as its error.
int64_t TnxBaseFile::PositionFileEOF() {
  CheckOpen();
  int err = kNoDisk;
  int64_t position = 0;
  if (!IsTemporary()) err = fiOps->Seek(fiHandle, 0, platform::TSeekOrigin::soEnd, position);
  if (err != 0)
    throw EnxLinuxFileException(nxeReadFailure,
                                u"INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]",
                                {fiName, 0, err, platform::SysErrorMessage(static_cast<uint32_t>(err))});
  return position;
}

uint32_t TnxBaseFile::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  const platform::TFileHandle handle = DiskHandle(nxeReadFailure, u"Error when reading from file");
  int64_t done = 0;
  if (const int err = fiOps->ReadAt(handle, aOffset, aBuffer, aToRead, done))
    RaiseOS(nxeReadFailure, u"Error when reading from file", err);
  return static_cast<uint32_t>(done);
}

void TnxBaseFile::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  if (ReadFileAt(aOffset, aToRead, aBuffer) != aToRead)
    RaiseShort(nxeReadFailure, u"Could not read exact number of bytes from file", aToRead);
}

void TnxBaseFile::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  const platform::TFileHandle handle = DiskHandle(nxeWriteFailure, u"Error when writing to file");
  int64_t done = 0;
  if (const int err = fiOps->WriteAt(handle, aOffset, aBuffer, aToWrite, done))
    RaiseOS(nxeWriteFailure, u"Error when writing to file", err);
  if (done != aToWrite) RaiseShort(nxeWriteFailure, u"Could not write exact number of bytes to file", aToWrite);
}

// The cookie is cleared first, so it holds only what decrypting this block leaves in it.
void TnxBaseFile::ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                         std::vector<uint8_t>& aCookie) {
  aCookie.clear();
  ReadFileExactAt(aOffset, aToRead, aBuffer);
  Decrypt(aOffset, aToRead, aBuffer, aCookie);
}

// The header image kept by ReadHeader serves one read of block 0 and is then dropped, so later
// reads go to the disk. Other blocks sit at number << (12 + fiBlockSize): block 5 of 16 KB blocks
// starts at byte 81920.
void TnxBaseFile::ReadBlock(TnxBlockNumber aBlockNum, uint8_t* aImage, std::vector<uint8_t>& aCookie) {
  if (aBlockNum == 0 && fiHeaderImage.size() == BlockBytes()) {
    // The header just read by ReadHeader: not read from the disk again.
    std::memcpy(aImage, fiHeaderImage.data(), fiHeaderImage.size());
    DropHeaderImage();
    aCookie.clear();
    Decrypt(0, BlockBytes(), aImage, aCookie);
  } else {
    ReadDecryptFileExactAt(int64_t{aBlockNum} << (12 + fiBlockSize), BlockBytes(), aImage, aCookie);
  }
  CountBlocksRead(1);
}

// Reads up to 64 consecutive blocks with one vectored read and returns how many are usable. The
// first block and its cookie are required: an empty span or a short first block raises. Later
// blocks with no cookie are returned undecrypted and not counted as read; a block that fails to
// decrypt ends the run there. For example, 8 asked with 5.5 blocks' worth of bytes read gives 5.
uint32_t TnxBaseFile::ReadBlockRun(TnxBlockNumber aFirst, std::span<uint8_t* const> aImages,
                                   std::span<std::vector<uint8_t>* const> aCookies) {
  constexpr size_t kMaxRun = 64;
  const size_t count = std::min({aImages.size(), aCookies.size(), kMaxRun});
  const uint32_t bytes = BlockBytes();
  const int64_t offset = int64_t{aFirst} << (12 + fiBlockSize);
  std::array<platform::TIoBuffer, kMaxRun> parts;
  for (size_t i = 0; i < count; ++i) parts[i] = {aImages[i], bytes};
  const platform::TFileHandle handle = DiskHandle(nxeReadFailure, u"Error when reading from file");
  int64_t done = 0;
  const int err = fiOps->ReadVectorAt(handle, offset, parts.data(), static_cast<int32_t>(count), done);
  // The first block fails as ReadBlock's read would; the rest only ends the run.
  if (done < bytes) {
    if (err != 0) RaiseOS(nxeReadFailure, u"Error when reading from file", err);
    RaiseShort(nxeReadFailure, u"Could not read exact number of bytes from file", bytes);
  }
  size_t read = std::min(count, static_cast<size_t>(done / bytes));
  aCookies[0]->clear();
  Decrypt(offset, bytes, aImages[0], *aCookies[0]);
  size_t wanted = 1;
  for (size_t i = 1; i < read; ++i) {
    if (!aCookies[i]) continue;
    try {
      aCookies[i]->clear();
      Decrypt(offset + int64_t(i) * bytes, bytes, aImages[i], *aCookies[i]);
      ++wanted;
    } catch (...) {
      read = i;
    }
  }
  CountBlocksRead(static_cast<int64_t>(wanted));
  return static_cast<uint32_t>(read);
}

// Counts into the buffer manager that owns the file, or fiBufMgr when it is not cached, skipping
// that when there is none, and always into the session statistics.
void TnxBaseFile::CountBlocksRead(int64_t aBlocks) {
  if (TnxBufferManager* owner = fiBlockCache ? TnxBufferManager::OwnerOf(*this) : fiBufMgr)
    owner->CountBlocksRead(aBlocks);
  TnxSessionStats::Count(sscBlocksRead, aBlocks);
}

// Without an engine blocks are stored plain. Offset 0 is the header, whose checksum is only
// verified; other blocks are decoded under their number, offset / size, so offset 81920 with 16 KB
// blocks decodes block 5.
void TnxBaseFile::Decrypt(int64_t aOffset, uint32_t aBytes, void* aBuffer, std::vector<uint8_t>& aCookie) {
  if (!fiEncryptionEngine) return;
  if (aOffset == 0)
    fiEncryptionEngine->VerifyHeaderChecksum(aBuffer, aBytes);
  else
    fiEncryptionEngine->DecodeBlockEx(aBuffer, aBytes, static_cast<uint32_t>(aOffset / aBytes), aCookie);
}

// A non-header block is encoded into a separate buffer, so the caller's image is left unchanged.
// The header instead has the table checksum and its own checksum written into the caller's buffer
// before it is written.
void TnxBaseFile::WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, void* aBuffer,
                                          std::vector<uint8_t>& aCookie) {
  CheckOpen();
  if (fiEncryptionEngine && aOffset != 0) {
    // A block fits a pool block; anything longer takes the heap.
    std::optional<TBlockBuffer> pooled;
    std::vector<uint8_t> large;
    uint8_t* coded = nullptr;
    if (aToWrite <= uint32_t{nxMaxBlockSize}) {
      coded = pooled.emplace(mm::nxbs64k).Data();
    } else {
      large.resize(aToWrite);
      coded = large.data();
    }
    fiEncryptionEngine->CodeBlockEx(aBuffer, coded, aToWrite, static_cast<uint32_t>(aOffset / aToWrite), aCookie,
                                    fiChecksum);
    WriteFileExactAt(aOffset, aToWrite, coded);
    return;
  }
  if (fiEncryptionEngine) {
    fiUpdateTableChecksum(static_cast<uint8_t*>(aBuffer));
    fiEncryptionEngine->UpdateHeaderChecksum(aBuffer, aToWrite);
  }
  WriteFileExactAt(aOffset, aToWrite, aBuffer);
}

void TnxBaseFile::fiUpdateTableChecksum(uint8_t* aHeader) {
  // Copies only when the header has a checksum area size and the running checksum holds that many
  // bytes; otherwise the header is left as it is.
  if (!fiHeaderAccessFactory || fiCheckSumSize == 0 || fiChecksum.size() < fiCheckSumSize) return;
  if (uint8_t* area = fiHeaderAccessFactory->GetTableChecksum(aHeader))
    std::memcpy(area, fiChecksum.data(), fiCheckSumSize);
}

// Does no I/O: the block waits, marked unwritten, until the next flush. The same block may be
// queued more than once.
void TnxBaseFile::WriteBlock(TnxQueuedBlock& aBlock) {
  fiQueued.push_back(&aBlock);
  aBlock.SetUnwritten(true);
}

// Moves the queue behind any batch a failed flush left, sorts it into flush order and reserves
// disk space for blocks beyond the end. Must run before FlushFile, which depends on this order.
void TnxBaseFile::PrepareFlushFile() {
  CheckOpen();
  const auto takeQueue = [this] {
    // A batch left by a failed flush stays in front.
    fiWriteRequest.insert(fiWriteRequest.end(), fiQueued.begin(), fiQueued.end());
    fiQueued.clear();
  };
  if (TnxBufferManager* owner = TnxBufferManager::OwnerOf(*this)) {
    TnxLockGuard<TnxBufferManager, &TnxBufferManager::Lock, &TnxBufferManager::Unlock> guard(*owner);
    takeQueue();
  } else {
    takeQueue();
  }
  if (IsTemporary() || fiWriteRequest.empty()) return;
  const uint32_t shift = 12u + fiBlockSize;
  const int64_t blocks64 = FileSize() >> shift;
  const uint32_t blocks = static_cast<uint32_t>(std::min<int64_t>(blocks64, UINT32_MAX));
  std::stable_sort(fiWriteRequest.begin(), fiWriteRequest.end(), [blocks](TnxQueuedBlock* a, TnxQueuedBlock* b) {
    const int ca = FlushClass(a->BlockNumber(), blocks);
    const int cb = FlushClass(b->BlockNumber(), blocks);
    return ca != cb ? ca < cb : a->BlockNumber() < b->BlockNumber();
  });
  // The file is grown to at least fiInitialSize and past block 3, and past the highest block being
  // added. For example, 100 blocks on disk, a new block 104, fiGrowSize 8 and fiInitialSize 0 give
  // high 104 and grow max(8, 10) = 10, so the target is (104 / 10 + 1) * 10 = 110 blocks. An empty
  // file with fiGrowSize 0 gets grow 0, so the target is high + 1 = 4 blocks.
  int64_t high = std::max<int64_t>(fiInitialSize, 3);
  for (TnxQueuedBlock* block : fiWriteRequest) {
    if (FlushClass(block->BlockNumber(), blocks) != 0) break;
    high = std::max<int64_t>(high, block->BlockNumber());
  }
  // The file already reaches every block being added, so it needs no room.
  if (high < blocks64) return;
  const int64_t grow = std::max<int64_t>(fiGrowSize, high / 10);
  const int64_t target = grow > 1 && fiInitialSize < high ? (high / grow + 1) * grow : high + 1;
  // The descriptor stays: reopening would drop the share locks for a moment.
  // Reserving the space now makes a full disk fail here, before any block
  // of the flush is written.
  const int64_t size = blocks64 << shift;
  int err = fiOps->Allocate(fiHandle, size, (target << shift) - size);
  // File systems that cannot reserve space just have the size set instead.
  if (err == EOPNOTSUPP) err = fiOps->SetSize(fiHandle, target << shift);
  if (err != 0) RaiseOS(nxeWriteFailure, u"Error when setting end-of-file", err);
}

// Writes one run of consecutive blocks, at most kMaxRun, with a single gathered write at the first
// block's offset. Each block is pinned while it is used, and TUnpin releases exactly those pinned,
// even when validation, encoding or the write throws. Encoded images go to slot i of aCoded; the
// header has its checksums updated in place. The replication log receives each block as it goes to
// disk.
void TnxBaseFile::WriteRun(const std::vector<TnxQueuedBlock*>& aRun, uint8_t* aCoded, TnxBaseReplicationLog* aLog) {
  const uint32_t bytes = BlockBytes();
  size_t pinned = 0;
  struct TUnpin {
    const std::vector<TnxQueuedBlock*>& run;
    size_t& count;
    ~TUnpin() {
      for (size_t i = 0; i < count; ++i) run[i]->Unpin();
    }
  } unpin{aRun, pinned};
  platform::TIoPart parts[kMaxRun];
  for (size_t i = 0; i < aRun.size(); ++i) {
    TnxQueuedBlock& block = *aRun[i];
    const TnxBlockNumber number = block.BlockNumber();
    uint8_t* image = block.PinImage();
    ++pinned;
    if (fiHeaderAccessFactory) fiHeaderAccessFactory->ValidateBlock(image, number);
    uint8_t* data = image;
    if (fiEncryptionEngine) {
      if (number != 0) {
        uint8_t* coded = aCoded + i * bytes;
        fiEncryptionEngine->CodeBlockEx(image, coded, bytes, number, block.EncryptionCookie(), fiChecksum);
        data = coded;
      } else {
        fiUpdateTableChecksum(image);
        fiEncryptionEngine->UpdateHeaderChecksum(image, bytes);
      }
    }
    if (aLog) aLog->WriteBlock(number, block.LastLSN(), data);
    parts[i] = {data, bytes};
  }
  const int64_t total = static_cast<int64_t>(aRun.size()) * bytes;
  int64_t done = 0;
  const int err = fiOps->WriteVectorAt(fiHandle, static_cast<int64_t>(aRun.front()->BlockNumber()) * bytes, parts,
                                       static_cast<int32_t>(aRun.size()), done);
  if (err != 0) RaiseOS(nxeWriteFailure, u"Error when writing to file", err);
  if (done != total) RaiseShort(nxeWriteFailure, u"Could not write exact number of bytes to file", total);
  // Blocks are marked written only after the whole run reached the file.
  for (TnxQueuedBlock* block : aRun) block->SetUnwritten(false);
  TnxSessionStats::Count(sscBlocksWritten, static_cast<int64_t>(aRun.size()));
}

// Writes the sorted batch in runs of consecutive blocks, each run at most kMaxRun. For example, 7,
// 8, 8, 9, 12 gives runs [7, 8, 9] and [12], and the second 8 is marked written without being
// written again. The replication log is used only when there is something to write and the file
// has the replication-log attribute.
void TnxBaseFile::FlushFile(bool aFailSafe, TnxBaseReplicationLog* aReplicationLog) {
  CheckOpen();
  if (IsTemporary()) {
    // Its only copy is the cached one: nothing to write, nothing to keep.
    for (TnxQueuedBlock* block : fiWriteRequest) block->SetUnwritten(false);
    fiWriteRequest.clear();
    return;
  }
  std::optional<TBlockBuffer> coded;
  // One 4 MB pool block holds the encoded images of a full run; it is taken only when the file is
  // encrypted.
  if (fiEncryptionEngine) coded.emplace(mm::nxbs4M);
  uint8_t* const codedData = coded ? coded->Data() : nullptr;
  TnxBaseReplicationLog* const log =
      fiWriteRequest.empty() || (fiAttributes & nxfaReplicationLog) == 0 ? nullptr : aReplicationLog;
  if (log) log->BeginFile(fiLogAlias, fiLogTable, fiLogFile, fiBlockSize);
  std::vector<TnxQueuedBlock*> run;
  run.reserve(kMaxRun);
  const TnxQueuedBlock* previous = nullptr;
  for (TnxQueuedBlock* block : fiWriteRequest) {
    if (previous && previous->BlockNumber() == block->BlockNumber()) {
      // The same block queued twice: written once, with the entry before.
      block->SetUnwritten(false);
      continue;
    }
    if (!run.empty() && (run.size() == kMaxRun || block->BlockNumber() != previous->BlockNumber() + 1)) {
      WriteRun(run, codedData, log);
      run.clear();
    }
    run.push_back(block);
    previous = block;
  }
  if (!run.empty()) WriteRun(run, codedData, log);
  if (log) log->EndFile();
  // Write-through wrote every block through to the medium already.
  if (aFailSafe) {
    if (const int err = fiOps->DataSync(fiHandle)) RaiseOS(nxeWriteFailure, u"Error when flushing file", err);
  }
  // Only now: a failed write or sync leaves every block for RollbackUnwritten.
  fiWriteRequest.clear();
}

// Gathers both the batch being flushed and the blocks queued since, and has each roll itself back.
// Sorting by address puts duplicates next to each other so unique can remove them.
void TnxBaseFile::RollbackUnwritten() {
  std::vector<TnxQueuedBlock*> blocks = std::move(fiWriteRequest);
  fiWriteRequest.clear();
  blocks.insert(blocks.end(), fiQueued.begin(), fiQueued.end());
  fiQueued.clear();
  // A block queued twice is given back once: the first may free it.
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (TnxQueuedBlock* block : blocks) block->RollbackUnwritten();
}

// Hands every whole block to aCall in order, or a null block when aRead says it is short or throws
// one of the caught errors; birStop ends the scan. Returns the last result of aCall, or
// birContinue for a file with no blocks. The block count is taken once at the start.
template <class Read, class Call>
TnxBlockIteratorResult TnxBaseFile::Iterate(Read&& aRead, Call&& aCall) {
  const uint32_t bytes = BlockBytes();
  const uint32_t count = PhysicalBlockCount();
  // A scan reads the file front to back: read-ahead pays here even where
  // block reads go without it.
  struct TScanHint {
    TnxBaseFile& file;
    platform::TAccessHint before;
    ~TScanHint() { file.SetAccessHint(before); }
  } hint{*this, fiAccessHint};
  if (fiAccessHint != platform::TAccessHint::ahSequential) SetAccessHint(platform::TAccessHint::ahSequential);
  // The block size code is used as the pool size, so the buffer holds exactly one block.
  TBlockBuffer memory(static_cast<mm::TnxBlockSizeAll>(fiBlockSize));
  uint8_t* buffer = memory.Data();
  TnxBlockIteratorResult result = birContinue;
  for (uint32_t n = 0; n < count; ++n) {
    PnxBlock block = buffer;
    try {
      if (!aRead(n, bytes, buffer)) block = nullptr;
    } catch (const EnxBaseEncryptionEngineException&) {
      block = nullptr;  // undecipherable
    } catch (const EnxFileHeaderAccessException&) {
      block = nullptr;  // not the block it should be
    } catch (const EnxLinuxFileException& e) {
      // A sector the disk cannot read is passed on as a damaged block, so
      // that a recovery or a checksum check gets past it and counts it. A
      // file without a disk handle still raises.
      if (e.ErrorCode() != nxeReadFailure || !FileIsOpen() || IsTemporary()) throw;
      block = nullptr;
    }
    result = aCall(n, block);
    if (result == birStop) break;
  }
  return result;
}

// Passes each block decrypted and checked to be the block it should be; with no iterator the whole
// file is still read and checked.
TnxBlockIteratorResult TnxBaseFile::IterateBlocks(void* aCookie, const TnxBlockIterator& aIterator) {
  std::vector<uint8_t> cookie;
  return Iterate(
      [&](uint32_t n, uint32_t bytes, uint8_t* buffer) {
        cookie.clear();
        const int64_t offset = static_cast<int64_t>(n) * bytes;
        if (ReadFileAt(offset, bytes, buffer) != bytes) return false;
        Decrypt(offset, bytes, buffer, cookie);
        if (fiHeaderAccessFactory) fiHeaderAccessFactory->ValidateBlock(buffer, n);
        return true;
      },
      [&](uint32_t n, PnxBlock block) { return aIterator ? aIterator(aCookie, n, block) : birContinue; });
}

// Passes blocks exactly as stored on disk: nothing is decrypted or validated, so only short reads
// and read errors give null blocks.
TnxBlockIteratorResult TnxBaseFile::IterateBlocksRaw(void* aCookie, const TnxBlockIterator& aIterator) {
  return Iterate(
      [&](uint32_t n, uint32_t bytes, uint8_t* buffer) {
        return ReadFileAt(static_cast<int64_t>(n) * bytes, bytes, buffer) == bytes;
      },
      [&](uint32_t n, PnxBlock block) { return aIterator ? aIterator(aCookie, n, block) : birContinue; });
}

// Same as IterateBlocks, but also passes the cookie that decrypting each block left, cleared
// before each block.
TnxBlockIteratorResult TnxBaseFile::IterateBlockCookies(void* aCookie, const TnxBlockCookieIterator& aIterator) {
  std::vector<uint8_t> cookie;
  return Iterate(
      [&](uint32_t n, uint32_t bytes, uint8_t* buffer) {
        cookie.clear();
        const int64_t offset = static_cast<int64_t>(n) * bytes;
        if (ReadFileAt(offset, bytes, buffer) != bytes) return false;
        Decrypt(offset, bytes, buffer, cookie);
        if (fiHeaderAccessFactory) fiHeaderAccessFactory->ValidateBlock(buffer, n);
        return true;
      },
      [&](uint32_t n, PnxBlock block) { return aIterator ? aIterator(aCookie, n, block, cookie) : birContinue; });
}

// Always throws EOPNOTSUPP. This class serves only positioned I/O: the methods that use the
// current file position are all refused.
void TnxOverlappedLinuxFile::Refuse(uint32_t aCode, std::u16string_view aWhat) const {
  throw EnxOverlappedLinuxFileException(aCode, u"INTERNAL: %s [%s, error %d, %s]",
                                        {aWhat, fiName, EOPNOTSUPP, platform::SysErrorMessage(EOPNOTSUPP)});
}

// Refuse always throws, so these never return a value.
uint32_t TnxOverlappedLinuxFile::ReadFile(uint32_t, void*) { Refuse(nxeReadFailure, u"Error when reading from file"); }

void TnxOverlappedLinuxFile::ReadFileExact(uint32_t, void*) { Refuse(nxeReadFailure, u"Error when reading from file"); }

void TnxOverlappedLinuxFile::WriteFileExact(uint32_t, const void*) {
  Refuse(nxeWriteFailure, u"Error when writing to file");
}

// Raised under nxeWriteFailure, whereas the base class raises a failed seek as nxeReadFailure.
int64_t TnxOverlappedLinuxFile::PositionFileEOF() {
  throw EnxOverlappedLinuxFileException(
      nxeWriteFailure, u"INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]",
      {fiName, 0, EOPNOTSUPP, platform::SysErrorMessage(EOPNOTSUPP)});
}

}  // namespace revurov
