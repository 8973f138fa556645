/*
 * Token filters of the cursor half: each filter reads tokens from a source (an extractor's
 * redirector or the filter before it) and hands out tokens of its own or the input token itself. A
 * filter class is found by name, with "TableEngine" swapped for "CursorEngine" in its table
 * engine's class name. A hub chains its filters so that each reads from the one before, and the
 * hub's own source ends at the last. Separator filters cut a token's text into pieces at one
 * character or at Unicode categories, with surrogate pairs taken whole. Transformer and
 * string-replace filters rewrite the text, and pass the input token on when its text stays the
 * same.
 */
#include "server/engines/fulltext_filters.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/locale_text.h"
#include "platform/rtl/rtl_exception.h"
#include "server/engines/fulltext_engine_base.h"
#include "server/engines/fulltext_table_engine.h"

namespace revurov {

// Registry of filter cursor classes; FilterClassFor looks up classes in it through ClassInfo.
constinit TnxClassRegistry nxTokenFilterCursorEngines;

namespace {

// The name comes from nxReplaceEngineWord; a class that is not found, or has no Create, raises
// through nxRaiseUnknownEngine with the kind "TokenFilter" and that name.
const TnxTokenFilterCursorEngineClass& FilterClassFor(const TnxBaseTokenFilterTableEngine& aTableEngine) {
  const std::u16string name = nxReplaceEngineWord(aTableEngine.ClassName(), u"TableEngine", u"CursorEngine");
  const auto* engineClass =
      nxFindClassAs<TnxTokenFilterCursorEngineClass>(TnxBaseTokenFilterCursorEngine::ClassInfo(), name);
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxBaseTokenFilterCursorEngineException>(u"TokenFilter", name);
  return *engineClass;
}

// UTF-16 surrogate ranges: high units open a pair and low units close it.
bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// ---- TnxBaseTokenFilterCursorEngine ----

std::unique_ptr<TnxBaseTokenFilterCursorEngine> TnxBaseTokenFilterCursorEngine::CreateFor(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenFilterTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource) {
  // A filter outside a hub is made with a null hub.
  return FilterClassFor(aTableEngine).Create(aParent, aTableEngine, aTokenSource, nullptr);
}

std::unique_ptr<TnxBaseTokenFilterCursorEngine> TnxBaseTokenFilterCursorEngine::CreateFor(
    TnxTokenFilterHubCursorEngine& aParentHub, TnxBaseTokenFilterTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource) {
  // Inside a hub, the filter takes the hub's fulltext index cursor engine as parent and the hub
  // itself as its hub.
  return FilterClassFor(aTableEngine)
      .Create(aParentHub.ParentFulltextIndexCursorEngine(), aTableEngine, aTokenSource, &aParentHub);
}

// ---- TnxTokenFilterHubCursorEngine ----

TnxTokenFilterHubCursorEngine::TnxTokenFilterHubCursorEngine(TnxFulltextIndexCursorEngine* aParent,
                                                             TnxBaseTokenFilterTableEngine& aTableEngine,
                                                             TnxBaseTokenSourceCursorEngine& aTokenSource,
                                                             TnxTokenFilterHubCursorEngine* aHub)
    : TnxBaseTokenFilterCursorEngine(aParent, aTableEngine, aTokenSource, aHub),
      tfhceTokenFilterHubTableEngine(dynamic_cast<TnxTokenFilterHubTableEngine&>(aTableEngine)),
      tfhceTokenSource(&aTokenSource) {}

TnxTokenFilterHubCursorEngine::~TnxTokenFilterHubCursorEngine() {
  // The later filters read from the earlier ones: free them last first.
  while (!tfhceTokenFilters.empty()) tfhceTokenFilters.pop_back();
}

std::unique_ptr<TnxTokenFilterHubCursorEngine> TnxTokenFilterHubCursorEngine::CreateFor(
    TnxFulltextIndexCursorEngine* aParent, TnxTokenFilterHubTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource) {
  // The general factory builds the engine. If the engine is not a hub, the throw leaves it owned
  // by this unique_ptr, so it is freed. Ownership moves to the typed pointer only after the cast
  // succeeded.
  std::unique_ptr<TnxBaseTokenFilterCursorEngine> engine =
      TnxBaseTokenFilterCursorEngine::CreateFor(aParent, aTableEngine, aTokenSource);
  auto* hub = dynamic_cast<TnxTokenFilterHubCursorEngine*>(engine.get());
  if (!hub) throw platform::EInvalidCast(platform::SInvalidCast);
  engine.release();
  return std::unique_ptr<TnxTokenFilterHubCursorEngine>(hub);
}

void TnxTokenFilterHubCursorEngine::Build() {
  // The base Build runs before the chain is made.
  TnxBaseTokenFilterCursorEngine::Build();
  CreateTokenFilters();
}

// Filter 0 reads the hub's own source, and filter i reads filter i-1. tfhceTokenSource ends at the
// last filter, or stays at the hub's source when the count is 0.
void TnxTokenFilterHubCursorEngine::CreateTokenFilters() {
  const int32_t count = tfhceTokenFilterHubTableEngine.TokenFilterCount();
  tfhceTokenFilters.reserve(static_cast<size_t>(count));
  TnxBaseTokenSourceCursorEngine* source = &TokenSource();
  for (int32_t i = 0; i < count; ++i) {
    tfhceTokenFilters.push_back(TnxBaseTokenFilterCursorEngine::CreateFor(
        *this, *tfhceTokenFilterHubTableEngine.tfhteGetTokenFilter(i), *source));
    source = tfhceTokenFilters.back().get();
  }
  tfhceTokenSource = source;
}

// ---- separators ----

TnxBaseSeparatorTokenFilterCursorEngine::TnxBaseSeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenFilterTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource, TnxTokenFilterHubCursorEngine* aHub)
    : TnxBaseTokenFilterCursorEngine(aParent, aTableEngine, aTokenSource, aHub) {
  // Only a separator descriptor sets the distance; with any other descriptor the field keeps its
  // default.
  if (auto* d = dynamic_cast<TnxBaseSeparatorTokenFilterDescriptor*>(&aTableEngine.TokenFilterDescriptor()))
    bstfceSeparatorDistance = d->SeparatorDistance();
}

void TnxBaseSeparatorTokenFilterCursorEngine::Reset() {
  // The pending token is dropped, so the next call starts on a fresh token from the source.
  bstfceInputToken.Reset();
  bstfceInputPos = 0;
  TnxBaseTokenFilterCursorEngine::Reset();
}

// Loops until it has a piece, moving to the next input token when one is used up. Example with
// separator ' ', input distance 1 and separator distance 2 on "ab  cd": first call gives "ab" with
// distance 1 and leaves the position at 2. Second call skips to 4, raises the distance to
// max(1,2)=2 and gives "cd". Trailing or all-separator text yields no piece, and the loop moves
// on.
InxTokenRef TnxBaseSeparatorTokenFilterCursorEngine::NextToken() {
  InxTokenRef result;
  while (!result) {
    if (!bstfceInputToken) {
      bstfceInputToken = TokenSource().NextToken();
      if (!bstfceInputToken) return nullptr;
      bstfceInputPos = 0;
      bstfceNextDistance = bstfceInputToken->TokenDistance();
    }
    const std::u16string& text = bstfceInputToken->TokenText();
    const size_t length = text.size();
    // A pair cut short by the end of the text still ends there.
    const size_t start = std::min(SkipSeparators(text, bstfceInputPos), length);
    // Any skipped separators, leading ones included, raise the piece's distance to at least
    // bstfceSeparatorDistance.
    if (start > bstfceInputPos) bstfceNextDistance = std::max(bstfceNextDistance, bstfceSeparatorDistance);
    bstfceInputPos = std::min(FindSeparator(text, start), length);
    // The same token object goes on, not a copy.
    if (start == 0 && bstfceInputPos == length) {
      // No separator at all (the empty token too): the token goes on as it is.
      result = std::move(bstfceInputToken);
      bstfceInputToken.Reset();
      break;
    }
    // Pieces come from the recycler and keep the input token's field number.
    if (bstfceInputPos > start)
      result = bstfceTokens.Make(std::u16string_view(text).substr(start, bstfceInputPos - start),
                                 bstfceNextDistance, bstfceInputToken->TokenField());
    // When text is left, the next piece in this token has distance 1 unless skipped separators
    // raise it.
    if (bstfceInputPos >= length)
      bstfceInputToken.Reset();
    else
      bstfceNextDistance = 1;
  }
  return result;
}

size_t TnxBaseSeparatorTokenFilterCursorEngine::SkipSeparators(const std::u16string& aText, size_t aPos) const {
  // IsSeparatorAt sets units to 1 or 2, so both loops advance by whole characters, surrogate pairs
  // included.
  size_t units = 1;
  while (aPos < aText.size() && IsSeparatorAt(aText, aPos, units)) aPos += units;
  return aPos;
}

size_t TnxBaseSeparatorTokenFilterCursorEngine::FindSeparator(const std::u16string& aText, size_t aPos) const {
  size_t units = 1;
  while (aPos < aText.size() && !IsSeparatorAt(aText, aPos, units)) aPos += units;
  return aPos;
}

TnxWideCharSeparatorTokenFilterCursorEngine::TnxWideCharSeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenFilterTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource, TnxTokenFilterHubCursorEngine* aHub)
    : TnxBaseSeparatorTokenFilterCursorEngine(aParent, aTableEngine, aTokenSource, aHub) {
  // Only a wide-char separator descriptor sets the separator unit; with any other descriptor the
  // field keeps its default.
  if (auto* d = dynamic_cast<TnxWideCharSeparatorTokenFilterDescriptor*>(&aTableEngine.TokenFilterDescriptor()))
    wcstfceSeparatorChar = d->SeparatorChar();
}

