/*
 * Tests map Char and WideChar fields into numeric, Boolean, byte-array, string, Char and WideChar
 * targets. Rows give the character as a 16-bit value, which is passed to the mapping method as two
 * bytes, low byte first. Each row checks the return code, the leading target bytes, and that the
 * kCharGuard fill bytes after the field are untouched. Further tests sweep digits and non-digits
 * through every integer width. They also check that the Char and WideChar mapper classes decline
 * targets without room, and that an unknown target code page makes set-up throw.
 */
#include "fieldmap/char_mappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/descriptors/locale_descriptor.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "lowlevel/errors/error_codes.h"
#include "mapper_fields.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using testing::MakeField;

// Result code for a character the fail policy cannot map.
constexpr uint32_t kCharLost = nxeInvalidFieldTransformation;
constexpr uint8_t kCharFill = 0xA5;
// Spare bytes past the field that must keep kCharFill.
constexpr size_t kCharGuard = 8;

// Units and decimal places go to MakeField; a code page of 0 adds no locale descriptor.
std::unique_ptr<TnxFieldDescriptor> Field(TnxFieldType aType, int32_t aUnits = 0, uint16_t aCodePage = 0,
                                          int32_t aDecPl = 0) {
  auto f = MakeField(aType, aUnits, aDecPl);
  if (aCodePage != 0) f->AddLocaleDescriptor()->SetOverrideStorageCodepage(aCodePage);
  return f;
}

// Every row expects a mapping method; only its result and output differ.
struct CharCase {
  const char* Name;
  TnxFieldType Source;
  uint16_t Char;  // the byte of a Char, the unit of a WideChar
  uint16_t SourceCp;
  TnxFieldType Target;
  int32_t Units;
  uint16_t TargetCp;
  bool BestFit;
  // 0 on success; with kCharLost the row's Bytes is {kCharFill}, meaning nothing was written.
  uint32_t Result;
  std::vector<uint8_t> Bytes;  // the target's leading bytes afterwards
};

