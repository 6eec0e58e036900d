// Pratt parser of the expression language: tokens to the tree of tree.h.
//
// Binding powers, loosest first:
//   ?:  10 (right)   ||/or  20   &&/and  30   == != < <= > >= in  40   + -  50   * / %  60
//   prefix - + ! not  70   ** 80 (right)   postfix . [] ()  90
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/expr/lexer.h"
#include "platform/expr/tree.h"
#include "platform/lang/lang.h"

namespace vaxo::platform::expr {

namespace {

using base::Fail;
using base::Status;
using lang::SyntaxError;

struct Binary {
  std::string_view token;
  int bp;
  Op op;
};

// Symbols and words share this table because InfixBp and Infix search it by token text, so || and
// or give the same node. A higher number binds tighter. Spellings must be unique, as the first
// match wins.
constexpr Binary kBinary[] = {
    {"||", 20, Op::Or},  {"or", 20, Op::Or},   {"&&", 30, Op::And}, {"and", 30, Op::And}, {"==", 40, Op::Eq},
    {"!=", 40, Op::Ne},  {"<", 40, Op::Lt},    {"<=", 40, Op::Le},  {">", 40, Op::Gt},    {">=", 40, Op::Ge},
    {"in", 40, Op::In},  {"+", 50, Op::Add},   {"-", 50, Op::Sub},  {"*", 60, Op::Mul},   {"/", 60, Op::Div},
    {"%", 60, Op::Mod},  {"**", 80, Op::Pow},
};

constexpr int kTernaryBp = 10;
constexpr int kPrefixBp = 70;
constexpr int kPowBp = 80;
constexpr int kPostfixBp = 90;

bool IsKeyword(std::string_view s) {
  return s == "true" || s == "false" || s == "nil" || s == "and" || s == "or" || s == "not" || s == "in";
}

// Names a token for an error message: numbers and text literals by kind only, names and operators
// quoted as written.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::End: return "end of expression";
    case Tok::String: return "text literal";
    case Tok::Int:
    case Tok::Float: return "number";
    default: return fmt::format("\"{}\"", t.text);
  }
}

// Builds the tree bottom-up: Expression reads one operand with Prefix, then lets Infix extend it
// for as long as the next operator binds tighter than rbp. Nodes are appended to impl_->nodes and
// refer to each other by index, with children added before their parent. For 1 + 2 * 3 the right
// side of + is read with rbp 50, so * at 60 is taken into it; the nodes are 1, 2, 3, the product
// and the sum, and the sum is the root.
class Parser {
 public:
  // options is kept by reference and has to outlive the parser; the names are copied into a set
  // for quick lookup.
  Parser(std::vector<Token> tokens, const Options& options, Program::Impl* impl)
      : tokens_(std::move(tokens)), options_(options), impl_(impl), names_(options.names.begin(), options.names.end()) {}

  Status Run() {
    // There is at least one token, since Lex ends its output with an End token.
    if (tokens_[0].kind == Tok::End) return Fail("empty expression");
    auto root = Expression(0, 0);
    if (!root) return std::unexpected(root.error());
    // Expression simply stops at a token that is no operator, so leftover input must be refused
    // here: in 1 2 the second number remains.
    if (Peek().kind != Tok::End) return Fail(Unexpected(Peek()));
    impl_->root = *root;
    return base::Ok();
  }

 private:
  const Token& Peek() const { return tokens_[at_]; }
  // Stays on the End token once it is reached, so at_ remains a valid index however far the
  // callers read on.
  const Token& Next() { return tokens_[at_ == tokens_.size() - 1 ? at_ : at_++]; }
  bool IsOp(const Token& t, std::string_view s) const { return t.kind == Tok::Op && t.text == s; }
  bool IsWord(const Token& t, std::string_view s) const { return t.kind == Tok::Ident && t.text == s; }

  Error Unexpected(const Token& t) const { return SyntaxError("unexpected " + Describe(t), t.pos); }

  Status Expect(std::string_view op) {
    if (!IsOp(Peek(), op)) {
      return Fail(SyntaxError(fmt::format("expected \"{}\" but found {}", op, Describe(Peek())), Peek().pos));
    }
    Next();
    return base::Ok();
  }

