// Statement text and parameters: the scan of SQL text for parameter
// markers, parameters set from an open array of values, and the
// parameter list exchanged with the engine.
//
// Contract:
// - The scan skips quoted sections ('...' and "..."), block comments
//   (nested) and line comments (-- and //, up to CR or LF); it ends at the
//   end of the text or at a NUL character. Skipped text stays in the text.
// - ParseSqlParams: every ":name" outside skipped text becomes "?"; "::"
//   stays. A name runs up to a blank, CR, LF, TAB or one of ( ) * + , - / ;
//   < = > (characters beyond code 255 never end it), or, after :", up to
//   the next double quote; a quoted name without closing quote runs to the
//   end of the text. With aCreate one parameter per marker joins aParams,
//   duplicates included.
// - nxParamsFromValues gives the values, in order, to the parameters of
//   kind unknown, input and input-output; an unfitting value raises
//   "Invalid value for param '%s'" (or "<UnnamedParam:%d>" for a nameless
//   parameter); more values than such parameters raise the list's index
//   error.
// - nxCopyOutputParams checks the whole list before a value is taken:
//   9986 when its count or a kind does not match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/dataset_base/params.h"
#include "client/dataset_base/typed_value.h"
#include "engine/abstract_statement.h"

namespace revurov {

using TnxDynVariantArray = std::vector<platform::TnxVariant>;

// A parameter of a stored procedure or function as its catalogue gives it.
struct TnxStoredProcParamDesc {
  std::u16string piParamName;
  TnxParamType piParamType = nxptUnknown;
  TnxFieldType piDataType = nxtBoolean;
  int32_t piSize = 0;
};
using TnxStoredProcParamList = std::vector<TnxStoredProcParamDesc>;

// Walks SQL text over its code, skipping quoted sections and comments.
class TnxSqlScanner {
public:
  // Moves aPos onto the next character outside quoted sections and
  // comments, from aPos on; false at the end of aText or at a NUL.
  bool NextCode(std::u16string_view aText, size_t& aPos) noexcept;

private:
  char16_t ssQuote = 0;
  int32_t ssDepth = 0;
  bool ssLineComment = false;
};

std::u16string ParseSqlParams(std::u16string_view aSQL, TParams* aParams, bool aCreate);
// Each "?" outside quoted sections and comments becomes ":P1", ":P2", ...
// from the left.
std::u16string nxNumberParamMarkers(std::u16string_view aSQL);

// What a data provider learns from a statement's text. The table after the
// first FROM outside quoted text and comments, unquoted; empty when none.
std::u16string nxSqlTableName(std::u16string_view aSQL);
// The columns of the first ORDER BY as "A;B" (qualifiers dropped; a column
// number n gives "#n"), with those ordered DESC in aDescFields; false when
// the text has none or orders by an expression.
bool nxSqlOrderBy(std::u16string_view aSQL, std::u16string& aFields, std::u16string& aDescFields);

void nxParamsFromValues(TParams& aParams, const TVarRecArray& aValues);
// The values of the output, input-output and result parameters, in order.
TnxDynVariantArray nxOutputParamValues(TParams& aParams);

// The engine type and size a parameter travels as. A wide string gives
// its size in bytes with terminator, so the mapper counts every character.
void nxParamZirezTypeAndSize(const TParam& aParam, TnxFieldType& aType, uint32_t& aSize);
// One entry per parameter; aHasOutput tells whether one is of kind output,
// input-output or result.
TnxSqlParamList nxBuildSqlParamList(TParams& aParams, bool& aHasOutput);
// 0, or 9986 with aParams unchanged.
uint32_t nxCopyOutputParams(const TnxSqlParamList& aList, TParams& aParams);

}  // namespace revurov
