/*
 * Reads and writes the security INI file: a configuration section with the administrator and
 * password, one section per user with password, "Setup" flag and group list, and one section per
 * group mapping table names to rights strings. Each TSecurityData call opens the file afresh
 * through OpenSecurityFile, which decodes it as UTF-8, optionally repairs bytes that are not, and
 * merges duplicate sections and keys; the call then changes the in-memory INI and writes it back
 * whole through SaveSecurityFile. Writing calls check names first, so a reserved or multi-line
 * name throws before the file is opened.
 */
#include "app/security_file.h"

#include <optional>

#include "app/password.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"

namespace tesmira {

using namespace revurov::platform;

// One entry per flag of a rights string, kRightsCount in all.
const std::array<TRightInfo, kRightsCount> kRights = {{
    {u"Tabelle \u00F6ffnen", u"Tabelle \u00F6ffnen", "cbOpenTableGrp", "cbOpenTableTbl"},
    {u"Datensatz anlegen", u"Datensatz anlegen", "cbInsertDatasetGrp", "cbInsertDatasetTbl"},
    {u"Datensatz bearbeiten", u"Datensatz bearbeiten", "cbEditDatasetGrp", "cbEditDatasetTbl"},
    {u"Datensatz l\u00F6schen", u"Datensatz l\u00F6schen", "cbEraseDatasetGrp", "cbEraseDatasetTbl"},
    {u"CAD Programm starten", u"CAD Programm starten", "cbCADExecGrp", "cbCADExecTbl"},
    {u"CAD-Zeichnung l\u00F6schen", u"CAD-Zeichnung l\u00F6schen", "cbCADEraseGrp", "cbCADEraseTbl"},
    {u"NC Programm starten", u"NC Programm starten", "cbNCExecGrp", "cbNCExecTbl"},
    {u"NC Programm l\u00F6schen", u"NC Programm l\u00F6schen", "cbNCEraseGrp", "cbNCEraseTbl"},
    {u"Externe Prg. starten", u"Externe Prog. starten", "cbExtExecGrp", "cbExtExecTbl"},
    {u"Externe Doku. l\u00F6schen", u"Externe Doku. l\u00F6schen", "cbExtEraseGrp", "cbExtEraseTbl"},
    {u"Externe Prg. aus Maske starten", u"Externe Prg. aus Maske starten", "cbStartExtPrgfromMaskGrp",
     "cbStartExtPrgfromMaskTbl"},
    {u"E-Mail senden", u"E-Mail senden", "cbSendEMailGrp", "cbSendEMailTbl"},
    {u"Inventor Baugruppe exportieren", u"Inventor Baugruppe exportieren", "cbInvASMExportGrp",
     "cbInvASMExportTbl"},
    {u"Index fortschreiben", u"Index fortschreiben", "cbIncRevisionGrp", "cbIncRevisionTbl"},
    {u"Report Designer starten", u"Report Designer starten", "cbStartReportGrp", "cbStartReportTbl"},
    {u"Report drucken", u"Report drucken", "cbPrintReportGrp", "cbPrintReportTbl"},
}};

namespace {

// One character per flag in box order, '1' for set and '0' for clear: set, clear, set gives "101".
std::u16string RightsToString(const TRightsBoxes& boxes) {
  std::u16string out;
  for (bool b : boxes) out.push_back(b ? u'1' : u'0');
  return out;
}

}  // namespace

std::u16string GroupRightsToString(const TRightsBoxes& boxes) { return RightsToString(boxes); }
std::u16string TableRightsToString(const TRightsBoxes& boxes) { return RightsToString(boxes); }

void ApplyRights(std::u16string_view value, TRightsBoxes& boxes) {
  // Padding to sixteen equals the six "1" added to a ten-flag value, and
  // keeps a shorter value from being read past its end.
  std::u16string v(value);
  if (v.size() < kRightsCount) v.append(kRightsCount - v.size(), u'1');
  for (size_t i = 0; i < kRightsCount; ++i) {
    const char16_t c = v[i];
    // Any digit other than '0' counts as set; any other character throws, with the boxes before it
    // already updated, and characters past kRightsCount are ignored.
    if (c < u'0' || c > u'9') throw EConvertError(Format(SInvalidInteger, {std::u16string(1, c)}));
    boxes[i] = c != u'0';
  }
}

void SplitGroupList(std::u16string_view text, std::vector<std::u16string>& list) {
  // Names are upper-cased and each must end in ';': "Cad;Nc;" gives CAD and NC, while text after
  // the last ';' is dropped, so "Cad;Nc" gives only CAD. Results are appended to the list, not
  // replacing it.
  const std::u16string upper = AnsiUpperCase(text);
  size_t start = 0;
  for (size_t semi = upper.find(u';'); semi != std::u16string::npos; semi = upper.find(u';', start)) {
    list.push_back(upper.substr(start, semi - start));
    start = semi + 1;
  }
}

std::vector<std::u16string> SplitGroupList(std::u16string_view text) {
  std::vector<std::u16string> list;
  SplitGroupList(text, list);
  return list;
}

std::u16string JoinGroupList(const std::vector<std::u16string>& groups) {
  std::u16string out;
  // Every name gets a trailing ';', the form SplitGroupList reads back in full; an empty list
  // gives an empty string.
  for (const auto& g : groups) out += g + u";";
  return out;
}

// Compared case-folded, so any spelling of the configuration section's name is reserved.
bool IsReservedName(std::u16string_view name) { return FoldSameText(name, kConfigSection); }

void CheckLineFree(std::u16string_view name) {
  // A line break would split the name across lines of the INI text.
  if (name.find_first_of(u"\r\n") != std::u16string_view::npos) throw Exception(SLineBreakInName);
}

void CheckEntryName(std::u16string_view name) {
  // A user or group of this name would overwrite or erase the administrator.
  if (IsReservedName(name)) throw Exception(Format(SReservedName, {std::u16string(name)}));
  CheckLineFree(name);
}

namespace {

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";

// Length of the well-formed UTF-8 sequence at bytes[i], or 0.
size_t Utf8SequenceAt(std::string_view bytes, size_t i) {
  const auto c0 = static_cast<uint8_t>(bytes[i]);
  if (c0 < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    length = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    length = 3;
    if (c0 == 0xE0) low = 0xA0;   // no overlong form
    if (c0 == 0xED) high = 0x9F;  // no surrogate
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    length = 4;
    if (c0 == 0xF0) low = 0x90;
    if (c0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the bytes counts as malformed.
  if (bytes.size() - i < length) return 0;
  const auto c1 = static_cast<uint8_t>(bytes[i + 1]);
  // The Latin-1 byte E9 followed by a space fails here, since the second byte must lie in 80..BF.
  if (c1 < low || c1 > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<uint8_t>(bytes[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Keeps the first copy of each section and of each key in it; later copies
// add only what the first lacks.
void MergeDuplicates(TMemIniFile& ini) {
  TStringList lines;
  ini.GetStrings(lines);
  struct Section {
    std::u16string header;
    std::vector<std::u16string> lines;
  };
  std::vector<Section> sections;
  Section* current = nullptr;
  bool merged = false;
  // Only a line with "=" holds a key, as the INI reads it: a bare "PW" line
  // taken for the key dropped the "PW=" written behind it.
  auto key_of = [](std::u16string_view line) -> std::optional<std::u16string_view> {
    const size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) return std::nullopt;
    return line.substr(0, eq);
  };
  // Lines ahead of the first header belong to no section and are left out of a rebuilt file.
  for (int i = 0; i < lines.Count(); ++i) {
    const std::u16string& line = lines[i];
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
      const std::u16string_view name = std::u16string_view(line).substr(1, line.size() - 2);
      current = nullptr;
      for (Section& s : sections) {
        // Names compare case-folded; a repeated header makes the first copy current again, so its
        // new keys join that copy.
        if (FoldSameText(std::u16string_view(s.header).substr(1, s.header.size() - 2), name)) current = &s;
      }
      if (current) {
        merged = true;
      } else {
        sections.push_back(Section{line, {}});
        current = &sections.back();
      }
      continue;
    }
    if (!current) continue;
    const std::optional<std::u16string_view> key = key_of(line);
    bool known = false;
    for (const std::u16string& l : current->lines) {
      const std::optional<std::u16string_view> other = key_of(l);
      // A line without '=' never matches, so every such line is kept.
      known = known || (key && other && FoldSameText(*other, *key));
    }
    if (known) {
      merged = true;
      continue;
    }
    current->lines.push_back(line);
  }
  // Nothing is rewritten unless a duplicate was found, so an untouched file keeps its empty and
  // leading lines.
  if (!merged) return;
  TStringList out;
  for (const Section& s : sections) {
    out.Add(s.header);
    for (const std::u16string& l : s.lines) out.Add(l);
  }
  ini.SetStrings(out);
}

// Passes the text through a string list's split and join so its line breaks take the form
// TStringList gives.
std::u16string LinesText(std::u16string_view text) {
  TStringList lines;
  lines.SetText(text);
  return lines.Text();
}

bool IsUtf8File(const std::string& bytes) {
  try {
    // Only the exception matters; the decoded text is discarded.
    DecodeText(bytes, TTextEncoding::Utf8);
    return true;
  } catch (const EEncodingError&) {
    return false;
  }
}

// The original of a file about to be repaired stays beside it as name +
// ".bak": a repair guesses, and the guess can be checked against it.
void KeepOriginal(const std::string& path, const std::string& bytes) {
  TFileInfo info;
  // The backup takes the file's current permissions, or the security file default when they can't
  // be read.
  const uint32_t mode = FileOps().GetInfo(path, info) == 0 ? info.Permissions : kSecurityFilePermissions;
  ReplaceFileAtomically(path + Utf16ToUtf8(kBackupSuffix), bytes, FileOps(), mode);
}

void KeepOriginalOfRepair(const std::string& path) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  // A backup is made only when the disk file exists and isn't valid UTF-8, that is, when opening
  // it needed a repair.
  if (bytes && !IsUtf8File(*bytes)) KeepOriginal(path, *bytes);
}

}  // namespace

std::u16string RepairedText(std::string_view bytes) {
  // Text with a UTF-16 byte order mark is decoded whole and a UTF-8 mark is dropped. Otherwise
  // well-formed UTF-8 runs convert as UTF-8 and every other byte alone through the system ANSI
  // code page: for the bytes "Gr", FC, C3 A9, the run "Gr" converts, then FC by code page, then C3
  // A9 as UTF-8.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return DecodeText(bytes).Text;
  if (bytes.starts_with(kBomUtf8)) bytes.remove_prefix(kBomUtf8.size());
  std::u16string out;
  size_t run = 0;  // start of the well-formed bytes not yet converted
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = Utf8SequenceAt(bytes, i);
    if (length > 0) {
      i += length;
      continue;
    }
    // The pending run is flushed before the stray byte so the output keeps the bytes' order.
    out += Utf8ToUtf16(bytes.substr(run, i - run));
    out += CodePageToUnicode(bytes.substr(i, 1), SystemAnsiCodePage());
    run = ++i;
  }
  out += Utf8ToUtf16(bytes.substr(run));
  return out;
}

std::unique_ptr<TMemIniFile> OpenSecurityFile(const std::u16string& file_name, TEncodingRepair repair) {
  const std::string path = ToOsPath(file_name);
  const std::optional<std::string> bytes = ReadFileBytes(path);
  std::u16string text;
  // When the file can't be read, the INI starts empty under the given name.
  if (bytes) {
    try {
      text = DecodeText(*bytes, TTextEncoding::Utf8).Text;
    } catch (const EEncodingError&) {
      // rpNone passes the decoding error on, rpInMemory repairs only the loaded copy, and
      // rpRewrite also keeps the original as a backup and writes the repaired text back.
      if (repair == TEncodingRepair::rpNone) throw;
      text = LinesText(RepairedText(*bytes));
      if (repair == TEncodingRepair::rpRewrite) {
        KeepOriginal(path, *bytes);
        ReplaceFileAtomically(path, EncodeText(text, TTextEncoding::Utf8, true), FileOps(), kSecurityFilePermissions);
      }
    }
  }
  TStringList lines;
  lines.SetText(text);
  auto ini = std::make_unique<TMemIniFile>(file_name, TTextEncoding::Utf8, lines);
  // Merging after every load means reads see the first copy of a duplicated key.
  MergeDuplicates(*ini);
  return ini;
}

void SaveSecurityFile(const TMemIniFile& ini) {
  TStringList lines;
  ini.GetStrings(lines);
  // The whole INI is written as UTF-8 through an atomic replace with the security file
  // permissions.
  ReplaceFileAtomically(ToOsPath(ini.FileName()), EncodeText(lines.Text(), TTextEncoding::Utf8, true), FileOps(),
                        kSecurityFilePermissions);
}

namespace {

// Users and groups are sections alike.
void EraseEntry(const std::u16string& file_name, std::u16string_view name) {
  CheckEntryName(name);
  const auto ini = OpenSecurityFile(file_name, TEncodingRepair::rpNone);
  ini->EraseSection(name);
  SaveSecurityFile(*ini);
}

}  // namespace

// Folder and file name are joined as they are, with no separator added.
TSecurityData::TSecurityData(std::u16string db_folder) : file_name_(std::move(db_folder) + kSecurityFileName) {}

bool TSecurityData::Exists() const { return FileExists(std::u16string_view(file_name_)); }

TAdminEntry TSecurityData::ReadAdmin() const {
  TAdminEntry e;
  // A missing file yields an empty entry rather than an error; a file that isn't UTF-8 is read
  // through an in-memory repair.
  if (!Exists()) return e;
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpInMemory);
  e.Admin = ini->ReadString(kConfigSection, u"Admin", u"");
  e.Password = LoadAdminPassword(*ini, kConfigSection);
  return e;
}

bool TSecurityData::RepairEncoding() {
  const std::optional<std::string> bytes = ReadFileBytes(ToOsPath(file_name_));
  // Returns false when the file can't be read or is already UTF-8; otherwise the repaired text
  // replaces it, with the original kept as a backup.
  if (!bytes || IsUtf8File(*bytes)) return false;
  OpenSecurityFile(file_name_, TEncodingRepair::rpRewrite);
  return true;
}

void TSecurityData::SaveAdmin(std::u16string_view admin, std::u16string_view password) {
  // Only line breaks are checked: the administrator's name is a value in the configuration
  // section, not a section name.
  CheckLineFree(admin);
  // The repair and the change go out in one write: a repaired file written
  // ahead of a save that then failed was no longer the file it had been.
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpInMemory);
  ini->WriteString(kConfigSection, u"Admin", admin);
  StoreAdminPassword(*ini, kConfigSection, password);
  // Must run before the save, while the disk still holds the original bytes.
  KeepOriginalOfRepair(ToOsPath(file_name_));
  SaveSecurityFile(*ini);
}

TUserEntry TSecurityData::ReadUser(std::u16string_view user) const {
  // No repair here: a file that isn't valid UTF-8 makes this throw.
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpNone);
  TUserEntry e;
  e.Password = LoadScrambled(*ini, user);
  // A user without a "Setup" key reads as true.
  e.Setup = ini->ReadBool(user, u"Setup", true);
  SplitGroupList(ini->ReadString(user, u"Gruppe", u""), e.Groups);
  return e;
}

