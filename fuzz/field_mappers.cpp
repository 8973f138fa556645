// Every pair of field types through TnxBaseFieldMapper::CreateMapper, with
// field descriptors made from any units, decimals and code pages (never
// validated), then the routine over a source value of any bytes. Source
// and target are exactly as long as their fields: any byte read or
// written outside them is caught by AddressSanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/locale_descriptor.h"
#include "fieldmap/field_mapper_base.h"
#include "fieldmap/field_mapper_descriptor.h"
#include "fieldmap/startup.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_seeds.h"
#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov::fuzz {

namespace {

// Single-byte, double-byte and UTF-8 code pages, and none.
constexpr uint16_t kCodePages[] = {0, 1252, 1250, 1251, 932, 936, 949, 65001};

// The layout of an input: the shape of each field, then the action, then
// the source value.
struct Shape {
  uint8_t type;
  int16_t units;
  int8_t decPl;
  uint8_t codePage;  // index into kCodePages
};
constexpr size_t kShapeBytes = 5;
constexpr size_t kHeaderBytes = 2 * kShapeBytes + 1;

Shape TakeShape(std::string_view& aInput) {
  Shape shape{};
  shape.type = TakeByte(aInput);
  const uint8_t low = TakeByte(aInput);
  shape.units = static_cast<int16_t>(low | (TakeByte(aInput) << 8));
  shape.decPl = static_cast<int8_t>(TakeByte(aInput));
  shape.codePage = TakeByte(aInput);
  return shape;
}

std::unique_ptr<TnxFieldDescriptor> MakeField(const Shape& aShape) {
  auto field = std::make_unique<TnxFieldDescriptor>(nullptr, u"F", u"", TnxFieldType(aShape.type % nxFieldTypeCount),
                                                    aShape.units, aShape.decPl, false);
  const uint16_t codePage = kCodePages[aShape.codePage % std::size(kCodePages)];
  if (codePage) field->AddLocaleDescriptor()->SetOverrideStorageCodepage(codePage);
  return field;
}

std::string Input(const Shape& aSource, const Shape& aTarget, uint8_t aAction, const std::string& aValue) {
  std::string input;
  for (const Shape& s : {aSource, aTarget}) {
    input += char(s.type);
    input += char(uint16_t(s.units) & 0xFF);
    input += char(uint16_t(s.units) >> 8);
    input += char(s.decPl);
    input += char(s.codePage);
  }
  input += char(aAction);
  return input + aValue;
}

}  // namespace

void SetUp() { static TnxFieldMapStartupGuard fieldMap; }

std::vector<std::string> Seeds() {
  // The shapes that once wrote or read past their fields, and a few sound
  // ones: a character into a string of 0 units, a string of 0 units
  // without its zero unit, a length byte above the source's units.
  return {
      Input({nxtWideChar, 1, 0, 0}, {nxtWideString, 0, 0, 0}, 2, "AB"),
      Input({nxtChar, 1, 0, 1}, {nxtWideString, 0, 0, 0}, 1, "A"),
      Input({nxtWideString, 0, 0, 0}, {nxtWideString, 0, 0, 0}, 0, "\xFF\xFF"),
      Input({nxtWideString, 3, 0, 0}, {nxtWideString, 3, 0, 0}, 2, "a\0b\0c\0d\0"),
      Input({nxtShortString, 55, 10, 1}, {nxtShortString, 56, 4, 0}, 2, std::string(1, '\x6B') + std::string(55, 'x')),
      Input({nxtShortString, 20, 0, 1}, {nxtWideString, 20, 0, 0}, 1, std::string("\x05hello") + std::string(15, ' ')),
      Input({nxtNullString, 10, 0, 4}, {nxtShortString, 4, 0, 7}, 1, std::string("\x82\xA0\x82\xA2xyz\0\0\0\0\0", 11)),
      Input({nxtFmtBCD, 20, 4, 0}, {nxtShortString, 30, 0, 0}, 1, std::string(12, '\x12')),
      Input({nxtInt32, 0, 0, 0}, {nxtByteArray, 3, 0, 0}, 2, "\x01\x02\x03\x04"),
      Input({nxtDateTime, 0, 0, 0}, {nxtNullString, 30, 0, 2}, 1, std::string(8, '\x40')),
  };
}

}  // namespace revurov::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace revurov;
  if (aSize < fuzz::kHeaderBytes) return 0;
  std::string_view input = fuzz::Bytes(aData, aSize);
  const fuzz::Shape sourceShape = fuzz::TakeShape(input);
  const fuzz::Shape targetShape = fuzz::TakeShape(input);
  const uint8_t action = fuzz::TakeByte(input);
  try {
    const auto source = fuzz::MakeField(sourceShape);
    const auto target = fuzz::MakeField(targetShape);
    const TnxFieldMapperDescriptor desc{u"S", u"T", TnxDataLossAction(action % 3)};
    TnxMappingMethod method;
    const auto mapper =
        TnxBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, action >= 3 ? nullptr : &desc, method);
    if (!method.Assigned()) return 0;
    // Exactly the fields' bytes: the source from the input, zero-padded;
    // the target filled with a mark.
    const size_t sourceLength = static_cast<size_t>(source->Length());
    const size_t targetLength = static_cast<size_t>(target->Length());
    const auto sourceBytes = std::make_unique<uint8_t[]>(sourceLength);
    std::memcpy(sourceBytes.get(), input.data(), std::min(sourceLength, input.size()));
    const auto targetBytes = std::make_unique<uint8_t[]>(targetLength);
    std::memset(targetBytes.get(), 0xA5, targetLength);
    const uint32_t result = method(sourceBytes.get(), targetBytes.get());
    if (result != 0 && result != 1 && result != nxeInvalidFieldTransformation) __builtin_trap();
  } catch (const platform::Exception&) {
  }
  return 0;
}
