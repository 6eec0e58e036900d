// Pratt parser of the condition language: tokens to the tree of tree.h.
//
// Binding powers, loosest first:
//   ?:  10 (right)   ||  20   &&  30   == != < <= > >= =~ !~ in  40   |  50   ^  55   &  60
//   << >>  65   + -  70   * / %  80   prefix - ! ~  90   **  100 (right)
#include <algorithm>

#include <fmt/format.h>

#include "platform/cond/lexer.h"
#include "platform/cond/tree.h"
#include "platform/lang/lang.h"

namespace vaxo::platform::cond {

namespace {

using base::Fail;
using base::Status;
using lang::SyntaxError;

struct Binary {
  std::string_view token;
  int bp;
  Op op;
};

constexpr Binary kBinary[] = {
    {"||", 20, Op::Or},     {"&&", 30, Op::And},    {"==", 40, Op::Eq},     {"!=", 40, Op::Ne},
    {"<", 40, Op::Lt},      {"<=", 40, Op::Le},     {">", 40, Op::Gt},      {">=", 40, Op::Ge},
    {"=~", 40, Op::Match},  {"!~", 40, Op::NotMatch}, {"in", 40, Op::In},   {"|", 50, Op::BitOr},
    {"^", 55, Op::BitXor},  {"&", 60, Op::BitAnd},  {"<<", 65, Op::Shl},    {">>", 65, Op::Shr},
    {"+", 70, Op::Add},     {"-", 70, Op::Sub},     {"*", 80, Op::Mul},     {"/", 80, Op::Div},
    {"%", 80, Op::Mod},     {"**", 100, Op::Pow},
};

constexpr int kTernaryBp = 10;
// Lies between * (80) and ** (100), so "-a * b" is (-a) * b while "-a ** b" is -(a ** b).
constexpr int kPrefixBp = 90;

std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::End: return "end of condition";
    case Tok::String: return "text literal";
    case Tok::Number: return "number";
    case Tok::Var: return fmt::format("[{}]", t.text);
    default: return fmt::format("\"{}\"", t.text);
  }
}