  // Adds a node whose children are a, b, c and the items; fails when the tree gets too deep.
  Result<int32_t> Add(Node n, size_t pos) {
    // A leaf has depth 1 and a parent one more than its deepest child; a negative child index
    // means no child. This catches chains such as 1+1+1..., which grow deep to the left without
    // deep recursion in the parser.
    int32_t depth = 0;
    for (int32_t k : {n.a, n.b, n.c}) {
      if (k >= 0) depth = std::max(depth, impl_->nodes[k].depth);
    }
    for (int32_t k = 0; k < n.count; k++) depth = std::max(depth, impl_->nodes[impl_->items[n.first + k]].depth);
    n.depth = depth + 1;
    if (n.depth > options_.limits.max_depth) return Fail(SyntaxError("expression nested too deeply", pos));
    impl_->nodes.push_back(std::move(n));
    return static_cast<int32_t>(impl_->nodes.size() - 1);
  }

  Result<int32_t> Constant(Value v, size_t pos) {
    Node n;
    n.op = Op::Const;
    n.value = std::move(v);
    return Add(std::move(n), pos);
  }

  // Binding power of the token as an infix or postfix operator; 0 when it is none.
  int InfixBp(const Token& t) const {
    if (t.kind != Tok::Op && t.kind != Tok::Ident) return 0;
    if (t.kind == Tok::Op && (t.text == "." || t.text == "[" || t.text == "(")) return kPostfixBp;
    if (t.kind == Tok::Op && t.text == "?") return kTernaryBp;
    for (const auto& b : kBinary) {
      if (b.token == t.text) return b.bp;
    }
    return 0;
  }

  Result<int32_t> Expression(int rbp, int depth) {
    // Limits the parser's own recursion before any node exists. Add can't do this alone, because
    // parentheses create no node.
    if (depth > options_.limits.max_depth) return Fail(SyntaxError("expression nested too deeply", Peek().pos));
    auto left = Prefix(depth);
    if (!left) return left;
    // The comparison is strict, so operators of equal power group to the left: in 10 - 4 - 3 the
    // right side of the first minus stops at the second, giving (10 - 4) - 3.
    while (InfixBp(Peek()) > rbp) {
      left = Infix(*left, depth);
      if (!left) return left;
    }
    return left;
  }

  Result<int32_t> Prefix(int depth) {
    const Token t = Next();
    switch (t.kind) {
      case Tok::Int: return Constant(Value(t.i), t.pos);
      case Tok::Float: return Constant(Value(t.f), t.pos);
      case Tok::String: return Constant(Value(t.text), t.pos);
      case Tok::Env: return EnvAccess(t, depth);
      case Tok::Ident: return Word(t, depth);
      case Tok::Op: break;
      case Tok::End: return Fail(Unexpected(t));
    }
    if (t.text == "(") {
      auto inner = Expression(0, depth + 1);
      if (!inner) return inner;
      if (auto s = Expect(")"); !s) return std::unexpected(s.error());
      return inner;
    }
    if (t.text == "[") return ListLiteral(t, depth);
    if (t.text == "-" || t.text == "+" || t.text == "!") return Unary(t, t.text == "-" ? Op::Neg : (t.text == "+" ? Op::Pos : Op::Not), depth);
    return Fail(Unexpected(t));
  }

  Result<int32_t> Unary(const Token& t, Op op, int depth) {
    // Only operators above 70 are taken into the operand, so -a + 1 negates a alone, while -2 ** 2
    // negates the power.
    auto operand = Expression(kPrefixBp, depth + 1);
    if (!operand) return operand;
    // A minus before a number literal is part of the literal.
    Node& o = impl_->nodes[*operand];
    // Changes the constant in place and adds no node. The result is still a constant, so the
    // literal argument check in CallOf sees it. The reference o is valid only until the next Add,
    // which may move the nodes.
    if (op == Op::Neg && o.op == Op::Const && (o.value.IsInt() || o.value.IsFloat())) {
      o.value = o.value.IsInt() ? Value(-o.value.AsInt()) : Value(-o.value.AsFloat());
      return operand;
    }
    Node n;
    n.op = op;
    n.a = *operand;
    return Add(std::move(n), t.pos);
  }

  Result<int32_t> Word(const Token& t, int depth) {
    if (t.text == "true") return Constant(Value(true), t.pos);
    if (t.text == "false") return Constant(Value(false), t.pos);
    if (t.text == "nil") return Constant(Value(), t.pos);
    // Tested before the call check below, so not(t) is a negation and not a call of a function
    // named not.
    if (t.text == "not") return Unary(t, Op::Not, depth);
    // The other keywords are handled above, so this refuses and, or and in, which can't begin an
    // operand.
    if (IsKeyword(t.text)) return Fail(Unexpected(t));
    if (IsOp(Peek(), "(")) return CallOf(t, depth);
    if (!options_.allow_undefined && !names_.contains(t.text)) {
      return Fail(SyntaxError(fmt::format("unknown name {}", t.text), t.pos));
    }
    Node n;
    n.op = Op::Name;
    n.name = t.text;
    return Add(std::move(n), t.pos);
  }

