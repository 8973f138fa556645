// W10: documents of 1 KiB of text (1024 ASCII characters: words of a
// 5000-word vocabulary, common words more often, with punctuation) inserted
// into a fresh table. Ours: ID (Word32, unique index) and Body
// (WideString 1024) with a fulltext index over Body (split on punctuation
// and separators, lower-cased) kept in a bit-array token index, loaded by
// batch inserts of 1000 in one transaction. SQLite: the same texts into an
// FTS5 table (unicode61, no diacritic removal) in one transaction; both
// split on the same characters. Two rows: "W10/fail-safe" (ours fail-safe,
// SQLite synchronous=FULL with WAL and with the rollback journal) and
// "W10/not-fail-safe" (ours not fail-safe, SQLite synchronous=OFF). The count is 10^5 documents with
// REVUROV_W10_DOCS=100000, 10^4 by default. Building the documents and the
// empty tables is not timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/server_bench_engine.h"
#include "bench/temp_folder.h"
#include "bench/workload_peers.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/token_index_descriptors.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/endian.h"
#include "server/cursors/server_table_cursor.h"
#include "server/server_database.h"

namespace {

using namespace revurov;

constexpr int kW10Units = 1024;
constexpr int kW10Batch = 1000;

// Reads REVUROV_W10_DOCS. An unset, unparsable or non-positive value falls back to 10000, since
// atoi gives 0 on text it cannot read. A positive count is rounded up to a whole number of
// batches, so every batch TW10Ours builds is full. For example, 2500 becomes (2500 + 999) / 1000 *
// 1000 = 3000.
int Documents() {
  const char* v = std::getenv("REVUROV_W10_DOCS");
  const int n = v ? std::atoi(v) : 10000;
  return n > 0 ? (n + kW10Batch - 1) / kW10Batch * kW10Batch : 10000;
}

// The documents of every run, made once.
const std::vector<std::string>& Texts() {
  // Built on the first call only and seeded with a fixed 10, so every repetition and both engines
  // index exactly the same documents.
  static const std::vector<std::string> texts = [] {
    std::mt19937 rng(10);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 5000; ++i) {
      std::string word;
      // Each vocabulary word has 3 to 10 lowercase letters, from 3 + rng() % 8.
      for (int j = 0, n = 3 + int(rng() % 8); j < n; ++j) word += char('a' + rng() % 26);
      vocabulary.push_back(word);
    }
    // A plain space is three of the nine joins, so it follows a word a third of the time.
    static const char* const kJoins[] = {" ", " ", " ", ", ", ". ", " - ", "; ", " (", ") "};
    std::vector<std::string> out;
    std::uniform_real_distribution<double> u(0, 1);
    for (int d = 0, n = Documents(); d < n; ++d) {
      std::string text;
      for (;;) {
        const double x = u(rng);
        // Squaring a uniform x in [0, 1) skews picks toward the front of the vocabulary. For
        // example, x = 0.5 gives index 1250, so the first quarter of the words is drawn half the
        // time. Because x < 1, the index stays below 5000.
        std::string word = vocabulary[size_t(x * x * double(vocabulary.size()))];
        // About one word in eight gets an upper-case first letter, by subtracting 32 from a
        // lowercase ASCII letter. This gives the lower-casing filter and unicode61 case folding
        // real work.
        if (rng() % 8 == 0) word[0] = char(word[0] - 32);
        // The first word of a document has no join before it.
        const std::string join = text.empty() ? "" : kJoins[rng() % std::size(kJoins)];
        // Stops before the text would pass 1024 characters; the word that would overflow is
        // dropped.
        if (text.size() + join.size() + word.size() > size_t(kW10Units)) break;
        text += join + word;
      }
      // Pads with spaces to exactly kW10Units, because TW10Ours copies all 1024 characters of
      // every text.
      text.resize(size_t(kW10Units), ' ');
      out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

[[noreturn]] void Fail(const char* aStep, uint32_t aCode) {
  std::fprintf(stderr, "W10/ours: %s answered %u\n", aStep, unsigned(aCode));
  std::abort();
}

struct TW10Ours {
  explicit TW10Ours(bool aFailSafe) : failSafe(aFailSafe) {
    database = server.OpenFolder(folder.path);
    if (!database) std::abort();
    TnxDataDictionary dict;
    // ID is field 0 and Body field 1; the index and extractor below refer to them by these
    // numbers.
    dict.FieldsDescriptor().AddField(u"ID", u"", nxtWord32, 0, 0, true);
    dict.FieldsDescriptor().AddField(u"Body", u"", nxtWideString, kW10Units, 0, false);
    auto* indices = dict.EnsureIndicesDescriptor();
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByID", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(0);
    auto* fulltext = static_cast<TnxFulltextDescriptor*>(
        dict.CustomDescsDescriptor().AddCustom(nxFulltextName, &TnxFulltextDescriptor::ClassInfo()));
    // There is one fulltext index, whose tokens come from field 1, Body.
    TnxFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"");
    index->TokenExtractorHub().AddFieldTokenExtractor(1, u"Body");
    // Split runs first, cutting Body at punctuation, spaces and math or other symbols. Lower then
    // folds each token, so "Word," and "word" give the same token.
    static_cast<TnxCategorySeparatorTokenFilterDescriptor*>(
        index->TokenFilterHub().AddTokenFilter(u"Split", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()))
        ->SetSeparatorCategories({ccPunctuationConnector, ccPunctuationDash, ccPunctuationOpen, ccPunctuationClose,
                                  ccPunctuationOther, ccSeparatorSpace, ccSymbolMath, ccSymbolOther});
    index->TokenFilterHub().AddTokenFilter(u"Lower", &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
    static_cast<TnxBitArrayTokenIndexDescriptor*>(index->TokenIndexHub().AddTokenIndex(u"Bits"))->AddIndex(0);
    if (uint32_t result = database->TableBuild(false, u"T", u"", &dict, tsPersistent, false))
      Fail("TableBuild", result);
    TnxAbstractCursor* opened = nullptr;
    if (uint32_t result = database->CursorOpen(opened, u"T", u"", omReadWrite, smExclusive, 600000, u"", -1, false,
                                               0, 500, nullptr))
      Fail("CursorOpen", result);
    cursor = static_cast<TnxServerTableCursor*>(opened);
    // The batches, ready to send.
    TnxFieldsDescriptor& fields = cursor->TableDescriptor()->FieldsDescriptor();
    const int32_t length = fields.RecordLength();
    std::vector<uint8_t> record(size_t(length), 0);
    // One unit longer than the text; the last element stays zero after the 1024 copied units.
    std::vector<char16_t> body(kW10Units + 1, 0);
    uint32_t id = 0;
    const auto& texts = Texts();
    // Each batch has an 8-byte header whose second four bytes hold the record count,
    // little-endian. Then come 1000 records, each a 4-byte little-endian length followed by the
    // record bytes. The inner loop reads texts[first + 999], which relies on Documents() being a
    // multiple of kW10Batch.
    for (size_t first = 0; first < texts.size(); first += kW10Batch) {
      // Each batch gets its own stream, built here and kept, so the timed Insert only sends them.
      auto stream = std::make_unique<TnxMemoryStream>();
      uint8_t header[8] = {};
      platform::StoreLE<int32_t>(header + 4, kW10Batch);
      stream->Write(header, sizeof header);
      for (size_t i = first; i < first + kW10Batch; ++i) {
        fields.InitRecord(record.data());
        // IDs run from 1 to the document count, the same numbers the SQLite side uses as rowids.
        ++id;
        fields.SetRecordField(0, record.data(), &id);
        // Each ASCII byte is widened to one UTF-16 unit.
        for (size_t c = 0; c < size_t(kW10Units); ++c) body[c] = char16_t(texts[i][c]);
        fields.SetRecordField(1, record.data(), body.data());
        uint8_t size[4];
        platform::StoreLE<int32_t>(size, length);
        stream->Write(size, sizeof size);
        stream->Write(record.data(), length);
      }
      batches.push_back(std::move(stream));
    }
  }
  ~TW10Ours() {
    cursor->Free();
    database->Free();
  }
  // All batches go in one transaction. failSafe picks the fail-safe or the not-fail-safe row.
  void Insert() {
    if (uint32_t result = database->TransactionStart(failSafe, false)) Fail("TransactionStart", result);
    for (auto& batch : batches)
      if (uint32_t result = cursor->RecordInsertBatch(*batch)) Fail("RecordInsertBatch", result);
    if (uint32_t result = database->TransactionCommit()) Fail("TransactionCommit", result);
  }

  bool failSafe = false;
  bench::TempFolder folder;
  bench::TServerBenchEngine server;
  TnxAbstractDatabase* database = nullptr;
  TnxServerTableCursor* cursor = nullptr;
  std::vector<std::unique_ptr<TnxMemoryStream>> batches;
};

struct TW10Sqlite {
  explicit TW10Sqlite(const char* aPragmas) : peer(aPragmas) {
    // unicode61 with remove_diacritics 0 leaves accents alone; the generated texts contain none
    // anyway.
    peer.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='unicode61 remove_diacritics 0')");
    insert = peer.Prepare("INSERT INTO docs(rowid, body) VALUES(?, ?)");
  }
  void Insert() {
    peer.Exec("BEGIN");
    int64_t id = 0;
    for (const std::string& text : Texts()) {
      sqlite3_bind_int64(insert, 1, ++id);
      // SQLITE_STATIC tells SQLite not to copy the text. That holds because the strings belong to
      // the static vector from Texts(), which outlives the statement.
      sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    peer.Exec("COMMIT");
  }
  bench::TSqlitePeer peer;
  sqlite3_stmt* insert = nullptr;
};

template <class T, class A>
void RunW10(benchmark::State& state, A aSetting) {
  // Builds the documents before the loop, so their generation never falls inside a timed
  // iteration.
  Texts();
  for (auto _ : state) {
    state.PauseTiming();
    // Construction is paused, so the folder, the table and for ours the ready batches cost
    // nothing. Teardown below is paused too, so only Insert is timed.
    auto peer = std::make_unique<T>(aSetting);
    state.ResumeTiming();
    peer->Insert();
    state.PauseTiming();
    peer.reset();
    state.ResumeTiming();
  }
  // One item per document, for each iteration.
  state.SetItemsProcessed(int64_t(Documents()) * state.iterations());
}

// Registers the rows during static initialisation; the bool exists only to run the lambda.
[[maybe_unused]] const bool gW10Rows = [] {
  bench::Row("W10/fail-safe/ours", &RunW10<TW10Ours, bool>, true);
  bench::Row("W10/fail-safe/peer:sqlite-wal", &RunW10<TW10Sqlite, const char*>, bench::kSqliteWalFull);
  bench::Row("W10/fail-safe/peer:sqlite-delete", &RunW10<TW10Sqlite, const char*>, bench::kSqliteDeleteFull);
  bench::Row("W10/not-fail-safe/ours", &RunW10<TW10Ours, bool>, false);
  bench::Row("W10/not-fail-safe/peer:sqlite-sync-off", &RunW10<TW10Sqlite, const char*>, bench::kSqliteSyncOff);
  return true;
}();

}  // namespace
