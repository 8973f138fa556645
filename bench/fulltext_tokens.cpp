// Tokenizing 10^5 documents of 1 KiB (512 UTF-16 units of German-like
// text: words with umlauts and capitals, spaces, punctuation, digits) with
// the fulltext filter chain of a table - a category separator on the
// default separator categories, then lower-case mapping for locale 1031 -
// against the peer: ICU's word break iterator for "de" over the same texts,
// each word lower-cased with u_strToLower. Both count the words and their
// code units. 1,000 distinct documents are cycled 100 times.
#include <benchmark/benchmark.h>

#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "server/engines/fulltext_filters.h"
#include "server/engines/fulltext_table_engine.h"
#include "support/fulltext_table.h"

namespace {

using namespace revurov;

// Every run steps through these texts with d % kDistinct, so each of the 1,000 documents is used
// 100,000 / 1,000 = 100 times per iteration.
constexpr int kDistinct = 1000;
constexpr int kDocuments = 100'000;
// Length of every document in UTF-16 code units; at 2 bytes each, one iteration of either run
// covers 100,000 × 512 × 2 = 102,400,000 bytes.
constexpr size_t kUnits = 512;

// The vector is built once, on the first call, and the same one is returned after that; the fixed
// seed gives both runs identical texts.
const std::vector<std::u16string>& Documents() {
  static const std::vector<std::u16string> docs = [] {
    const std::u16string words[] = {u"Der",       u"die",      u"das",     u"Stra\u00DFe", u"\u00C4rger",
                                    u"Gr\u00FC\u00DFe", u"Haus",  u"und",     u"oder",   u"Datenbank",
                                    u"Sicherheit", u"Tabelle", u"\u00F6ffnen", u"Report", u"drucken",
                                    u"Benutzer",  u"Gruppe",   u"2024",    u"Zugriff", u"M\u00FCller"};
    const std::u16string gaps[] = {u" ", u" ", u" ", u", ", u". ", u" - ", u"; ", u"! ", u" (", u") "};
    std::mt19937 random(163);
    std::vector<std::u16string> out;
    for (int d = 0; d < kDistinct; ++d) {
      std::u16string text;
      // Appends a word and then a gap until the text holds at least 512 units; the resize then
      // cuts the overshoot, so a document can end inside a word or a gap.
      while (text.size() < kUnits) {
        text += words[random() % std::size(words)];
        text += gaps[random() % std::size(gaps)];
      }
      text.resize(kUnits);
      out.push_back(std::move(text));
    }
    return out;
  }();
  return docs;
}

// Token source holding a single token, the whole current document: NextToken returns it once and
// then nullptr until Reset clears given.
class TDocumentSource final : public TnxBaseTokenSourceCursorEngine {
public:
  TDocumentSource() : TnxBaseTokenSourceCursorEngine(nullptr) {}
  void Reset() override { given = false; }
  InxTokenRef NextToken() override {
    if (given) return nullptr;
    given = true;
    return token;
  }
  InxTokenRef token;
  bool given = false;
};

void TokenizeOurs(benchmark::State& state) {
  testing::TFulltextShape shape;
  // The separator filter is added before the lower-case filter, so the mapping applies to the
  // pieces the separator yields.
  shape.Configure = [](TnxFulltextDescriptor& aFulltext) {
    TnxFulltextIndexDescriptor* index = aFulltext.AddFulltextIndex(u"");
    auto& filters = index->TokenFilterHub();
    filters.AddTokenFilter(u"Split", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo());
    filters.AddTokenFilter(u"Lower", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo())
        ->AddLocaleDescriptor()
        ->SetLocale(1031);
    static_cast<TnxBitArrayTokenIndexDescriptor*>(index->TokenIndexHub().AddTokenIndex(u""))->AddIndex(0);
  };
  testing::TFulltextTable table(shape);
  TDocumentSource source;
  auto chain = TnxTokenFilterHubCursorEngine::CreateFor(nullptr, *table.Fulltext().FulltextIndex(0).TokenFilterHub(),
                                                        source);
  // Tokens for all 1,000 documents are made before timing starts, so creating them is not
  // measured.
  std::vector<InxTokenRef> tokens;
  for (const std::u16string& doc : Documents()) tokens.push_back(TnxToken::New(doc, 0, 0));
  int64_t words = 0, units = 0;
  for (auto _ : state) {
    for (int d = 0; d < kDocuments; ++d) {
      source.token = tokens[size_t(d % kDistinct)];
      // Reset comes before each document so the chain starts over on the token just placed in the
      // source.
      chain->Reset();
      while (InxTokenRef token = chain->NextToken()) {
        ++words;
        units += int64_t(token->TokenText().size());
      }
    }
  }
  // words and units add up over all iterations, so dividing by the iteration count gives the
  // totals of one pass over 100,000 documents.
  state.counters["words"] = double(words) / double(state.iterations());
  state.counters["units"] = double(units) / double(state.iterations());
  state.SetBytesProcessed(state.iterations() * kDocuments * int64_t(kUnits) * 2);
}

void TokenizeIcu(benchmark::State& state) {
  std::vector<std::u16string> docs = Documents();
  UErrorCode err = U_ZERO_ERROR;
  // The iterator is opened without text and pointed at each document in turn with ubrk_setText.
  UBreakIterator* words = ubrk_open(UBRK_WORD, "de", nullptr, 0, &err);
  if (U_FAILURE(err)) {
    state.SkipWithError("ubrk_open");
    return;
  }
  // A buffer of 1,024 units, twice the document length, leaves room for lower-casing that makes a
  // word longer.
  std::u16string lower(kUnits * 2, u'\0');
  int64_t count = 0, units = 0;
  for (auto _ : state) {
    for (int d = 0; d < kDocuments; ++d) {
      const std::u16string& doc = docs[size_t(d % kDistinct)];
      // ICU functions return at once when the error code passed in is already a failure, so it is
      // cleared before each call.
      err = U_ZERO_ERROR;
      ubrk_setText(words, doc.data(), int32_t(doc.size()), &err);
      int32_t start = ubrk_first(words);
      for (int32_t end = ubrk_next(words); end != UBRK_DONE; start = end, end = ubrk_next(words)) {
        // The rule status is that of the boundary just reached, so it classifies the segment from
        // start to end; UBRK_WORD_NONE segments are spaces and punctuation and are not counted.
        if (ubrk_getRuleStatus(words) == UBRK_WORD_NONE) continue;
        err = U_ZERO_ERROR;
        const int32_t n = u_strToLower(lower.data(), int32_t(lower.size()), doc.data() + start, end - start, "de",
                                       &err);
        ++count;
        // n is the length of the lower-cased word as u_strToLower reports it, counted even if it
        // did not fit the buffer.
        units += n;
      }
    }
  }
  ubrk_close(words);
  state.counters["words"] = double(count) / double(state.iterations());
  state.counters["units"] = double(units) / double(state.iterations());
  state.SetBytesProcessed(state.iterations() * kDocuments * int64_t(kUnits) * 2);
}

BENCHMARK(TokenizeOurs)->Name("tokenize/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(TokenizeIcu)->Name("tokenize/icu")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
