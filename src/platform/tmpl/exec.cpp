// Execution: walks the parsed tree with a dot and variables, writing to one output text.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/lang/lang.h"
#include "platform/text/value.h"
#include "platform/tmpl/errors.h"
#include "platform/tmpl/funcs.h"
#include "platform/tmpl/html.h"
#include "platform/tmpl/tree.h"

namespace vaxo::platform::tmpl {

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// Steps between two looks at the clock.
constexpr int64_t kClockEvery = 256;

// The state of a single run. Walk goes through the nodes and calls itself for nested bodies,
// Pipeline and Call compute values, and Print and Walk send text through Write. Step and Write
// enforce the limits, and the first error unwinds the whole walk. The template, bindings and
// output are held by reference or pointer and must outlive the object.
class Exec {
 public:
  // Members are initialised in the order they are declared, so limits_ must stay declared before
  // deadline_, which reads it. The time allowance starts here, not in Run.
  Exec(const Template::Impl& t, const FuncMap* bindings, std::string& out)
      : t_(t), limits_(t.options.limits), bindings_(bindings), out_(out),
        deadline_(Clock::now() + limits_.max_time.Chrono()) {}

  base::Status Run(const Value& data) {
    Val dot{data, false, false};
    // The data sits at the bottom of the stack as "$". Later marks are taken above it, so leaving
    // a scope does not remove it.
    vars_.push_back({"$", dot});
    return Walk(t_.root, dot);
  }

 private:
  struct Var {
    // A view of a name held in the tree, or of the literal "$"; the tree must stay unchanged
    // during the run.
    std::string_view name;
    Val value;
  };

  std::unexpected<Error> Fail(Span span, std::string_view message) const {
    return std::unexpected<Error>(ExecError(t_.name, t_.text, span.begin, span.end, message));
  }

  base::Status Step(Span span) {
    steps_++;
    // The limit itself is allowed: with max_steps 3, the fourth step fails.
    if (steps_ > limits_.max_steps) {
      return Fail(span, fmt::format("execution stopped after {} steps", limits_.max_steps));
    }
    // The clock is read at steps 256, 512 and so on. A shorter run does not reach this test, and a
    // long function call is not interrupted.
    if (steps_ % kClockEvery == 0 && Clock::now() > deadline_) {
      return Fail(span, fmt::format("execution stopped: run time over {}", text::FormatValue(Value(limits_.max_time))));
    }
    return base::Ok();
  }

  base::Status Write(Span span, std::string_view s) {
    // Tested before appending, so a refused piece leaves the output as it was. Text that was in
    // the output before the run counts too.
    if (out_.size() + s.size() > limits_.max_output) {
      return Fail(span, fmt::format("output longer than {} bytes", limits_.max_output));
    }
    out_ += s;
    return base::Ok();
  }

  base::Status Walk(const std::vector<Node>& nodes, const Val& dot) {
    for (const Node& n : nodes) {
      if (auto s = Step(n.span); !s) return s;
      base::Status s;
      switch (n.kind) {
        case Node::Kind::Text:
          s = Write(n.span, n.text);
          // The HTML context must see literal text in output order, because Insert in Print
          // escapes a value for the place reached so far.
          if (s && t_.options.mode == Mode::HTML) html_.Advance(n.text);
          break;
        case Node::Kind::Action: s = Action(n, dot); break;
        case Node::Kind::If:
        case Node::Kind::With: s = IfWith(n, dot); break;
        case Node::Kind::Range: s = Range(n, dot); break;
      }
      if (!s) return s;
    }
    return base::Ok();
  }

  base::Status Action(const Node& n, const Val& dot) {
    auto v = Pipeline(n.pipe, dot, true);
    if (!v) return std::unexpected(v.error());
    // An action that declares or assigns variables prints nothing. Its new variables stay on the
    // stack until the enclosing if, with or range cuts it back.
    if (!n.pipe.vars.empty()) return base::Ok();
    return Print(n, *v);
  }

  base::Status Print(const Node& n, const Val& v) {
    if (t_.options.mode == Mode::Text) {
      // In text mode only a missing value gets this marker; a null that is present is formatted
      // like other values.
      if (v.missing) return Write(n.span, "<no value>");
      if (const std::string* s = v.v.IfString()) return Write(n.span, *s);
      return Write(n.span, text::FormatValue(v.v));
    }
    std::string shown;
    // In HTML mode missing and null both become an empty text, which still goes through Insert,
    // and its escaped result is what is written.
    if (!v.missing && !v.v.IsNull()) shown = text::FormatValue(v.v);
    std::string escaped;
    if (auto s = html_.Insert(shown, v.html, escaped); !s) return Fail(n.span, s.error().Text());
    return Write(n.span, escaped);
  }