// Worked rows: '3' into Currency is stored as 30000, bytes 0x30,0x75 low first; '2' into Double is
// 2.0, top byte 0x40. 'Y' and '1' give true (0xFF), 'y' and '2' only under best fit. Best fit
// turns 'A' into 0 for Int32 and false for Boolean. WideChar 0x0416 lands in a byte array as
// 0x16,0x04.
const CharCase kCharCases[] = {
    {"Char 7 into Int32 check", nxtChar, '7', 0, nxtInt32, 0, 0, false, 0, {7, 0, 0, 0}},
    {"Char 7 into Int32 best fit", nxtChar, '7', 0, nxtInt32, 0, 0, true, 0, {7, 0, 0, 0}},
    {"Char A into Int32 best fit", nxtChar, 'A', 0, nxtInt32, 0, 0, true, 0, {0, 0, 0, 0}},
    {"Char A into Int32 check", nxtChar, 'A', 0, nxtInt32, 0, 0, false, kCharLost, {kCharFill}},
    {"Char 3 into Currency", nxtChar, '3', 0, nxtCurrency, 0, 0, false, 0, {0x30, 0x75, 0, 0, 0, 0, 0, 0}},
    {"Char 2 into Double", nxtChar, '2', 0, nxtDouble, 0, 0, false, 0, {0, 0, 0, 0, 0, 0, 0, 0x40}},
    {"Char Y into Boolean check", nxtChar, 'Y', 0, nxtBoolean, 0, 0, false, 0, {0xFF}},
    {"Char y into Boolean check", nxtChar, 'y', 0, nxtBoolean, 0, 0, false, kCharLost, {kCharFill}},
    {"Char y into Boolean best fit", nxtChar, 'y', 0, nxtBoolean, 0, 0, true, 0, {0xFF}},
    {"Char N into Boolean best fit", nxtChar, 'N', 0, nxtBoolean, 0, 0, true, 0, {0}},
    {"Char code 0 into Boolean best fit", nxtChar, 0, 0, nxtBoolean, 0, 0, true, 0, {0xFF}},
    {"WideChar 1 into Boolean", nxtWideChar, '1', 0, nxtBoolean, 0, 0, false, 0, {0xFF}},
    {"WideChar 2 into Boolean check", nxtWideChar, '2', 0, nxtBoolean, 0, 0, false, kCharLost, {kCharFill}},
    {"WideChar 2 into Boolean best fit", nxtWideChar, '2', 0, nxtBoolean, 0, 0, true, 0, {0xFF}},
    {"WideChar A into Boolean best fit", nxtWideChar, 'A', 0, nxtBoolean, 0, 0, true, 0, {0}},
    {"WideChar 5 into Byte check", nxtWideChar, '5', 0, nxtByte, 0, 0, false, 0, {5}},
    {"Char into ByteArray", nxtChar, 'x', 0, nxtByteArray, 4, 0, false, 0, {'x', kCharFill}},
    {"WideChar into ByteArray", nxtWideChar, 0x0416, 0, nxtByteArray, 4, 0, false, 0, {0x16, 0x04, kCharFill}},
    {"Char code 0 into ShortString unconverted", nxtChar, 0, 1252, nxtShortString, 5, 0, false, 0, {1, 0}},
    {"Char code 0 into ShortString converted", nxtChar, 0, 1252, nxtShortString, 5, 1250, false, 0, {0}},
    {"Char converted into NullString", nxtChar, 0xC6, 1251, nxtNullString, 5, 65001, false, 0, {0xD0, 0x96, 0}},
    {"Char the target lacks is ?", nxtChar, 0xC6, 1251, nxtChar, 0, 1252, false, 0, {'?'}},
    {"Char needing two bytes", nxtChar, 0xC6, 1251, nxtChar, 0, 65001, true, kCharLost, {kCharFill}},
    {"Char into WideChar", nxtChar, 0xC6, 1251, nxtWideChar, 0, 0, false, 0, {0x16, 0x04}},
    {"Char code 0 into WideString", nxtChar, 0, 1251, nxtWideString, 3, 0, false, 0, {0, 0}},
    {"WideChar into Char", nxtWideChar, 0x00E9, 0, nxtChar, 0, 1252, false, 0, {0xE9}},
    {"WideChar needing two bytes into Char", nxtWideChar, 0x3042, 0, nxtChar, 0, 932, false, 0, {0}},
    {"WideChar into NullString[1] of 932 check", nxtWideChar, 0x3042, 0, nxtNullString, 1, 932, false, kCharLost,
     {0}},
    {"WideChar into NullString[1] of 932 best fit", nxtWideChar, 0x3042, 0, nxtNullString, 1, 932, true, 0, {0}},
    {"WideChar into ShortString[2] of 932", nxtWideChar, 0x3042, 0, nxtShortString, 2, 932, false, 0,
     {2, 0x82, 0xA0}},
    {"WideChar into WideString", nxtWideChar, 0x0416, 0, nxtWideString, 3, 0, false, 0, {0x16, 0x04, 0, 0}},
    {"lone surrogate into Char is ?", nxtWideChar, 0xD800, 0, nxtChar, 0, 0, false, 0, {'?'}},
};

class CharMappers : public ::testing::Test {
protected:
  TnxFieldMapStartupGuard fieldMap;
};

TEST_F(CharMappers, Cases) {
  for (const CharCase& c : kCharCases) {
    SCOPED_TRACE(c.Name);
    auto source = Field(c.Source, 0, c.SourceCp);
    auto target = Field(c.Target, c.Units, c.TargetCp);
    const TnxFieldMapperDescriptor desc{u"a", u"b", c.BestFit ? dlaBestFit : dlaFail};
    TnxMappingMethod method;
    auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &desc, method);
    ASSERT_TRUE(method.Assigned());
    // The source is always two bytes, low first; a Char mapper reads only the first.
    const uint8_t src[2] = {static_cast<uint8_t>(c.Char), static_cast<uint8_t>(c.Char >> 8)};
    // The field is sized from the target descriptor, so rows with Units 0 rely on the type's own
    // length.
    std::vector<uint8_t> field(target->Length() + kCharGuard, kCharFill);
    EXPECT_EQ(method(src, field.data()), c.Result);
    EXPECT_EQ(std::vector<uint8_t>(field.begin(), field.begin() + c.Bytes.size()), c.Bytes);
    EXPECT_TRUE(std::all_of(field.begin() + target->Length(), field.end(), [](uint8_t b) { return b == kCharFill; }));
  }
}

