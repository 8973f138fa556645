// Joins pieces of text into one string: Concat({"t", std::to_string(n), ".nx1"}).
// A literal in front of a temporary string ("t" + std::to_string(n)) inserts
// at the front of that temporary, where gcc 12 at -O3 sees an overlap or a
// size beyond any object that cannot occur (-Wrestrict, -Wstringop-overflow);
// appending to a string reserved at full length gives it nothing to see.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace revurov::testing {

template <class Char>
std::basic_string<Char> ConcatPieces(std::initializer_list<std::basic_string_view<Char>> aPieces) {
  std::size_t length = 0;
  for (const auto piece : aPieces) length += piece.size();
  std::basic_string<Char> result;
  result.reserve(length);
  for (const auto piece : aPieces) result.append(piece);
  return result;
}

inline std::string Concat(std::initializer_list<std::string_view> aPieces) { return ConcatPieces(aPieces); }

inline std::u16string Concat(std::initializer_list<std::u16string_view> aPieces) { return ConcatPieces(aPieces); }

}  // namespace revurov::testing