// Builds the tree bottom-up in impl_->nodes. The methods hand nodes on as indices, since a Node
// reference can dangle once Add grows the vector. The functions, limits and impl are borrowed and
// must outlive the parser. After a failure impl keeps the nodes added so far, and root is left as
// it was.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Functions& functions, const Limits& limits, Condition::Impl* impl)
      : tokens_(std::move(tokens)), functions_(functions), limits_(limits), impl_(impl) {}

  Status Run() {
    if (tokens_[0].kind == Tok::End) return Fail("empty condition");
    auto root = Expression(0, 0);
    if (!root) return std::unexpected(root.error());
    if (Peek().kind != Tok::End) return Fail(Unexpected(Peek()));
    impl_->root = *root;
    return base::Ok();
  }

 private:
  const Token& Peek() const { return tokens_[at_]; }
  // Stays on the final End token instead of moving past it, so Peek has a token to return however
  // often this is called.
  const Token& Next() { return tokens_[at_ == tokens_.size() - 1 ? at_ : at_++]; }
  bool IsOp(const Token& t, std::string_view s) const { return t.kind == Tok::Op && t.text == s; }
  Error Unexpected(const Token& t) const { return SyntaxError("unexpected " + Describe(t), t.pos); }

  Status Expect(std::string_view op) {
    if (!IsOp(Peek(), op)) {
      return Fail(SyntaxError(fmt::format("expected \"{}\" but found {}", op, Describe(Peek())), Peek().pos));
    }
    Next();
    return base::Ok();
  }

  // Children are added before their parent, so their depths are known here: a leaf gets 1, a
  // parent one more than its deepest child. This limits the height of the tree, which "a + a + a"
  // raises by one per operator without deeper recursion in the parser.
  Result<int32_t> Add(Node n, size_t pos) {
    int32_t depth = 0;
    for (int32_t k : {n.a, n.b, n.c}) {
      if (k >= 0) depth = std::max(depth, impl_->nodes[k].depth);
    }
    for (int32_t k = 0; k < n.count; k++) depth = std::max(depth, impl_->nodes[impl_->items[n.first + k]].depth);
    n.depth = depth + 1;
    if (n.depth > limits_.max_depth) return Fail(SyntaxError("condition nested too deeply", pos));
    impl_->nodes.push_back(std::move(n));
    return static_cast<int32_t>(impl_->nodes.size() - 1);
  }

  Result<int32_t> Constant(Value v, size_t pos) {
    Node n;
    n.value = std::move(v);
    return Add(std::move(n), pos);
  }

  // Returns 0 for what cannot continue an expression, such as ")", ",", ":" or End, and so stops
  // the loop in Expression. The kind is checked as well because a text literal '+' has the same
  // text as the operator.
  int InfixBp(const Token& t) const {
    if (t.kind == Tok::Op && t.text == "?") return kTernaryBp;
    if (t.kind != Tok::Op && !(t.kind == Tok::Ident && t.text == "in")) return 0;
    for (const auto& b : kBinary) {
      if (b.token == t.text) return b.bp;
    }
    return 0;
  }

  // Reads one operand, then takes in operators that bind tighter than rbp. For "1 - 2 * 3 - 4" the
  // right side of the first "-" is read with 70: "*" (80) joins it, the second "-" (70) does not,
  // which gives (1 - (2 * 3)) - 4.
  Result<int32_t> Expression(int rbp, int depth) {
    // Bounds the parser's own recursion, which Add cannot see: "((((a))))" nests four levels but
    // yields one node.
    if (depth > limits_.max_depth) return Fail(SyntaxError("condition nested too deeply", Peek().pos));
    auto left = Prefix(depth);
    if (!left) return left;
    while (InfixBp(Peek()) > rbp) {
      left = Infix(*left, depth);
      if (!left) return left;
    }
    return left;
  }

  Result<int32_t> Prefix(int depth) {
    const Token t = Next();
    switch (t.kind) {
      case Tok::Number: return Constant(Value(t.f), t.pos);
      case Tok::String: return Constant(Value(t.text), t.pos);
      case Tok::Var: {
        Node n;
        n.op = Op::Var;
        n.name = t.text;
        return Add(std::move(n), t.pos);
      }
      case Tok::Ident: return Word(t, depth);
      case Tok::Op: break;
      case Tok::End: return Fail(Unexpected(t));
    }
    if (t.text == "(") return Parenthesis(t, depth);
    Op op;
    if (t.text == "-") {
      op = Op::Neg;
    } else if (t.text == "!") {
      op = Op::Not;
    } else if (t.text == "~") {
      op = Op::BitNot;
    } else {
      return Fail(Unexpected(t));
    }
    auto operand = Expression(kPrefixBp, depth + 1);
    if (!operand) return operand;
    Node& o = impl_->nodes[*operand];
    // A minus before a number is folded into the constant, so "-5" is one node. In "-2 ** 2" the
    // operand is a Pow node, so a Neg node is added.
    if (op == Op::Neg && o.op == Op::Const && o.value.IsFloat()) {
      o.value = Value(-o.value.AsFloat());
      return operand;
    }
    Node n;
    n.op = op;
    n.a = *operand;
    return Add(std::move(n), t.pos);
  }

  // Keywords are tested before calls and names, so a metric called true or in can be named only as
  // [true] or [in].
  Result<int32_t> Word(const Token& t, int depth) {
    if (t.text == "true") return Constant(Value(true), t.pos);
    if (t.text == "false") return Constant(Value(false), t.pos);
    if (t.text == "in") return Fail(Unexpected(t));
    if (IsOp(Peek(), "(")) return CallOf(t, depth);
    Node n;
    n.op = Op::Var;
    n.name = t.text;
    return Add(std::move(n), t.pos);
  }

  // Items separated by commas up to ")", which has been read when this returns.
  Result<std::pair<int32_t, int32_t>> Sequence(int depth, bool allow_empty) {
    // Kept apart until the closing parenthesis because nested lists append to impl_->items
    // meanwhile, and a run there must be unbroken. In f(1, g(2, 3)) the items of g take slots 0
    // and 1, those of f slots 2 and 3.
    std::vector<int32_t> items;
    if (!(allow_empty && IsOp(Peek(), ")"))) {
      while (true) {
        auto item = Expression(0, depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(*item);
        if (!IsOp(Peek(), ",")) break;
        Next();
      }
    }
    if (auto s = Expect(")"); !s) return std::unexpected(s.error());
    auto first = static_cast<int32_t>(impl_->items.size());
    impl_->items.insert(impl_->items.end(), items.begin(), items.end());
    return std::pair{first, static_cast<int32_t>(items.size())};
  }

  // "(a)" is a; "(a, b, c)" is a list, the right side of `in`.
  Result<int32_t> Parenthesis(const Token& t, int depth) {
    auto seq = Sequence(depth, false);
    if (!seq) return std::unexpected(seq.error());
    if (seq->second == 1) return impl_->items[seq->first];
    Node n;
    n.op = Op::List;
    n.first = seq->first;
    n.count = seq->second;
    return Add(std::move(n), t.pos);
  }

  Result<int32_t> CallOf(const Token& t, int depth) {
    auto fn = functions_.find(t.text);
    if (fn == functions_.end()) return Fail(SyntaxError(fmt::format("unknown function {}", t.text), t.pos));
    Next();  // (
    auto seq = Sequence(depth, true);
    if (!seq) return std::unexpected(seq.error());
    auto& names = impl_->function_names;
    // Looked up after the arguments are read, since nested calls may add names and move the
    // vector. function_names and functions grow in step, so one index serves both, and "f(1) +
    // f(2)" stores f once.
    auto used = std::find(names.begin(), names.end(), t.text);
    if (used == names.end()) {
      names.push_back(t.text);
      impl_->functions.push_back(fn->second);
      used = names.end() - 1;
    }
    Node n;
    n.op = Op::Call;
    n.fn = static_cast<int32_t>(used - names.begin());
    n.name = t.text;
    n.first = seq->first;
    n.count = seq->second;
    return Add(std::move(n), t.pos);
  }

  Result<int32_t> Infix(int32_t left, int depth) {
    const Token t = Next();
    Node n;
    n.a = left;
    if (IsOp(t, "?")) {
      auto then = Expression(0, depth + 1);
      if (!then) return then;
      if (auto s = Expect(":"); !s) return std::unexpected(s.error());
      // One below its own power, so a further "?" (10 > 9) goes into the else part: a ? b : c ? d
      // : e is a ? b : (c ? d : e).
      auto otherwise = Expression(kTernaryBp - 1, depth + 1);
      if (!otherwise) return otherwise;
      n.op = Op::Cond;
      n.b = *then;
      n.c = *otherwise;
      return Add(std::move(n), t.pos);
    }
    for (const auto& b : kBinary) {
      if (b.token != t.text) continue;
      // 89 lets another ** (100) join the right side, so 2 ** 3 ** 2 is 2 ** (3 ** 2). The other
      // operators pass their own power and group to the left.
      int rbp = b.op == Op::Pow ? kPrefixBp - 1 : b.bp;
      auto right = Expression(rbp, depth + 1);
      if (!right) return right;
      n.op = b.op;
      n.b = *right;
      // A pattern written as a text literal is compiled once, here.
      const Node& r = impl_->nodes[*right];
      if ((n.op == Op::Match || n.op == Op::NotMatch) && r.op == Op::Const && r.value.IsString()) {
        auto re = CompilePattern(r.value.AsString());
        if (!re) return Fail(SyntaxError(re.error().Text(), t.pos));
        n.re = std::move(*re);
      }
      return Add(std::move(n), t.pos);
    }
    return Fail(Unexpected(t));
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
  const Functions& functions_;
  const Limits& limits_;
  Condition::Impl* impl_;
};

}  // namespace

// The caller sets impl->limits before this call. Checking the length first bounds the work of Lex;
// a text of exactly max_text bytes still passes.
Status Parse(std::string_view text, const Functions& functions, Condition::Impl* impl) {
  if (text.size() > impl->limits.max_text) {
    return Fail(fmt::format("condition too long ({} bytes, at most {})", text.size(), impl->limits.max_text));
  }
  auto tokens = Lex(text);
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(std::move(*tokens), functions, impl->limits, impl);
  return parser.Run();
}

}  // namespace vaxo::platform::cond
