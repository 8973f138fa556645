/*
 * Checks the registry that picks a field mapper for each pair of source and target field types. A
 * table of expected registrations is flattened into one class per pair and then compared with what
 * the registry holds after startup, limited to the classes in the built set. The pair grid is also
 * driven through CreateMapper with field descriptors, under each data-loss action, with cursors on
 * a running engine and by field names. Further cases cover the lookup order, where the most
 * recently registered class is asked first and a declining class passes the pair on. Descriptor
 * shapes are refused before any class is asked.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/dictionary_exceptions.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "fieldmap/blob_mappers.h"
#include "fieldmap/field_mapper_base.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/field_mapper_registrations.h"
#include "fieldmap/integer_mappers.h"
#include "fieldmap/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "mapper_fields.h"
#include "server/server_database.h"
#include "support/exception_message.h"
#include "support/table_ops_fixture.h"

namespace revurov {
namespace {

using testing::LastMessage;
using testing::MakeField;

// Targets shared by most scalar sources: every numeric type plus ByteArray, both character types
// and the three string types, 21 in all.
const std::vector<TnxFieldType> N = {
    nxtBoolean, nxtInt8,   nxtInt16,    nxtInt32,    nxtInt64,     nxtByte,  nxtWord16,
    nxtWord32,  nxtAutoInc, nxtRecRev,  nxtSingle,   nxtDouble,    nxtExtended, nxtCurrency,
    nxtBCD,     nxtByteArray, nxtChar,  nxtWideChar, nxtNullString, nxtShortString, nxtWideString};
// Targets of the three string sources' general mapper: the numeric, date, time, GUID and character
// types, 22 in all. The string-to-string and string-to-BLOB pairs are covered by their own rows.
const std::vector<TnxFieldType> T = {
    nxtBoolean, nxtInt8,   nxtInt16,  nxtInt32,    nxtInt64, nxtByte,     nxtWord16, nxtAutoInc,
    nxtRecRev,  nxtWord32, nxtSingle, nxtDouble,   nxtExtended, nxtBCD,   nxtCurrency, nxtDate,
    nxtTime,    nxtDateTime, nxtByteArray, nxtGuid, nxtChar,  nxtWideChar};
// The four BLOB kinds, used as targets of BLOB and string sources.
const std::vector<TnxFieldType> kBlobs = {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic};
// FmtBCD alone, the second target set of each numeric source.
const std::vector<TnxFieldType> kFmt = {nxtFmtBCD};

// One registration call: a class name registered from one source type to each listed target.
struct Row {
  // Several rows may share a source; their target sets must not overlap, or ExpectedCells flags
  // the duplicate pair.
  TnxFieldType Source;
  std::u16string Class;
  std::vector<TnxFieldType> Targets;
};

// Every registration the library makes once all mapper families are in.
const std::vector<Row>& ExpectedRows() {
  // Built once on first call and reused by every test that flattens the table.
  static const std::vector<Row> rows = {
      {nxtBoolean, u"TnxBooleanMapper", N},
      {nxtChar, u"TnxCharMapper", N},
      {nxtWideChar, u"TnxWideCharMapper", N},
      {nxtByte, u"TnxByte8Mapper", N}, {nxtByte, u"TnxFmtBCDMapper", kFmt},
      {nxtWord16, u"TnxWord16Mapper", N}, {nxtWord16, u"TnxFmtBCDMapper", kFmt},
      {nxtWord32, u"TnxWord32Mapper", N}, {nxtWord32, u"TnxFmtBCDMapper", kFmt},
      {nxtInt8, u"TnxInt8Mapper", N}, {nxtInt8, u"TnxFmtBCDMapper", kFmt},
      {nxtInt16, u"TnxInt16Mapper", N}, {nxtInt16, u"TnxFmtBCDMapper", kFmt},
      {nxtInt32, u"TnxInt32Mapper", N}, {nxtInt32, u"TnxFmtBCDMapper", kFmt},
      {nxtInt64, u"TnxInt64Mapper", N}, {nxtInt64, u"TnxFmtBCDMapper", kFmt},
      {nxtAutoInc, u"TnxWord32Mapper", N}, {nxtAutoInc, u"TnxFmtBCDMapper", kFmt},
      {nxtSingle, u"TnxSingleMapper", N}, {nxtSingle, u"TnxFmtBCDMapper", kFmt},
      {nxtDouble, u"TnxDoubleMapper", N}, {nxtDouble, u"TnxDoubleMapper", {nxtDateTime}},
      {nxtDouble, u"TnxFmtBCDMapper", kFmt},
      {nxtExtended, u"TnxExtendedMapper", N}, {nxtExtended, u"TnxFmtBCDMapper", kFmt},
      {nxtCurrency, u"TnxCurrencyMapper", N}, {nxtCurrency, u"TnxFmtBCDMapper", kFmt},
      {nxtDate, u"TnxDateMapper",
       {nxtDateTime, nxtDate, nxtTime, nxtByteArray, nxtNullString, nxtShortString, nxtWideString}},
      {nxtTime, u"TnxTimeMapper",
       {nxtDateTime, nxtDate, nxtTime, nxtByteArray, nxtNullString, nxtShortString, nxtWideString}},
      {nxtDateTime, u"TnxDateTimeMapper",
       {nxtDateTime, nxtDate, nxtTime, nxtDouble, nxtByteArray, nxtNullString, nxtShortString, nxtWideString}},
      {nxtBlob, u"TnxBlobMapper", kBlobs},
      {nxtBlob, u"TnxBlobToNullStringMapper", {nxtNullString}},
      {nxtBlob, u"TnxBlobToShortStringMapper", {nxtShortString}},
      {nxtBlob, u"TnxBlobToWideStringMapper", {nxtWideString}},
      {nxtBlobMemo, u"TnxBlobMapper", {nxtBlob, nxtBlobGraphic}},
      {nxtBlobMemo, u"TnxBlobMemoToBlobMemoMapper", {nxtBlobMemo}},
      {nxtBlobMemo, u"TnxBlobMemoToBlobWideMemoMapper", {nxtBlobWideMemo}},
      {nxtBlobMemo, u"TnxBlobToNullStringMapper", {nxtNullString}},
      {nxtBlobMemo, u"TnxBlobToShortStringMapper", {nxtShortString}},
      {nxtBlobMemo, u"TnxBlobToWideStringMapper", {nxtWideString}},
      {nxtBlobGraphic, u"TnxBlobMapper", kBlobs},
      {nxtBlobGraphic, u"TnxBlobToNullStringMapper", {nxtNullString}},
      {nxtBlobGraphic, u"TnxBlobToShortStringMapper", {nxtShortString}},
      {nxtBlobGraphic, u"TnxBlobToWideStringMapper", {nxtWideString}},
      {nxtByteArray, u"TnxByteArrayMapper", {nxtByteArray, nxtGuid, nxtNullString, nxtShortString, nxtWideString}},
      {nxtShortString, u"TnxShortStringToShortStringMapper", {nxtShortString}},
      {nxtShortString, u"TnxShortStringToNullStringMapper", {nxtNullString}},
      {nxtShortString, u"TnxAnsiStringToWideStringMapper", {nxtWideString}},
      {nxtShortString, u"TnxShortStringMapper", T},
      {nxtShortString, u"TnxShortStringToBlobMapper", kBlobs},
      {nxtNullString, u"TnxNullStringToNullStringMapper", {nxtNullString}},
      {nxtNullString, u"TnxNullStringToShortStringMapper", {nxtShortString}},
      {nxtNullString, u"TnxAnsiStringToWideStringMapper", {nxtWideString}},
      {nxtNullString, u"TnxNullStringMapper", T},
      {nxtNullString, u"TnxNullStringToBlobMapper", kBlobs},
      {nxtWideString, u"TnxWideStringToAnsiStringMapper", {nxtNullString, nxtShortString}},
      {nxtWideString, u"TnxWideStringToWideStringMapper", {nxtWideString}},
      {nxtWideString, u"TnxWideStringMapper", T},
      {nxtWideString, u"TnxWideStringToBlobMapper", kBlobs},
      {nxtRecRev, u"TnxWord32Mapper", N}, {nxtRecRev, u"TnxFmtBCDMapper", kFmt},
      {nxtGuid, u"TnxGuidMapper", {nxtGuid, nxtByteArray, nxtNullString, nxtShortString, nxtWideString}},
      {nxtBCD, u"TnxCurrencyMapper", N}, {nxtBCD, u"TnxFmtBCDMapper", kFmt},
      {nxtBlobWideMemo, u"TnxBlobMapper", {nxtBlob, nxtBlobWideMemo, nxtBlobGraphic}},
      {nxtBlobWideMemo, u"TnxBlobWideMemoToBlobMemoMapper", {nxtBlobMemo}},
      {nxtBlobWideMemo, u"TnxBlobWideMemoToAnsiStringMapper", {nxtNullString, nxtShortString}},
      {nxtBlobWideMemo, u"TnxBlobWideMemoToWideStringMapper", {nxtWideString}},
      {nxtFmtBCD, u"TnxFmtBCDMapper",
       {nxtFmtBCD, nxtBCD, nxtCurrency, nxtSingle, nxtDouble, nxtExtended, nxtInt8, nxtInt16, nxtInt32, nxtInt64,
        nxtByte, nxtWord16, nxtAutoInc, nxtRecRev, nxtWord32}},
      {nxtRefNr, u"TnxInt64Mapper", {nxtRefNr, nxtInt64, nxtNullString, nxtShortString, nxtWideString}},
  };
  return rows;
}

// The mapper classes written so far; the others' cells stay empty.
const std::set<std::u16string> kBuiltClasses = {
    u"TnxBooleanMapper", u"TnxByte8Mapper", u"TnxWord16Mapper", u"TnxWord32Mapper",
    u"TnxInt8Mapper",    u"TnxInt16Mapper", u"TnxInt32Mapper",  u"TnxInt64Mapper",
    u"TnxShortStringToShortStringMapper", u"TnxShortStringToNullStringMapper",
    u"TnxNullStringToNullStringMapper",   u"TnxNullStringToShortStringMapper",
    u"TnxWideStringToAnsiStringMapper",   u"TnxAnsiStringToWideStringMapper",
    u"TnxWideStringToWideStringMapper",   u"TnxCharMapper",
    u"TnxWideCharMapper",                 u"TnxByteArrayMapper",
    u"TnxSingleMapper",  u"TnxDoubleMapper", u"TnxExtendedMapper", u"TnxCurrencyMapper", u"TnxFmtBCDMapper",
    u"TnxShortStringMapper", u"TnxNullStringMapper", u"TnxWideStringMapper",
    u"TnxDateMapper", u"TnxTimeMapper", u"TnxDateTimeMapper", u"TnxGuidMapper",
    u"TnxBlobMapper", u"TnxBlobMemoToBlobMemoMapper", u"TnxBlobMemoToBlobWideMemoMapper",
    u"TnxBlobWideMemoToBlobMemoMapper", u"TnxNullStringToBlobMapper", u"TnxShortStringToBlobMapper",
    u"TnxWideStringToBlobMapper", u"TnxBlobToNullStringMapper", u"TnxBlobToShortStringMapper",
    u"TnxBlobToWideStringMapper", u"TnxBlobWideMemoToAnsiStringMapper", u"TnxBlobWideMemoToWideStringMapper"};

using Cell = std::pair<TnxFieldType, TnxFieldType>;

// Flattens the rows into one class per (source, target) pair. emplace keeps the first class if a
// pair repeats, and the repeat is reported as a test failure, so the map always has one entry per
// distinct pair.
std::map<Cell, std::u16string> ExpectedCells() {
  std::map<Cell, std::u16string> cells;
  for (const Row& row : ExpectedRows())
    for (TnxFieldType target : row.Targets) {
      const bool fresh = cells.emplace(Cell{row.Source, target}, row.Class).second;
      // The type enumerators are printed as ints so the message names the pair.
      EXPECT_TRUE(fresh) << "pair registered twice: " << int(row.Source) << " -> " << int(target);
    }
  return cells;
}

// Substring test on the name, so both TnxBlobMapper and converters such as
// TnxShortStringToBlobMapper count as BLOB classes.
bool IsBlobClass(const std::u16string& aClass) { return aClass.find(u"Blob") != std::u16string::npos; }

// A target of each type with room for any value of any source.
std::unique_ptr<TnxFieldDescriptor> RoomyField(TnxFieldType aType) {
  // Fixed-size types need no units. Byte arrays get 16 bytes, strings 40 characters, and the BCD
  // kinds 20 or 40 digits with 4 decimals, so a mapping is never refused for the target's size.
  switch (aType) {
    case nxtByteArray: return MakeField(aType, 16);
    case nxtShortString: case nxtNullString: case nxtWideString: return MakeField(aType, 40);
    case nxtBCD: case nxtCurrency: return MakeField(aType, 20, 4);
    case nxtFmtBCD: return MakeField(aType, 40, 4);
    default: return MakeField(aType);
  }
}

// Registry tests with no engine; each test holds its own field-map startup guard member.
class FieldMapperRegistry : public ::testing::Test {
protected:
  TnxFieldMapStartupGuard fieldMap;
};

TEST_F(FieldMapperRegistry, TheTableHoldsEachPairOnceAndCountsFiveHundredThirtyNineInAll) {
  const auto cells = ExpectedCells();
  // The distinct pairs of the whole table; a pair listed in two rows would lower the count and
  // also fail inside ExpectedCells.
  EXPECT_EQ(cells.size(), 539u);
  size_t blob = 0;
  for (const auto& [cell, cls] : cells) blob += IsBlobClass(cls);
  // Pairs whose class name contains "Blob", counted with IsBlobClass.
  EXPECT_EQ(blob, 40u);
  for (const auto& [cell, cls] : cells) {
    // No row registers the interval type on either side.
    EXPECT_NE(cell.first, nxtInterval);
    EXPECT_NE(cell.second, nxtInterval);
  }
}

TEST_F(FieldMapperRegistry, RegistersOneClassPerPairOfTheFamiliesBuilt) {
  const auto cells = ExpectedCells();
  int built = 0;
  // Only pairs whose class is in the built set are expected in the registry.
  for (const auto& [cell, cls] : cells) built += kBuiltClasses.count(cls) ? 1 : 0;
  // The registry count must equal the built pairs, and so must the general and BLOB registration
  // lists together.
  EXPECT_EQ(nxFieldMapperRegistrationCount(), built);
  EXPECT_EQ(static_cast<int>(nxGeneralFieldMapperRegistrations().size() + nxBlobFieldMapperRegistrations().size()),
            built);
  // The full square of type enumerators, including types with no row, so every pair the table
  // leaves out is checked to be empty.
  for (int s = 0; s < nxFieldTypeCount; ++s)
    for (int t = 0; t < nxFieldTypeCount; ++t) {
      const auto source = TnxFieldType(s), target = TnxFieldType(t);
      const auto registered = nxRegisteredFieldMappers(source, target);
      const auto it = cells.find({source, target});
      if (it == cells.end() || !kBuiltClasses.count(it->second)) {
        EXPECT_TRUE(registered.empty()) << s << " -> " << t;
        continue;
      }
      // ASSERT stops the test at the first pair that holds zero or several classes, so the index
      // on the next line stays valid.
      ASSERT_EQ(registered.size(), 1u) << s << " -> " << t;
      EXPECT_EQ(std::u16string(registered[0]->Name), it->second) << s << " -> " << t;
    }
}

// The BLOB mappers read and write through server cursors: the matrix
// gives every cell a cursor of a table on a running engine.
class FieldMapperMatrix : public testing::TableOpsFixture {
protected:
  // Builds a one-field table and opens a shared read-write cursor on it; the same cursor is passed
  // as both source and target in the matrix.
  FieldMapperMatrix() {
    auto dict = std::make_unique<TnxDataDictionary>();
    dict->FieldsDescriptor().AddField(u"Memo", u"", nxtBlobMemo, 0, 0, false);
    // EXPECT rather than ASSERT, so a failed build is reported and the constructor still finishes.
    EXPECT_EQ(db->TableBuild(false, u"Matrix", u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
    TnxAbstractCursor* opened = nullptr;
    EXPECT_EQ(db->CursorOpen(opened, u"Matrix", u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr),
              0u)
        << LastMessage();
    // Stays null if the open failed, which the destructor checks before freeing.
    cursor = opened;
  }
  ~FieldMapperMatrix() override {
    if (cursor) cursor->Free();
  }

  TnxFieldMapStartupGuard fieldMap;
  TnxAbstractCursor* cursor = nullptr;
};

// Every cell, under each action and without a descriptor.
TEST_F(FieldMapperMatrix, ARegisteredPairWithARoomyTargetYieldsARoutineAndAnyOtherNone) {
  const auto cells = ExpectedCells();
  // The names in these descriptors are not looked up here, since the field descriptors are passed
  // in directly; only the data-loss action varies.
  TnxFieldMapperDescriptor fail(u"a", u"b", dlaFail), null(u"a", u"b", dlaNull), bestFit(u"a", u"b", dlaBestFit);
  // A null descriptor is tried along with each of the three actions.
  const TnxFieldMapperDescriptor* descs[] = {nullptr, &fail, &null, &bestFit};
  for (int s = 0; s < nxFieldTypeCount; ++s)
    for (int t = 0; t < nxFieldTypeCount; ++t) {
      auto source = RoomyField(TnxFieldType(s));
      auto target = RoomyField(TnxFieldType(t));
      const auto it = cells.find({TnxFieldType(s), TnxFieldType(t)});
      // A pair counts as registered only if its class is both in the table and in the built set.
      const bool registered = it != cells.end() && kBuiltClasses.count(it->second);
      // A time carries no date and a date no time: only best fit maps them.
      const bool bestFitOnly = (s == nxtTime && (t == nxtDate || t == nxtDateTime)) || (s == nxtDate && t == nxtTime);
      for (const TnxFieldMapperDescriptor* desc : descs) {
        // A registered pair yields a routine under every descriptor, except that the three
        // date/time pairs need best fit.
        const bool expected = registered && (!bestFitOnly || desc == &bestFit);
        // A non-null dummy routine is planted first, so a false Assigned() proves CreateMapper
        // cleared the method rather than leaving it untouched.
        TnxMappingMethod method{reinterpret_cast<TnxMappingRoutine>(1), nullptr};
        // Either a mapper object comes back, or the class fills in the method itself and returns
        // null.
        auto mapper = TnxBaseFieldMapper::CreateMapper(*source, cursor, *target, cursor, desc, method);
        EXPECT_EQ(method.Assigned(), expected) << s << " -> " << t;
        if (!expected) {
          EXPECT_EQ(mapper, nullptr);
        } else if (mapper) {
          // When an object is returned, the method's data points at that object.
          EXPECT_EQ(method.Data, mapper.get());
        } else {
          // Without an object, the method's data is the class that served, which is the single
          // registered class for this pair.
          EXPECT_EQ(method.Data, nxRegisteredFieldMappers(TnxFieldType(s), TnxFieldType(t))[0]);
        }
      }
    }
}

TEST_F(FieldMapperRegistry, ShutDownEmptiesEveryPairAndStartUpFillsThemAgain) {
  // Counted with the fixture's startup in force, so the number is the library's full registration.
  const int count = nxFieldMapperRegistrationCount();
  ASSERT_GT(count, 0);
  nxFieldMapShutdown();
  EXPECT_EQ(nxFieldMapperRegistrationCount(), 0);
  // Startup after shutdown must register exactly as many classes as before.
  nxFieldMapStartup();
  EXPECT_EQ(nxFieldMapperRegistrationCount(), count);
}

// ---- lookup order ----

uint32_t Answer77(const void*, const void*, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = 77;
  // Writes 77 into the first target byte and reports success, so a caller can tell this routine's
  // output from the Boolean mapper's 1.
  return 0;
}

// A class factory that declines by clearing the method and returning no object.
std::unique_ptr<TnxBaseFieldMapper> Decline(const TnxFieldMapperClass&, TnxFieldDescriptor&, TnxAbstractCursor*,
                                            TnxFieldDescriptor&, TnxAbstractCursor*, const TnxFieldMapperDescriptor*,
                                            TnxMappingMethod& aMapper) {
  aMapper.Clear();
  return nullptr;
}

// A class factory that serves every pair it is asked for. It assigns Answer77 with its own class
// as the data and returns no object.
std::unique_ptr<TnxBaseFieldMapper> Offer77(const TnxFieldMapperClass& aClass, TnxFieldDescriptor&,
                                            TnxAbstractCursor*, TnxFieldDescriptor&, TnxAbstractCursor*,
                                            const TnxFieldMapperDescriptor*, TnxMappingMethod& aMapper) {
  aMapper = {&Answer77, &aClass};
  return nullptr;
}

// Class records pairing a name with a factory, registered by the lookup-order test.
const TnxFieldMapperClass kDeclining{u"Declining", &Decline};
const TnxFieldMapperClass kOffering{u"Offering", &Offer77};

// Maps one Boolean byte to Int8 with no cursors and no descriptor, and returns the class that
// answered through aUsed. The mapper object, if any, stays alive until the routine has run.
uint8_t MapBooleanToInt8(uint8_t aValue, TnxBaseFieldMapperClass& aUsed) {
  auto source = MakeField(nxtBoolean);
  auto target = MakeField(nxtInt8);
  TnxMappingMethod method;
  auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, method);
  EXPECT_TRUE(method.Assigned());
  // Valid as a class pointer only because the classes used here return no object, so the method's
  // data is their class.
  aUsed = static_cast<TnxBaseFieldMapperClass>(method.Data);
  uint8_t out = 0;
  EXPECT_EQ(method(&aValue, &out), 0u);
  return out;
}

TEST_F(FieldMapperRegistry, TheLaterClassIsAskedFirstAndADecliningOneLeavesThePairToTheEarlier) {
  TnxBaseFieldMapperClass used = nullptr;
  nxRegisterFieldMapper(&kDeclining, nxtBoolean, nxtInt8);
  // Declining is registered last and so asked first; it declines, and the pair falls through to
  // the library's Boolean mapper, which maps 1 to 1.
  EXPECT_EQ(MapBooleanToInt8(1, used), 1);
  EXPECT_EQ(used, &TnxBooleanMapper::ClassInfo);

  nxRegisterFieldMapper(&kOffering, nxtBoolean, nxtInt8);
  // Offering is now the latest and answers before both Declining and the Boolean class.
  EXPECT_EQ(MapBooleanToInt8(1, used), 77);
  EXPECT_EQ(used, &kOffering);

  // Registered twice: asked twice, declining both times.
  nxRegisterFieldMapper(&kDeclining, nxtBoolean, nxtInt8);
  nxRegisterFieldMapper(&kDeclining, nxtBoolean, nxtInt8);
  // Five registrations in all: the library's Boolean class, Declining, Offering and Declining
  // twice; duplicates are kept, not merged.
  EXPECT_EQ(nxRegisteredFieldMappers(nxtBoolean, nxtInt8).size(), 5u);
  // Both newer Declining entries decline in turn, so Offering still answers with 77.
  EXPECT_EQ(MapBooleanToInt8(1, used), 77);
}

TEST_F(FieldMapperRegistry, AnIntervalPairHasNoMapperEvenWhenAClassIsAsked) {
  auto interval = MakeField(nxtInterval);
  auto int32 = MakeField(nxtInt32);
  TnxMappingMethod method;
  // No class is registered for interval in either direction, so the default-constructed method
  // stays unassigned.
  EXPECT_EQ(TnxBaseFieldMapper::CreateMapper(*interval, nullptr, *int32, nullptr, nullptr, method), nullptr);
  EXPECT_FALSE(method.Assigned());
  EXPECT_EQ(TnxBaseFieldMapper::CreateMapper(*int32, nullptr, *interval, nullptr, nullptr, method), nullptr);
  EXPECT_FALSE(method.Assigned());
  // A class that is asked for a pair it does not serve declines.
  nxRegisterFieldMapper(&TnxInt32Mapper::ClassInfo, nxtInterval, nxtInterval);
  auto interval2 = MakeField(nxtInterval);
  EXPECT_EQ(TnxBaseFieldMapper::CreateMapper(*interval, nullptr, *interval2, nullptr, nullptr, method), nullptr);
  EXPECT_FALSE(method.Assigned());
}

// Counts calls to CountAndDecline; reset before each case.
int gAskedByNames = 0;
std::unique_ptr<TnxBaseFieldMapper> CountAndDecline(const TnxFieldMapperClass&, TnxFieldDescriptor& aSource,
                                                    TnxAbstractCursor*, TnxFieldDescriptor& aTarget,
                                                    TnxAbstractCursor*, const TnxFieldMapperDescriptor*,
                                                    TnxMappingMethod& aMapper) {
  ++gAskedByNames;
  // When both names are the same, the source and target descriptors must still be distinct
  // objects, each taken from its own table.
  EXPECT_NE(&aSource, &aTarget);
  aMapper.Clear();
  return nullptr;
}
// Registered last for the two pairs the name cases reach, so it is asked first.
const TnxFieldMapperClass kCounting{u"Counting", &CountAndDecline};

// By names: the fields come from the cursors' tables on a running engine.
class FieldMapperByNames : public testing::TableOpsFixture {
protected:
  // Builds two tables from one dictionary, so each name exists on both sides with the same type.
  FieldMapperByNames() {
    auto dict = std::make_unique<TnxDataDictionary>();
    dict->FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    dict->FieldsDescriptor().AddField(u"Name", u"", nxtWideString, 20, 0, false);
    for (auto name : {u"Source", u"Target"}) {
      EXPECT_EQ(db->TableBuild(false, name, u"", dict.get(), tsPersistent, false), 0u) << LastMessage();
      TnxAbstractCursor* opened = nullptr;
      EXPECT_EQ(db->CursorOpen(opened, name, u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr), 0u);
      // Pushed even when the open failed; the test asserts both cursors before using them.
      cursors.push_back(opened);
    }
  }
  ~FieldMapperByNames() override {
    for (TnxAbstractCursor* c : cursors)
      if (c) c->Free();
  }
  TnxFieldMapStartupGuard fieldMap;
  std::vector<TnxAbstractCursor*> cursors;
};

TEST_F(FieldMapperByNames, NamesAreLookedUpInTheirOwnTablesBeforeAnyClassIsAsked) {
  ASSERT_EQ(cursors.size(), 2u);
  ASSERT_NE(cursors[0], nullptr);
  ASSERT_NE(cursors[1], nullptr);
  nxRegisterFieldMapper(&kCounting, nxtInt32, nxtInt32);
  // Covers the Name-to-ID pair of the second case, which maps WideString to Int32.
  nxRegisterFieldMapper(&kCounting, nxtWideString, nxtInt32);
  const struct {
    const char* what;
    std::u16string source, target;
    uint32_t code;
    bool assigned;
  } cases[] = {
      {"the same name on both sides", u"ID", u"ID", 0, true},
      {"any letter case", u"name", u"id", 0, true},
      {"no such source field, the target exists", u"Nothing", u"ID", nxeInvalidFieldName, false},
      {"no such target field", u"ID", u"Nothing", nxeInvalidFieldName, false},
  };
  // Each case expects either success or nxeInvalidFieldName, with an assigned routine only on
  // success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gAskedByNames = 0;
    const TnxFieldMapperDescriptor desc(c.source, c.target, dlaFail);
    // Dummy routine: on a bad name it must be cleared even though CreateMapper throws.
    TnxMappingMethod method{reinterpret_cast<TnxMappingRoutine>(1), nullptr};
    uint32_t code = 0;
    try {
      // Names are resolved in their own cursors, source in the first and target in the second; in
      // the second case the lowercase names find Name and ID.
      auto mapper = TnxBaseFieldMapper::CreateMapper(*cursors[0], *cursors[1], desc, method);
    } catch (const EnxBaseFieldMapperException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.code);
    // Counting always declines, so an assigned method on success comes from a class registered
    // before it for the same pair.
    EXPECT_EQ(method.Assigned(), c.assigned);
    // The counting class is asked first when the names are good.
    EXPECT_EQ(gAskedByNames, c.code == 0 ? 1 : 0);
  }
}

// CreateMapper takes descriptors nobody validated; a shape validation
// would refuse for its length is refused with validation's error before
// any class is asked, on either side: units below 0 leave a text no room
// for its own length byte or terminator.
TEST_F(FieldMapperRegistry, AFieldOfUnitsBelowZeroIsRefusedBeforeAnyClassIsAsked) {
  struct Case {
    const char* name;
    TnxFieldType type;
    int32_t units;
    TnxFieldType other;
  };
  // Each bad shape is paired with a well-formed field of a type it could map to, so only the units
  // are at fault.
  const Case cases[] = {
      {"ShortString of -5 units", nxtShortString, -5, nxtShortString},
      {"NullString of -1 units (0 bytes)", nxtNullString, -1, nxtInt32},
      {"WideString of -1 units (0 bytes)", nxtWideString, -1, nxtWideChar},
      {"WideString of -1 units into WideString", nxtWideString, -1, nxtWideString},
      {"ByteArray of -1 units", nxtByteArray, -1, nxtInt32},
  };
  for (const Case& c : cases)
    for (bool badIsSource : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (badIsSource ? " as source" : " as target"));
      // MakeField builds the descriptor without validation, so negative units reach CreateMapper.
      auto bad = MakeField(c.type, c.units);
      auto good = MakeField(c.other, 20);
      TnxMappingMethod method{reinterpret_cast<TnxMappingRoutine>(1), nullptr};
      try {
        if (badIsSource)
          TnxBaseFieldMapper::CreateMapper(*bad, nullptr, *good, nullptr, nullptr, method);
        else
          TnxBaseFieldMapper::CreateMapper(*good, nullptr, *bad, nullptr, nullptr, method);
        // Reached only if CreateMapper returned instead of throwing.
        ADD_FAILURE() << "no exception";
      } catch (const EnxFieldDescriptorException& e) {
        EXPECT_EQ(e.ErrorCode(), nxeInvalidFieldDescriptor);
        EXPECT_HAS_TEXT(e.Message(), u"Units must be > 0");
      }
      // The dummy routine is cleared even though the call threw.
      EXPECT_FALSE(method.Assigned());
    }
}

// A fresh descriptor holds its names and data-loss action as given, with ApplyDefault off.
TEST(FieldMapperDescriptor, StartsWithoutApplyingTheDefault) {
  TnxFieldMapperDescriptor desc(u"Source", u"Target", dlaNull);
  EXPECT_EQ(desc.SourceName(), u"Source");
  EXPECT_EQ(desc.TargetName(), u"Target");
  EXPECT_EQ(desc.DataLossAction(), dlaNull);
  EXPECT_FALSE(desc.ApplyDefault());
  EXPECT_EQ(desc.ClassName(), u"TnxFieldMapperDescriptor");
}

}  // namespace
}  // namespace revurov
