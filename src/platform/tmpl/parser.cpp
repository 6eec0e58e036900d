// Parse: tokens to the tree of tree.h, with variables, functions and argument counts checked, so that
// a template that parses can only fail at run time on its data.
#include <algorithm>

#include <fmt/format.h>

#include "platform/tmpl/errors.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/lexer.h"
#include "platform/tmpl/tree.h"

namespace vaxo::platform::tmpl {

namespace internal {
namespace {

// How a list of nodes ended.
enum class Ender : uint8_t { Eof, End, Else };

// Recursive descent over the token list: List reads nodes, Control reads a block and calls List
// for its bodies, and ParsePipe reads the commands inside an action. They share the position, the
// nesting depth and vars_, a stack of the variable names visible at the current point. The first
// error ends the parse, so error paths restore none of these. The parser keeps references into
// impl, which must outlive it.
class Parser {
 public:
  Parser(const Template::Impl& impl, std::vector<Token> tokens)
      : impl_(impl), text_(impl.text), tokens_(std::move(tokens)) {
    // $ exists from the start, so Defined finds it; ParsePipe refuses to declare or assign it.
    vars_.push_back("$");
  }

  Result<std::vector<Node>> Run() {
    Ender ender;
    size_t at = 0;
    auto nodes = List(&ender, &at);
    if (!nodes) return nodes;
    // Blocks consume their own {{end}} and {{else}}, so one that surfaces here has no opener.
    if (ender == Ender::End) return Fail(at, "unexpected {{end}}");
    if (ender == Ender::Else) return Fail(at, "unexpected {{else}}");
    return nodes;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on the last token, which is always Tok::End, so reading on past the end returns it
  // again.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool PeekIs(Tok kind) const { return Peek().kind == kind; }
  // Keywords are ordinary words to the lexer; only their place in an action gives them their
  // meaning.
  bool PeekWord(std::string_view word) const { return Peek().kind == Tok::Ident && Peek().text == word; }

  std::unexpected<Error> Fail(size_t at, std::string_view message) const {
    return std::unexpected<Error>(ParseError(impl_.name, text_, at, message));
  }
  std::unexpected<Error> Unexpected(const Token& t, std::string_view where) const {
    return Fail(t.span.begin, fmt::format("unexpected {} in {}", Describe(text_, t), where));
  }

  // Counts one more level, shared by blocks and parentheses, and bounds the recursion. Callers
  // lower depth_ again when their part has been read. Since {{else if}} is parsed as a nested
  // block, each one in a chain adds a level until the shared {{end}}.
  base::Status Enter(size_t at) {
    if (++depth_ > impl_.options.limits.max_depth) {
      return Fail(at, fmt::format("nesting deeper than {} levels", impl_.options.limits.max_depth));
    }
    return base::Ok();
  }

  // Nodes up to {{end}}, {{else}} or the end of the text; `*at` is where the ender starts.
  Result<std::vector<Node>> List(Ender* ender, size_t* at) {
    std::vector<Node> nodes;
    for (;;) {
      const Token& t = Next();
      if (t.kind == Tok::End) {
        *ender = Ender::Eof;
        *at = t.span.begin;
        return nodes;
      }
      if (t.kind == Tok::Text) {
        Node n;
        n.kind = Node::Kind::Text;
        n.span = t.span;
        n.text = t.text;
        nodes.push_back(std::move(n));
        continue;
      }
      // t is Open.
      size_t open = t.span.begin;
      if (PeekWord("end")) {
        Next();
        if (!PeekIs(Tok::Close)) return Unexpected(Peek(), "end");
        Next();
        *ender = Ender::End;
        *at = open;
        return nodes;
      }
      // Returns with the closing delimiter still unread, because Control must first see whether an
      // if follows the else.
      if (PeekWord("else")) {
        Next();
        *ender = Ender::Else;
        *at = open;
        return nodes;
      }
      // Whatever does not start with a block keyword is a plain action, such as a value, a call or
      // a declaration.
      Node::Kind kind = Node::Kind::Action;
      if (PeekWord("if")) kind = Node::Kind::If;
      if (PeekWord("range")) kind = Node::Kind::Range;
      if (PeekWord("with")) kind = Node::Kind::With;
      auto node = kind == Node::Kind::Action ? ActionNode(open) : Control(kind, open);
      if (!node) return std::unexpected(node.error());
      nodes.push_back(std::move(*node));
    }
  }

  Result<Node> ActionNode(size_t open) {
    Node n;
    n.kind = Node::Kind::Action;
    auto pipe = ParsePipe("command", Tok::Close, true);
    if (!pipe) return std::unexpected(pipe.error());
    n.pipe = std::move(*pipe);
    // ParsePipe has consumed the closing delimiter, so the previous token is the closing one and
    // the span covers the action from brace to brace.
    n.span = {static_cast<uint32_t>(open), tokens_[pos_ - 1].span.end};
    return n;
  }

  static std::string_view KindWord(Node::Kind kind) {
    switch (kind) {
      case Node::Kind::If: return "if";
      case Node::Kind::Range: return "range";
      case Node::Kind::With: return "with";
      default: return "";
    }
  }

  // {{if|range|with pipeline}} body [{{else}} alt | {{else if ...}}] {{end}}; the keyword is next.
  Result<Node> Control(Node::Kind kind, size_t open) {
    if (auto s = Enter(open); !s) return std::unexpected(s.error());
    Next();  // the keyword
    std::string_view word = KindWord(kind);
    // Two marks give two scopes. Variables from the header live through the body and the else
    // branch, those from the body only to its end: in {{with $x := .A}}{{$y := 1}}{{else}}, the
    // else part sees $x but not $y.
    size_t mark = vars_.size();
    Node n;
    n.kind = kind;
    auto pipe = ParsePipe(word, Tok::Close, true);
    if (!pipe) return std::unexpected(pipe.error());
    n.pipe = std::move(*pipe);
    n.span = {static_cast<uint32_t>(open), tokens_[pos_ - 1].span.end};
    size_t body_mark = vars_.size();

    Ender ender;
    size_t at = 0;
    auto body = List(&ender, &at);
    if (!body) return std::unexpected(body.error());
    n.body = std::move(*body);
    vars_.resize(body_mark);
    // Points at the opening action, which tells more than the end of the text. The doubled braces
    // are format escapes, so the message reads {{end}} and, for example, {{if}}.
    if (ender == Ender::Eof) return Fail(open, fmt::format("missing {{{{end}}}} for {{{{{}}}}}", word));
    if (ender == Ender::Else) {
      // Only an if can continue this way. After range or with, a word behind else is reported as
      // unexpected.
      if (kind == Node::Kind::If && PeekWord("if")) {
        // {{else if ...}} opens an if of its own that shares this one's {{end}}.
        auto nested = Control(Node::Kind::If, at);
        if (!nested) return nested;
        // The nested if becomes the only node of the else branch. It has already consumed the
        // {{end}}, so this level must not look for another.
        n.alt.push_back(std::move(*nested));
      } else {
        if (!PeekIs(Tok::Close)) return Unexpected(Peek(), "else");
        Next();
        auto alt = List(&ender, &at);
        if (!alt) return std::unexpected(alt.error());
        n.alt = std::move(*alt);
        if (ender == Ender::Eof) return Fail(open, fmt::format("missing {{{{end}}}} for {{{{{}}}}}", word));
        if (ender == Ender::Else) return Fail(at, "unexpected {{else}} after {{else}}");
      }
    }
    // Drops the header variables as well, which leaves the stack as it was before the block.
    vars_.resize(mark);
    depth_--;
    return n;
  }

  bool Defined(std::string_view name) const { return std::find(vars_.begin(), vars_.end(), name) != vars_.end(); }

  // [$x := | $x = | $i, $v :=] command | command ... up to `close` (which is consumed).
  Result<Pipe> ParsePipe(std::string_view context, Tok close, bool allow_decl) {
    Pipe pipe;
    pipe.span.begin = Peek().span.begin;
    std::vector<std::string> declared;
    // Looking one token ahead is within bounds, because a variable is never the last token.
    if (allow_decl && PeekIs(Tok::Variable) && tokens_[pos_ + 1].kind == Tok::Comma && context != "range") {
      return Fail(Peek().span.begin, "only range can declare two variables");
    }
    if (allow_decl && PeekIs(Tok::Variable)) {
      // A leading variable may also be an ordinary operand, as in {{$x | html}}. If neither := nor
      // = follows, the position goes back here and the variable is read again as part of a
      // command.
      size_t save = pos_;
      std::vector<std::string> names{Next().text};
      if (PeekIs(Tok::Comma) && context == "range") {
        Next();
        if (!PeekIs(Tok::Variable)) return Unexpected(Peek(), "declaration");
        names.push_back(Next().text);
        if (!PeekIs(Tok::Declare) && !PeekIs(Tok::Assign)) return Unexpected(Peek(), "declaration");
      }
      if (PeekIs(Tok::Declare) || PeekIs(Tok::Assign)) {
        pipe.assign = Next().kind == Tok::Assign;
        // Every name is checked before any is accepted. An assignment needs a variable that
        // already exists; a declaration may reuse a name, which then simply appears twice on the
        // stack.
        for (const std::string& name : names) {
          if (name == "$") return Fail(tokens_[save].span.begin, "cannot declare or assign $");
          if (pipe.assign && !Defined(name)) {
            return Fail(tokens_[save].span.begin, fmt::format("undefined variable {}", name));
          }
        }
        pipe.vars = std::move(names);
      } else {
        pos_ = save;
      }
    } else if (PeekIs(Tok::Variable) && tokens_[pos_ + 1].kind == Tok::Declare) {
      return Fail(Peek().span.begin, fmt::format("cannot declare a variable in a {}", context));
    }

    for (;;) {
      auto cmd = ParseCommand(context, close);
      if (!cmd) return std::unexpected(cmd.error());
      pipe.commands.push_back(std::move(*cmd));
      if (PeekIs(Tok::Pipe)) {
        Next();
        continue;
      }
      if (PeekIs(close)) break;
      // ParseCommand also stops at closing tokens that do not belong to this pipeline, so {{(.A}}
      // is reported here.
      return Unexpected(Peek(), context);
    }
    pipe.span.end = Next().span.end;  // the closing token
    if (auto s = CheckPipe(pipe); !s) return std::unexpected(s.error());
    // New names become visible only after the whole pipeline is read, so {{$x := $x}} fails unless
    // an outer $x exists. Assignments add nothing, since the name is already on the stack.
    if (!pipe.assign) {
      for (const std::string& name : pipe.vars) vars_.push_back(name);
    }
    return pipe;
  }

  // Runs once the pipeline is complete, since the argument count of a command depends on whether
  // another one feeds it.
  base::Status CheckPipe(const Pipe& pipe) {
    for (size_t i = 0; i < pipe.commands.size(); i++) {
      const Command& c = pipe.commands[i];
      // A function named as an argument is called without arguments.
      for (size_t k = 1; k < c.operands.size(); k++) {
        if (c.operands[k].kind != Operand::Kind::Func) continue;
        if (auto s = CheckArgs(c.operands[k], 0); !s) return s;
      }
      const Operand& first = c.operands[0];
      // The result of the previous command counts as one more argument. {{html .tag}} has two
      // operands and gives 2 - 1 + 0 = 1; in {{.tag | html}} the second command gives 1 - 1 + 1 =
      // 1.
      size_t args = c.operands.size() - 1 + (i > 0 ? 1 : 0);
      // A plain value takes no arguments, and a piped result counts as one, so every command after
      // the first must start with a function.
      if (first.kind != Operand::Kind::Func) {
        if (args > 0) {
          return Fail(first.span.begin, fmt::format("can't give argument to non-function {}", Source(first.span)));
        }
        if (first.kind == Operand::Kind::Literal && first.literal.IsNull()) {
          return Fail(first.span.begin, "nil is not a command");
        }
        continue;
      }
      if (auto s = CheckArgs(first, args); !s) return s;
    }
    return base::Ok();
  }

  // A negative max means no upper limit. Functions supplied in the options carry their own bounds,
  // and the others are looked up as builtins.
  base::Status CheckArgs(const Operand& f, size_t args) {
    int min = 0;
    int max = -1;
    if (f.function != nullptr) {
      min = f.function->min_args;
      max = f.function->max_args;
    } else {
      BuiltinArity(f.builtin, &min, &max);
    }
    // Capped before the conversion, so that a huge count still fits an int.
    auto n = static_cast<int>(std::min<size_t>(args, 1000000));
    if (n < min || (max >= 0 && n > max)) {
      std::string want = max < 0 ? fmt::format("at least {}", min) : min == max ? fmt::format("{}", min)
                                                                                : fmt::format("{} to {}", min, max);
      return Fail(f.span.begin, fmt::format("wrong number of args for {}: want {} got {}", f.name, want, n));
    }
    return base::Ok();
  }

  std::string_view Source(Span span) const { return std::string_view(text_).substr(span.begin, span.end - span.begin); }

  Result<Command> ParseCommand(std::string_view context, Tok close) {
    Command cmd;
    cmd.span.begin = Peek().span.begin;
    for (;;) {
      const Token& t = Peek();
      // Stops at any token that can end a command and leaves it unread; ParsePipe decides whether
      // it fits.
      if (t.kind == close || t.kind == Tok::Pipe || t.kind == Tok::Close || t.kind == Tok::RParen ||
          t.kind == Tok::End) {
        break;
      }
      // Operands must be separated by a blank, so a word directly followed by a string is an
      // error. Field chains such as .A.B do not get here, because Fields has already taken them.
      if (!cmd.operands.empty() && !t.space_before) return Unexpected(t, "operand");
      auto op = ParseOperand();
      if (!op) return std::unexpected(op.error());
      cmd.operands.push_back(std::move(*op));
    }
    // Catches an empty action as well as a pipeline with nothing after its last bar.
    if (cmd.operands.empty()) return Fail(Peek().span.begin, fmt::format("missing value for {}", context));
    cmd.span.end = cmd.operands.back().span.end;
    return cmd;
  }

  // .A.B after an operand, with no blank in between.
  void Fields(Operand* op) {
    // The blank decides: .A.B is one operand with two fields, while .B in .A .B is left as the
    // next operand.
    while (PeekIs(Tok::Field) && !Peek().space_before) {
      const Token& f = Next();
      op->fields.push_back(f.text);
      op->span.end = f.span.end;
    }
  }

  Result<Operand> ParseOperand() {
    // The reference stays valid while parsing goes on, because the token list is not changed after
    // construction.
    const Token& t = Next();
    Operand op;
    op.span = t.span;
    switch (t.kind) {
      case Tok::Dot:
        op.kind = Operand::Kind::Dot;
        return op;
      // Lookup starts at the dot, with this name as the first step of the path.
      case Tok::Field:
        op.kind = Operand::Kind::Dot;
        op.fields.push_back(t.text);
        Fields(&op);
        return op;
      case Tok::Variable:
        if (!Defined(t.text)) return Fail(t.span.begin, fmt::format("undefined variable {}", t.text));
        op.kind = Operand::Kind::Var;
        op.name = t.text;
        Fields(&op);
        return op;
      case Tok::String:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(t.text);
        return op;
      case Tok::Number:
        op.kind = Operand::Kind::Literal;
        op.literal = t.number;
        return op;
      case Tok::LParen: {
        // Parentheses use the same depth limit as blocks.
        if (auto s = Enter(t.span.begin); !s) return std::unexpected(s.error());
        op.kind = Operand::Kind::Paren;
        // Declarations are not allowed inside parentheses. ParsePipe consumes the closing one, so
        // the span includes it, and fields may follow directly, as in (f .A).B.
        auto pipe = ParsePipe("parenthesized pipeline", Tok::RParen, false);
        if (!pipe) return std::unexpected(pipe.error());
        depth_--;
        op.pipe = std::make_unique<Pipe>(std::move(*pipe));
        op.span.end = op.pipe->span.end;
        Fields(&op);
        return op;
      }
      case Tok::Ident: return Word(t, std::move(op));
      default: return Unexpected(t, "operand");
    }
  }

  Result<Operand> Word(const Token& t, Operand op) {
    op.kind = Operand::Kind::Literal;
    if (t.text == "true") {
      op.literal = Value(true);
      return op;
    }
    if (t.text == "false") {
      op.literal = Value(false);
      return op;
    }
    // The literal in a fresh operand is already null, which is what CheckPipe tests for when nil
    // stands as a command.
    if (t.text == "nil") return op;
    // Keywords and the literal words are settled before any function lookup, so a function with
    // such a name cannot be reached.
    if (t.text == "if" || t.text == "else" || t.text == "end" || t.text == "range" || t.text == "with") {
      return Unexpected(t, "operand");
    }
    op.kind = Operand::Kind::Func;
    op.name = t.text;
    // Functions from the options come first, so a caller can replace a builtin by using its name.
    auto it = impl_.options.functions.find(t.text);
    if (it != impl_.options.functions.end()) {
      // Points into the function map of impl_, so that map must stay unchanged as long as the tree
      // is in use.
      op.function = &it->second;
      return op;
    }
    op.builtin = LookupBuiltin(t.text);
    if (op.builtin == Builtin::None) return Fail(t.span.begin, fmt::format("function \"{}\" not defined", t.text));
    return op;
  }

  const Template::Impl& impl_;
  const std::string& text_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string> vars_;
};

}  // namespace

// The whole text is lexed first, so a lexical error near the end is reported ahead of a syntax
// error near the start.
Result<std::vector<Node>> ParseTree(const Template::Impl& impl) {
  LexResult lexed = Lex(impl.text);
  if (!lexed.ok) return std::unexpected(ParseError(impl.name, impl.text, lexed.error_at, lexed.error));
  return Parser(impl, std::move(lexed.tokens)).Run();
}

}  // namespace internal

Result<Template> Parse(std::string_view name, std::string_view text, const Options& options) {
  // The options and the text go into the shared object before parsing, because the tree will hold
  // pointers to its functions. The caller's own options may then change or go away.
  auto impl = std::make_shared<Template::Impl>();
  impl->name.assign(name);
  impl->options = options;
  // Checked before the text is copied. The message is built with an empty text and offset 0, as
  // the error belongs to no particular place.
  if (text.size() > options.limits.max_text) {
    return std::unexpected(internal::ParseError(
        impl->name, "", 0, fmt::format("template text longer than {} bytes", options.limits.max_text)));
  }
  impl->text.assign(text);
  for (const auto& [fname, f] : impl->options.functions) {
    // Calling an empty function would fail in the middle of a run, so each one is checked here,
    // even if the template does not use it.
    if (!f.call) {
      return std::unexpected(internal::ParseError(impl->name, "", 0, fmt::format("function \"{}\" has no body", fname)));
    }
  }
  auto root = internal::ParseTree(*impl);
  if (!root) return std::unexpected(root.error());
  impl->root = std::move(*root);
  return Template(std::move(impl));
}

}  // namespace vaxo::platform::tmpl