// Every digit and a sample of the rest into every numeric width.
TEST_F(CharMappers, DigitsReadAsNumbersInEveryTarget) {
  // Every integer target; each is filled from target->Length() bytes, whatever that width is.
  const TnxFieldType targets[] = {nxtByte, nxtWord16, nxtWord32, nxtAutoInc, nxtRecRev, nxtInt8, nxtInt16,
                                  nxtInt32, nxtInt64};
  for (TnxFieldType sourceType : {nxtChar, nxtWideChar})
    for (TnxFieldType targetType : targets)
      for (bool bestFit : {true, false}) {
        auto source = Field(sourceType);
        auto target = Field(targetType);
        const TnxFieldMapperDescriptor desc{u"a", u"b", bestFit ? dlaBestFit : dlaFail};
        TnxMappingMethod method;
        auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &desc, method);
        ASSERT_TRUE(method.Assigned());
        // '/' and ':' sit just outside '0'..'9', 'A' and 0 are clear non-digits, and 0x0660 is a
        // unit above 0xFF that only the WideChar source can take.
        for (int ch : {int{'0'}, int{'5'}, int{'9'}, int{'/'}, int{':'}, int{'A'}, 0, 0x0660}) {
          // A Char holds one byte, so values above 0xFF are skipped for it.
          if (sourceType == nxtChar && ch > 0xFF) continue;
          const uint8_t src[2] = {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8)};
          uint8_t field[16];
          std::memset(field, kCharFill, sizeof field);
          const bool digit = ch >= '0' && ch <= '9';
          // A digit maps under both policies, while a non-digit returns kCharLost under the fail
          // policy; the << ch prints which character failed.
          ASSERT_EQ(method(src, field), digit || bestFit ? 0u : kCharLost) << ch;
          // A refused value leaves the field unspecified for this test, so there is nothing to
          // read back.
          if (!digit && !bestFit) continue;
          int64_t v = 0;
          // Reads the field's bytes into the low end of v, so '5' gives 5 whatever the target's
          // width; best fit writes 0 for a non-digit.
          std::memcpy(&v, field, target->Length());
          if (target->Length() < 8) v &= (int64_t{1} << (8 * target->Length())) - 1;
          EXPECT_EQ(v, digit ? ch - '0' : 0) << ch;
        }
      }
}

TEST_F(CharMappers, DeclinesTargetsWithoutRoom) {
  struct Decline {
    TnxFieldType Source;
    TnxFieldType Target;
    int32_t Units;
  };
  // A WideChar needs 2 bytes, so a one-byte array cannot hold it; Guid, Date and BlobMemo targets
  // take no character at all.
  for (const Decline& d : {Decline{nxtWideChar, nxtByteArray, 1}, Decline{nxtChar, nxtGuid, 0},
                           Decline{nxtChar, nxtDate, 0}, Decline{nxtWideChar, nxtBlobMemo, 0},
                           // A character and its zero unit need 4 bytes; a string of 0 units has 2.
                           Decline{nxtWideChar, nxtWideString, 0}, Decline{nxtChar, nxtWideString, 0}}) {
    auto source = Field(d.Source);
    auto target = Field(d.Target, d.Units);
    TnxMappingMethod method;
    // TryCreateMapper is called directly on the class matching the source, bypassing
    // CreateMapper's choice, so a decline shows as a null result.
    const TnxFieldMapperClass& cls = d.Source == nxtChar ? TnxCharMapper::ClassInfo : TnxWideCharMapper::ClassInfo;
    // The class is passed as its own first argument, and no descriptor is given.
    EXPECT_EQ(cls.TryCreateMapper(cls, *source, nullptr, *target, nullptr, nullptr, method), nullptr);
    EXPECT_FALSE(method.Assigned()) << int(d.Target);
  }
}

TEST_F(CharMappers, ACodePageWithoutConverterFailsSetUp) {
  auto source = Field(nxtChar, 0, 1252);
  // 4711 serves only as a target code page without a converter.
  auto target = Field(nxtNullString, 5, 4711);
  TnxMappingMethod method;
  const std::u16string message = testing::MessageOf<EnxBaseException>(
      [&] { TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, method); });
  // The message must name the Char mapper's NullString check and the conversion call that failed.
  EXPECT_TRUE(testing::Contains(message, u"TnxCharMapper.ToNullStringConvertCheck/WideCharToMultiByte"));
}

}  // namespace
}  // namespace revurov