void TSecurityData::WriteUser(std::u16string_view user, const TUserEntry& entry) {
  CheckEntryName(user);
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpNone);
  StoreScrambled(*ini, user, entry.Password);
  ini->WriteBool(user, u"Setup", entry.Setup);
  ini->WriteString(user, u"Gruppe", JoinGroupList(entry.Groups));
  SaveSecurityFile(*ini);
}

void TSecurityData::EraseUser(std::u16string_view user) { EraseEntry(file_name_, user); }

void TSecurityData::LoadTableRights(std::u16string_view group, std::u16string_view table,
                                    TRightsBoxes& boxes) const {
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpNone);
  // A table without a key gets kAllRightsDefault, read through ApplyRights like any stored value.
  ApplyRights(ini->ReadString(group, table, kAllRightsDefault), boxes);
}

void TSecurityData::WriteTableRights(std::u16string_view group, const std::vector<std::u16string>& tables,
                                     std::u16string_view rights) {
  CheckEntryName(group);
  // Every name is checked before the file is opened, so one bad table name writes none; an empty
  // list returns without touching the file.
  for (const auto& t : tables) CheckLineFree(t);
  if (tables.empty()) return;
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpNone);
  try {
    for (const auto& t : tables) ini->WriteString(group, t, rights);
  } catch (...) {
    // Keys written before the failure are saved, then the exception is passed on.
    SaveSecurityFile(*ini);
    throw;
  }
  SaveSecurityFile(*ini);
}

void TSecurityData::DeleteTableRights(std::u16string_view group, std::u16string_view table) {
  CheckEntryName(group);
  const auto ini = OpenSecurityFile(file_name_, TEncodingRepair::rpNone);
  ini->DeleteKey(group, table);
  SaveSecurityFile(*ini);
}

void TSecurityData::EraseGroup(std::u16string_view group) { EraseEntry(file_name_, group); }

}  // namespace tesmira