  base::Status IfWith(const Node& n, const Val& dot) {
    // Taken before the pipeline, so variables declared in the condition are visible in both
    // branches and dropped afterwards.
    size_t mark = vars_.size();
    auto v = Pipeline(n.pipe, dot, true);
    if (!v) return std::unexpected(v.error());
    size_t body_mark = vars_.size();
    base::Status s;
    if (!v->missing && Truth(v->v)) {
      // With makes the value the new dot; if keeps the current one.
      s = Walk(n.body, n.kind == Node::Kind::With ? *v : dot);
    } else {
      vars_.resize(body_mark);
      s = Walk(n.alt, dot);
    }
    vars_.resize(mark);
    return s;
  }

  void SetVar(std::string_view name, Val v, bool assign) {
    if (assign) {
      // Searches from the top, so the innermost variable of that name changes in place. An
      // assignment inside an if body therefore lasts after the body ends. When no such name
      // exists, the variable is pushed as new.
      for (size_t i = vars_.size(); i-- > 0;) {
        if (vars_[i].name == name) {
          vars_[i].value = std::move(v);
          return;
        }
      }
    }
    vars_.push_back({name, std::move(v)});
  }

  base::Status RangeOne(const Node& n, Val key, Val elem) {
    size_t mark = vars_.size();
    const auto& vars = n.pipe.vars;
    // The variables exist already: declared ones were pushed before the loop.
    if (vars.size() == 1) SetVar(vars[0], elem, true);
    if (vars.size() == 2) {
      SetVar(vars[0], std::move(key), true);
      SetVar(vars[1], elem, true);
    }
    // Counts the iteration itself, so a range with an empty body over a long list still meets the
    // limits.
    auto s = Step(n.span);
    if (s) s = Walk(n.body, elem);
    // Drops what the body declared, so variables do not pile up from one iteration to the next.
    vars_.resize(mark);
    return s;
  }

  base::Status Range(const Node& n, const Val& dot) {
    // Passes false for declare because the variables take keys and elements, not the whole
    // collection.
    auto v = Pipeline(n.pipe, dot, false);
    if (!v) return std::unexpected(v.error());
    size_t mark = vars_.size();
    // For a declaration the variables live for the whole range; each iteration sets them anew.
    if (!n.pipe.assign) {
      // These placeholders make the assignments in RangeOne find the loop's own variables rather
      // than outer ones of the same name. Without a declaration, outer variables are set and keep
      // the last element after the loop.
      for (const std::string& name : n.pipe.vars) vars_.push_back({name, Val{}});
    }
    base::Status s;
    bool any = false;
    if (base::Value::ListPtr list = v->v.SharedList()) {
      for (size_t i = 0; i < list->size() && s; i++) {
        any = true;
        s = RangeOne(n, Val{Value(static_cast<int64_t>(i)), false, false}, Val{(*list)[i], false, false});
      }
    } else if (base::Value::MapPtr map = v->v.SharedMap()) {
      for (auto it = map->begin(); it != map->end() && s; ++it) {
        any = true;
        s = RangeOne(n, Val{Value(it->first), false, false}, Val{it->second, false, false});
      }
    } else if (!v->missing && !v->v.IsNull()) {
      s = Fail(n.span, fmt::format("range can't iterate over a value of type {}", lang::KindOf(v->v)));
    }
    // The alternative runs for an empty list or map and for a missing or null value, but not after
    // an error.
    if (s && !any) s = Walk(n.alt, dot);
    vars_.resize(mark);
    return s;
  }

  // Runs the commands of a pipe; with `declare`, binds its variables to the result.
  Result<Val> Pipeline(const Pipe& p, const Val& dot, bool declare) {
    Val v;
    for (size_t i = 0; i < p.commands.size(); i++) {
      // The previous result goes in as the piped value, so in ".A | f 1" the function f receives 1
      // and then .A.
      auto r = Command(p.commands[i], dot, i > 0 ? &v : nullptr);
      if (!r) return r;
      v = std::move(*r);
    }
    if (declare) {
      // Binding comes after the last command, so a pipe that redeclares a variable still reads its
      // old value. With several names, each gets the same result.
      for (const std::string& name : p.vars) SetVar(name, v, p.assign);
    }
    return v;
  }

  Result<Val> Command(const internal::Command& c, const Val& dot, const Val* piped) {
    // Needs at least one operand. Further operands and the piped value are used only when the
    // first is a function.
    const Operand& first = c.operands[0];
    if (first.kind == Operand::Kind::Func) {
      return Call(first, c.span, std::span<const Operand>(c.operands).subspan(1), dot, piped);
    }
    return Evaluate(first, dot);
  }

  const Function* Bound(const Operand& f) const {
    if (bindings_ != nullptr) {
      auto it = bindings_->find(f.name);
      // A binding wins only when it holds a callable; otherwise the function stored in the tree is
      // used. Builtins do not pass through here, so a binding does not replace them.
      if (it != bindings_->end() && it->second.call) return &it->second;
    }
    return f.function;
  }