// Compares single code units only; no surrogate handling is needed for one separator unit.
size_t TnxWideCharSeparatorTokenFilterCursorEngine::SkipSeparators(const std::u16string& aText, size_t aPos) const {
  while (aPos < aText.size() && aText[aPos] == wcstfceSeparatorChar) ++aPos;
  return aPos;
}

size_t TnxWideCharSeparatorTokenFilterCursorEngine::FindSeparator(const std::u16string& aText, size_t aPos) const {
  // A start at or past the end comes back unchanged; NextToken clamps it to the length.
  if (aPos >= aText.size()) return aPos;
  const size_t at = std::u16string_view(aText).find(wcstfceSeparatorChar, aPos);
  return at == std::u16string_view::npos ? aText.size() : at;
}

TnxCategorySeparatorTokenFilterCursorEngine::TnxCategorySeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenFilterTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource, TnxTokenFilterHubCursorEngine* aHub)
    : TnxBaseSeparatorTokenFilterCursorEngine(aParent, aTableEngine, aTokenSource, aHub) {
  if (auto* d = dynamic_cast<TnxCategorySeparatorTokenFilterDescriptor*>(&aTableEngine.TokenFilterDescriptor()))
    cstfceSeparatorCategories = d->SeparatorCategories();
  // The tables load here, at cursor open, not inside the first update.
  nxLoadCharacterCategories();
  // 0x10000/64 = 1024 words give one bit per UTF-16 unit. The 0x100 flags mark pages of 256 units
  // each.
  cstfceUnitBits.assign(0x10000 / 64, 0);
  cstfcePageKnown.assign(0x100, 0);
  // ScanWhile answers units below 128 from the page's first two words.
  LearnPage(0);
}

