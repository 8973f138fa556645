/*
 * Tests the mappers that convert between engine record bytes and dataset field buffers.
 * MapperFixture::Map adds an engine field descriptor, asks the mapper class for the dataset type,
 * size and attributes, builds a matching field, and then gets the conversion methods toVcl and
 * toZirez, plus a mapper instance bound to the field for types that need state. Tests push engine
 * bytes through toVcl into the field (Load) and read the field back through toZirez (Store), or
 * call the conversions directly on exact-size buffers. Later tests cover code-page translation
 * under a chosen thread locale, descriptor and parameter type mapping, the registry's lifetime,
 * and randomised records.
 */
#include "client/vcl_field_mappers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "client/database_error.h"
#include "client/dataset_base/field_classes.h"
#include "client/dataset_base/field_defs.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/fmt_bcd.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/date_time.h"
#include "platform/locale.h"
#include "support/field_buffer_dataset.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TFieldBufferDataSet;

// Text of the first exception of the action, with its class.
std::u16string VclFieldMappersRaised(const std::function<void()>& aAction) {
  // Returns the caught class name followed by the message, or <nothing> when the action does not
  // raise; any other exception type propagates.
  try {
    aAction();
  } catch (const EnxDatabaseError& e) {
    return u"EnxDatabaseError " + std::u16string(e.Message());
  } catch (const EnxBaseException& e) {
    return u"EnxBaseException " + std::u16string(e.Message());
  } catch (const platform::Exception& e) {
    return std::u16string(e.ClassName()) + u" " + e.Message();
  }
  return u"<nothing>";
}

