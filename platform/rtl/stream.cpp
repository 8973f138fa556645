/*
 * TStream builds sizing, exact-count transfers and copying on top of three virtuals: Read, Write
 * and Seek. TFileStream maps its mode to open flags and sends every operation through its TFile
 * seam. It turns a nonzero seam error code into an exception whose text names the file and gives
 * the OS reason.
 */
#include "platform/rtl/stream.h"

#include <vector>

#include "platform/os_error.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov::platform {

TStream::~TStream() = default;

int64_t TStream::GetSize() {
  // Relies on Seek answering the new position and puts the position back, so a size query leaves
  // the stream where it was.
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(SWriteError);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  int64_t result = count;
  // The buffer holds at most 64 KiB and at least one byte. A count of 150000 is copied as 65536,
  // 65536 and then 18928 bytes.
  std::vector<char> buf(static_cast<size_t>(count < 65536 ? (count > 0 ? count : 1) : 65536));
  while (count > 0) {
    int64_t n = count < static_cast<int64_t>(buf.size()) ? count : static_cast<int64_t>(buf.size());
    // A short read from the source raises EReadError here, so partial copies never count as
    // success.
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return result;
}

namespace {

inline constexpr char16_t SFileReadErrorEx[] = u"Stream-Lesefehler in Datei \"%s\". %s";
inline constexpr char16_t SFileWriteErrorEx[] = u"Stream-Schreibfehler in Datei \"%s\". %s";
inline constexpr char16_t SFileSizeErrorEx[] = u"Fehler beim \u00C4ndern der Dateigr\u00F6\u00DFe von \"%s\". %s";

std::u16string ErrorText(const char16_t* format, const std::u16string& file_name, int err) {
  // The file name fills the first %s and the system's reason for err fills the second.
  return Format(format, {file_name, SysErrorMessage(static_cast<uint32_t>(err))});
}

}  // namespace

TFileStream::TFileStream(const std::u16string& fileName, Mode mode, TFileOps& ops)
    : file_name_(fileName), file_(ops) {
  TOpenFlags flags = TOpenFlags::ofRead;
  switch (mode) {
    // Create opens for reading and writing, creating the file or truncating an existing one.
    case Mode::fmCreate: flags = TOpenFlags::ofReadWrite | TOpenFlags::ofCreate | TOpenFlags::ofTruncate; break;
    case Mode::fmOpenRead: flags = TOpenFlags::ofRead; break;
    case Mode::fmOpenReadWrite: flags = TOpenFlags::ofReadWrite; break;
  }
  if (const int err = file_.Open(Utf16ToUtf8(fileName), flags)) {
    // The failure text depends on the mode: create failures raise EFCreateError and all others
    // raise EFOpenError.
    if (mode == Mode::fmCreate) throw EFCreateError(ErrorText(SFCreateErrorEx, fileName, err));
    throw EFOpenError(ErrorText(SFOpenErrorEx, fileName, err));
  }
}

TFileStream::~TFileStream() = default;

int64_t TFileStream::Read(void* buffer, int64_t count) {
  // A zero or negative count returns 0 without touching the seam.
  if (count <= 0) return 0;
  int64_t done = 0;
  if (const int err = file_.Ops().Read(file_.Handle(), buffer, count, done))
    throw EReadError(ErrorText(SFileReadErrorEx, file_name_, err));
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  if (const int err = file_.Ops().Write(file_.Handle(), buffer, count, done))
    throw EWriteError(ErrorText(SFileWriteErrorEx, file_name_, err));
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t position = 0;
  return file_.Ops().Seek(file_.Handle(), offset, origin, position) == 0 ? position : -1;
}

void TFileStream::SetSize(int64_t newSize) {
  if (const int err = file_.Ops().SetSize(file_.Handle(), newSize))
    throw EStreamError(ErrorText(SFileSizeErrorEx, file_name_, err));
  // A position past the new end is pulled back: at position 100, SetSize(40) leaves the position
  // at 40.
  if (Position() > newSize) Seek(newSize, TSeekOrigin::soBeginning);
}

}  // namespace revurov::platform
