/*
 * Table-driven tests map a byte-array source field into byte-array, Guid, ShortString, NullString
 * and WideString targets under the best-fit or fail policy. Each row builds a source field whose
 * length is the size of its bytes, plus a target field. It asks TnxBaseFieldMapper::CreateMapper
 * for a mapping method and either expects none or runs the method into a buffer pre-filled with
 * kFill and kGuard spare bytes. The leading bytes must match the row, and the spare bytes must
 * still hold kFill, which shows nothing was written past target->Length(). Other tests feed a
 * 100000-byte array without an exception and make set-up throw for a code page that has no
 * converter.
 */
#include "fieldmap/byte_array_mappers.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Result code the mapping method returns when the fail policy meets data that would be lost.
constexpr uint32_t kByteArrayLost = nxeInvalidFieldTransformation;
// Marks bytes the method left alone; a row ending in kFill states exactly where writing stopped,
// e.g. 'a','b','c','d',kFill means four bytes were written.
constexpr uint8_t kFill = 0xA5;
// Spare bytes after the field; they must stay kFill, so any write beyond target->Length() shows
// up.
constexpr size_t kGuard = 8;

// A code page of 0 adds no locale descriptor, so the field keeps whatever MakeField gives it.
std::unique_ptr<TnxFieldDescriptor> ByteArrayField(TnxFieldType aType, int32_t aUnits, uint16_t aCodePage = 0) {
  auto f = MakeField(aType, aUnits);
  if (aCodePage != 0) f->AddLocaleDescriptor()->SetOverrideStorageCodepage(aCodePage);
  return f;
}

// One scenario; when Mapper is false the row only checks that no method is assigned, and Result
// and Bytes go unused.
struct Case {
  const char* Name;
  std::string Source;  // the array's bytes; its length is the field's
  uint16_t SourceCp;
  TnxFieldType Target;
  int32_t Units;
  uint16_t TargetCp;
  bool BestFit;
  bool Mapper;
  // Value the mapping method must return, 0 on success.
  uint32_t Result;
  std::vector<uint8_t> Bytes;  // the target's leading bytes afterwards
};

const std::string kAiu = "\x82\xA0\x82\xA2\x82\xA4";  // three double-byte characters of 932