// Returns the code of a raised engine exception, or 0 when the action does not raise.
uint32_t FieldMappersRaisedCode(const std::function<void()>& aAction) {
  try {
    aAction();
  } catch (const EnxDatabaseError& e) {
    return e.ErrorCode();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Little-endian image of the low n bytes of v; for example, Le(0xFFFE, 2) gives {0xFE, 0xFF}.
Bytes Le(uint64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}
// Native byte image of a double, which is how a dataset float buffer holds it.
Bytes DoubleBytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}
// s followed by zero bytes up to aSize; resize cuts s when it is longer than aSize.
Bytes Text(std::string_view s, size_t aSize) {
  Bytes b(s.begin(), s.end());
  b.resize(aSize, 0);
  return b;
}

// One engine field mapped onto a dataset field, as a dataset sets it up.
class MapperFixture : public ::testing::Test {
protected:
  // One mapped field: the descriptor owned by dict_, the mapper instance (null for types with
  // static methods), both conversion methods, and the dataset field created in ds_.
  struct Mapped {
    TnxFieldDescriptor* fd = nullptr;
    std::unique_ptr<TnxBaseVclFieldMapper> instance;
    TnxVclMapperMethod toVcl, toZirez;
    TField* field = nullptr;

    // Exact-size buffers: writing past them shows under AddressSanitizer.
    Bytes ToDataset(const Bytes& aEngine) const {
      Bytes target(DatasetSize());
      toVcl(aEngine.data(), target.data());
      return target;
    }
    Bytes ToEngine(const Bytes& aDataset) const {
      // Filled with 0xCC, so that bytes the mapper leaves unwritten show in comparisons instead of
      // reading as zero.
      Bytes target(static_cast<size_t>(fd->Length()), 0xCC);
      toZirez(aDataset.data(), target.data());
      return target;
    }
    // Blob fields take 8 bytes in the record buffer; every other field takes its DataSize.
    size_t DatasetSize() const { return field->IsBlob() ? 8 : static_cast<size_t>(field->DataSize()); }
  };

  // Follows the dataset's order of setup: descriptor, dataset type mapping, field definition,
  // field, then mapper. A storage code page of 0 leaves the locale descriptor alone.
  Mapped Map(std::u16string_view aName, TnxFieldType aType, int32_t aUnits = 0, int32_t aDecPl = 0,
             uint16_t aStorageCodePage = 0) {
    Mapped m;
    m.fd = dict_.FieldsDescriptor().AddField(aName, u"", aType, aUnits, aDecPl, false);
    if (aStorageCodePage) m.fd->AddLocaleDescriptor()->SetOverrideStorageCodepage(aStorageCodePage);
    TFieldType type;
    uint16_t size;
    TFieldAttributes attributes;
    TnxBaseVclFieldMapper::MapZirezDescriptorToVcl(*m.fd, type, size, attributes);
    TFieldDef* def = defs_.Add(aName, type, size);
    // BCD definitions take the engine units as precision and the decimal places as size.
    if (type == ftBCD || type == ftFMTBcd) {
      def->SetPrecision(m.fd->Units());
      def->SetSize(m.fd->DecPl());
    }
    m.field = def->CreateField(&ds_, &ds_);
    // The conversion methods come back through the out parameters; only a returned instance needs
    // binding to its field.
    m.instance = TnxBaseVclFieldMapper::GetMapperForDescriptor(*m.fd, m.toVcl, m.toZirez);
    if (m.instance) m.instance->Bind(m.field);
    return m;
  }

  // Engine bytes through the dataset buffer into the field.
  void Load(const Mapped& aMapped, const Bytes& aEngine) { ds_.Plant(*aMapped.field, aMapped.ToDataset(aEngine)); }
  // The field's value back into engine bytes.
  Bytes Store(const Mapped& aMapped) { return aMapped.ToEngine(ds_.Stored(*aMapped.field)); }

  TnxClientStartupGuard startup_;
  TnxDataDictionary dict_;
  TFieldBufferDataSet ds_;
  // Built from ds_, which is declared above it and so already constructed.
  TFieldDefs defs_{&ds_};
};

// ---- per engine type: engine bytes -> dataset buffer -> field -> back ----

TEST_F(MapperFixture, FixedSizeTypesRoundTripThroughTheirFields) {
  struct Case {
    TnxFieldType type;
    Bytes engine;
    TFieldType vclType;
    std::u16string text;  // the field's AsString
  };
  // Values sit at the edges of their ranges so that sign and width errors show in the text:
  // 0xFFFFFFFE read as int32 is -2, 1 << 40 is 1099511627776, and wide-char bytes 0x16 0x04 are
  // U+0416.
  const Case cases[] = {
      {nxtByte, {200}, ftByte, u"200"},
      {nxtWord16, Le(65535, 2), ftWord, u"65535"},
      {nxtWord32, Le(4000000000, 4), ftLongWord, u"4000000000"},
      {nxtInt8, {0xFE}, ftShortint, u"-2"},
      {nxtInt16, Le(0xFFFE, 2), ftSmallint, u"-2"},
      {nxtInt32, Le(0xFFFFFFFE, 4), ftInteger, u"-2"},
      {nxtInt64, Le(uint64_t(1) << 40, 8), ftLargeint, u"1099511627776"},
      {nxtAutoInc, Le(4000000000, 4), ftAutoInc, u"4000000000"},
      {nxtDouble, DoubleBytes(0.5), ftFloat, u"0.5"},
      {nxtChar, {'x'}, ftString, u"x"},
      {nxtWideChar, {0x16, 0x04}, ftWideString, u"\u0416"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The name is built from the type's value, so each case gets its own field in the shared
    // dictionary.
    Mapped m = Map(u"F" + std::u16string(1, char16_t(u'A' + c.type)), c.type);
    EXPECT_EQ(m.field->DataType(), c.vclType);
    EXPECT_EQ(m.instance, nullptr);  // static classes make no instance
    Load(m, c.engine);
    EXPECT_EQ(m.field->AsString(), c.text);
    // Writing the same text back must give exactly the original engine bytes.
    m.field->SetAsString(c.text);
    EXPECT_EQ(Store(m), c.engine);
  }
}

TEST_F(MapperFixture, BooleanTrueIsStoredAsFF) {
  Mapped m = Map(u"Flag", nxtBoolean);
  // Any nonzero engine byte reads as the two-byte dataset true 0xFFFF, so 0x01 and 0x80 are not
  // kept apart.
  EXPECT_EQ(m.ToDataset({0x01}), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(m.ToDataset({0x80}), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(m.ToDataset({0x00}), (Bytes{0x00, 0x00}));
  m.field->SetAsBoolean(true);
  EXPECT_EQ(Store(m), (Bytes{0xFF}));
  // On the way back any nonzero dataset boolean stores as 0xFF.
  EXPECT_EQ(m.ToEngine({0x01, 0x00}), (Bytes{0xFF}));
  m.field->SetAsBoolean(false);
  EXPECT_EQ(Store(m), (Bytes{0x00}));
}

TEST_F(MapperFixture, CurrencyIsStoredInTenThousandthsRoundedToNearest) {
  Mapped m = Map(u"Price", nxtCurrency);
  // 1.23456 times 10000 is 12345.6; it rounds to the nearest value, 12346, instead of truncating
  // to 12345.
  m.field->SetAsFloat(1.23456);
  EXPECT_EQ(Store(m), Le(12346, 8));
  Load(m, Le(12346, 8));
  EXPECT_DOUBLE_EQ(m.field->AsFloat(), 1.2346);
}

TEST_F(MapperFixture, CurrencyBeyondSixtyFourBitsIsOutOfRange) {
  Mapped m = Map(u"Price", nxtCurrency);
  // 1e15 is 1e19 ten-thousandths, past the int64 maximum of about 9.22e18; this value, NaN and the
  // infinities must raise out-of-range instead of wrapping.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   1e15, -1e15}) {
    SCOPED_TRACE(d);
    const Bytes dataset = DoubleBytes(d);
    EXPECT_EQ(FieldMappersRaisedCode([&] { m.ToEngine(dataset); }), nxeOutOfRange);
    EXPECT_NE(VclFieldMappersRaised([&] { m.ToEngine(dataset); }).find(u"Number is out of range."), std::u16string::npos);
  }
  // Just inside the range: -922337203685477 times 10000 is -9223372036854770000, stored as its
  // 64-bit two's-complement pattern.
  EXPECT_EQ(m.ToEngine(DoubleBytes(-922337203685477.0)), Le(static_cast<uint64_t>(int64_t{-9223372036854770000}), 8));
}

TEST_F(MapperFixture, SingleWidensAndRoundsBack) {
  Mapped m = Map(u"S", nxtSingle);
  EXPECT_EQ(m.field->DataType(), ftFloat);
  Bytes engine(4);
  const float f = 0.1f;
  std::memcpy(engine.data(), &f, 4);
  // A single widens exactly to double; 0.1 rounds back to the same float bits, and 1e300 becomes
  // float infinity without raising.
  EXPECT_EQ(m.ToDataset(engine), DoubleBytes(double(0.1f)));
  EXPECT_EQ(m.ToEngine(DoubleBytes(0.1)), engine);
  const float inf = std::numeric_limits<float>::infinity();
  Bytes infBytes(4);
  std::memcpy(infBytes.data(), &inf, 4);
  EXPECT_EQ(m.ToEngine(DoubleBytes(1e300)), infBytes);
}

TEST_F(MapperFixture, ExtendedDatesAndTimesAreCopied) {
  Mapped x = Map(u"X", nxtExtended);
  // The ten bytes are the extended image of 1.5 that the check below reads, and they are copied
  // unchanged both ways.
  const Bytes ext{0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F};
  Load(x, ext);
  EXPECT_EQ(x.field->AsExtended(), 1.5L);
  EXPECT_EQ(Store(x), ext);

  Mapped d = Map(u"D", nxtDate);
  // Engine dates count days offset by platform::DateDelta, so DateDelta + 1 reads as 1.0; engine
  // times are milliseconds, and 43200000 is half a day, 0.5.
  Load(d, Le(platform::DateDelta + 1, 4));
  EXPECT_DOUBLE_EQ(d.field->AsDateTime(), 1.0);
  Mapped t = Map(u"T", nxtTime);
  Load(t, Le(43200000, 4));
  EXPECT_DOUBLE_EQ(t.field->AsDateTime(), 0.5);
  for (TnxFieldType type : {nxtDateTime, nxtInterval}) {
    Mapped dt = Map(type == nxtDateTime ? u"DT" : u"IV", type);
    EXPECT_EQ(dt.field->DataType(), ftDateTime);
    // Milliseconds in the engine's day count: DateDelta + 2 days plus 21600000 ms, a quarter day,
    // reads as 2.25. Interval maps exactly as datetime.
    const Bytes ms = DoubleBytes((platform::DateDelta + 2) * 86400000.0 + 21600000.0);
    Load(dt, ms);
    EXPECT_DOUBLE_EQ(dt.field->AsDateTime(), 2.25);
    EXPECT_EQ(Store(dt), ms);
  }
}

// RefNr and RecRev read as Largeint and LongWord, but writing raises nxeReadOnlyField with the
// type's name in the message.
TEST_F(MapperFixture, ReadOnlyEngineFieldsReadAndRefuseWrites) {
  Mapped ref = Map(u"RefNr", nxtRefNr);
  Mapped rev = Map(u"RecRev", nxtRecRev);
  EXPECT_EQ(ref.field->DataType(), ftLargeint);
  EXPECT_EQ(rev.field->DataType(), ftLongWord);
  Load(ref, Le(77, 8));
  EXPECT_EQ(ref.field->AsLargeInt(), 77);
  Load(rev, Le(5, 4));
  EXPECT_EQ(rev.field->AsLongWord(), 5u);
  EXPECT_EQ(FieldMappersRaisedCode([&] { Store(ref); }), nxeReadOnlyField);
  EXPECT_EQ(FieldMappersRaisedCode([&] { Store(rev); }), nxeReadOnlyField);
  EXPECT_NE(VclFieldMappersRaised([&] { Store(ref); }).find(u"RefNr fields are read-only"), std::u16string::npos);
  EXPECT_NE(VclFieldMappersRaised([&] { Store(rev); }).find(u"RecRev fields are read-only"), std::u16string::npos);
}

TEST_F(MapperFixture, GuidsTravelAsTheirText) {
  Mapped m = Map(u"Id", nxtGuid);
  EXPECT_EQ(m.field->DataType(), ftGuid);
  EXPECT_EQ(m.field->Size(), 38);
  // The first three groups are stored little-endian, so 67 45 23 01 reads as 01234567 in the
  // 38-character braced text, while the last eight bytes keep their order.
  const Bytes engine{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  Load(m, engine);
  EXPECT_EQ(m.field->AsString(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(Store(m), engine);
  // A non-hex digit makes the write raise EConvertError.
  m.field->SetAsString(u"{01234567-89ab-cdef-0123-456789abcdeX}");
  EXPECT_EQ(VclFieldMappersRaised([&] { Store(m); }).rfind(u"EConvertError", 0), 0u);
}

TEST_F(MapperFixture, BlobsAndByteArraysCopyTheirBytes) {
  struct Case {
    TnxFieldType type;
    TFieldType vclType;
  };
  for (const Case& c : {Case{nxtBlob, ftBlob}, Case{nxtBlobMemo, ftMemo}, Case{nxtBlobWideMemo, ftWideMemo},
                        Case{nxtBlobGraphic, ftGraphic}}) {
    Mapped m = Map(u"B" + std::u16string(1, char16_t(u'A' + c.type)), c.type);
    EXPECT_EQ(m.field->DataType(), c.vclType);
    // A blob's 8-byte buffer value is copied unchanged in both directions.
    EXPECT_EQ(m.ToDataset(Le(0x1122334455667788, 8)), Le(0x1122334455667788, 8));
    EXPECT_EQ(m.ToEngine(Le(42, 8)), Le(42, 8));
  }
  Mapped a = Map(u"Arr", nxtByteArray, 4);
  EXPECT_EQ(a.field->DataType(), ftBytes);
  EXPECT_EQ(a.field->Size(), 4);
  Load(a, {1, 2, 3, 4});
  EXPECT_EQ(a.field->AsBytes(), (Bytes{1, 2, 3, 4}));
  // A shorter value is zero-padded to the array length of 4 on the way to the engine.
  a.field->SetAsBytes({9});
  EXPECT_EQ(Store(a), (Bytes{9, 0, 0, 0}));
}

TEST_F(MapperFixture, BcdNormalisesUnlessTheFieldIsPlainCurrency) {
  struct Case {
    int32_t units, decPl;
    int32_t precision, decimals;
    bool normalise;
  };
  // The dictionary settles a precision of 0 itself (decimals + 16), so the
  // mapper meets 0/0 as 16/0 and 0/2 as 18/2; 20/4 is the engine's own
  // currency and needs no rescaling.
  const Case cases[] = {{0, 0, 16, 0, true}, {0, 2, 18, 2, true}, {20, 4, 20, 4, false}, {0, 4, 20, 4, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    TnxFieldDescriptor* fd =
        dict_.FieldsDescriptor().AddField(u"Z" + std::u16string(1, char16_t(u'A' + n++)), u"", nxtBCD, c.units, c.decPl, false);
    TnxVclMapperMethod z2v, v2z;
    auto mapper = TnxBaseVclFieldMapper::GetMapperForDescriptor(*fd, z2v, v2z);
    ASSERT_NE(mapper, nullptr);
    vcl_mappers::TnxBcdMapperState s;
    // Copies out the instance's settled precision, decimals and rescaling flag; the ASSERT
    // requires this to succeed for every BCD descriptor.
    ASSERT_TRUE(vcl_mappers::BcdMapperState(*mapper, s));
    EXPECT_EQ(s.Precision, c.precision);
    EXPECT_EQ(s.Decimals, c.decimals);
    EXPECT_EQ(s.NeedNormalize, c.normalise);
  }
}

TEST_F(MapperFixture, BcdReadsAsCurrencyAndWritesRescaled) {
  // Engine BCD is held as currency, ten-thousandths in 8 bytes, whatever the field's decimals:
  // 123456789 is 12345.6789, and the two-decimal store gives 12345.67, which is 123456700.
  Mapped m = Map(u"Amount", nxtBCD, 0, 2);
  EXPECT_EQ(m.field->DataType(), ftBCD);
  Load(m, Le(123456789, 8));  // 12345.6789
  EXPECT_EQ(m.field->AsString(), u"12345.6789");
  EXPECT_EQ(m.field->AsCurrency(), 123456789);
  // The field keeps two decimals: the rest is cut on the way to the engine.
  EXPECT_EQ(Store(m), Le(123456700, 8));

  // With 10 digits and 2 decimals, 123.456 comes back as 123.45. 123456789012.5 needs 12 integer
  // digits against the 8 allowed, so storing raises BCD overflow.
  Mapped f = Map(u"Exact", nxtFmtBCD, 10, 2);
  EXPECT_EQ(f.field->DataType(), ftFMTBcd);
  f.field->SetAsString(u"123.456");
  const Bytes engine = Store(f);
  // The engine image must fill exactly the descriptor's length.
  EXPECT_EQ(engine.size(), static_cast<size_t>(f.fd->Length()));
  Load(f, engine);
  EXPECT_EQ(f.field->AsString(), u"123.45");
  f.field->SetAsString(u"123456789012.5");
  EXPECT_EQ(FieldMappersRaisedCode([&] { Store(f); }), nxeOutOfRange);
  EXPECT_NE(VclFieldMappersRaised([&] { Store(f); }).find(u"BCD overflow"), std::u16string::npos);
}

// ---- text ----

TEST_F(MapperFixture, ShortStringsKeepTheirLengthByte) {
  // A short string is a length byte followed by its units, 6 bytes for 5 units; longer text is cut
  // to the units and the length byte set to 5.
  Mapped m = Map(u"S", nxtShortString, 5);
  EXPECT_EQ(m.field->DataType(), ftString);
  EXPECT_EQ(m.field->Size(), 5);
  Load(m, {3, 'a', 'b', 'c', 'x', 'x'});
  EXPECT_EQ(m.field->AsString(), u"abc");
  m.field->SetAsString(u"abcdefg");
  EXPECT_EQ(Store(m), (Bytes{5, 'a', 'b', 'c', 'd', 'e'}));
  // A length byte above the units copies the units: the record is untrusted.
  EXPECT_EQ(m.ToDataset({200, 'v', 'w', 'x', 'y', 'z'}), Text("vwxyz", 6));
}

TEST_F(MapperFixture, NullStringsStopAtTheUnits) {
  // A null string takes units + 1 bytes on each side, with room for a terminator after the units.
  Mapped m = Map(u"N", nxtNullString, 5);
  EXPECT_EQ(m.ToDataset(Text("ab", 6)), Text("ab", 6));
  // No terminator within the units: five bytes and the dataset's own.
  EXPECT_EQ(m.ToDataset({'v', 'w', 'x', 'y', 'z', 'q'}), Text("vwxyz", 6));
  // To the engine, text is cut at the units and the sixth byte becomes the terminator.
  EXPECT_EQ(m.ToEngine({'a', 'b', 'c', 'd', 'e', 'f'}), Text("abcde", 6));
  EXPECT_EQ(m.ToEngine(Text("ab", 6)), Text("ab", 6));
}

TEST_F(MapperFixture, FixedLengthTextIsPaddedWithBlanks) {
  // Decimal places equal to the units mark fixed-length text: it gets faFixed, reads pad with
  // blanks to the units (an empty value too), and writes trim trailing blanks.
  Mapped m = Map(u"Fixed", nxtNullString, 10, 10);
  TFieldType type;
  uint16_t size;
  TFieldAttributes attributes;
  TnxBaseVclFieldMapper::MapZirezDescriptorToVcl(*m.fd, type, size, attributes);
  EXPECT_TRUE(attributes & faFixed);
  Load(m, Text("abc", 11));
  EXPECT_EQ(m.field->AsString(), u"abc       ");
  EXPECT_EQ(m.ToDataset(Text("", 11)), Text("          ", 11));
  m.field->SetAsString(u"abc   ");
  EXPECT_EQ(Store(m), Text("abc", 11));

  Mapped w = Map(u"WFixed", nxtWideString, 4, 4);
  // Four wide units plus a terminator take 10 bytes; the read pads to four characters, and storing
  // trims back to 'a' and zeros.
  const Bytes wide{'a', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Load(w, wide);
  EXPECT_EQ(w.field->AsString(), u"a   ");
  EXPECT_EQ(Store(w), wide);
}

TEST_F(MapperFixture, PaddingIsTheFieldsUnits) {
  // The dictionary keeps a text field's fixed length at its units; the
  // mapper pads no further than the units whatever it is given.
  Mapped m = Map(u"Short", nxtNullString, 5, 40);
  // The 40 decimals asked for are held as 5, so 'ab' pads only to 'ab   ' within the 6-byte
  // buffer.
  EXPECT_EQ(m.fd->DecPl(), 5);
  vcl_mappers::TnxTextMapperState s;
  ASSERT_TRUE(vcl_mappers::TextMapperState(*m.instance, s));
  EXPECT_EQ(s.Units, 5);
  EXPECT_EQ(s.Padding, 5);
  EXPECT_EQ(m.ToDataset(Text("ab", 6)), Text("ab   ", 6));
}

TEST_F(MapperFixture, WideStringsStopAtTheUnits) {
  // Three wide units take 8 bytes, 6 plus a terminator; a fourth character, whether from the
  // record or the field, is dropped and bytes 6-7 stay zero.
  Mapped m = Map(u"W", nxtWideString, 3);
  EXPECT_EQ(m.field->DataType(), ftWideString);
  EXPECT_EQ(m.field->Size(), 3);
  Load(m, {0x16, 0x04, 'b', 0, 0, 0, 'x', 'x'});
  EXPECT_EQ(m.field->AsString(), u"\u0416b");
  EXPECT_EQ(m.ToDataset({'a', 0, 'b', 0, 'c', 0, 'd', 0}), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  m.field->SetAsString(u"abcdef");
  EXPECT_EQ(Store(m), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}));
}

// ---- code pages ----

class ThreadLocaleScope {
public:
  // Sets the thread locale for the scope and restores the saved one on exit, so that a failing
  // check does not leave its locale to later tests.
  explicit ThreadLocaleScope(uint32_t aLcid) : saved_(platform::GetThreadLocale()) { platform::SetThreadLocale(aLcid); }
  ~ThreadLocaleScope() { platform::SetThreadLocale(saved_); }

private:
  uint32_t saved_;
};

TEST_F(MapperFixture, TextIsTranslatedBetweenStorageAndClientCodePages) {
  struct Case {
    uint32_t threadLocale;  // the client's ANSI code page comes from it
    uint16_t storage;
    Bytes engine;        // null-string bytes in the storage code page
    Bytes client;        // the same text in the client's code page
  };
  // The client code page named in each row comment comes from the thread locale. In the last two
  // rows the letter is missing from the client page and arrives as '?', so those rows are not
  // checked back to the engine.
  const Case cases[] = {
      {1031, 65001, {0xC3, 0xA4, 'b'}, {0xE4, 'b'}},                            // 1252 <- UTF-8
      {1049, 65001, {0xD0, 0x96, 0xD1, 0x83}, {0xC6, 0xF3}},                    // 1251 <- UTF-8
      {1041, 65001, {0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}, {0x93, 0xFA, 0x96, 0x7B}},  // 932 <- UTF-8
      {1031, 1251, {0xC6}, {'?'}},                                              // 1252 <- 1251: no such letter
      {1049, 1252, {0xE4}, {'?'}},                                              // 1251 <- 1252
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threadLocale * 100000 + c.storage);
    ThreadLocaleScope locale(c.threadLocale);
    Mapped m = Map(u"T" + std::u16string(1, char16_t(u'A' + n++)), nxtNullString, 8, 0, c.storage);
    vcl_mappers::TnxTextMapperState s;
    ASSERT_TRUE(vcl_mappers::TextMapperState(*m.instance, s));
    EXPECT_EQ(s.StorageCodepage, c.storage);
    EXPECT_TRUE(s.Translating);
    Bytes engine = c.engine;
    // Eight units make 9-byte null-string buffers on both sides.
    engine.resize(9, 0);
    Bytes client = c.client;
    client.resize(9, 0);
    EXPECT_EQ(m.ToDataset(engine), client);
    if (c.client != Bytes{'?'}) {
      EXPECT_EQ(m.ToEngine(client), engine);
    }
  }
}

TEST_F(MapperFixture, TextTooLongForTheStorageCodePageIsRefused) {
  ThreadLocaleScope locale(1031);
  Mapped m = Map(u"Utf8", nxtShortString, 5, 0, 65001);
  // The three letters take 3 client bytes but 6 in UTF-8, past the 5 units, so the store raises
  // instead of splitting a character; 'äöb' fills the 5 exactly.
  m.field->SetAsString(u"\u00E4\u00F6\u00FC");  // 3 bytes here, 6 in UTF-8
  EXPECT_EQ(VclFieldMappersRaised([&] { Store(m); }),
            u"EnxDatabaseError Insufficient field size after translation into storage codepage [no error code]");
  m.field->SetAsString(u"\u00E4\u00F6b");  // 5 bytes in UTF-8
  EXPECT_EQ(Store(m), (Bytes{5, 0xC3, 0xA4, 0xC3, 0xB6, 'b'}));
  Load(m, {5, 0xC3, 0xA4, 0xC3, 0xB6, 'b'});
  EXPECT_EQ(m.field->AsString(), u"\u00E4\u00F6b");
}

TEST_F(MapperFixture, TextTooLongForTheDatasetBufferIsAnOSError) {
  ThreadLocaleScope locale(1041);  // 932: a Cyrillic letter takes two bytes
  // Two units in 1251 on the engine side: one Cyrillic letter becomes 2 bytes in 932 and fits the
  // 3-byte dataset buffer, but two letters need 4, and the read raises with OS error 122.
  Mapped m = Map(u"Cyr", nxtNullString, 2, 0, 1251);
  EXPECT_EQ(m.ToDataset({0xC6, 0, 0}), (Bytes{0x84, 0x47, 0}));
  uint32_t osError = 0;
  try {
    m.ToDataset({0xC6, 0xC6, 0});
  } catch (const EnxBaseException& e) {
    osError = e.OSError();
  }
  EXPECT_EQ(osError, 122u);
}

TEST_F(MapperFixture, TranslationFollowsTheFieldsTransliterateFlag) {
  ThreadLocaleScope locale(1031);
  Mapped m = Map(u"Raw", nxtNullString, 4, 0, 65001);
  // Translation runs only with a bound field whose Transliterate is set; otherwise the UTF-8 bytes
  // pass through unchanged, and binding the field again restores translation.
  m.field->SetTransliterate(false);
  EXPECT_EQ(m.ToDataset({0xC3, 0xA4, 0, 0, 0}), (Bytes{0xC3, 0xA4, 0, 0, 0}));
  m.instance->Bind(nullptr);  // no string field bound: untranslated too
  m.field->SetTransliterate(true);
  EXPECT_EQ(m.ToDataset({0xC3, 0xA4, 0, 0, 0}), (Bytes{0xC3, 0xA4, 0, 0, 0}));
  m.instance->Bind(m.field);
  EXPECT_EQ(m.ToDataset({0xC3, 0xA4, 0, 0, 0}), (Bytes{0xE4, 0, 0, 0, 0}));
}

TEST_F(MapperFixture, TranslatedFixedLengthTextIsPaddedAndTrimmed) {
  ThreadLocaleScope locale(1031);
  Mapped m = Map(u"FixedUtf8", nxtNullString, 6, 6, 65001);
  // Padding follows translation: the one UTF-8 letter becomes one client byte plus five blanks for
  // the 6 units. Storing trims the blanks before translating, so all-blank text stores as empty.
  EXPECT_EQ(m.ToDataset({0xC3, 0xA4, 0, 0, 0, 0, 0}), (Bytes{0xE4, ' ', ' ', ' ', ' ', ' ', 0}));
  EXPECT_EQ(m.ToEngine({0xE4, ' ', ' ', 0, 0, 0, 0}), (Bytes{0xC3, 0xA4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.ToEngine({' ', ' ', ' ', 0, 0, 0, 0}), Bytes(7, 0));
}

TEST_F(MapperFixture, SameCodePageNeedsNoTranslation) {
  ThreadLocaleScope locale(1031);
  // The client page for this locale is also 1252, so storage and client match and no translation
  // is set up.
  Mapped m = Map(u"Plain", nxtNullString, 4, 0, 1252);
  vcl_mappers::TnxTextMapperState s;
  ASSERT_TRUE(vcl_mappers::TextMapperState(*m.instance, s));
  EXPECT_FALSE(s.Translating);
}

// ---- descriptors, definitions and parameters ----

TEST_F(MapperFixture, DescriptorsMapToDatasetTypesSizesAndAttributes) {
  struct Case {
    TnxFieldType type;
    int32_t units, decPl;
    bool required, noClientAccess;
    TFieldType vclType;
    uint16_t size;
    TFieldAttributes attributes;
  };
  // Each row checks type, size and attributes together: size 0 for fixed-width types, faFixed only
  // when decimal places equal the units, and no client access adds hidden and read-only.
  const Case cases[] = {
      {nxtInt32, 0, 0, true, false, ftInteger, 0, faRequired},
      {nxtRefNr, 0, 0, false, false, ftLargeint, 0, faReadonly},
      {nxtRecRev, 0, 0, false, false, ftLongWord, 0, faReadonly},
      {nxtInt16, 0, 0, false, true, ftSmallint, 0, faHiddenCol | faReadonly},
      {nxtGuid, 0, 0, false, false, ftGuid, 38, 0},
      {nxtChar, 0, 0, false, false, ftString, 1, 0},
      {nxtShortString, 20, 0, false, false, ftString, 20, 0},
      {nxtNullString, 20, 20, false, false, ftString, 20, faFixed},
      {nxtWideString, 12, 0, false, false, ftWideString, 12, 0},
      {nxtByteArray, 16, 0, false, false, ftBytes, 16, 0},
      {nxtInterval, 0, 0, false, false, ftDateTime, 0, 0},
      {nxtBCD, 10, 2, false, false, ftBCD, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    TnxFieldDescriptor* fd =
        dict_.FieldsDescriptor().AddField(std::u16string{u'D', char16_t(u'A' + n++)}, u"", c.type, c.units, c.decPl,
                                          c.required);
    if (c.noClientAccess) fd->SetNoClientAccess(true);
    // The outputs start with wrong values, so the checks show that each is overwritten, including
    // a size of 0 and attributes without faLink.
    TFieldType type = ftVariant;
    uint16_t size = 99;
    TFieldAttributes attributes = faLink;
    TnxBaseVclFieldMapper::MapZirezDescriptorToVcl(*fd, type, size, attributes);
    EXPECT_EQ(type, c.vclType);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(attributes, c.attributes);
    // Methods start non-empty, so the checks show that GetMapperForDescriptor clears both for a
    // field without client access and sets both otherwise.
    TnxVclMapperMethod z2v{[](const TnxBaseVclFieldMapper*, const void*, void*) {}, nullptr}, v2z = z2v;
    auto mapper = TnxBaseVclFieldMapper::GetMapperForDescriptor(*fd, z2v, v2z);
    EXPECT_EQ(static_cast<bool>(z2v), !c.noClientAccess);
    EXPECT_EQ(static_cast<bool>(v2z), !c.noClientAccess);
    if (c.noClientAccess) {
      EXPECT_EQ(mapper, nullptr);
    }
  }
}

TEST_F(MapperFixture, DefinitionsAddEngineFields) {
  TFieldDefs defs;
  TnxFieldsDescriptor& fields = dict_.FieldsDescriptor();
  // ftFixedChar becomes a null string whose decimal places equal its size, which marks it as fixed
  // length.
  TnxFieldDescriptor* fixed = TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Add(u"Code", ftFixedChar, 20));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->FieldType(), nxtNullString);
  EXPECT_EQ(fixed->Units(), 20);
  EXPECT_EQ(fixed->DecPl(), 20);

  // The fourth argument marks the definition required; this and faFixed both carry into the
  // descriptor.
  TFieldDef* flagged = defs.Add(u"Code2", ftString, 8, true);
  flagged->SetAttributes(flagged->Attributes() | faFixed);
  TnxFieldDescriptor* fd = TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *flagged);
  EXPECT_EQ(fd->DecPl(), 8);
  EXPECT_TRUE(fd->Required());

  TFieldDef* money = defs.Add(u"Money", ftBCD, 2);
  money->SetPrecision(18);
  fd = TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *money);
  EXPECT_EQ(fd->FieldType(), nxtBCD);
  EXPECT_EQ(fd->Units(), 18);
  EXPECT_EQ(fd->DecPl(), 2);

  fd = TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Add(u"Stamp", ftTimeStamp));
  EXPECT_EQ(fd->FieldType(), nxtDateTime);
  fd = TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Add(u"Ole", ftParadoxOle));
  EXPECT_EQ(fd->FieldType(), nxtBlob);
  // VarBytes and Single have no engine descriptor here, so the call returns null.
  EXPECT_EQ(TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Add(u"VB", ftVarBytes, 8)), nullptr);
  EXPECT_EQ(TnxBaseVclFieldMapper::AddDescriptorForFieldDef(fields, *defs.Add(u"Sg", ftSingle)), nullptr);
}

TEST_F(MapperFixture, ParameterTypesMapBothWays) {
  TnxFieldType type = nxtBoolean;
  uint32_t size = 99;
  // Wide and narrow string sizes pass through as given, fixed types get their byte width, and a
  // type with no mapping leaves the type untouched and sets size 0.
  TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(ftWideString, 42, type, size);
  EXPECT_EQ(type, nxtWideString);
  EXPECT_EQ(size, 42u);  // a 20-unit wide string and its terminator
  TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(ftString, 11, type, size);
  EXPECT_EQ(type, nxtNullString);
  EXPECT_EQ(size, 11u);
  TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(ftInteger, 0, type, size);
  EXPECT_EQ(type, nxtInt32);
  EXPECT_EQ(size, 4u);
  type = nxtGuid;
  TnxBaseVclFieldMapper::MapParamTypeAndSizeToZirez(ftVarBytes, 10, type, size);
  EXPECT_EQ(type, nxtGuid);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(TnxBaseVclFieldMapper::MapZirezToParamType(nxtRefNr), ftLargeint);
  EXPECT_EQ(TnxBaseVclFieldMapper::MapZirezToParamType(nxtInterval), ftDateTime);
  EXPECT_EQ(TnxBaseVclFieldMapper::MapZirezToParamType(nxtBlobWideMemo), ftWideMemo);
  EXPECT_EQ(TnxBaseVclFieldMapper::MapZirezToParamType(nxtShortString), ftString);
}

TEST(FieldMapperRegistry, IsFilledByTheClientStartupAndEmptiedByItsShutdown) {
  {
    TnxClientStartupGuard startup;
    // While a startup guard lives, every engine type up to nxtRefNr has a class reporting that
    // type, and some dataset types have none.
    EXPECT_NE(TnxBaseVclFieldMapper::ClassForZirezType(nxtRefNr), nullptr);
    EXPECT_NE(TnxBaseVclFieldMapper::ClassForVclType(ftTimeStamp), nullptr);
    EXPECT_EQ(TnxBaseVclFieldMapper::ClassForVclType(ftSingle), nullptr);
    EXPECT_EQ(TnxBaseVclFieldMapper::ClassForVclType(ftVarBytes), nullptr);
    for (int t = 0; t <= nxtRefNr; ++t) {
      const TnxBaseVclFieldMapper* c = TnxBaseVclFieldMapper::ClassForZirezType(static_cast<TnxFieldType>(t));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->ZirezFieldType(), t);
    }
  }
  // The empty registry is checked only when the startup count is back at zero, since another live
  // startup would keep it filled.
  if (nxClientStartupCount() == 0) {
    EXPECT_EQ(TnxBaseVclFieldMapper::ClassForZirezType(nxtInt32), nullptr);
  }
}

// ---- mutated engine records ----

TEST_F(MapperFixture, MutatedRecordsNeverWritePastTheBuffers) {
  // Maps every engine type (text in plain, fixed and 255-unit forms, BCD both settled and
  // explicit) plus three translating text fields. It then feeds each mapper random bytes on
  // exact-size buffers; raising is allowed, but writing past a buffer shows under
  // AddressSanitizer.
  std::vector<Mapped> all;
  int n = 0;
  const auto add = [&](TnxFieldType aType, int32_t aUnits = 0, int32_t aDecPl = 0, uint16_t aCodePage = 0) {
    all.push_back(Map(u"M" + std::u16string(1, char16_t(u'A' + n / 26)) + std::u16string(1, char16_t(u'A' + n % 26)),
                      aType, aUnits, aDecPl, aCodePage));
    ++n;
  };
  for (int t = 0; t <= nxtRefNr; ++t) {
    const auto type = static_cast<TnxFieldType>(t);
    const bool text = type == nxtShortString || type == nxtNullString || type == nxtWideString;
    if (text) {
      add(type, 7);
      add(type, 7, 4);
      add(type, 255);
    } else if (type == nxtByteArray) {
      add(type, 9);
    } else if (type == nxtBCD || type == nxtFmtBCD) {
      add(type, 0, 0);
      add(type, 12, 3);
    } else {
      add(type);
    }
  }
  {
    // Created under locale 1031 so that these three fields translate from their storage code
    // pages.
    ThreadLocaleScope locale(1031);
    add(nxtShortString, 6, 0, 65001);
    add(nxtNullString, 6, 6, 65001);
    add(nxtNullString, 6, 0, 932);
  }

  // A fixed seed repeats the same records on every run; TestSize chooses how many rounds run.
  std::mt19937 rng(140);
  const int rounds = revurov::testing::TestSize(20000, 100000);
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Mapped& m : all) {
      Bytes engine(static_cast<size_t>(m.fd->Length()));
      for (uint8_t& b : engine) b = static_cast<uint8_t>(rng());
      // Often a plain value with a few bytes changed, so that deep paths run too.
      if (round % 2 == 0) {
        std::fill(engine.begin(), engine.end(), 0);
        for (int k = 0; k < 2; ++k) engine[rng() % engine.size()] = static_cast<uint8_t>(rng());
      }
      Bytes dataset(m.DatasetSize());
      try {
        m.toVcl(engine.data(), dataset.data());
      } catch (const std::exception&) {
        ++refused;
      }
      // A few dataset bytes are changed before writing back, so the write direction also meets
      // values that no read produced.
      for (size_t k = 0; k < 3 && !dataset.empty(); ++k) dataset[rng() % dataset.size()] = static_cast<uint8_t>(rng());
      Bytes back(engine.size());
      try {
        m.toZirez(dataset.data(), back.data());
      } catch (const std::exception&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0);  // the refusing paths ran too
}

}  // namespace
}  // namespace revurov
