/*
 * Writes and replays the block journals of a fail-safe commit. A Tnx1xJournalEngine goes through
 * PrepareJournal, one AddBlock per changed block and FinalizeJournal, then Invalidate, or Undo
 * when the data flush failed. jeSize tracks where the next entry is appended, and jeComplete
 * decides whether the file may be discarded. Check runs on a folder after a crash: it finds the
 * journal files, sorts them by number, decides from each header whether to drop, undo or redo it,
 * and replays through the same ReadEntries, OpenDataFile and Replay path that Undo uses. A journal
 * that came from a TnxJournalSupply hands the folder sync, or its unused number, back to it.
 */
#include "storage/journal/journal_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/sync/platform_interface.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/rtl/text.h"
#include "storage/file_management.h"
#include "storage/files.h"
#include "storage/journal/journal_supply.h"

namespace revurov {

namespace {

// Header and entry marks. kCompleteFlag is the only header flag besides 0 that Check accepts, and
// kBeforeImage and kAfterImage are the only image kinds it accepts.
constexpr char kHeaderMagic[4] = {'N', 'X', 'J', 'H'};
constexpr char kEntryMagic[4] = {'N', 'X', 'J', 'R'};
constexpr uint32_t kCompleteFlag = 0xFFFFFFFF;
constexpr uint8_t kBeforeImage = 0xFF;
constexpr uint8_t kAfterImage = 0;
// The longest data file name: it must fit the single length byte at entry offset 12 and the name
// field, which ends at byte 268.
constexpr size_t kMaxName = 255;
constexpr std::u16string_view kNotJournal = u"\"%s\" is not a RevurOV formatted file, or its file header is corrupt";
constexpr std::u16string_view kShortRead = u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";

// Fields are copied through memcpy, so the buffers need no alignment; values are kept in host byte
// order.
void PutU32(uint8_t* aAt, uint32_t aValue) { std::memcpy(aAt, &aValue, 4); }
uint32_t GetU32(const uint8_t* aAt) {
  uint32_t value;
  std::memcpy(&value, aAt, 4);
  return value;
}

std::u16string FromUtf8(std::string_view aText) { return platform::Utf8ToUtf16(aText); }

// A name that can only mean a file of the folder itself.
bool PlainName(std::string_view aName) {
  // Rejects an empty name, one too long for the length byte, the folder itself or its parent, any
  // separator and an embedded NUL. An entry can therefore only name a file directly inside the
  // journal's folder.
  return !aName.empty() && aName.size() <= kMaxName && aName != "." && aName != ".." &&
         aName.find('/') == std::string_view::npos && aName.find('\0') == std::string_view::npos;
}

// A file name with no folder part gives ".", the current folder.
std::string OsFolder(std::u16string_view aFileName) {
  const std::u16string folder = platform::ExtractFilePath(aFileName);
  return folder.empty() ? std::string(".") : platform::ToOsPath(folder);
}

// One parsed entry. ImageAt is the file offset of its image, and Bytes is the image length, 4096
// shifted left by Ordinal.
struct TEntry {
  TnxBlockNumber Number;
  uint8_t Ordinal;
  bool Before;
  std::string Name;
  int64_t ImageAt;
  uint32_t Bytes;
};

// A journal file as Check and Undo see it. Number orders the Numbered files, whose name before the
// extension is all digits.
struct TJournal {
  std::string OsPath;
  std::u16string Name;  // the full name, for texts
  std::u16string Short;  // the file name alone, for the hook
  uint64_t Number = 0;
  bool Numbered = false;
  int32_t Kind = 0;
};

[[noreturn]] void Damaged(const TJournal& aJournal, std::u16string_view aWhy) {
  throw Enx1xJournalEngineException(nxeCannotOpenFile, u"Journal \"%s\" is damaged: %s", {aJournal.Name, aWhy});
}

// Every entry of a complete journal, checked whole before anything is used.
std::vector<TEntry> ReadEntries(const TJournal& aJournal, platform::TFileOps& aOps, platform::TFileHandle aFile,
                                int64_t aSize) {
  std::vector<TEntry> entries;
  // Entries start right after the 12-byte header and follow each other with no gap; a file that
  // ends exactly at an entry's end stops the loop.
  int64_t at = nxJournalHeaderSize;
  while (at < aSize) {
    uint8_t header[nxJournalEntryHeaderSize];
    int64_t done = 0;
    const int err = aOps.ReadAt(aFile, at, header, sizeof header, done);
    // A file that ends inside an entry header is raised as a short read, not as damage.
    if (err != 0 || done != static_cast<int64_t>(sizeof header))
      throw Enx1xJournalEngineException(nxeReadFailure, kShortRead,
                                        {aJournal.Name, static_cast<int64_t>(nxJournalEntryHeaderSize)});
    if (std::memcmp(header, kEntryMagic, 4) != 0) Damaged(aJournal, u"entry without its mark");
    TEntry entry;
    entry.Number = GetU32(header + 4);
    entry.Ordinal = header[8];
    if (entry.Ordinal > nxbs64k) Damaged(aJournal, u"unknown block size");
    if (header[9] != kBeforeImage && header[9] != kAfterImage) Damaged(aJournal, u"unknown image kind");
    if (header[10] != 0 || header[11] != 0) Damaged(aJournal, u"entry header not clean");
    entry.Before = header[9] == kBeforeImage;
    // The length byte is at 12 and the name starts at 13; the whole 268-byte header was read, so
    // 13 + 255 stays inside it.
    entry.Name.assign(reinterpret_cast<const char*>(header + 13), header[12]);
    if (!PlainName(entry.Name)) Damaged(aJournal, u"data file name outside the folder");
    // Example: ordinal 2 gives 4096 << 2 = 16384 bytes per image.
    entry.Bytes = uint32_t{4096} << entry.Ordinal;
    entry.ImageAt = at + nxJournalEntryHeaderSize;
    // An image cut off by the end of the file fails the whole journal here, before Replay writes
    // anything.
    if (aSize - entry.ImageAt < entry.Bytes)
      throw Enx1xJournalEngineException(nxeReadFailure, kShortRead, {aJournal.Name, static_cast<int64_t>(entry.Bytes)});
    at = entry.ImageAt + entry.Bytes;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A data file named by a journal: a regular file of the folder, reached
// without any link, in one step with the open so that nothing swapped in
// meanwhile can send the writes elsewhere.
void OpenDataFile(const TJournal& aJournal, const std::string& aFolder, const std::string& aName,
                  platform::TFile& aFile) {
  if (const int err = aFile.OpenBeneath(aFolder, aName, platform::TOpenFlags::ofReadWrite)) {
    if (err == ELOOP || err == EXDEV) Damaged(aJournal, u"data file is a link or outside the folder");
    throw Enx1xJournalEngineException(nxeCannotAccessFile, u"Journal \"%s\": data file %s cannot be opened: %s",
                                      {aJournal.Name, FromUtf8(aName), platform::SysErrorMessage(err)});
  }
  platform::TFileInfo info;
  if (aFile.Ops().GetHandleInfo(aFile.Handle(), info) != 0 || info.Kind != platform::TFileKind::fkFile)
    Damaged(aJournal, u"data file is no regular file");
}

void Replay(const TJournal& aJournal, const std::string& aFolder, platform::TFileOps& aOps,
            platform::TFileHandle aFile, int64_t aSize, bool aRedo) {
  const std::vector<TEntry> entries = ReadEntries(aJournal, aOps, aFile, aSize);
  std::map<std::string, platform::TFile> files;
  std::vector<uint8_t> image;
  for (const TEntry& entry : entries) {
    // Redo writes only after images and undo only before images; an entry of the other kind is
    // passed over.
    if (entry.Before == aRedo) continue;
    // Each data file is opened once per journal and kept open in the map until the final sync,
    // however many of its blocks the journal holds.
    auto [it, added] = files.try_emplace(entry.Name, aOps);
    if (added) OpenDataFile(aJournal, aFolder, entry.Name, it->second);
    image.resize(entry.Bytes);
    int64_t done = 0;
    int err = aOps.ReadAt(aFile, entry.ImageAt, image.data(), entry.Bytes, done);
    // A read that returns fewer bytes than the image is turned into EIO, so a partial image is
    // never written.
    if (err == 0 && done != entry.Bytes) err = EIO;
    if (err == 0)
      err = aOps.WriteAt(it->second.Handle(), static_cast<int64_t>(entry.Number) << (12 + entry.Ordinal), image.data(),
                         entry.Bytes, done);
    if (err != 0)
      throw Enx1xJournalEngineException(nxeWriteFailure, u"Journal \"%s\" could not be replayed: %s",
                                        {aJournal.Name, platform::SysErrorMessage(err)});
  }
  // The data must be durable before the journal that restores it goes.
  for (auto& [name, file] : files) {
    // A failing close also aborts the replay, so the caller never removes the journal.
    int err = aOps.DataSync(file.Handle());
    if (err == 0) err = file.Close();
    if (err != 0)
      throw Enx1xJournalEngineException(nxeWriteFailure, u"Journal \"%s\" could not be replayed: %s",
                                        {aJournal.Name, platform::SysErrorMessage(err)});
  }
}

// Passes the journal's bare file name to the platform recovery dialog. Only the jsComplete call
// passes aAnswer, which receives the dialog's choice of redo.
void AskHook(TnxJournalState aState, std::u16string_view aAlias, std::u16string_view aPath, const TJournal& aJournal,
             std::u16string_view aText, bool* aAnswer = nullptr) {
  const bool answer = nxPlatformJournalRecoveryDialog(aState, std::u16string(aAlias), std::u16string(aPath),
                                                      aJournal.Short, std::u16string(aText));
  if (aAnswer) *aAnswer = answer;
}

}  // namespace

// ---- writing ----

Tnx1xJournalEngine::Tnx1xJournalEngine(std::u16string aFileName, platform::TFileOps& aOps)
    : TnxBaseJournalEngine(std::move(aFileName)),
      jeOps(aOps),
      jeOsName(platform::ToOsPath(bjeFileName)),
      jeFolder(OsFolder(bjeFileName)) {}

// With no open file, a journal that was handed a prepared file it never opened gives the number
// and the file back to the supply. An invalidated journal has nothing left to do.
Tnx1xJournalEngine::~Tnx1xJournalEngine() {
  if (jeJournalFile == platform::InvalidFileHandle) {
    if (bjePrepared && !jeInvalidated) bjeSupply->Unused(bjeNumber);
    return;
  }
  jeOps.Close(jeJournalFile);
  // Never completed: it can only be thrown away; a complete one that is
  // still here is needed by Check.
  if (!jeComplete) jeOps.Unlink(jeOsName);
}

// Every write-side failure is raised with the journal's name, the error number and its system
// text.
void Tnx1xJournalEngine::Raise(std::u16string_view aWhat, int aError) const {
  throw Enx1xJournalEngineException(nxeWriteFailure, u"INTERNAL: %s [%s, error %d, %s]",
                                    {aWhat, bjeFileName, aError, platform::SysErrorMessage(static_cast<uint32_t>(aError))});
}

void Tnx1xJournalEngine::PrepareJournal() {
  using platform::TOpenFlags;
  if (bjePrepared) {
    // Made ahead and empty; cut all the same, so that nothing but our own
    // entries can ever follow the header.
    const int err = jeOps.Open(jeOsName, TOpenFlags::ofReadWrite | TOpenFlags::ofTruncate,
                               platform::DefaultFilePermissions, jeJournalFile);
    if (err == ENOENT)
      bjePrepared = false;  // removed since (a Check): made afresh below, with its folder sync
    else if (err != 0)
      Raise(u"Journal could not be opened", err);
  }
  if (!bjePrepared) {
    // The exclusive create means a file already under this name is never reused or overwritten;
    // instead the commit fails.
    const int err = jeOps.Open(jeOsName, TOpenFlags::ofReadWrite | TOpenFlags::ofCreate | TOpenFlags::ofExclusive,
                               platform::DefaultFilePermissions, jeJournalFile);
    if (err != 0) Raise(u"Journal could not be created", err);
  }
  // The header starts with a zero complete flag, so a crash from here on leaves a journal that
  // Check discards.
  jeWriteHeader(false);
  jeSize = nxJournalHeaderSize;
}

// Writes the 12-byte header at offset 0: the mark, the complete flag, and this class's kind, which
// Check uses to choose between redo and undo.
void Tnx1xJournalEngine::jeWriteHeader(bool aComplete) {
  uint8_t header[nxJournalHeaderSize];
  std::memcpy(header, kHeaderMagic, 4);
  PutU32(header + 4, aComplete ? kCompleteFlag : 0);
  PutU32(header + 8, static_cast<uint32_t>(jeJournalKind()));
  int64_t done = 0;
  if (const int err = jeOps.WriteAt(jeJournalFile, 0, header, sizeof header, done)) Raise(u"Journal write failed", err);
}

void Tnx1xJournalEngine::jeSync() {
  if (const int err = jeOps.DataSync(jeJournalFile)) Raise(u"Journal flush failed", err);
}

void Tnx1xJournalEngine::AddBlock(const TnxBaseFile& aFile, TnxBlockNumber aBlockNumber, const uint8_t* aBefore,
                                  const uint8_t* aAfter) {
  // Only the bare file name goes into the entry, and it must pass PlainName so that ReadEntries
  // will accept it later.
  const std::string name = platform::ToOsPath(platform::ExtractFileName(aFile.fiName));
  if (!PlainName(name))
    throw Enx1xJournalEngineException(nxeInvalidParameter, u"The file name %s does not fit a journal",
                                      {aFile.fiName});
  // Resolved once per journal: a commit adds every block it changed, and
  // resolving the folder walks it link by link.
  if (jeRealFolder.empty())
    jeRealFolder = platform::ToOsPath(
        platform::IncludeTrailingPathDelimiter(platform::RealFolderPath(platform::ExtractFilePath(bjeFileName))));
  // A file whose folder, with links resolved, differs from the journal's cannot be named by a
  // plain name, so it is refused before any entry is written for it.
  if (platform::ToOsPath(aFile.fiPath) != jeRealFolder)
    throw Enx1xJournalEngineException(nxeInvalidParameter, u"The file %s is not in the folder of journal %s",
                                      {aFile.fiName, bjeFileName});
  const int32_t kind = jeJournalKind();
  // Kind 1 keeps after images only, and kind 2 keeps before images only. Kind 0 writes the before
  // image first, then the after image of the same block. A null aBefore writes no before image.
  if (kind != 1 && aBefore) jeWriteEntry(name, aFile.fiBlockSize, aBlockNumber, true, aBefore, aFile.BlockBytes());
  if (kind != 2) jeWriteEntry(name, aFile.fiBlockSize, aBlockNumber, false, aAfter, aFile.BlockBytes());
}

void Tnx1xJournalEngine::jeWriteEntry(std::string_view aName, TnxBlockSize aBlockSize, TnxBlockNumber aBlockNumber,
                                      bool aBeforeImage, const uint8_t* aImage, uint32_t aBytes) {
  // Zero-initialised, so the two reserved bytes and the unused tail of the name field read as
  // zero, which ReadEntries requires.
  std::array<uint8_t, nxJournalEntryHeaderSize> header{};
  std::memcpy(header.data(), kEntryMagic, 4);
  PutU32(header.data() + 4, aBlockNumber);
  header[8] = static_cast<uint8_t>(aBlockSize);
  header[9] = aBeforeImage ? kBeforeImage : kAfterImage;
  header[12] = static_cast<uint8_t>(aName.size());
  std::memcpy(header.data() + 13, aName.data(), aName.size());
  const platform::TIoPart parts[2] = {{header.data(), nxJournalEntryHeaderSize}, {aImage, aBytes}};
  int64_t done = 0;
  // The header and the image go out in one vectored write at the current end. jeSize advances only
  // when the write succeeded, because Raise throws.
  if (const int err = jeOps.WriteVectorAt(jeJournalFile, jeSize, parts, 2, done)) Raise(u"Journal write failed", err);
  jeSize += nxJournalEntryHeaderSize + aBytes;
}

void Tnx1xJournalEngine::FinalizeJournal() {
  // Entries first: a complete flag must never reach the disk before them.
  jeSync();
  jeWriteHeader(true);
  jeSync();
  // The new name too, or a power cut could lose the journal of a commit
  // whose data is already partly written. A name made ahead is durable.
  if (!bjePrepared)
    if (const int err = jeOps.SyncDirectory(jeFolder)) Raise(u"Journal folder flush failed", err);
  // From here on the destructor keeps the file, and Invalidate must report a failed folder sync.
  jeComplete = true;
}

void Tnx1xJournalEngine::Invalidate() {
  // A second call, or a call when no file is open, does nothing.
  if (jeJournalFile == platform::InvalidFileHandle || jeInvalidated) return;
  jeOps.Close(jeJournalFile);
  jeJournalFile = platform::InvalidFileHandle;
  jeInvalidated = true;
  // jeInvalidated is already set, so after a failed unlink the destructor neither removes the file
  // nor returns its number.
  if (const int err = jeOps.Unlink(jeOsName)) Raise(u"Journal could not be removed", err);
  // Gone for good before the commit is reported: a complete journal that a
  // power cut brings back would undo it. The supply makes the next
  // journal's file under this same sync.
  const int err = bjeSupply ? bjeSupply->Removed() : jeOps.SyncDirectory(jeFolder);
  // A failed folder sync is raised only for a complete journal; an incomplete one that reappears
  // after a crash is removed by Check without any replay.
  if (err != 0 && jeComplete) Raise(u"Journal folder flush failed", err);
}

void Tnx1xJournalEngine::Undo() {
  if (jeJournalFile == platform::InvalidFileHandle || jeInvalidated) return;
  // Never complete: no data file was touched.
  if (!jeComplete) return Invalidate();
  // A kind 1 journal cannot be undone; raising here leaves it on disk for Check.
  if (jeJournalKind() == 1)
    throw Enx1xJournalEngineException(nxeWriteFailure, u"Journal \"%s\" holds no before images", {bjeFileName});
  TJournal journal;
  journal.OsPath = jeOsName;
  journal.Name = bjeFileName;
  journal.Short = platform::ExtractFileName(bjeFileName);
  journal.Kind = jeJournalKind();
  std::string folder = jeFolder;
  // Replay expects the folder with a trailing '/', the same form that Check passes.
  if (folder.empty() || folder.back() != '/') folder += '/';
  // Replays from the still-open journal handle, up to jeSize, which is the number of bytes this
  // object wrote.
  Replay(journal, folder, jeOps, jeJournalFile, jeSize, false);
  Invalidate();
}

// ---- recovery ----

void Tnx1xJournalEngine::Check(std::u16string_view aAlias, std::u16string_view aPath, int32_t aKind) {
  platform::TFileOps& ops = platform::FileOps();
  const std::u16string folder16 = aPath.empty() ? std::u16string() : platform::IncludeTrailingPathDelimiter(aPath);
  // An empty path means the current folder, written "./" so that file names can be appended
  // directly.
  const std::string folder = folder16.empty() ? std::string("./") : platform::ToOsPath(folder16);
  platform::TFileInfo info;
  if (ops.GetInfo(folder, info) != 0 || info.Kind != platform::TFileKind::fkDirectory)
    throw Enx1xJournalEngineException(nxeAliasDirectoryMissing,
                                      u"The alias references a directory that does not exist.");

  std::vector<TJournal> journals;
  std::error_code ec;
  const std::string suffix = "." + platform::ToOsPath(nxJournalExtension);
  // With the error_code overload, a folder that cannot be read yields no entries instead of
  // throwing.
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    if (!item.is_regular_file(ec)) continue;
    const std::string name = item.path().filename().string();
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    TJournal journal;
    journal.OsPath = folder + name;
    journal.Short = FromUtf8(name);
    journal.Name = folder16 + journal.Short;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    // Up to 19 digits always fits in 64 bits, so stoull cannot overflow here.
    journal.Numbered = stem.size() <= 19 && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (journal.Numbered) journal.Number = std::stoull(stem);
    journals.push_back(std::move(journal));
  }
  // Numbered journals come first, in ascending number order, then the rest by name. The undo and
  // redo ordering below builds on this order.
  std::sort(journals.begin(), journals.end(), [](const TJournal& a, const TJournal& b) {
    if (a.Numbered != b.Numbered) return a.Numbered;
    return a.Numbered && a.Number != b.Number ? a.Number < b.Number : a.Short < b.Short;
  });

  // Points into journals, which is not changed again, so the pointers stay valid.
  struct TPending {
    TJournal* Journal;
    bool Redo;
  };
  std::vector<TPending> pending;
  for (TJournal& journal : journals) {
    try {
      platform::TFile file(ops);
      if (const int err = file.Open(journal.OsPath, platform::TOpenFlags::ofRead))
        throw Enx1xJournalEngineException(nxeCannotAccessFile, u"Journal \"%s\" cannot be opened: %s",
                                          {journal.Name, platform::SysErrorMessage(err)});
      uint8_t header[nxJournalHeaderSize] = {};
      int64_t done = 0;
      int err = ops.ReadAt(file.Handle(), 0, header, sizeof header, done);
      // Only a failing read raises; a short read is judged below.
      if (err != 0)
        throw Enx1xJournalEngineException(nxeReadFailure, kShortRead,
                                          {journal.Name, static_cast<int64_t>(nxJournalHeaderSize)});
      // Made ahead for the next commit: no sign of an interrupted one.
      if (err == 0 && done == 0) {
        file.Close();
        DeleteFileChecked(journal.Name);
        continue;
      }
      // A header cut short by a crash while it was first written, or one
      // that never reached the disk of a file made ahead (it reads as
      // zeros): the complete flag cannot have been durable either.
      const bool unwritten = std::all_of(header, header + done, [](uint8_t b) { return b == 0; });
      // A short header that starts like the mark counts as torn. For example, 3 bytes matching the
      // mark's first three count as torn, and so do 12 zero bytes.
      const bool torn = unwritten || (done < static_cast<int64_t>(nxJournalHeaderSize) &&
                                      std::memcmp(header, kHeaderMagic, static_cast<size_t>(std::min<int64_t>(done, 4))) == 0);
      if (!torn && std::memcmp(header, kHeaderMagic, 4) != 0)
        throw Enx1xJournalEngineException(nxeCannotOpenFile, kNotJournal, {journal.Name});
      // A torn header counts as incomplete. Its kind is not checked, because the journal is never
      // replayed.
      const uint32_t flag = torn ? 0 : GetU32(header + 4);
      journal.Kind = static_cast<int32_t>(GetU32(header + 8));
      // A flag other than 0 or the complete value, or a kind outside 0 to 2, means the file is not
      // a journal.
      if ((flag != 0 && flag != kCompleteFlag) || (!torn && (journal.Kind < 0 || journal.Kind > 2)))
        throw Enx1xJournalEngineException(nxeCannotOpenFile, kNotJournal, {journal.Name});
      // An incomplete journal is reported and removed without replay.
      if (flag == 0) {
        AskHook(jsIncomplete, aAlias, aPath, journal, u"");
        file.Close();
        DeleteFileChecked(journal.Name);
        continue;
      }
      // Kind 1 journals are redone and kind 2 journals undone. A kind 0 journal, holding both
      // images, follows aKind: redo unless aKind is 2, and for aKind 0 the dialog's answer
      // decides.
      bool redo = journal.Kind == 1;
      if (journal.Kind == 0) {
        redo = aKind != 2;
        if (aKind == 0) AskHook(jsComplete, aAlias, aPath, journal, u"", &redo);
      }
      pending.push_back({&journal, redo});
    } catch (const EnxBaseException& e) {
      // A journal that cannot be read, or is not a journal, is reported and left on disk, and the
      // loop goes on with the next.
      AskHook(jsSkipping, aAlias, aPath, journal, e.Message());
    }
  }

  // Undo newest first, then redo oldest first: journal numbers only grow.
  std::stable_sort(pending.begin(), pending.end(), [](const TPending& a, const TPending& b) {
    // Undos sort before redos. The sort is stable, so each group keeps its ascending number order.
    if (a.Redo != b.Redo) return !a.Redo;
    return false;
  });
  // Reverses only the undo prefix. Example: pending 3 undo, 4 redo, 5 undo becomes 3, 5, 4 after
  // the sort and 5, 3, 4 here.
  std::reverse(pending.begin(),
               std::find_if(pending.begin(), pending.end(), [](const TPending& p) { return p.Redo; }));
  for (const TPending& item : pending) {
    TJournal& journal = *item.Journal;
    try {
      platform::TFile file(ops);
      int err = file.Open(journal.OsPath, platform::TOpenFlags::ofRead);
      int64_t size = 0;
      if (err == 0) err = ops.GetSize(file.Handle(), size);
      if (err != 0)
        throw Enx1xJournalEngineException(nxeCannotAccessFile, u"Journal \"%s\" cannot be opened: %s",
                                          {journal.Name, platform::SysErrorMessage(err)});
      // The file size bounds ReadEntries, so the whole journal is parsed and checked before the
      // first write.
      Replay(journal, folder, ops, file.Handle(), size, item.Redo);
      file.Close();
      // The journal is removed only after Replay has synced and closed every data file it wrote.
      DeleteFileChecked(journal.Name);
    } catch (const EnxBaseException& e) {
      // A journal that fails to replay stops recovery: the hook is told, the platform is asked to
      // end, and the exception goes on with the journal still on disk.
      AskHook(jsTrash, aAlias, aPath, journal, e.Message());
      nxPlatformTerminate();
      throw;
    }
  }
}

}  // namespace revurov