// Under the fail policy a shape that cannot fit is refused when the mapper is created, not when it
// runs: "no checking copy into a shorter array" gets no method. "932 cut" has 5 units, and the
// third character would need bytes 5 and 6, so only 4 bytes are kept and the length prefix is 4.
const Case kCases[] = {
    {"copy into a longer array", "abcd", 0, nxtByteArray, 8, 0, false, true, 0, {'a', 'b', 'c', 'd', kFill}},
    {"copy cut under best fit", "abcdefgh", 0, nxtByteArray, 4, 0, true, true, 0, {'a', 'b', 'c', 'd', kFill}},
    {"no checking copy into a shorter array", "abcdefgh", 0, nxtByteArray, 4, 0, false, false, 0, {}},
    {"short array into Guid under best fit", "abcdefgh", 0, nxtGuid, 0, 0, true, true, 0,
     {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', kFill}},
    {"short array into Guid checked", "abcdefgh", 0, nxtGuid, 0, 0, false, false, 0, {}},
    {"plain ShortString keeps zero bytes", std::string("ab\0c", 4), 0, nxtShortString, 10, 1252, false, true, 0,
     {4, 'a', 'b', 0, 'c'}},
    {"plain NullString cut", "abcd", 0, nxtNullString, 3, 0, true, true, 0, {'a', 'b', 'c', 0}},
    {"plain NullString checked into less room", "abcd", 0, nxtNullString, 3, 0, false, false, 0, {}},
    {"converted and cut at a whole character", "\xC6" "abcd", 1251, nxtShortString, 3, 65001, true, true, 0,
     {3, 0xD0, 0x96, 'a'}},
    {"converted and checked", "\xC6" "abcd", 1251, nxtShortString, 3, 65001, false, true, kByteArrayLost, {0}},
    {"first byte 0 is empty", std::string("\0abc", 4), 1251, nxtNullString, 5, 1252, false, true, 0, {0}},
    {"932 cut never halves a character", kAiu, 932, nxtShortString, 5, 932, true, true, 0,
     {4, 0x82, 0xA0, 0x82, 0xA2}},
    {"932 checked", kAiu, 932, nxtShortString, 5, 932, false, true, kByteArrayLost, {0}},
    {"WideString keeps zero bytes when it fits", std::string("ab\0c", 4), 1252, nxtWideString, 10, 0, true, true, 0,
     {'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0}},
    {"WideString too short takes the text to its 0", std::string("ab\0c", 4), 1252, nxtWideString, 2, 0, true, true,
     0, {'a', 0, 'b', 0, 0, 0}},
    {"WideString checked only with room for the array", "abcd", 1252, nxtWideString, 2, 0, false, false, 0, {}},
    {"WideString checked", "ab", 1251, nxtWideString, 2, 0, false, true, 0, {'a', 0, 'b', 0, 0, 0}},
};

class ByteArrayMapper : public ::testing::Test {
protected:
  // Lives as long as each test, so every mapper here is created and run while it exists.
  TnxFieldMapStartupGuard fieldMap;
};

TEST_F(ByteArrayMapper, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The field length comes from the string's size, so embedded zero bytes such as those in
    // std::string("ab\0c", 4) count.
    auto source = ByteArrayField(nxtByteArray, static_cast<int32_t>(c.Source.size()), c.SourceCp);
    auto target = ByteArrayField(c.Target, c.Units, c.TargetCp);
    // The third value chooses the policy; dlaBestFit cuts or substitutes, dlaFail reports loss.
    const TnxFieldMapperDescriptor desc{u"a", u"b", c.BestFit ? dlaBestFit : dlaFail};
    TnxMappingMethod method;
    auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &desc, method);
    // ASSERT leaves the whole test at the first mismatch, so later rows are not run after it.
    ASSERT_EQ(method.Assigned(), c.Mapper);
    if (!c.Mapper) continue;
    std::vector<uint8_t> field(target->Length() + kGuard, kFill);
    EXPECT_EQ(method(c.Source.data(), field.data()), c.Result);
    // Only the prefix given in the row is compared; an empty Bytes compares nothing.
    EXPECT_EQ(std::vector<uint8_t>(field.begin(), field.begin() + c.Bytes.size()), c.Bytes);
    EXPECT_TRUE(std::all_of(field.begin() + target->Length(), field.end(), [](uint8_t b) { return b == kFill; }));
  }
}

TEST_F(ByteArrayMapper, LongArraysAreCutOrCheckedWithoutRaising) {
  // Far longer than any 20-unit target, so every string conversion has to cut or refuse.
  const std::string bytes(100000, '\xE9');
  for (TnxFieldType type : {nxtShortString, nxtNullString, nxtWideString})
    for (bool bestFit : {true, false}) {
      auto source = ByteArrayField(nxtByteArray, static_cast<int32_t>(bytes.size()), 1252);
      // A WideString target gets no code page; the narrow targets get one so that the 1252 source
      // must be converted.
      auto target = ByteArrayField(type, 20, type == nxtWideString ? 0 : 1250);
      const TnxFieldMapperDescriptor desc{u"a", u"b", bestFit ? dlaBestFit : dlaFail};
      TnxMappingMethod method;
      auto mapper = TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, &desc, method);
      // A checked WideString target is refused at creation because the array cannot fit, matching
      // the "WideString checked only with room for the array" row.
      if (type == nxtWideString && !bestFit) {
        EXPECT_FALSE(method.Assigned());
        continue;
      }
      ASSERT_TRUE(method.Assigned());
      std::vector<uint8_t> field(target->Length() + kGuard, kFill);
      // Best fit cuts and returns 0, while the fail policy returns kByteArrayLost; a thrown
      // exception would fail the test instead.
      EXPECT_EQ(method(bytes.data(), field.data()), bestFit ? 0u : kByteArrayLost);
      EXPECT_TRUE(std::all_of(field.begin() + target->Length(), field.end(), [](uint8_t b) { return b == kFill; }));
    }
}

TEST_F(ByteArrayMapper, ACodePageWithoutConverterFailsSetUp) {
  // 4711 is only used as a code page with no converter, as the test name says.
  auto source = ByteArrayField(nxtByteArray, 4, 4711);
  auto target = ByteArrayField(nxtShortString, 5, 1252);
  TnxMappingMethod method;
  // CreateMapper must throw during set-up with no descriptor given; the message has to name the
  // failing check and the system call.
  const std::u16string message = testing::MessageOf<EnxBaseException>(
      [&] { TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, method); });
  EXPECT_TRUE(testing::Contains(message, u"TnxByteArrayMapper.ToShortStringConvertCheck/MultiByteToWideChar"));
}

}  // namespace
}  // namespace revurov
