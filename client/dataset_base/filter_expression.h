// Filter texts and field comparisons turned into the expression trees the
// engine's simple-expression filter evaluates.
//
// Contract:
// - Grammar: field names bare or in brackets, quoted texts ('...' or "...",
//   the quote doubled inside), numbers, TRUE, FALSE, NULL, = <> < > <= >=,
//   IS [NOT] NULL, LIKE, AND, OR, NOT and parentheses; keywords in any case.
//   Arithmetic, IN and function calls have no meaning in the evaluator and
//   are refused with the position (1-based, in UTF-16 units) where they
//   stand, as is every other syntax error.
// - A comparison is typed by its left operand: a field on the right of a
//   literal moves left with the operator mirrored, and the literal takes
//   the field's type (integers 18, floating point 7, date 2, time 10,
//   date-time 11, Boolean 4; dates read with the format settings); a value
//   that does not fit the type is refused. A non-integral number against an
//   integer field stays floating point, so that nothing is rounded away.
// - Text is type 1 in the thread's ANSI code page when the conversion loses
//   nothing, else UTF-16 (4103).
// - foCaseInsensitive sets every comparison's flag. A text ending in "*"
//   compares as a prefix of that length unless foNoPartialCompare.
// - LIKE matches a contained text: "%abc%" and "abc" mean the same; any
//   other "%" is refused, since the evaluator has no wildcards.
// - "= NULL" and "IS NULL" test for null, "<> NULL" and "IS NOT NULL" for a
//   value; NULL with any other operator is refused.
// - Sizes and offsets of the tree are 16 bits: a tree beyond 65,535 bytes is
//   refused, never wrapped.
// - Errors raise EDatabaseError.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/field_type.h"
#include "platform/rtl/variant.h"

namespace revurov {

using TFilterOptions = uint8_t;
inline constexpr TFilterOptions foCaseInsensitive = 0x01;
inline constexpr TFilterOptions foNoPartialCompare = 0x02;

inline constexpr size_t kMaxFilterExpressionSize = 65535;

// A field as a filter names it: the 1-based number the engine's record
// layout knows it by, and its type.
struct TFilterField {
  std::u16string Name;
  int32_t FieldNo = 0;
  TFieldType DataType = ftUnknown;
};

// Finds a field by the name the text uses; false when there is none.
using TFilterFieldLookup = std::function<bool(std::u16string_view aName, TFilterField& aField)>;

std::vector<uint8_t> BuildFilterExpression(std::u16string_view aText, TFilterOptions aOptions,
                                           const TFilterFieldLookup& aLookup);

// One equality per field, joined by AND; a null value tests for null. With
// aPartialLast the last comparison is a prefix one (a text field's value
// only). aCaseInsensitive sets every comparison's flag.
std::vector<uint8_t> BuildLocateExpression(const std::vector<TFilterField>& aFields,
                                           const std::vector<platform::TnxVariant>& aValues, bool aCaseInsensitive,
                                           bool aPartialLast);

}  // namespace revurov
