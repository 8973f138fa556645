/*
 * Tests the field, record and table mapping descriptors: how they are read from and written to
 * tagged streams, and how record mappings are built and edited. Hand-written golden streams must
 * read into the expected values and write back identically, including after Duplicate. Wrong
 * versions, unknown class names, over-deep nesting, counts with nothing behind them and randomly
 * damaged bytes must each end in a stream error code or a reader exception. Mappings built by name
 * or by position, and edits keyed by target name, are checked for the pairs and the order they
 * keep.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/record_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "fieldmap/table_mapper_descriptor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/rtl_exception.h"
#include "support/tagged_bytes.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::ReadAll;
using testing::TaggedBytes;
using testing::Written;

class MappingDescriptors : public ::testing::Test {
protected:
  // Held for each test's whole lifetime.
  TnxFieldMapStartupGuard fieldMap;
};

// Field layouts standing in for a source and a target table.
std::unique_ptr<TnxDataDictionary> Fields(std::initializer_list<std::u16string_view> aNames) {
  // Every field is a non-required Int32, because only names matter to the mapping builders. No
  // nested tables are added.
  auto dict = std::make_unique<TnxDataDictionary>();
  for (auto name : aNames) dict->FieldsDescriptor().AddField(name, u"", nxtInt32, 0, 0, false);
  return dict;
}

// Answers each mapping's (source, target) names in the record's stored order, which is what the
// order checks compare.
std::vector<std::pair<std::u16string, std::u16string>> Pairs(const TnxRecordMapperDescriptor& aRecord) {
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  for (int32_t i = 0; i < aRecord.FieldMapperCount(); ++i)
    pairs.emplace_back(aRecord.rmdGetMapper(i)->SourceName(), aRecord.rmdGetMapper(i)->TargetName());
  return pairs;
}

// Same as the engine tests' CodeOf without the message: 0 when nothing is thrown, otherwise the
// EnxBaseException's code. Other exception types propagate.
uint32_t MappingDescriptorsCodeOf(const std::function<void()>& aRun) {
  try {
    aRun();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// ---- the three levels written by hand, value by value ----

void FieldMapping(TnxWriter& w, std::u16string_view aSource, std::u16string_view aTarget, std::u16string_view aAction,
                  bool aApplyDefault, int32_t aVersion = 1) {
  // Layout: class ident, source, target, the action as text, then version and apply-default. The
  // version sits after the names, so a version-2 stream is refused only after these strings are
  // read.
  w.WriteIdent(u"TnxFieldMapperDescriptor");
  w.WriteString(aSource);
  w.WriteString(aTarget);
  w.WriteString(aAction);
  w.WriteInteger(aVersion);
  w.WriteBoolean(aApplyDefault);
}

// ID onto id (dlaFail, default applied) and Name onto name (dlaBestFit),
// unmapped fields left alone.
void RecordMapping(TnxWriter& w) {
  // Layout: class ident, version 1, a list of field mappings, then the ApplyDefaultForUnmapped
  // flag.
  w.WriteIdent(u"TnxRecordMapperDescriptor");
  w.WriteInteger(int32_t{1});
  w.WriteListBegin();
  FieldMapping(w, u"ID", u"id", u"dlaFail", true);
  FieldMapping(w, u"Name", u"name", u"dlaBestFit", false);
  w.WriteListEnd();
  w.WriteBoolean(false);
}

// The root maps onto "Target" with a record mapping; its nested "Lines"
// has none, and "Notes" has an empty record mapping with defaults on.
void TableMapping(TnxWriter& w) {
  // Layout: class ident, version 1, name ("." for the root), MapTo, a flag for whether a record
  // mapping follows, the record mapping, the nested table count, each nested table, then a closing
  // version integer.
  w.WriteIdent(u"TnxTableMapperDescriptor");
  w.WriteInteger(int32_t{1});
  w.WriteString(u".");
  w.WriteString(u"Target");
  w.WriteBoolean(true);
  RecordMapping(w);
  w.WriteInteger(int32_t{2});
  {
    w.WriteIdent(u"TnxTableMapperDescriptor");
    w.WriteInteger(int32_t{1});
    w.WriteString(u"Lines");
    w.WriteString(u".");
    w.WriteBoolean(false);
    // The flag above is false, so no record mapping is written. The count 0 is followed directly
    // by this table's closing 1.
    w.WriteInteger(int32_t{0});
    w.WriteInteger(int32_t{1});
  }
  {
    w.WriteIdent(u"TnxTableMapperDescriptor");
    w.WriteInteger(int32_t{1});
    w.WriteString(u"Notes");
    w.WriteString(u".");
    w.WriteBoolean(true);
    w.WriteIdent(u"TnxRecordMapperDescriptor");
    w.WriteInteger(int32_t{1});
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteBoolean(true);
    w.WriteInteger(int32_t{0});
    w.WriteInteger(int32_t{1});
  }
  // The root's closing version comes only after both nested tables are complete.
  w.WriteInteger(int32_t{1});
}

TEST_F(MappingDescriptors, GoldenStreamsReadAndWriteBackByteForByte) {
  const TaggedBytes field = Written([](TnxWriter& w) { FieldMapping(w, u"Src", u"Dst", u"dlaNull", true); });
  // Every value read back must match what the golden stream holds, and writing the descriptor
  // again must reproduce the bytes exactly.
  auto fieldDesc = ReadAll(field, [](TnxReader& r) { return TnxFieldMapperDescriptor::CreateFromReader(r); });
  EXPECT_EQ(fieldDesc->SourceName(), u"Src");
  EXPECT_EQ(fieldDesc->TargetName(), u"Dst");
  EXPECT_EQ(fieldDesc->DataLossAction(), dlaNull);
  EXPECT_TRUE(fieldDesc->ApplyDefault());
  EXPECT_EQ(Written([&](TnxWriter& w) { fieldDesc->WriteToWriter(w, 0); }), field);

  const TaggedBytes record = Written(RecordMapping);
  auto recordDesc = ReadAll(record, [](TnxReader& r) { return TnxBaseRecordMapperDescriptor::CreateFromReader(r); });
  auto* rec = dynamic_cast<TnxRecordMapperDescriptor*>(recordDesc.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->ApplyDefaultForUnmapped());
  ASSERT_EQ(rec->FieldMapperCount(), 2);
  EXPECT_TRUE(rec->rmdGetMapper(0)->ApplyDefault());
  EXPECT_EQ(rec->rmdGetMapper(1)->DataLossAction(), dlaBestFit);
  EXPECT_EQ(Written([&](TnxWriter& w) { rec->WriteToWriter(w, 0); }), record);

  const TaggedBytes table = Written(TableMapping);
  auto tableDesc = ReadAll(table, [](TnxReader& r) { return TnxBaseTableMapperDescriptor::CreateFromReader(r); });
  ASSERT_NE(dynamic_cast<TnxTableMapperDescriptor*>(tableDesc.get()), nullptr);
  EXPECT_EQ(tableDesc->MapTo(), u"Target");
  ASSERT_EQ(tableDesc->TableCount(), 2);
  EXPECT_EQ(tableDesc->TableDescriptor(0)->Name(), u"Lines");
  EXPECT_EQ(tableDesc->TableDescriptor(0)->RecordMapper(), nullptr);
  // Reading sets each nested table's Parent to the table that contains it.
  EXPECT_EQ(tableDesc->TableDescriptor(0)->Parent(), tableDesc.get());
  EXPECT_EQ(tableDesc->TableDescriptor(1)->Name(), u"Notes");
  EXPECT_NE(tableDesc->TableDescriptor(1)->RecordMapper(), nullptr);
  EXPECT_EQ(Written([&](TnxWriter& w) { tableDesc->WriteToWriter(w, 0); }), table);
  // Duplicate must copy the whole tree, nested tables and record mappings included, so that it
  // writes the same bytes.
  EXPECT_EQ(Written([&](TnxWriter& w) { tableDesc->Duplicate()->WriteToWriter(w, 0); }), table);
}

TEST_F(MappingDescriptors, AnUnknownActionNameReadsAsFail) {
  // Action names are matched exactly. An unknown name, an empty one and a wrong-case "DLANULL" all
  // fall back to dlaFail instead of being refused.
  for (std::u16string_view name : {u"dlaSomethingNewer", u"", u"DLANULL"}) {
    const TaggedBytes bytes = Written([&](TnxWriter& w) { FieldMapping(w, u"a", u"b", name, false); });
    auto desc = ReadAll(bytes, [](TnxReader& r) { return TnxFieldMapperDescriptor::CreateFromReader(r); });
    EXPECT_EQ(desc->DataLossAction(), dlaFail);
  }
}

TEST_F(MappingDescriptors, BadStreamsAreRefusedWithTheirCodes) {
  struct Case {
    const char* What;
    std::function<void(TnxWriter&)> Write;
    uint32_t Code;
  };
  // Field version 2, record version 0 and table version 2 are refused as incompatible. A closing
  // table version of 7 is refused even after an otherwise complete table. An unknown class ident
  // at any level, nested included, is refused as unsupported.
  const std::vector<Case> cases = {
      {"field version", [](TnxWriter& w) { FieldMapping(w, u"a", u"b", u"dlaFail", false, 2); }, nxeIncompatibleStream},
      {"field class",
       [](TnxWriter& w) {
         w.WriteIdent(u"TnxOtherFieldMapperDescriptor");
         w.WriteString(u"a");
       },
       nxeUnsupportedDictionaryDescriptor},
      {"record version",
       [](TnxWriter& w) {
         w.WriteIdent(u"TnxRecordMapperDescriptor");
         w.WriteInteger(int32_t{0});
       },
       nxeIncompatibleStream},
      {"record class", [](TnxWriter& w) { w.WriteIdent(u"TnxFancyRecordMapperDescriptor"); },
       nxeUnsupportedDictionaryDescriptor},
      {"table base version",
       [](TnxWriter& w) {
         w.WriteIdent(u"TnxTableMapperDescriptor");
         w.WriteInteger(int32_t{2});
       },
       nxeIncompatibleStream},
      {"table trailing version",
       [](TnxWriter& w) {
         w.WriteIdent(u"TnxTableMapperDescriptor");
         w.WriteInteger(int32_t{1});
         w.WriteString(u".");
         w.WriteString(u".");
         w.WriteBoolean(false);
         w.WriteInteger(int32_t{0});
         w.WriteInteger(int32_t{7});
       },
       nxeIncompatibleStream},
      {"nested table class",
       [](TnxWriter& w) {
         w.WriteIdent(u"TnxTableMapperDescriptor");
         w.WriteInteger(int32_t{1});
         w.WriteString(u".");
         w.WriteString(u".");
         w.WriteBoolean(false);
         w.WriteInteger(int32_t{1});
         w.WriteIdent(u"TnxNoSuchDescriptor");
       },
       nxeUnsupportedDictionaryDescriptor},
  };
  for (const auto& c : cases) {
    const TaggedBytes bytes = Written(c.Write);
    // The const_cast only adapts to the stream's constructor. The bytes are only read.
    TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    const uint32_t code = MappingDescriptorsCodeOf([&] {
      // The prefix of the case name decides which level's reader is called.
      if (std::string(c.What).starts_with("field"))
        TnxFieldMapperDescriptor::CreateFromReader(r);
      else if (std::string(c.What).starts_with("record"))
        TnxBaseRecordMapperDescriptor::CreateFromReader(r);
      else
        TnxBaseTableMapperDescriptor::CreateFromReader(r);
    });
    EXPECT_EQ(code, c.Code) << c.What;
  }
}

TEST_F(MappingDescriptors, TheTextOfAnUnregisteredClassNamesItsKind) {
  const TaggedBytes bytes = Written([](TnxWriter& w) { w.WriteIdent(u"TnxFancyRecordMapperDescriptor"); });
  TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  TnxReader r(s);
  try {
    TnxBaseRecordMapperDescriptor::CreateFromReader(r);
    FAIL();
  } catch (const EnxBaseException& e) {
    // The text names the kind of descriptor followed by the unknown class name. Only containment
    // is checked, so a tag or prefix may come before it.
    EXPECT_NE(e.Message().find(u"RecordMapperDescriptor class is not supported: TnxFancyRecordMapperDescriptor"),
              std::u16string::npos);
  }
}

TEST_F(MappingDescriptors, ATableCountBeyondWhatFollowsEndsInTheReadersError) {
  const TaggedBytes bytes = Written([](TnxWriter& w) {
    w.WriteIdent(u"TnxTableMapperDescriptor");
    w.WriteInteger(int32_t{1});
    w.WriteString(u".");
    w.WriteString(u".");
    w.WriteBoolean(false);
    // The nested count claims 0x7fffffff tables with no bytes after it. Reading must end in the
    // reader's EReadError once the data runs out.
    w.WriteInteger(int32_t{0x7fffffff});
  });
  TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  TnxReader r(s);
  EXPECT_THROW(TnxBaseTableMapperDescriptor::CreateFromReader(r), platform::EReadError);
}

// A chain of aDepth table mappers below the root, each with one nested.
TaggedBytes Nesting(int aDepth) {
  // Writes aDepth+1 table headers, each announcing one nested table except the last. These are
  // followed by aDepth+1 closing versions. For example, Nesting(2) writes the root ".", then "T",
  // then "T" with count 0, then three 1s.
  return Written([&](TnxWriter& w) {
    for (int i = 0; i <= aDepth; ++i) {
      w.WriteIdent(u"TnxTableMapperDescriptor");
      w.WriteInteger(int32_t{1});
      w.WriteString(i == 0 ? u"." : u"T");
      w.WriteString(u".");
      w.WriteBoolean(false);
      w.WriteInteger(int32_t{i < aDepth ? 1 : 0});
    }
    for (int i = 0; i <= aDepth; ++i) w.WriteInteger(int32_t{1});
  });
}

TEST_F(MappingDescriptors, NestingIsReadTo64LevelsAndRefusedBeyond) {
  auto deepest = ReadAll(Nesting(nxMaxTableMapperNesting),
                         [](TnxReader& r) { return TnxBaseTableMapperDescriptor::CreateFromReader(r); });
  int depth = 0;
  // Depth is counted by following the first nested table down until a table has none. It must
  // equal the limit exactly.
  for (TnxBaseTableMapperDescriptor* t = deepest.get(); t->TableCount() > 0; t = t->TableDescriptor(0)) ++depth;
  EXPECT_EQ(depth, nxMaxTableMapperNesting);

  // One level past the limit, and a depth of 100000, must both be refused with
  // nxeIncompatibleStream rather than read through.
  for (int levels : {nxMaxTableMapperNesting + 1, 100000}) {
    const TaggedBytes bytes = Nesting(levels);
    TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    EXPECT_EQ(MappingDescriptorsCodeOf([&] { TnxBaseTableMapperDescriptor::CreateFromReader(r); }),
              nxeIncompatibleStream)
        << levels;
  }
}

// Random byte changes to the golden table stream must end in one of the
// stream's own refusals or the reader's, never a crash or a leak (the
// sanitizer build watches for those).
TEST_F(MappingDescriptors, MutatedStreamsFailOnlyWithStreamErrors) {
  const TaggedBytes golden = Written(TableMapping);
  // A fixed seed makes every run's mutations repeat identically.
  std::mt19937 rng(96);
  const int runs = testing::TestSize(10000, 100000);
  int read = 0;
  for (int run = 0; run < runs; ++run) {
    TaggedBytes bytes = golden;
    // Between one and four bytes are overwritten. One stream in eight is also cut to a random
    // shorter length, which may be zero.
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    TnxStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TnxReader r(s);
    try {
      TnxBaseTableMapperDescriptor::CreateFromReader(r);
      // Counts streams that still read. At least one must, so the loop cannot pass only by
      // refusing everything.
      ++read;
    } catch (const EnxBaseException& e) {
      EXPECT_TRUE(e.ErrorCode() == nxeIncompatibleStream || e.ErrorCode() == nxeUnsupportedDictionaryDescriptor)
          << e.ErrorCode();
    } catch (const platform::EReadError&) {
    } catch (const platform::ERangeError&) {
    } catch (const platform::EStringListError&) {
      // Two mappings for one target name.
    }
  }
  EXPECT_GT(read, 0);
}

// ---- building mappings ----

TEST_F(MappingDescriptors, MapByNameMatchesNamesWithoutCase) {
  // ID↔id and Name↔name match ignoring case. Extra and New have no match and get no mapping. The
  // pairs follow the source's order, and a mapping built this way does not apply defaults.
  auto source = Fields({u"ID", u"Name", u"Extra"});
  auto target = Fields({u"name", u"id", u"New"});
  TnxRecordMapperDescriptor record;
  record.MapAllFieldsByName(source->FieldsDescriptor(), target->FieldsDescriptor(), dlaNull);
  using P = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(Pairs(record), (P{{u"ID", u"id"}, {u"Name", u"name"}}));
  EXPECT_EQ(record.rmdGetMapper(0)->DataLossAction(), dlaNull);
  EXPECT_FALSE(record.rmdGetMapper(0)->ApplyDefault());
}

TEST_F(MappingDescriptors, MapByPositionStopsAtTheShorterSide) {
  // Position i of the source maps onto position i of the target. Y and Z, past the source's three
  // fields, stay unmapped, so looking up Y answers -1.
  auto source = Fields({u"A", u"B", u"C"});
  auto target = Fields({u"V", u"W", u"X", u"Y", u"Z"});
  TnxRecordMapperDescriptor record;
  record.MapAllFieldsByPosition(source->FieldsDescriptor(), target->FieldsDescriptor(), dlaFail);
  using P = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(Pairs(record), (P{{u"A", u"V"}, {u"B", u"W"}, {u"C", u"X"}}));
  EXPECT_EQ(record.FieldMapperIndexOf(u"Y"), -1);
}

TEST_F(MappingDescriptors, EditingMappingsKeepsTheOrderAndRefusesWhatIsNotThere) {
  TnxRecordMapperDescriptor record;
  // Mappings are keyed by target name, ignoring case, so adding "BETA" collides with "Beta". The
  // throw leaves the count at 2.
  record.AddMapping(u"s1", u"Beta", dlaFail);
  record.AddMapping(u"s2", u"Delta", dlaFail);
  EXPECT_THROW(record.AddMapping(u"s3", u"BETA", dlaFail), platform::EStringListError);
  EXPECT_EQ(record.FieldMapperCount(), 2);

  // A rename in case only keeps the place and changes the stored name.
  EXPECT_EQ(record.UpdateTargetName(u"beta", u"BETA")->TargetName(), u"BETA");
  EXPECT_EQ(record.FieldMapperIndexOf(u"Beta"), 0);
  // Renames that move the entry, both ways.
  EXPECT_EQ(record.UpdateTargetName(u"Beta", u"Omega")->SourceName(), u"s1");
  EXPECT_EQ(record.FieldMapperIndexOf(u"omega"), 1);
  EXPECT_EQ(record.UpdateTargetName(u"Omega", u"Alpha")->TargetName(), u"Alpha");
  EXPECT_EQ(record.FieldMapperIndexOf(u"Alpha"), 0);
  EXPECT_EQ(record.FieldMapperIndexOf(u"Delta"), 1);
  EXPECT_THROW(record.UpdateTargetName(u"Alpha", u"delta"), platform::EStringListError);
  EXPECT_EQ(record.rmdGetMapper(0)->TargetName(), u"Alpha");
  EXPECT_EQ(record.FieldMapperCount(), 2);

  // UpdateSourceName finds its entry by target name, ignoring case as well: "DELTA" finds Delta.
  EXPECT_EQ(record.UpdateSourceName(u"DELTA", u"s9")->SourceName(), u"s9");
  // A target name that is not present, or an index past the end, throws EStringListError in every
  // editing call.
  for (auto run : std::vector<std::function<void()>>{[&] { record.UpdateSourceName(u"Gamma", u"x"); },
                                                     [&] { record.UpdateTargetName(u"Gamma", u"x"); },
                                                     [&] { record.DeleteMapping(u"Gamma"); },
                                                     [&] { record.rmdGetMapper(2); }})
    EXPECT_THROW(run(), platform::EStringListError);
  record.DeleteMapping(u"alpha");
  EXPECT_EQ(record.FieldMapperCount(), 1);
}

TEST_F(MappingDescriptors, AStreamWithTwoMappingsForOneTargetIsRefused) {
  const TaggedBytes bytes = Written([](TnxWriter& w) {
    w.WriteIdent(u"TnxRecordMapperDescriptor");
    w.WriteInteger(int32_t{1});
    w.WriteListBegin();
    FieldMapping(w, u"a", u"x", u"dlaFail", false);
    // "x" and "X" are the same target when case is ignored, so reading this stream fails as adding
    // the second mapping by hand would.
    FieldMapping(w, u"b", u"X", u"dlaFail", false);
    w.WriteListEnd();
    w.WriteBoolean(true);
  });
  TnxStaticMemoryStream s(const_cast<uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  TnxReader r(s);
  EXPECT_THROW(TnxBaseRecordMapperDescriptor::CreateFromReader(r), platform::EStringListError);
}

TEST_F(MappingDescriptors, TablesAndFieldsMapByNameIntoNestedMappers) {
  auto oldTable = Fields({u"ID", u"Gone"});
  auto newTable = Fields({u"id", u"Added"});
  oldTable->TablesDescriptor().AddTable(u"Lines")->FieldsDescriptor().AddField(u"Qty", u"", nxtInt32, 0, 0, false);
  oldTable->TablesDescriptor().AddTable(u"OnlyOld");
  newTable->TablesDescriptor().AddTable(u"LINES")->FieldsDescriptor().AddField(u"qty", u"", nxtInt16, 0, 0, false);
  newTable->TablesDescriptor().AddTable(u"OnlyNew");

  TnxTableMapperDescriptor root;
  // The root starts with a Gone→Added entry. After mapping by name, only ID→id remains, so that
  // earlier entry does not survive.
  static_cast<TnxRecordMapperDescriptor*>(root.AddRecordMapper(&TnxRecordMapperDescriptor::ClassInfo()))
      ->AddMapping(u"Gone", u"Added", dlaFail);
  // Lines matches LINES ignoring case and keeps its source name with MapTo ".". Its Qty→qty
  // mapping is made even though Int32 and Int16 differ. OnlyOld and OnlyNew each exist on one side
  // only and get no nested mapper.
  root.MapAllTablesAndFieldsByName(*oldTable, *newTable, dlaFail);
  auto* record = dynamic_cast<TnxRecordMapperDescriptor*>(root.RecordMapper());
  ASSERT_NE(record, nullptr);
  using P = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(Pairs(*record), (P{{u"ID", u"id"}}));
  ASSERT_EQ(root.TableCount(), 1);
  auto* nested = dynamic_cast<TnxTableMapperDescriptor*>(root.TableDescriptor(0));
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->Name(), u"Lines");
  EXPECT_EQ(nested->MapTo(), u".");
  EXPECT_EQ(Pairs(*static_cast<TnxRecordMapperDescriptor*>(nested->RecordMapper())), (P{{u"Qty", u"qty"}}));

  // Written and read back, the whole tree is the same.
  const TaggedBytes bytes = Written([&](TnxWriter& w) { root.WriteToWriter(w, 0); });
  auto copy = ReadAll(bytes, [](TnxReader& r) { return TnxBaseTableMapperDescriptor::CreateFromReader(r); });
  EXPECT_EQ(Written([&](TnxWriter& w) { copy->WriteToWriter(w, 0); }), bytes);
}

}  // namespace
}  // namespace revurov