  // Both forms store the key as child a; the dotted form turns the name into a text constant. The
  // key isn't checked against the known names, so $env access to an undefined name compiles in
  // strict mode too.
  Result<int32_t> EnvAccess(const Token& t, int depth) {
    Node n;
    n.op = Op::Env;
    if (IsOp(Peek(), ".")) {
      Next();
      const Token name = Next();
      // Keywords are Ident tokens as well, so $env.in reads the name in.
      if (name.kind != Tok::Ident) return Fail(Unexpected(name));
      auto key = Constant(Value(name.text), name.pos);
      if (!key) return key;
      n.a = *key;
    } else if (IsOp(Peek(), "[")) {
      Next();
      auto key = Expression(0, depth + 1);
      if (!key) return key;
      if (auto s = Expect("]"); !s) return std::unexpected(s.error());
      n.a = *key;
    } else {
      return Fail(SyntaxError("$env must be followed by \".\" or \"[\"", t.pos));
    }
    return Add(std::move(n), t.pos);
  }

  // Reads expressions separated by commas up to `close`, into impl_->items.
  Result<std::pair<int32_t, int32_t>> Sequence(std::string_view close, int depth) {
    // Indexes are collected locally first, because a nested list or call appends its own run to
    // impl_->items meanwhile. In [1, [2, 3]] the inner run is stored at 0 and the outer one at 2,
    // each without gaps.
    std::vector<int32_t> items;
    if (!IsOp(Peek(), close)) {
      while (true) {
        auto item = Expression(0, depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(*item);
        if (!IsOp(Peek(), ",")) break;
        // After a comma another expression is required, so a trailing comma is an error.
        Next();
      }
    }
    if (auto s = Expect(close); !s) return std::unexpected(s.error());
    auto first = static_cast<int32_t>(impl_->items.size());
    impl_->items.insert(impl_->items.end(), items.begin(), items.end());
    return std::pair{first, static_cast<int32_t>(items.size())};
  }

  Result<int32_t> ListLiteral(const Token& t, int depth) {
    auto seq = Sequence("]", depth);
    if (!seq) return std::unexpected(seq.error());
    Node n;
    n.op = Op::List;
    n.first = seq->first;
    n.count = seq->second;
    return Add(std::move(n), t.pos);
  }

  Result<int32_t> CallOf(const Token& t, int depth) {
    Next();  // (
    auto seq = Sequence(")", depth);
    if (!seq) return std::unexpected(seq.error());
    Node n;
    n.first = seq->first;
    n.count = seq->second;
    int count = n.count;

    // Custom functions are searched before the built-in ones, which is how they hide a built-in of
    // the same name. The first entry with a matching name decides, even if its argument count then
    // fails.
    for (size_t k = 0; k < options_.functions.size(); k++) {
      const Function& f = options_.functions[k];
      if (f.name != t.text) continue;
      auto need = static_cast<int>(f.params.size());
      // The last parameter of a variadic function may be left out entirely: with two parameters,
      // one argument is enough.
      bool ok = f.variadic ? count >= need - 1 : count == need;
      if (!ok) {
        return Fail(SyntaxError(fmt::format("{}() takes {}{} argument{}, not {}", f.name, f.variadic ? "at least " : "",
                                            f.variadic ? need - 1 : need, (f.variadic ? need - 1 : need) == 1 ? "" : "s",
                                            count),
                                t.pos));
      }
      for (int k2 = 0; k2 < count; k2++) {
        const Node& arg = impl_->nodes[impl_->items[n.first + k2]];
        // Reached when a variadic function declares no parameter types. Nothing can be checked
        // then, and size() - 1 below would wrap around.
        if (f.params.empty()) break;
        Type want = f.params[std::min<size_t>(k2, f.params.size() - 1)];
        // Only a literal has a known value at this point; other arguments are checked when the
        // program runs.
        if (arg.op == Op::Const && !Matches(want, arg.value)) {
          return Fail(SyntaxError(fmt::format("argument {} of {}() must be {}, not {}", k2 + 1, f.name, TypeName(want),
                                              lang::KindOf(arg.value)),
                                  t.pos));
        }
      }
      // Keep one copy of each custom function the program uses.
      auto used = std::find_if(impl_->functions.begin(), impl_->functions.end(),
                               [&](const Function& g) { return g.name == f.name; });
      if (used == impl_->functions.end()) {
        impl_->functions.push_back(f);
        // Appending may move the vector's storage, so the iterator has to be taken again before
        // the index is computed from it.
        used = impl_->functions.end() - 1;
      }
      n.op = Op::Custom;
      n.fn = static_cast<int32_t>(used - impl_->functions.begin());
      n.name = f.name;
      return Add(std::move(n), t.pos);
    }

    Builtin id;
    int min_args = 0, max_args = 0;
    if (!FindBuiltin(t.text, &id, &min_args, &max_args)) {
      return Fail(SyntaxError(fmt::format("unknown function {}", t.text), t.pos));
    }
    // A negative max_args means that the number of arguments has no upper bound.
    if (count < min_args || (max_args >= 0 && count > max_args)) {
      std::string want = max_args < 0 ? fmt::format("at least {}", min_args) : fmt::format("{}", min_args);
      return Fail(SyntaxError(
          fmt::format("{}() takes {} argument{}, not {}", t.text, want, min_args == 1 ? "" : "s", count), t.pos));
    }
    n.op = Op::Builtin;
    n.fn = static_cast<int32_t>(id);
    n.name = t.text;
    return Add(std::move(n), t.pos);
  }

  // Consumes the operator that Expression has just found to bind tightly enough, and returns the
  // node that takes left as its first child.
  Result<int32_t> Infix(int32_t left, int depth) {
    const Token t = Next();
    Node n;
    n.a = left;
    if (IsOp(t, ".")) {
      const Token name = Next();
      if (name.kind != Tok::Ident) return Fail(Unexpected(name));
      n.op = Op::Member;
      n.name = name.text;
      return Add(std::move(n), t.pos);
    }
    if (IsOp(t, "[")) {
      auto index = Expression(0, depth + 1);
      if (!index) return index;
      if (auto s = Expect("]"); !s) return std::unexpected(s.error());
      n.op = Op::Index;
      n.b = *index;
      return Add(std::move(n), t.pos);
    }
    // Word already takes a parenthesis that directly follows a name, so one that arrives here
    // follows some other operand, as in (a)(1).
    if (IsOp(t, "(")) return Fail(SyntaxError("only a function name can be called", t.pos));
    if (IsOp(t, "?")) {
      auto then = Expression(0, depth + 1);
      if (!then) return then;
      if (auto s = Expect(":"); !s) return std::unexpected(s.error());
      // One below the power of ?: itself, so a further ? is taken into this branch: false ? 1 :
      // true ? 2 : 3 groups as false ? 1 : (true ? 2 : 3).
      auto otherwise = Expression(kTernaryBp - 1, depth + 1);
      if (!otherwise) return otherwise;
      n.op = Op::Cond;
      n.b = *then;
      n.c = *otherwise;
      return Add(std::move(n), t.pos);
    }
    for (const auto& b : kBinary) {
      if (b.token != t.text) continue;
      // ** groups to the right: its right side is parsed with a lower power, and may start with a sign.
      int rbp = b.op == Op::Pow ? kPrefixBp - 1 : b.bp;
      // For most operators rbp is the operator's own power, which ends the right side at an equal
      // operator. For ** it is 69, so in 2 ** 3 ** 2 the second ** at 80 joins the right side,
      // while a following * at 60 doesn't.
      auto right = Expression(rbp, depth + 1);
      if (!right) return right;
      n.op = b.op;
      n.b = *right;
      return Add(std::move(n), t.pos);
    }
    return Fail(Unexpected(t));
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
  const Options& options_;
  Program::Impl* impl_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace

// On failure impl may be left partly filled, so the caller must discard it, as Compile does.
Status Parse(std::string_view text, const Options& options, Program::Impl* impl) {
  // Checked first, so that a text over the limit costs no scanning.
  if (text.size() > options.limits.max_text) {
    return Fail(fmt::format("expression too long ({} bytes, at most {})", text.size(), options.limits.max_text));
  }
  auto tokens = Lex(text);
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(std::move(*tokens), options, impl);
  return parser.Run();
}

}  // namespace vaxo::platform::expr