// Page p covers units p*256 to p*256+255. For example, page 3 is 0x300–0x3FF, whose bits sit in
// words 12 to 15.
void TnxCategorySeparatorTokenFilterCursorEngine::LearnPage(size_t aPage) const {
  for (uint32_t c = uint32_t(aPage) << 8, end = c + 0x100; c < end; ++c)
    if (nxCharInCategories(static_cast<char16_t>(c), cstfceSeparatorCategories))
      cstfceUnitBits[c >> 6] |= uint64_t{1} << (c & 63);
  cstfcePageKnown[aPage] = 1;
}

bool TnxCategorySeparatorTokenFilterCursorEngine::IsSeparator(char16_t aChar) const { return UnitIsSeparator(aChar); }

int TnxCategorySeparatorTokenFilterCursorEngine::PairIsSeparator(const char16_t* aText, size_t aPos,
                                                                 size_t aLength) const {
  const char16_t c = aText[aPos];
  // -1 unless a high surrogate is followed, inside aLength, by a low one; a lone surrogate is then
  // judged as a single unit by its caller.
  if (!IsHighSurrogate(c) || aPos + 1 >= aLength || !IsLowSurrogate(aText[aPos + 1])) return -1;
  // Example: D801 DC37 gives 0x10000 + (1 << 10) + 0x37 = 0x10437.
  const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(aText[aPos + 1]) - 0xDC00);
  return nxCodePointInCategories(cp, cstfceSeparatorCategories) ? 1 : 0;
}

