// Filter descriptors as clients send them, and expression trees alone: the
// first byte picks whether the rest is a filter descriptor stream or the
// bytes of an expression tree. Whatever is accepted is built into an engine
// and evaluated against a few records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/field_types.h"
#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/startup.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_seeds.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/rtl_exception.h"
#include "tests/support/can_expression_builder.h"
#include "tests/support/test_fields_source.h"

namespace revurov::fuzz {

namespace {

// Holds one fields source with six fields and three records of its layout. Built once and reused
// for every input, so each engine is checked against the same records.
struct Table {
  testing::TestFieldsSource source;
  std::vector<std::vector<uint8_t>> records;
  Table() {
    int qty = source.AddField(nxtInt32, 4, 4);
    int name = source.AddField(nxtNullString, 8, 9);
    int flag = source.AddField(nxtBoolean, 1, 1);
    int when = source.AddField(nxtDateTime, 8, 8);
    int wide = source.AddField(nxtWideString, 4, 10);
    int price = source.AddField(nxtDouble, 8, 8);
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> r = source.NewRecord();
      // Record 0 keeps what NewRecord gave it, with no values set, so engines also see an
      // untouched record. Records 1 and 2 scale with i: qty 6 and 12, flag 0 and 1, price 2.5 and
      // 5.0.
      if (i > 0) {
        source.SetValue<int32_t>(r, qty, 6 * i);
        source.Set(r, name, "Johnson", 8);
        source.SetValue<uint8_t>(r, flag, uint8_t(i - 1));
        source.SetValue<double>(r, when, 6.4e13 * i);
        source.Set(r, wide, u"M\u00fcll", 10);
        source.SetValue<double>(r, price, 2.5 * i);
      }
      records.push_back(r);
    }
  }
};
// Built on first call. SetUp calls it after the dictionary start-up, so the table exists before
// the first input arrives.
Table& TheTable() {
  static Table table;
  return table;
}

// Three valid trees for the seeds, covering AND and OR, NOT, LIKE, a wide-text comparison and a
// float comparison against the table's fields.
std::vector<std::vector<uint8_t>> SeedTrees() {
  using B = testing::CanExpressionBuilder;
  std::vector<std::vector<uint8_t>> trees;
  {
    B b;
    trees.push_back(b.Build(b.Binary(coAND, b.Compare(coGT, b.Field(1, "Qty"), b.Int32(5)),
                                     b.Compare(coLIKE, b.Field(2, "Name"), b.Text("son"), true))));
  }
  {
    B b;
    trees.push_back(b.Build(b.Binary(coOR, b.Unary(coNOT, b.Field(3, "Flag")),
                                     b.Compare(coEQ, b.Field(5, "W"), b.WideText(u"M\u00fcll"), false, 2))));
  }
  {
    B b;
    trees.push_back(b.Build(b.Compare(coLE, b.Field(6, "Price"), b.Float(4.0))));
  }
  return trees;
}

}  // namespace

void SetUp() {
  static TnxDictionaryStartupGuard dictionary;
  TheTable();
}

// Each tree gives two seeds. A first byte of 1 followed by the raw tree serves the tree-only path.
// A first byte of 0 followed by the descriptor written at version 47501 serves the stream path.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& tree : SeedTrees()) {
    seeds.push_back(std::string(1, '\1') + std::string(tree.begin(), tree.end()));
    TnxSimpleExpressionFilterDescriptor descriptor(tree, u"Qty > 5", 1252);
    TnxMemoryStream s;
    descriptor.WriteToStream(s, 47501);
    seeds.push_back(std::string(1, '\0') +
                    std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize())));
  }
  return seeds;
}

}  // namespace revurov::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace revurov;
  std::string_view in = fuzz::Bytes(aData, aSize);
  // Only the low bit counts. An odd first byte treats the rest as tree bytes; an even one treats
  // it as a descriptor stream.
  const bool treeOnly = fuzz::TakeByte(in) & 1;
  fuzz::Table& table = fuzz::TheTable();
  try {
    std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
    if (treeOnly) {
      descriptor = std::make_unique<TnxSimpleExpressionFilterDescriptor>(std::vector<uint8_t>(in.begin(), in.end()),
                                                                         u"", 1252);
    } else {
      std::string bytes(in);
      TnxStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
      // A nonzero result means no descriptor was made, so the input stops before any engine is
      // built.
      if (TnxBaseFilterDescriptor::CreateFromStream(stream, descriptor) != 0) return 0;
    }
    std::unique_ptr<TnxBaseFilterEngine> engine = TnxBaseFilterEngine::CreateFor(*descriptor, &table.source);
    // The match results are discarded: only crashes and sanitizer reports count.
    engine->ActivateFilter(0);
    for (const auto& r : table.records) engine->MatchesBuffer(r.data());
  } catch (const platform::Exception&) {
  }
  return 0;
}
