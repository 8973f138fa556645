/*
 * Compiles a filter text, or a Locate call's field values, into the flat byte tree that the
 * expression filter engine evaluates. A Lexer cuts the text into tokens. A recursive-descent
 * Parser reads them through Or, And, Not, Predicate and Primary, looking up each field name
 * through the caller's lookup and typing each literal by the field it is compared with, and builds
 * a tree of Node objects. Layout measures that tree, checks its depth and size, and Emit writes a
 * header, the nodes in pre-order and then their literals into one buffer. BuildLocateExpression
 * skips the parser and joins one equality or blank test per field with AND.
 */
#include "client/dataset_base/filter_expression.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "client/dataset_base/db_errors.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "lowlevel/strings/utils_locale.h"
#include "platform/code_page.h"
#include "platform/rtl/date_time_parse.h"

namespace revurov {

namespace {

// ---- the tree before it is laid out ----

struct Node {
  // One of the node classes used below (nxcnUnary, nxcnBinary, nxcnCompare, nxcnField, nxcnConst);
  // Emit writes it as the node's first 4 bytes and Op as the next 4.
  uint32_t Class = 0;
  uint32_t Op = 0;
  std::vector<uint16_t> Head;  // operands before the children
  std::vector<std::unique_ptr<Node>> Kids;
  std::string Literal;  // field name or constant value
};
using NodePtr = std::unique_ptr<Node>;

NodePtr MakeNode(uint32_t aClass, uint32_t aOp) {
  auto n = std::make_unique<Node>();
  n->Class = aClass;
  n->Op = aOp;
  return n;
}

NodePtr MakeUnary(uint32_t aOp, NodePtr aOperand) {
  NodePtr n = MakeNode(nxcnUnary, aOp);
  n->Kids.push_back(std::move(aOperand));
  return n;
}

NodePtr MakeBinary(uint32_t aOp, NodePtr aLeft, NodePtr aRight) {
  NodePtr n = MakeNode(nxcnBinary, aOp);
  n->Kids.push_back(std::move(aLeft));
  n->Kids.push_back(std::move(aRight));
  return n;
}

// AND and OR chains as balanced trees: the evaluator still reads the terms
// left to right, and a long chain stays within the engine's depth limit.
NodePtr Balanced(uint32_t aOp, std::vector<NodePtr>& aTerms, size_t aFrom, size_t aTo) {
  // A single term is returned as it is, with no operator node. Every caller passes at least one
  // term: Or and And start with one, and BuildLocateExpression refuses an empty list.
  if (aTo - aFrom == 1) return std::move(aTerms[aFrom]);
  // Five terms split at 2 into (t0 AND t1) and t2..t4, which splits again at 3; the deepest leaf
  // lies at depth 3, where a left-leaning chain would put it at 4.
  const size_t mid = aFrom + (aTo - aFrom) / 2;
  NodePtr left = Balanced(aOp, aTerms, aFrom, mid);
  return MakeBinary(aOp, std::move(left), Balanced(aOp, aTerms, mid, aTo));
}

// Head holds the case flag and the prefix length. A length of 0 compares the whole value, which
// Typed and BuildLocateExpression rely on.
NodePtr MakeCompare(uint32_t aOp, NodePtr aLeft, NodePtr aRight, bool aCaseInsensitive, size_t aPartial) {
  NodePtr n = MakeNode(nxcnCompare, aOp);
  // A prefix longer than 16 bits cannot be: its text alone would overflow
  // the tree, which the size check refuses.
  n->Head = {uint16_t(aCaseInsensitive ? 1 : 0), uint16_t(std::min<size_t>(aPartial, 0xFFFF))};
  n->Kids.push_back(std::move(aLeft));
  n->Kids.push_back(std::move(aRight));
  return n;
}

NodePtr MakeField(const TFilterField& aField) {
  // The field number must fit the 16-bit operand and start at 1; any other number raises
  // SFilterFieldNotStored with the field's name.
  if (aField.FieldNo < 1 || aField.FieldNo > 0xFFFF) DatabaseErrorFmt(SFilterFieldNotStored, {aField.Name});
  NodePtr n = MakeNode(nxcnField, 0);
  n->Head = {uint16_t(aField.FieldNo)};
  // The name goes along as NUL-terminated text in the thread's ANSI code page, converted lossily
  // so that any name can be laid out.
  n->Literal = platform::UnicodeToCodePageLossy(aField.Name, uint32_t(nxThreadAnsiCodePage()));
  n->Literal.push_back('\0');
  return n;
}

NodePtr MakeConst(uint16_t aType, std::string aBytes) {
  NodePtr n = MakeNode(nxcnConst, 0);
  // Head is the constant's type and its byte length, capped to fit the 16-bit operand.
  n->Head = {aType, uint16_t(std::min<size_t>(aBytes.size(), 0xFFFF))};
  n->Literal = std::move(aBytes);
  return n;
}

// The value's bytes in the machine's own order; an int64 gives 8 bytes.
template <class T>
std::string BytesOf(T aValue) {
  std::string s(sizeof aValue, '\0');
  std::memcpy(s.data(), &aValue, sizeof aValue);
  return s;
}

// Operands a node lays out: its Head values, one literal offset for a field or constant, and one
// node offset per child. A comparison has 2 + 2 = 4, a field 1 + 1 = 2 and a constant 2 + 1 = 3.
size_t OperandCount(const Node& aNode) {
  size_t count = aNode.Head.size() + aNode.Kids.size();
  if (aNode.Class == nxcnField || aNode.Class == nxcnConst) ++count;
  return count;
}

// Walks the tree in the same order as Emit. It sums the node area (8 bytes of class and op plus 2
// per operand), the literal bytes and the node count, and records the deepest level, with the root
// at 0.
void Measure(const Node& aNode, int aDepth, size_t& aNodes, size_t& aCount, size_t& aLiterals, int& aMaxDepth) {
  aNodes += 8 + 2 * OperandCount(aNode);
  aLiterals += aNode.Literal.size();
  ++aCount;
  aMaxDepth = std::max(aMaxDepth, aDepth);
  for (const NodePtr& k : aNode.Kids) Measure(*k, aDepth + 1, aNodes, aCount, aLiterals, aMaxDepth);
}

// Writes the low 16 bits of aValue at aAt in native byte order.
void Put16(std::vector<uint8_t>& aOut, size_t aAt, size_t aValue) {
  const uint16_t v = uint16_t(aValue);
  std::memcpy(aOut.data() + aAt, &v, 2);
}

// Lays out aNode at aNodeAt (node area offset) and its literal at aLitAt;
// both cursors move past what was written. Root first, then each child's
// subtree in order.
void Emit(const Node& aNode, std::vector<uint8_t>& aOut, size_t aNodeStart, size_t aLiteralStart, size_t& aNodeAt,
          size_t& aLitAt) {
  const size_t at = aNodeStart + aNodeAt;
  // The cursor moves past this node before its children are written, so each child offset stored
  // below is exactly where the recursive call places that child.
  aNodeAt += 8 + 2 * OperandCount(aNode);
  std::memcpy(aOut.data() + at, &aNode.Class, 4);
  std::memcpy(aOut.data() + at + 4, &aNode.Op, 4);
  size_t op = at + 8;
  for (uint16_t h : aNode.Head) {
    Put16(aOut, op, h);
    op += 2;
  }
  if (aNode.Class == nxcnField || aNode.Class == nxcnConst) {
    // A literal offset is relative to the literal area, which starts at aLiteralStart.
    Put16(aOut, op, aLitAt);
    op += 2;
    std::memcpy(aOut.data() + aLiteralStart + aLitAt, aNode.Literal.data(), aNode.Literal.size());
    aLitAt += aNode.Literal.size();
  }
  for (const NodePtr& k : aNode.Kids) {
    // A child offset is relative to the node area, and the child's whole subtree follows it
    // directly.
    Put16(aOut, op, aNodeAt);
    op += 2;
    Emit(*k, aOut, aNodeStart, aLiteralStart, aNodeAt, aLitAt);
  }
}

std::vector<uint8_t> Layout(const Node& aRoot) {
  // For "Qty = 5" with Qty an integer field: the comparison node takes 8 + 2*4 = 16 bytes, the
  // field node 12 and the int64 constant 14, so nodes is 42. The literals are "Qty" plus NUL (4)
  // and 8 value bytes, so 12. The total is 10 + 42 + 12 = 64.
  constexpr size_t kHeader = 10;
  size_t nodes = 0, count = 0, literals = 0;
  int depth = 0;
  Measure(aRoot, 0, nodes, count, literals, depth);
  // The engine refuses deeper trees; say so here, where the text is known.
  if (depth > TnxSimpleExpressionFilterEngine::kMaxDepth) DatabaseErrorFmt(SFilterTooDeep, {uint64_t(0)});
  const size_t total = kHeader + nodes + literals;
  if (total > kMaxFilterExpressionSize)
    DatabaseErrorFmt(SFilterTooLarge, {uint64_t(total), uint64_t(kMaxFilterExpressionSize)});
  std::vector<uint8_t> out(total, 0);
  // The header is five 16-bit words: 1, the total size, the node count, the node area's offset
  // (10) and the literal area's offset (10 plus the node bytes).
  Put16(out, 0, 1);
  Put16(out, 2, total);
  Put16(out, 4, count);
  Put16(out, 6, kHeader);
  Put16(out, 8, kHeader + nodes);
  size_t nodeAt = 0, litAt = 0;
  Emit(aRoot, out, kHeader, kHeader + nodes, nodeAt, litAt);
  return out;
}

// ---- literals typed by a field ----

enum class Family { Text, Integer, Float, Date, Time, DateTime, Boolean, None };

// Groups field types by how a literal compared with them is read. Family::None covers every other
// type, which Typed and VariantConst refuse with SFilterFieldType.
Family FamilyOf(TFieldType aType) {
  switch (aType) {
    case ftString: case ftFixedChar: case ftWideString: case ftFixedWideChar: case ftMemo: case ftWideMemo:
    case ftFmtMemo: case ftGuid:
      return Family::Text;
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint: case ftLongWord:
    case ftShortint: case ftByte:
      return Family::Integer;
    case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd: case ftExtended: case ftSingle:
      return Family::Float;
    case ftDate: return Family::Date;
    case ftTime: return Family::Time;
    case ftDateTime: case ftTimeStamp: return Family::DateTime;
    case ftBoolean: return Family::Boolean;
    default: return Family::None;
  }
}

NodePtr TextConst(std::u16string_view aText) {
  const uint32_t cp = uint32_t(nxThreadAnsiCodePage());
  // Text holding a NUL always goes wide, since the 8-bit form is NUL-terminated.
  if (aText.find(u'\0') == std::u16string_view::npos) {
    std::optional<std::string> narrow = platform::UnicodeToCodePage(aText, cp);
    // Strict conversion may still map to a look-alike; only a text that
    // comes back unchanged is kept 8-bit.
    if (narrow && platform::CodePageToUnicode(*narrow, cp) == aText) {
      // The 8-bit form is the converted bytes plus a NUL, so "abc" gives 4 bytes.
      narrow->push_back('\0');
      return MakeConst(nxccText, std::move(*narrow));
    }
  }
  // The wide form is a 16-bit byte count followed by the UTF-16 units, so "abc" would give 2 + 6 =
  // 8 bytes.
  const size_t bytes = aText.size() * 2;
  std::string value = BytesOf(uint16_t(std::min<size_t>(bytes, 0xFFFF)));
  value.append(reinterpret_cast<const char*>(aText.data()), bytes);
  return MakeConst(nxccWideText, std::move(value));
}

// Booleans are laid out as a 16-bit 0 or 1, floats as a double, and integers of every width as a
// 64-bit value.
NodePtr BoolConst(bool aValue) { return MakeConst(nxccBoolean, BytesOf(uint16_t(aValue ? 1 : 0))); }
NodePtr FloatConst(double aValue) { return MakeConst(nxccFloat, BytesOf(aValue)); }
NodePtr IntConst(int64_t aValue) { return MakeConst(nxccInt64, BytesOf(aValue)); }

// A value the conversion refuses gives no node, so callers report it as a bad literal rather than
// as the conversion's own error. A date keeps the timestamp's day number and a time its time part.
// A date-time keeps both as one double, Date * 86,400,000 + Time, so Date 2 and Time 1000 give
// 172,801,000.
std::optional<NodePtr> DateTimeConst(Family aFamily, platform::TDateTime aValue) {
  platform::TTimeStamp ts;
  try {
    ts = platform::DateTimeToTimeStamp(aValue);
  } catch (const platform::Exception&) {
    return std::nullopt;
  }
  switch (aFamily) {
    case Family::Date: return MakeConst(nxccDate, BytesOf(int32_t(ts.Date)));
    case Family::Time: return MakeConst(nxccTime, BytesOf(int32_t(ts.Time)));
    default: return MakeConst(nxccTimeStamp, BytesOf(double(ts.Date) * 86400000.0 + double(ts.Time)));
  }
}

// A number in the filter's own notation: digits, an optional fraction and
// exponent, with "." as the separator whatever the locale.
struct Number {
  bool Integral = true;
  int64_t Int = 0;
  double Float = 0;
};

std::optional<Number> ParseNumber(std::u16string_view aText) {
  // Works on an ASCII copy so that strtoll and strtod see only what the checks below let through;
  // any wider character refuses the text.
  std::string ascii;
  for (char16_t c : aText) {
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(char(c));
  }
  size_t i = 0;
  if (i < ascii.size() && (ascii[i] == '-' || ascii[i] == '+')) ++i;
  const size_t digits = i;
  while (i < ascii.size() && std::isdigit(static_cast<unsigned char>(ascii[i]))) ++i;
  bool integral = true;
  bool any = i > digits;
  if (i < ascii.size() && ascii[i] == '.') {
    integral = false;
    ++i;
    const size_t frac = i;
    while (i < ascii.size() && std::isdigit(static_cast<unsigned char>(ascii[i]))) ++i;
    any = any || i > frac;
  }
  // A sign with no digit, or "." alone, is not a number; "5." and ".5" are numbers.
  if (!any) return std::nullopt;
  if (i < ascii.size() && (ascii[i] == 'e' || ascii[i] == 'E')) {
    integral = false;
    ++i;
    if (i < ascii.size() && (ascii[i] == '-' || ascii[i] == '+')) ++i;
    const size_t exp = i;
    while (i < ascii.size() && std::isdigit(static_cast<unsigned char>(ascii[i]))) ++i;
    // An exponent needs a digit, so "1e" and "1e+" are refused.
    if (i == exp) return std::nullopt;
  }
  // Anything left over refuses the whole text, so "12abc" is not a number.
  if (i != ascii.size()) return std::nullopt;
  // Integral means no "." and no exponent. "12" gives Int 12 and Float 12.0, while "1.5e2" gives
  // Float 150. An integer beyond int64, or a float that overflows, is refused.
  Number n;
  n.Integral = integral;
  char* end = nullptr;
  errno = 0;
  if (integral) {
    n.Int = std::strtoll(ascii.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    n.Float = double(n.Int);
  } else {
    n.Float = std::strtod(ascii.c_str(), &end);
    if (errno == ERANGE || !std::isfinite(n.Float)) return std::nullopt;
  }
  return n;
}

// ---- the text ----

enum class Tok {
  End, Name, Text, Number, LParen, RParen, Eq, Ne, Lt, Gt, Le, Ge, And, Or, Not, Is, Null, Like, True, False,
  Unsupported,
};

struct Token {
  Tok Kind = Tok::End;
  // The token's raw text for most kinds; for Text the text without its quotes, and for a bracketed
  // Name the inner name.
  std::u16string Value;
  size_t Pos = 0;  // 1-based
};

bool IsNameStart(char16_t c) { return c == u'_' || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c > 0x7F; }
bool IsNameChar(char16_t c) { return IsNameStart(c) || (c >= u'0' && c <= u'9'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool SameWord(std::u16string_view aText, std::u16string_view aUpper) {
  if (aText.size() != aUpper.size()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    char16_t c = aText[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c != aUpper[i]) return false;
  }
  return true;
}

class Lexer {
public:
  explicit Lexer(std::u16string_view aText) : lxText(aText) {}

  // Reads the token at the cursor. aOperandExpected lets "+" or "-" start a number, so "Qty = -1"
  // reads -1 as one token, while in "Qty -1" the "-" after the name is unsupported.
  Token Next(bool aOperandExpected) {
    while (lxAt < lxText.size() && (lxText[lxAt] == u' ' || lxText[lxAt] == u'\t' || lxText[lxAt] == u'\r' ||
                                     lxText[lxAt] == u'\n'))
      ++lxAt;
    Token t;
    // Pos counts UTF-16 units from 1; at the end of the text the token is End, one past the last
    // unit.
    t.Pos = lxAt + 1;
    if (lxAt >= lxText.size()) return t;
    const char16_t c = lxText[lxAt];
    // take keeps the token's raw text, so keywords keep the case they were written in.
    auto take = [&](Tok aKind, size_t aLength) {
      t.Kind = aKind;
      t.Value = std::u16string(lxText.substr(lxAt, aLength));
      lxAt += aLength;
      return t;
    };
    const char16_t next = lxAt + 1 < lxText.size() ? lxText[lxAt + 1] : 0;
    switch (c) {
      case u'(': return take(Tok::LParen, 1);
      case u')': return take(Tok::RParen, 1);
      case u'=': return take(Tok::Eq, 1);
      case u'<':
        if (next == u'>') return take(Tok::Ne, 2);
        if (next == u'=') return take(Tok::Le, 2);
        return take(Tok::Lt, 1);
      case u'>':
        if (next == u'=') return take(Tok::Ge, 2);
        return take(Tok::Gt, 1);
      case u'\'': case u'"': return QuotedText(c, t);
      case u'[': return Bracketed(t);
      default: break;
    }
    // A number starts with a digit, with "." followed by a digit, or with a sign only where an
    // operand may stand.
    if (IsDigit(c) || (c == u'.' && IsDigit(next)) ||
        (aOperandExpected && (c == u'-' || c == u'+') && (IsDigit(next) || next == u'.')))
      return NumberToken(t);
    if (IsNameStart(c)) {
      size_t end = lxAt;
      while (end < lxText.size() && IsNameChar(lxText[end])) ++end;
      const std::u16string_view word = lxText.substr(lxAt, end - lxAt);
      // Keywords match in any case; IN is recognized only so that it can be refused.
      static constexpr std::pair<std::u16string_view, Tok> kWords[] = {
          {u"AND", Tok::And}, {u"OR", Tok::Or}, {u"NOT", Tok::Not}, {u"IS", Tok::Is}, {u"NULL", Tok::Null},
          {u"LIKE", Tok::Like}, {u"TRUE", Tok::True}, {u"FALSE", Tok::False}, {u"IN", Tok::Unsupported},
      };
      for (const auto& [w, kind] : kWords)
        if (SameWord(word, w)) return take(kind, word.size());
      // A name followed by "(" calls a function.
      size_t after = end;
      while (after < lxText.size() && lxText[after] == u' ') ++after;
      // Only spaces are skipped before the "(", so "f (" counts as a call, while "f" followed by a
      // tab and "(" reads as a name and then a parenthesis.
      if (after < lxText.size() && lxText[after] == u'(') return take(Tok::Unsupported, word.size());
      return take(Tok::Name, word.size());
    }
    // Arithmetic and everything else the evaluator gives no meaning.
    return take(Tok::Unsupported, 1);
  }

private:
  // The text ends only at the same kind of quote that opened it, and a doubled quote stands for
  // one, so 'it''s' gives it's. With no closing quote, the error names the opening quote's
  // position.
  Token QuotedText(char16_t aQuote, Token& t) {
    size_t i = lxAt + 1;
    std::u16string value;
    for (;;) {
      if (i >= lxText.size()) DatabaseErrorFmt(SFilterUnterminatedText, {uint64_t(t.Pos)});
      if (lxText[i] == aQuote) {
        if (i + 1 < lxText.size() && lxText[i + 1] == aQuote) {
          value.push_back(aQuote);
          i += 2;
          continue;
        }
        break;
      }
      value.push_back(lxText[i++]);
    }
    lxAt = i + 1;
    t.Kind = Tok::Text;
    t.Value = std::move(value);
    return t;
  }

  // The name runs to the first "]", so a bracketed name may hold spaces and operators but no "]".
  // A missing "]" is reported one past the end of the text, and "[]" is a syntax error.
  Token Bracketed(Token& t) {
    const size_t close = lxText.find(u']', lxAt + 1);
    if (close == std::u16string_view::npos) DatabaseErrorFmt(SFilterExpected, {u"]", uint64_t(lxText.size() + 1)});
    t.Kind = Tok::Name;
    t.Value = std::u16string(lxText.substr(lxAt + 1, close - lxAt - 1));
    if (t.Value.empty()) DatabaseErrorFmt(SFilterSyntaxError, {uint64_t(t.Pos)});
    lxAt = close + 1;
    return t;
  }

  // Takes the longest run of name characters, dots, and signs that directly follow an e or E, then
  // requires ParseNumber to accept all of it. So "1e-5" is one number, while "12abc" or "1.2.3"
  // raise SFilterBadNumber instead of splitting into tokens.
  Token NumberToken(Token& t) {
    size_t end = lxAt + 1;
    while (end < lxText.size() && (IsNameChar(lxText[end]) || lxText[end] == u'.' ||
                                   ((lxText[end] == u'-' || lxText[end] == u'+') &&
                                    (lxText[end - 1] == u'e' || lxText[end - 1] == u'E'))))
      ++end;
    t.Kind = Tok::Number;
    t.Value = std::u16string(lxText.substr(lxAt, end - lxAt));
    if (!ParseNumber(t.Value)) DatabaseErrorFmt(SFilterBadNumber, {t.Value, uint64_t(t.Pos)});
    lxAt = end;
    return t;
  }

  // The lexer keeps a view of the text, which must outlive it.
  std::u16string_view lxText;
  size_t lxAt = 0;
};

// An operand before its comparison types it.
struct Operand {
  // Condition is a parenthesized subexpression; a Literal keeps its token so that the comparison
  // can type it by the field on the other side.
  enum Kind { Field, Literal, Condition } Kind = Literal;
  NodePtr Tree;          // Field and Condition
  TFilterField FieldDef;  // Field
  Token Lit;             // Literal: Text, Number, True, False or Null
};

// Swaps the sides of an ordering: "5 < Qty" becomes "Qty > 5"; =, <> and LIKE stay as they are.
uint32_t Mirrored(uint32_t aOp) {
  switch (aOp) {
    case coLT: return coGT;
    case coGT: return coLT;
    case coLE: return coGE;
    case coGE: return coLE;
    default: return aOp;
  }
}

// The operator as written, for the NULL error; every op not listed here is LIKE.
std::u16string_view OperatorText(uint32_t aOp) {
  switch (aOp) {
    case coEQ: return u"=";
    case coNE: return u"<>";
    case coLT: return u"<";
    case coGT: return u">";
    case coLE: return u"<=";
    case coGE: return u">=";
    default: return u"LIKE";
  }
}

class Parser {
public:
  Parser(std::u16string_view aText, TFilterOptions aOptions, const TFilterFieldLookup& aLookup)
      : psLexer(aText), psOptions(aOptions), psLookup(aLookup) {
    // Reads the first token before Parse runs, with an operand expected.
    Advance(true);
  }

  NodePtr Parse() {
    NodePtr root = Or(0);
    // The whole text must be one condition. A leftover token, such as the second "=" in "a = 1 =
    // 2", raises SFilterUnexpected here.
    if (psTok.Kind != Tok::End) Unexpected();
    return root;
  }

private:
  // Deep nesting would overflow the stack long before the tree would
  // overflow 64 KiB.
  static constexpr int kMaxDepth = 200;

  // The flag tells the lexer whether a sign may start a number. It is true after an operator, "(",
  // AND, OR or NOT, and false after an operand and inside IS [NOT] NULL.
  void Advance(bool aOperandExpected) { psTok = psLexer.Next(aOperandExpected); }

  [[noreturn]] void Unexpected() {
    if (psTok.Kind == Tok::End) DatabaseErrorFmt(SFilterUnexpectedEnd, {uint64_t(psTok.Pos)});
    if (psTok.Kind == Tok::Unsupported) DatabaseErrorFmt(SFilterNotSupported, {psTok.Value, uint64_t(psTok.Pos)});
    DatabaseErrorFmt(SFilterUnexpected, {psTok.Value, uint64_t(psTok.Pos)});
  }

  // OR binds loosest, then AND, then NOT, then the comparison, so "a = 1 OR b = 2 AND NOT c = 3"
  // groups as a = 1 OR (b = 2 AND (NOT c = 3)).
  NodePtr Or(int aDepth) {
    std::vector<NodePtr> terms;
    terms.push_back(And(aDepth));
    while (psTok.Kind == Tok::Or) {
      Advance(true);
      terms.push_back(And(aDepth));
    }
    return Balanced(coOR, terms, 0, terms.size());
  }

  NodePtr And(int aDepth) {
    std::vector<NodePtr> terms;
    terms.push_back(Not(aDepth));
    while (psTok.Kind == Tok::And) {
      Advance(true);
      terms.push_back(Not(aDepth));
    }
    return Balanced(coAND, terms, 0, terms.size());
  }

  NodePtr Not(int aDepth) {
    // Depth grows with each NOT and each parenthesis, so both count against kMaxDepth.
    if (aDepth > kMaxDepth) DatabaseErrorFmt(SFilterTooDeep, {uint64_t(psTok.Pos)});
    if (psTok.Kind == Tok::Not) {
      Advance(true);
      return MakeUnary(coNOT, Not(aDepth + 1));
    }
    return Predicate(aDepth);
  }

  NodePtr Predicate(int aDepth) {
    Operand left = Primary(aDepth);
    uint32_t op = 0;
    switch (psTok.Kind) {
      case Tok::Eq: op = coEQ; break;
      case Tok::Ne: op = coNE; break;
      case Tok::Lt: op = coLT; break;
      case Tok::Gt: op = coGT; break;
      case Tok::Le: op = coLE; break;
      case Tok::Ge: op = coGE; break;
      case Tok::Like: op = coLIKE; break;
      // IS [NOT] NULL takes no right operand; anything other than NULL after IS or IS NOT is
      // unexpected.
      case Tok::Is: {
        Advance(false);
        bool negated = false;
        if (psTok.Kind == Tok::Not) {
          negated = true;
          Advance(false);
        }
        if (psTok.Kind != Tok::Null) Unexpected();
        Advance(false);
        return NullTest(std::move(left), negated ? coNOTBLANK : coISBLANK);
      }
      // An operator the evaluator lacks, such as "+", right after an operand is reported as not
      // supported rather than as merely unexpected.
      case Tok::Unsupported: Unexpected();
      // With no operator after it, the operand stands as a condition on its own, such as a Boolean
      // field or a parenthesized condition.
      default: return AsCondition(std::move(left));
    }
    const size_t opPos = psTok.Pos;
    Advance(true);
    Operand right = Primary(aDepth);
    // Checked here too, so "a = 1 + 2" names the "+" as unsupported.
    if (psTok.Kind == Tok::Unsupported) Unexpected();
    return Comparison(op, std::move(left), std::move(right), opPos);
  }

  Operand Primary(int aDepth) {
    Operand o;
    switch (psTok.Kind) {
      case Tok::LParen: {
        Advance(true);
        o.Kind = Operand::Condition;
        o.Tree = Or(aDepth + 1);
        if (psTok.Kind != Tok::RParen) {
          if (psTok.Kind == Tok::Unsupported) Unexpected();
          DatabaseErrorFmt(SFilterExpected, {u")", uint64_t(psTok.Pos)});
        }
        Advance(false);
        return o;
      }
      case Tok::Name: {
        o.Kind = Operand::Field;
        // A missing lookup or an unknown name raises SFilterFieldNotFound at the name's position.
        if (!psLookup || !psLookup(psTok.Value, o.FieldDef))
          DatabaseErrorFmt(SFilterFieldNotFound, {psTok.Value, uint64_t(psTok.Pos)});
        o.Tree = MakeField(o.FieldDef);
        o.Lit = psTok;  // for messages
        Advance(false);
        return o;
      }
      case Tok::Text: case Tok::Number: case Tok::True: case Tok::False: case Tok::Null:
        o.Kind = Operand::Literal;
        o.Lit = psTok;
        Advance(false);
        return o;
      default: Unexpected();
    }
  }

  NodePtr AsCondition(Operand aOperand) {
    // A bare literal becomes a constant, so "TRUE" alone is a valid filter; a bare NULL raises
    // SFilterNullOperator.
    if (aOperand.Kind != Operand::Literal) return std::move(aOperand.Tree);
    if (aOperand.Lit.Kind == Tok::Null)
      DatabaseErrorFmt(SFilterNullOperator, {std::u16string_view(u"NULL"), uint64_t(aOperand.Lit.Pos)});
    return NaturalConst(aOperand.Lit);
  }

  NodePtr NullTest(Operand aOperand, uint32_t aOp) {
    if (aOperand.Kind == Operand::Literal) {
      // A literal is never null, except NULL itself.
      const bool isNull = aOperand.Lit.Kind == Tok::Null;
      // So "5 IS NULL" folds to FALSE and "NULL IS NULL" folds to TRUE.
      return BoolConst(aOp == coISBLANK ? isNull : !isNull);
    }
    return MakeUnary(aOp, std::move(aOperand.Tree));
  }

  NodePtr Comparison(uint32_t aOp, Operand aLeft, Operand aRight, size_t aOpPos) {
    // NULL is moved to the right so that "NULL = x" and "x = NULL" become one case. Only = and <>
    // take NULL, turning into IS NULL and IS NOT NULL; other operators raise SFilterNullOperator.
    if (aLeft.Kind == Operand::Literal && aLeft.Lit.Kind == Tok::Null) std::swap(aLeft, aRight);
    if (aRight.Kind == Operand::Literal && aRight.Lit.Kind == Tok::Null) {
      if (aOp != coEQ && aOp != coNE)
        DatabaseErrorFmt(SFilterNullOperator, {OperatorText(aOp), uint64_t(aOpPos)});
      return NullTest(std::move(aLeft), aOp == coEQ ? coISBLANK : coNOTBLANK);
    }
    // Puts the field on the left so its literal can be typed below; LIKE keeps its sides, since a
    // pattern has no mirror.
    if (aLeft.Kind == Operand::Literal && aRight.Kind == Operand::Field && aOp != coLIKE) {
      std::swap(aLeft, aRight);
      aOp = Mirrored(aOp);
    }
    const bool ci = (psOptions & foCaseInsensitive) != 0;
    size_t partial = 0;
    NodePtr left, right;
    if (aLeft.Kind == Operand::Field && aRight.Kind == Operand::Literal) {
      right = Typed(aRight.Lit, aLeft.FieldDef, aOp, partial);
      // A text "*" gives no constant, so "Name = '*'" keeps every non-null row and "Name <> '*'"
      // keeps every null one.
      if (!right) return MakeUnary(aOp == coEQ ? coNOTBLANK : coISBLANK, std::move(aLeft.Tree));
      left = std::move(aLeft.Tree);
    } else if (aLeft.Kind == Operand::Literal && aRight.Kind == Operand::Field) {
      // Only LIKE keeps a literal on the left of a field.
      right = std::move(aRight.Tree);
      left = Typed(aLeft.Lit, aRight.FieldDef, aOp, partial);  // LIKE: never null
    } else {
      // Field against field, conditions, and literal against literal compare untyped: numbers keep
      // their own kind, text stays text, and a LIKE pattern loses its enclosing %.
      left = aLeft.Kind == Operand::Literal ? LikeOrNatural(aLeft.Lit, aOp) : std::move(aLeft.Tree);
      right = aRight.Kind == Operand::Literal ? LikeOrNatural(aRight.Lit, aOp) : std::move(aRight.Tree);
    }
    return MakeCompare(aOp, std::move(left), std::move(right), ci, partial);
  }

  // Without a field to type it, 5 gives an int64, 5.0 gives a float, and quoted text stays text,
  // even '5'.
  NodePtr NaturalConst(const Token& aLit) {
    switch (aLit.Kind) {
      case Tok::True: return BoolConst(true);
      case Tok::False: return BoolConst(false);
      case Tok::Number: {
        // The lexer has already accepted this text with ParseNumber, so the optional holds a
        // value.
        const Number n = *ParseNumber(aLit.Value);
        return n.Integral ? IntConst(n.Int) : FloatConst(n.Float);
      }
      default: return TextConst(aLit.Value);
    }
  }

  NodePtr LikeOrNatural(const Token& aLit, uint32_t aOp) {
    if (aOp == coLIKE && aLit.Kind == Tok::Text) return TextConst(LikePattern(aLit));
    return NaturalConst(aLit);
  }

  // One enclosing pair of % is removed, so '%abc%' gives abc; any other %, as in 'a%' or '%'
  // alone, raises SFilterLikeWildcard.
  std::u16string LikePattern(const Token& aLit) {
    std::u16string_view v = aLit.Value;
    if (v.size() >= 2 && v.front() == u'%' && v.back() == u'%') v = v.substr(1, v.size() - 2);
    const size_t wild = v.find(u'%');
    if (wild != std::u16string_view::npos) {
      // The text starts one unit after its quote; a stripped "%" moves it on.
      const size_t shift = v.data() == aLit.Value.data() ? 0 : 1;
      // With the quote at 10 and the value %a%b%, the stripped a%b has its % at index 1, which
      // lies at 10 + 1 + 1 + 1 = 13 in the text.
      DatabaseErrorFmt(SFilterLikeWildcard, {uint64_t(aLit.Pos + 1 + shift + wild)});
    }
    return std::u16string(v);
  }

  [[noreturn]] void BadLiteral(const Token& aLit, const TFilterField& aField) {
    DatabaseErrorFmt(SFilterBadLiteral, {aLit.Value, aField.Name, uint64_t(aLit.Pos)});
  }

  NodePtr Typed(const Token& aLit, const TFilterField& aField, uint32_t aOp, size_t& aPartial) {
    const Family family = FamilyOf(aField.DataType);
    if (family == Family::None)
      DatabaseErrorFmt(SFilterFieldType, {aField.Name, FieldTypeName(aField.DataType), uint64_t(aLit.Pos)});
    const bool isText = aLit.Kind == Tok::Text;
    const bool isNumber = aLit.Kind == Tok::Number;
    switch (family) {
      case Family::Text: {
        // A number token compares by its digits as written, so 007 stays the text 007.
        if (!isText && !isNumber) BadLiteral(aLit, aField);
        // A prefix of nothing: every value matches, which a comparison of
        // length 0 (no limit) would not say.
        if (isText && aLit.Value == u"*" && (psOptions & foNoPartialCompare) == 0 && (aOp == coEQ || aOp == coNE))
          return nullptr;
        if (aOp == coLIKE) return TextConst(isText ? LikePattern(aLit) : aLit.Value);
        std::u16string_view v = aLit.Value;
        // A trailing * asks for a prefix: 'Sm*' compares "Sm" with aPartial 2, counted in UTF-16
        // units. Under foNoPartialCompare the * stays an ordinary character.
        if (isText && (psOptions & foNoPartialCompare) == 0 && !v.empty() && v.back() == u'*') {
          v.remove_suffix(1);
          aPartial = v.size();
        }
        return TextConst(v);
      }
      case Family::Integer:
      case Family::Float: {
        if (!isText && !isNumber) BadLiteral(aLit, aField);
        std::u16string_view v = aLit.Value;
        while (isText && !v.empty() && v.front() == u' ') v.remove_prefix(1);
        while (isText && !v.empty() && v.back() == u' ') v.remove_suffix(1);
        const std::optional<Number> n = ParseNumber(v);
        if (!n) BadLiteral(aLit, aField);
        if (family == Family::Integer && n->Integral) return IntConst(n->Int);
        return FloatConst(n->Float);
      }
      case Family::Boolean:
        // TRUE and FALSE match as keywords or as quoted text in any case; anything else, numbers
        // included, is a bad literal.
        if (aLit.Kind == Tok::True) return BoolConst(true);
        if (aLit.Kind == Tok::False) return BoolConst(false);
        if (isText && SameWord(aLit.Value, u"TRUE")) return BoolConst(true);
        if (isText && SameWord(aLit.Value, u"FALSE")) return BoolConst(false);
        BadLiteral(aLit, aField);
      default: {
        if (!isText) BadLiteral(aLit, aField);
        // Dates and times are read only from quoted text and use the current format settings, so
        // unlike numbers their notation follows the locale.
        platform::TDateTime value = 0;
        const platform::TFormatSettings& fs = platform::FormatSettings();
        const bool ok = family == Family::Date   ? platform::TryStrToDate(aLit.Value, value, fs)
                        : family == Family::Time ? platform::TryStrToTime(aLit.Value, value, fs)
                                                 : platform::TryStrToDateTime(aLit.Value, value, fs);
        std::optional<NodePtr> c;
        if (ok) c = DateTimeConst(family, value);
        if (!c) BadLiteral(aLit, aField);
        return std::move(*c);
      }
    }
  }

  Lexer psLexer;
  TFilterOptions psOptions;
  const TFilterFieldLookup& psLookup;
  Token psTok;
};

// Types a Locate value by its field. Every failure, including a conversion that throws, becomes
// SFilterBadLiteral with the value's text and position 0.
NodePtr VariantConst(const platform::TnxVariant& aValue, const TFilterField& aField, bool aPartial, size_t& aPartialLen) {
  const Family family = FamilyOf(aField.DataType);
  auto bad = [&]() -> NodePtr {
    std::u16string shown;
    // The value's text for the message, or empty when even that conversion throws.
    try {
      shown = aValue.AsString();
    } catch (const platform::Exception&) {
    }
    DatabaseErrorFmt(SFilterBadLiteral, {shown, aField.Name, uint64_t(0)});
  };
  try {
    switch (family) {
      case Family::Text: {
        std::u16string v = aValue.AsString();
        // A partial text compares its whole length as a prefix; an empty value gives 0, which
        // BuildLocateExpression turns into a not-blank test.
        if (aPartial) aPartialLen = v.size();
        return TextConst(v);
      }
      case Family::Integer: {
        // VarType with its top four flag bits masked off.
        const platform::TVarType t = aValue.VarType() & 0x0FFF;
        // Ordinal variants go in as int64. Strings parse in the filter's own "." notation, not the
        // locale's. Any other kind is read as a double and kept integral when it is whole, so 3.0
        // gives 3 and 3.5 stays a float.
        if (aValue.IsOrdinal()) return IntConst(aValue.AsInt64());
        if (t == platform::varString || t == platform::varUString || t == platform::varOleStr) {
          const std::optional<Number> n = ParseNumber(aValue.AsString());
          if (!n) return bad();
          return n->Integral ? IntConst(n->Int) : FloatConst(n->Float);
        }
        const double d = aValue.AsDouble();
        if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) return IntConst(int64_t(d));
        return FloatConst(d);
      }
      case Family::Float: return FloatConst(aValue.AsDouble());
      case Family::Boolean: return BoolConst(aValue.AsBoolean());
      case Family::Date: case Family::Time: case Family::DateTime: {
        const platform::TVarType t = aValue.VarType() & 0x0FFF;
        platform::TDateTime value = 0;
        if (t == platform::varString || t == platform::varUString || t == platform::varOleStr) {
          const platform::TFormatSettings& fs = platform::FormatSettings();
          const std::u16string s = aValue.AsString();
          const bool ok = family == Family::Date   ? platform::TryStrToDate(s, value, fs)
                          : family == Family::Time ? platform::TryStrToTime(s, value, fs)
                                                   : platform::TryStrToDateTime(s, value, fs);
          if (!ok) return bad();
        } else {
          // A non-string value is taken as a TDateTime number.
          value = aValue.AsDouble();
        }
        std::optional<NodePtr> c = DateTimeConst(family, value);
        if (!c) return bad();
        return std::move(*c);
      }
      default:
        DatabaseErrorFmt(SFilterFieldType, {aField.Name, FieldTypeName(aField.DataType), uint64_t(0)});
    }
  } catch (const EDatabaseError&) {
    throw;
  } catch (const platform::Exception&) {
    return bad();
  }
}

}  // namespace

std::vector<uint8_t> BuildFilterExpression(std::u16string_view aText, TFilterOptions aOptions,
                                           const TFilterFieldLookup& aLookup) {
  // The parser keeps a reference to aLookup, which lives for the length of this call.
  Parser parser(aText, aOptions, aLookup);
  NodePtr root = parser.Parse();
  return Layout(*root);
}

std::vector<uint8_t> BuildLocateExpression(const std::vector<TFilterField>& aFields,
                                           const std::vector<platform::TnxVariant>& aValues, bool aCaseInsensitive,
                                           bool aPartialLast) {
  // At least one field is needed, with exactly one value for each.
  if (aFields.empty() || aFields.size() != aValues.size())
    DatabaseErrorFmt(SLocateValueCount, {uint64_t(aFields.size()), uint64_t(aValues.size())});
  std::vector<NodePtr> tests;
  for (size_t i = 0; i < aFields.size(); ++i) {
    NodePtr test;
    const platform::TnxVariant& v = aValues[i];
    // A Null or Empty value looks for a blank field.
    if (v.IsNull() || v.IsEmpty()) {
      test = MakeUnary(coISBLANK, MakeField(aFields[i]));
    } else {
      size_t partial = 0;
      const bool last = i + 1 == aFields.size();
      NodePtr value = VariantConst(v, aFields[i], aPartialLast && last, partial);
      // With aPartialLast, an empty text on the last field matches any non-null value, so fields
      // (A, B) with values ("x", "") give A = 'x' AND B not blank.
      const bool anyValue = aPartialLast && last && FamilyOf(aFields[i].DataType) == Family::Text && partial == 0;
      if (anyValue)
        test = MakeUnary(coNOTBLANK, MakeField(aFields[i]));
      else
        test = MakeCompare(coEQ, MakeField(aFields[i]), std::move(value), aCaseInsensitive, partial);
    }
    tests.push_back(std::move(test));
  }
  // The tests are joined by a balanced AND, the same way as a filter's AND chain.
  return Layout(*Balanced(coAND, tests, 0, tests.size()));
}

}  // namespace revurov