bool TnxCategorySeparatorTokenFilterCursorEngine::IsSeparatorAt(const std::u16string& aText, size_t aPos,
                                                                size_t& aUnits) const {
  const int pair = PairIsSeparator(aText.data(), aPos, aText.size());
  // A full pair counts as two units and is judged as one code point; any other unit is judged by
  // the unit table.
  aUnits = pair < 0 ? 1 : 2;
  return pair < 0 ? UnitIsSeparator(aText[aPos]) : pair == 1;
}

// Walks characters while each is (aSeparators) or is not a separator,
// answering as IsSeparatorAt would; only a surrogate leaves the table.
size_t TnxCategorySeparatorTokenFilterCursorEngine::ScanWhile(const std::u16string& aText, size_t aPos,
                                                             bool aSeparators) const {
  const char16_t* text = aText.data();
  const size_t length = aText.size();
  // Flipped so that a set bit means "go on".
  const uint64_t flip = aSeparators ? 0 : ~uint64_t{0};
  const uint64_t goLow = cstfceUnitBits[0] ^ flip, goHigh = cstfceUnitBits[1] ^ flip;
  while (aPos < length) {
    const char16_t c = text[aPos];
    if (c < 128) {
      // Units below 64 use word 0 and the rest use word 1. For example, 'A' (65) is bit 1 of word
      // 1.
      if (((c < 64 ? goLow : goHigh) >> (c & 63) & 1) == 0) break;
      ++aPos;
      continue;
    }
    // A high surrogate that opens a full pair is judged as one code point and stepped over as two
    // units; a lone one falls through to the unit test.
    if (IsHighSurrogate(c)) {
      const int pair = PairIsSeparator(text, aPos, length);
      if (pair >= 0) {
        if ((pair == 1) != aSeparators) break;
        aPos += 2;
        continue;
      }
    }
    if (UnitIsSeparator(c) != aSeparators) break;
    ++aPos;
  }
  return aPos;
}

size_t TnxCategorySeparatorTokenFilterCursorEngine::SkipSeparators(const std::u16string& aText, size_t aPos) const {
  // Both scans go through ScanWhile instead of the base loops, for its fast ASCII path.
  return ScanWhile(aText, aPos, true);
}

size_t TnxCategorySeparatorTokenFilterCursorEngine::FindSeparator(const std::u16string& aText, size_t aPos) const {
  return ScanWhile(aText, aPos, false);
}

// ---- transformers ----

InxTokenRef TnxTransformerTokenFilterCursorEngine::NextToken() {
  InxTokenRef token = TokenSource().NextToken();
  // Without a transformer, every token passes through unchanged.
  if (!token || !ttfceTransformer) return token;
  // One buffer for every token: a transformer that writes into it keeps its
  // room, and an unchanged text (the same token goes on) costs no memory.
  ttfceText.clear();
  ttfceTransformer->Transform(token->TokenText(), ttfceText);
  if (ttfceText == token->TokenText()) return token;
  return ttfceTokens.Make(ttfceText, token->TokenDistance(), token->TokenField());
}

void TnxBaseLocaleMappingTokenFilterCursorEngine::Build() {
  // When the descriptor is not a locale-mapping descriptor, ttfceTransformer is left as the base
  // Build set it.
  TnxTransformerTokenFilterCursorEngine::Build();
  auto* d = dynamic_cast<TnxBaseLocaleMappingTokenFilterDescriptor*>(&TokenFilterTableEngine().TokenFilterDescriptor());
  if (!d) return;
  TnxLocaleDescriptor* locale = d->GetUsedLocaleDescriptor();
  // Without a used locale descriptor, locale 0 is passed to the transformer.
  ttfceTransformer = InxWideStringTransformerRef(
      nxCreate<TnxWideStringLocaleMappingTransformer>(locale ? locale->Locale() : 0u, d->Flags()));
}

void TnxBaseFoldStringTokenFilterCursorEngine::Build() {
  TnxTransformerTokenFilterCursorEngine::Build();
  auto* d = dynamic_cast<TnxBaseFoldStringTokenFilterDescriptor*>(&TokenFilterTableEngine().TokenFilterDescriptor());
  if (!d) return;
  // When the descriptor is not a fold-string descriptor, ttfceTransformer is left as the base
  // Build set it.
  ttfceTransformer = InxWideStringTransformerRef(nxCreate<TnxWideStringFoldStringTransformer>(d->Flags()));
}

// ---- string replace ----

