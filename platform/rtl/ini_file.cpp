/*
 * Holds an INI file in memory as an ordered list of sections, each an ordered list of trimmed
 * lines, and answers the runtime's INI calls on that list. Loading decodes the file through
 * ReadTextFile, splits it with TStringList and parses it in SetStrings; GetStrings renders the
 * list back and UpdateFile saves it through the file seam in the remembered encoding. Lookups go
 * through FindSection and FindKey, which take the first case-folded match. TIniFile reuses all of
 * this and writes the file after each change.
 */
#include "platform/rtl/ini_file.h"

#include "platform/locale_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/text.h"

namespace revurov::platform {

namespace {

std::u16string_view NameOf(std::u16string_view line) {
  const size_t eq = line.find(u'=');
  // A line without "=" has no name, so it never matches a key.
  return eq == std::u16string_view::npos ? std::u16string_view() : line.substr(0, eq);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

int32_t IniStrToIntDef(std::u16string_view s, int32_t default_value) {
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;  // leading blanks only, as Val
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  bool hex = false;
  if (i < s.size() && s[i] == u'$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  // A sign or prefix with no digits after it, such as "-" or "0x", gives the default.
  if (i >= s.size()) return default_value;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexDigit(s[i]) : (s[i] >= u'0' && s[i] <= u'9' ? s[i] - u'0' : -1);
    if (d < 0) return default_value;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Checking after every digit keeps v within 32 bits, so the 64-bit accumulator cannot wrap.
    if (v > 0xFFFFFFFFull) return default_value;
  }
  if (hex) {
    // Hex covers the whole 32-bit pattern.
    const auto pattern = static_cast<int32_t>(static_cast<uint32_t>(v));
    // A hex value is taken as a 32-bit pattern and then negated, for example "$FFFFFFFF" gives -1
    // and "-$1" also gives -1.
    return neg ? static_cast<int32_t>(0u - static_cast<uint32_t>(pattern)) : pattern;
  }
  if (neg) {
    // The negative range reaches one further than the positive range, so "-2147483648" is
    // accepted.
    if (v > 0x80000000ull) return default_value;
    return static_cast<int32_t>(-static_cast<int64_t>(v));
  }
  if (v > 0x7FFFFFFFull) return default_value;
  return static_cast<int32_t>(v);
}

TMemIniFile::TMemIniFile(std::u16string file_name, std::optional<TTextEncoding> encoding, TFileOps* ops)
    : file_name_(std::move(file_name)), ops_(ops) {
  // A forced encoding fixes both the encoding and the BOM choice before reading; otherwise both
  // are taken from what the file turned out to be.
  if (encoding) {
    encoding_ = *encoding;
    with_bom_ = *encoding != TTextEncoding::Ansi;
  }
  std::optional<TDecodedText> decoded = ReadTextFile(Utf16ToUtf8(file_name_), encoding, Ops());
  // A file that could not be read leaves the INI empty, keeping the forced encoding or ANSI.
  if (!decoded) return;
  if (!encoding) {
    encoding_ = decoded->Encoding;
    with_bom_ = decoded->HadBom;
  }
  TStringList lines;
  lines.SetText(decoded->Text);
  SetStrings(lines);
}

TMemIniFile::TMemIniFile(std::u16string file_name, TTextEncoding encoding, const TStringList& lines, TFileOps* ops)
    : file_name_(std::move(file_name)), ops_(ops), encoding_(encoding), with_bom_(encoding != TTextEncoding::Ansi) {
  SetStrings(lines);
}

void TMemIniFile::SetStrings(const TStringList& lines) {
  sections_.clear();
  Section* current = nullptr;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::u16string_view s = Trim(lines[i]);
    if (s.empty() || s[0] == u';') continue;
    // The size check keeps a lone "[" from being read as a section.
    if (s[0] == u'[' && s.back() == u']' && s.size() >= 2) {
      sections_.push_back(Section{std::u16string(s.substr(1, s.size() - 2)), {}});
      // current is re-taken after each push_back, so growth of sections_ never leaves it pointing
      // at freed storage.
      current = &sections_.back();
    } else if (current) {
      const size_t eq = s.find(u'=');
      if (eq == std::u16string_view::npos) {
        // Lines without "=" are kept so they round-trip through GetStrings, but FindKey never
        // matches them.
        current->lines.emplace_back(s);
      } else {
        current->lines.push_back(std::u16string(Trim(s.substr(0, eq))) + u"=" +
                                 std::u16string(Trim(s.substr(eq + 1))));
      }
    }
  }
}

void TMemIniFile::GetStrings(TStringList& lines) const {
  lines.Clear();
  for (const Section& s : sections_) {
    lines.Add(u"[" + s.name + u"]");
    for (const std::u16string& l : s.lines) lines.Add(l);
    // Each section is followed by an empty line.
    lines.Add(u"");
  }
}

const TMemIniFile::Section* TMemIniFile::FindSection(std::u16string_view name) const {
  for (const Section& s : sections_) {
    if (FoldSameText(s.name, name)) return &s;
  }
  return nullptr;
}

TMemIniFile::Section* TMemIniFile::FindSection(std::u16string_view name) {
  // The non-const overload reuses the const search and only removes const from its result.
  return const_cast<Section*>(static_cast<const TMemIniFile*>(this)->FindSection(name));
}

int TMemIniFile::FindKey(const Section& s, std::u16string_view ident) {
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const std::u16string_view line = s.lines[i];
    if (line.find(u'=') != std::u16string_view::npos && FoldSameText(NameOf(line), ident)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool TMemIniFile::SectionExists(std::u16string_view section) const { return FindSection(section) != nullptr; }

bool TMemIniFile::ValueExists(std::u16string_view section, std::u16string_view ident) const {
  const Section* s = FindSection(section);
  return s && FindKey(*s, ident) >= 0;
}

std::u16string TMemIniFile::ReadString(std::u16string_view section, std::u16string_view ident,
                                       std::u16string_view default_value) const {
  const Section* s = FindSection(section);
  if (s) {
    const int k = FindKey(*s, ident);
    if (k >= 0) {
      const std::u16string& line = s->lines[static_cast<size_t>(k)];
      // The value is everything after the first "=", so "a=b=c" reads "b=c" for key "a".
      return line.substr(line.find(u'=') + 1);
    }
  }
  return std::u16string(default_value);
}

int32_t TMemIniFile::ReadInteger(std::u16string_view section, std::u16string_view ident,
                                 int32_t default_value) const {
  const Section* s = FindSection(section);
  // A missing section or key returns the default at once; text present but not a valid number is
  // handled by IniStrToIntDef, which also returns the default.
  if (!s || FindKey(*s, ident) < 0) return default_value;
  return IniStrToIntDef(ReadString(section, ident, u""), default_value);
}

bool TMemIniFile::ReadBool(std::u16string_view section, std::u16string_view ident, bool default_value) const {
  // Any non-zero integer counts as true, for example "-1" or "$10".
  return ReadInteger(section, ident, default_value ? 1 : 0) != 0;
}

void TMemIniFile::ReadSection(std::u16string_view section, TStringList& idents) const {
  idents.Clear();
  const Section* s = FindSection(section);
  if (!s) return;
  for (const std::u16string& line : s->lines) {
    if (line.find(u'=') != std::u16string::npos) idents.Add(std::u16string(NameOf(line)));
  }
}

void TMemIniFile::ReadSections(TStringList& sections) const {
  sections.Clear();
  for (const Section& s : sections_) sections.Add(s.name);
}

void TMemIniFile::ReadSectionValues(std::u16string_view section, TStringList& lines) const {
  lines.Clear();
  const Section* s = FindSection(section);
  if (!s) return;
  for (const std::u16string& line : s->lines) lines.Add(line);
}

void TMemIniFile::WriteString(std::u16string_view section, std::u16string_view ident,
                              std::u16string_view value) {
  Section* s = FindSection(section);
  if (!s) {
    // A missing section is appended at the end under the name exactly as passed.
    sections_.push_back(Section{std::u16string(section), {}});
    s = &sections_.back();
  }
  std::u16string line = std::u16string(ident) + u"=" + std::u16string(value);
  const int k = FindKey(*s, ident);
  if (k >= 0) {
    // An existing key is replaced in place, keeping its position; a new one goes to the end of the
    // section.
    s->lines[static_cast<size_t>(k)] = std::move(line);
  } else {
    s->lines.push_back(std::move(line));
  }
}

void TMemIniFile::WriteInteger(std::u16string_view section, std::u16string_view ident, int32_t value) {
  // WriteInteger and WriteBool go through the virtual WriteString, so in a TIniFile they also
  // write the file.
  WriteString(section, ident, Format(u"%d", {value}));
}

void TMemIniFile::WriteBool(std::u16string_view section, std::u16string_view ident, bool value) {
  WriteString(section, ident, value ? u"1" : u"0");
}

void TMemIniFile::EraseSection(std::u16string_view section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if (FoldSameText(it->name, section)) {
      // Only the first section of that name is removed; a later one with the same name then
      // becomes the one that is read.
      sections_.erase(it);
      return;
    }
  }
}

void TMemIniFile::DeleteKey(std::u16string_view section, std::u16string_view ident) {
  Section* s = FindSection(section);
  if (!s) return;
  const int k = FindKey(*s, ident);
  // Only the first matching key is removed.
  if (k >= 0) s->lines.erase(s->lines.begin() + k);
}

void TMemIniFile::UpdateFile() const {
  TStringList lines;
  GetStrings(lines);
  // A BOM is written only for a non-ANSI encoding. Ops() is resolved at each call, so without a
  // seam given at construction the process-wide one current at that moment is used.
  lines.SaveToFile(Utf16ToUtf8(file_name_), encoding_, with_bom_ && encoding_ != TTextEncoding::Ansi, Ops());
}

void TIniFile::WriteString(std::u16string_view section, std::u16string_view ident, std::u16string_view value) {
  // Each change rewrites the whole file at once.
  TMemIniFile::WriteString(section, ident, value);
  UpdateFile();
}

void TIniFile::EraseSection(std::u16string_view section) {
  TMemIniFile::EraseSection(section);
  UpdateFile();
}

void TIniFile::DeleteKey(std::u16string_view section, std::u16string_view ident) {
  TMemIniFile::DeleteKey(section, ident);
  UpdateFile();
}

}  // namespace revurov::platform