  Result<Val> Call(const Operand& f, Span span, std::span<const Operand> operands, const Val& dot, const Val* piped) {
    if (auto s = Step(span); !s) return std::unexpected(s.error());
    // Must come before the arguments are evaluated, or and/or could not skip the later ones.
    if (f.function == nullptr && (f.builtin == Builtin::And || f.builtin == Builtin::Or)) {
      return AndOr(f.builtin == Builtin::And, operands, dot, piped);
    }
    std::vector<Val> args;
    args.reserve(operands.size() + 1);
    for (const Operand& op : operands) {
      auto a = Argument(op, dot);
      if (!a) return std::unexpected(a.error());
      args.push_back(std::move(*a));
    }
    if (piped != nullptr) args.push_back(*piped);

    if (f.function == nullptr) {
      if (f.builtin != Builtin::Index) {
        // Only index is told that an argument was missing; other builtins see just its value.
        for (Val& a : args) a.missing = false;
      }
      // In HTML mode every insertion is escaped for its place already; html must not escape twice.
      Builtin b = f.builtin == Builtin::Html && t_.options.mode == Mode::HTML ? Builtin::Print : f.builtin;
      auto r = CallBuiltin(b, args);
      if (!r) return Fail(span, fmt::format("error calling {}: {}", f.name, r.error().Text()));
      return r;
    }
    const Function* fn = Bound(f);
    std::vector<Value> plain;
    plain.reserve(args.size());
    // Functions receive bare values: the missing and html flags of the arguments are dropped, and
    // the result's html flag comes from the function alone.
    for (Val& a : args) plain.push_back(std::move(a.v));
    auto r = fn->call(plain);
    if (!r) {
      // Passes the cause along so that callers can still match it; for a builtin only the error
      // text is kept.
      return std::unexpected(ExecError(t_.name, t_.text, span.begin, span.end,
                                       fmt::format("error calling {}: {}", f.name, r.error().Text()), r.error()));
    }
    return Val{std::move(*r), false, fn->trusted_html};
  }

  // and/or evaluate their arguments from the left and stop at the first that decides the result.
  Result<Val> AndOr(bool is_and, std::span<const Operand> operands, const Val& dot, const Val* piped) {
    Val last;
    for (const Operand& op : operands) {
      auto a = Argument(op, dot);
      if (!a) return a;
      last = std::move(*a);
      last.missing = false;
      // And stops at the first false value, or at the first true one. For "and a b c" with a true
      // and b false, the result is b and c is not evaluated.
      if (Truth(last.v) != is_and) return last;
    }
    if (piped != nullptr) {
      // The piped value comes last, so it is returned without a test: the earlier arguments left
      // the result open.
      last = *piped;
      last.missing = false;
    }
    return last;
  }

  // An operand used as an argument: a function name there is a call without arguments.
  Result<Val> Argument(const Operand& op, const Val& dot) {
    if (op.kind == Operand::Kind::Func) return Call(op, op.span, {}, dot, nullptr);
    return Evaluate(op, dot);
  }

  Result<Val> Evaluate(const Operand& op, const Val& dot) {
    switch (op.kind) {
      case Operand::Kind::Dot: return Fields(op, dot);
      case Operand::Kind::Var:
        // Searching from the top lets an inner declaration hide an outer one of the same name.
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].name == op.name) return Fields(op, vars_[i].value);
        }
        return Fail(op.span, fmt::format("undefined variable {}", op.name));
      case Operand::Kind::Literal: return Val{op.literal, false, false};
      case Operand::Kind::Paren: {
        // Variables named in a parenthesised pipe are not bound, since declare is false.
        auto v = Pipeline(*op.pipe, dot, false);
        if (!v) return v;
        return Fields(op, *v);
      }
      case Operand::Kind::Func: return Call(op, op.span, {}, dot, nullptr);
    }
    return Val{};
  }

  // Reads the operand's field chain from v: a field of a map is its key; a field of nothing is nothing.
  Result<Val> Fields(const Operand& op, const Val& start) {
    // Without fields the value keeps its flags, including html; reading a field clears the html
    // flag.
    if (op.fields.empty()) return start;
    const Value* cur = &start.v;
    bool missing = start.missing;
    for (const std::string& name : op.fields) {
      // If .A is absent or null, .A.B is missing rather than an error. If .A is a number, the map
      // test below fails the run.
      if (missing || cur->IsNull()) return Val{Value(), true, false};
      const base::ValueMap* m = cur->IfMap();
      if (m == nullptr) {
        return Fail(op.span, fmt::format("can't evaluate field {} in type {}", name, lang::KindOf(*cur)));
      }
      auto it = m->find(name);
      if (it == m->end()) return Val{Value(), true, false};
      cur = &it->second;
    }
    return Val{*cur, false, false};
  }

  const Template::Impl& t_;
  const Limits& limits_;
  const FuncMap* bindings_;
  std::string& out_;
  Clock::time_point deadline_;
  int64_t steps_ = 0;
  // The scope stack: a block notes its size on entry and cuts back to it on exit.
  std::vector<Var> vars_;
  HtmlContext html_;
};

}  // namespace

// Each call gets fresh counters, deadline and variables. On failure, text already appended stays
// in the output.
base::Status Execute(const Template::Impl& t, const Value& data, const FuncMap* bindings, std::string& out) {
  return Exec(t, bindings, out).Run(data);
}

}  // namespace internal

}  // namespace vaxo::platform::tmpl