namespace {

// Folds only ASCII letters; AsciiSameText therefore compares any other character exactly.
char16_t AsciiUpper(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

bool AsciiSameText(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// Code unit by code unit, so the length and every position stay.
std::u16string UpperUnits(std::u16string_view aText) {
  std::u16string result(aText);
  for (char16_t& c : result) c = platform::AnsiUpperChar(c);
  return result;
}

// True when any unit has a different upper or lower form. A pattern without one, such as digits,
// skips the upper-cased copies.
bool HasLetterCase(std::u16string_view aText) noexcept {
  for (char16_t c : aText)
    if (platform::AnsiUpperChar(c) != c || platform::AnsiLowerChar(c) != c) return true;
  return false;
}

// Occurrences of aPattern in aText (or in its upper-cased form), left to
// right without overlap; at most one for aOnce. The replacements go into
// the unchanged text at the same positions.
std::u16string ReplaceOccurrences(const std::u16string& aText, const TnxStringReplaceTokenFilterItem& aItem,
                                  bool aOnce) {
  const std::u16string& pattern = aItem.srtfiOldPattern;
  // An empty pattern or empty text is returned as it is.
  if (pattern.empty() || aText.empty()) return aText;
  std::u16string upperText;
  std::u16string upperPattern;
  const std::u16string* searchText = &aText;
  const std::u16string* searchPattern = &pattern;
  // Searching upper-cased copies of the same length lets the positions found there cut the
  // original text.
  if (aItem.srtfiIgnoreCase && HasLetterCase(pattern)) {
    upperText = UpperUnits(aText);
    upperPattern = UpperUnits(pattern);
    searchText = &upperText;
    searchPattern = &upperPattern;
  }
  // Example: text "aXbxc", pattern "x" ignoring case, replacement "-". The search in "AXBXC" finds
  // 1 and 3, giving "a-b-c"; with aOnce the result is "a-bxc".
  size_t at = searchText->find(*searchPattern);
  if (at == std::u16string::npos) return aText;
  std::u16string result;
  result.reserve(aText.size());
  size_t from = 0;
  while (at != std::u16string::npos) {
    result.append(aText, from, at - from);
    result += aItem.srtfiNewPattern;
    // Moving past the whole match stops overlaps: "aaa" with pattern "aa" gives a single match.
    from = at + pattern.size();
    if (aOnce) break;
    at = searchText->find(*searchPattern, from);
  }
  result.append(aText, from, std::u16string::npos);
  return result;
}

}  // namespace

TnxStringReplaceTokenFilterCursorEngine::TnxStringReplaceTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine* aParent, TnxBaseTokenFilterTableEngine& aTableEngine,
    TnxBaseTokenSourceCursorEngine& aTokenSource, TnxTokenFilterHubCursorEngine* aHub)
    : TnxBaseTokenFilterCursorEngine(aParent, aTableEngine, aTokenSource, aHub) {
  // Items are copied from the descriptor in its order; any other descriptor leaves the list empty.
  if (auto* d = dynamic_cast<TnxStringReplaceTokenFilterDescriptor*>(&aTableEngine.TokenFilterDescriptor())) {
    srtfceItems.reserve(static_cast<size_t>(d->ItemCount()));
    for (int32_t i = 0; i < d->ItemCount(); ++i) srtfceItems.push_back(d->Item(i));
  }
}

// Items run in order, each on the previous item's result. srkWhole replaces only a whole-text
// match, folding ASCII only, while srkOne and srkAll fold case with AnsiUpperChar.
std::u16string TnxStringReplaceTokenFilterCursorEngine::Apply(const std::u16string& aText) const {
  std::u16string text = aText;
  for (const TnxStringReplaceTokenFilterItem& item : srtfceItems) {
    switch (item.srtfiReplaceKind) {
      case srkWhole:
        if (item.srtfiIgnoreCase ? AsciiSameText(text, item.srtfiOldPattern) : text == item.srtfiOldPattern)
          text = item.srtfiNewPattern;
        break;
      case srkOne:
        text = ReplaceOccurrences(text, item, true);
        break;
      case srkAll:
        text = ReplaceOccurrences(text, item, false);
        break;
    }
  }
  return text;
}

InxTokenRef TnxStringReplaceTokenFilterCursorEngine::NextToken() {
  InxTokenRef token = TokenSource().NextToken();
  // With no items, every token passes through.
  if (!token || srtfceItems.empty()) return token;
  std::u16string text = Apply(token->TokenText());
  // An unchanged text passes the input token itself. A changed one becomes a new token with the
  // same distance and field.
  if (text == token->TokenText()) return token;
  return TnxToken::New(std::move(text), token->TokenDistance(), token->TokenField());
}

}  // namespace revurov
