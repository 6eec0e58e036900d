// Applies a compiled schema to a document and collects the violations.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>

#include "platform/jsonschema/internal/node.h"

namespace vaxo::platform::jsonschema {
namespace {

using internal::Node;
using json = nlohmann::json;
using Violations = std::vector<Violation>;

constexpr std::string_view kRoot = "(root)";

// Dots join nested names: `b` under `a` gives `a.b`, while `a` directly under the root is just
// `a`.
std::string ChildPath(const std::string& path, std::string_view name) {
  if (path == kRoot) return std::string(name);
  return fmt::format("{}.{}", path, name);
}

std::string ItemPath(const std::string& path, size_t index) {
  return fmt::format("{}[{}]", path == kRoot ? std::string_view() : std::string_view(path), index);
}

// Returns the set of schema type bits a value satisfies, so that Apply can test it against the
// allowed types with one `&`.
uint8_t TypesOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return internal::kNull;
    case json::value_t::boolean:
      return internal::kBoolean;
    case json::value_t::object:
      return internal::kObject;
    case json::value_t::array:
      return internal::kArray;
    case json::value_t::string:
      return internal::kString;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return internal::kNumber | internal::kInteger;
    case json::value_t::number_float: {
      double d = v.get<double>();
      // A float without a fraction counts as an integer: 3.0 gets both bits, 3.5 just kNumber.
      // Infinity has to be excluded because floor(inf) == inf.
      return std::isfinite(d) && std::floor(d) == d ? (internal::kNumber | internal::kInteger) : internal::kNumber;
    }
    default:
      return 0;
  }
}

std::string_view TypeName(const json& v) {
  // The integer bit is tested first because whole numbers carry the number bit as well.
  uint8_t t = TypesOf(v);
  if (t & internal::kInteger) return "integer";
  if (t & internal::kNumber) return "number";
  switch (t) {
    case internal::kNull:
      return "null";
    case internal::kBoolean:
      return "boolean";
    case internal::kObject:
      return "object";
    case internal::kArray:
      return "array";
    default:
      return "string";
  }
}

// Compares two JSON numbers: exactly when both are integers, as doubles otherwise.
int CompareNumbers(const json& a, const json& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.is_number_float() || b.is_number_float()) return sign(a.get<double>(), b.get<double>());
  if (a.is_number_unsigned() && b.is_number_unsigned()) return sign(a.get<uint64_t>(), b.get<uint64_t>());
  // is_number_integer() also holds for unsigned values. Without the extra tests a mixed pair would
  // be read as int64_t, and 18446744073709551615 would turn into -1.
  if (a.is_number_integer() && !a.is_number_unsigned() && b.is_number_integer() && !b.is_number_unsigned()) {
    return sign(a.get<int64_t>(), b.get<int64_t>());
  }
  // One signed, one unsigned: a negative signed value is the smaller one.
  if (a.is_number_unsigned()) {
    int64_t bs = b.get<int64_t>();
    return bs < 0 ? 1 : sign(a.get<uint64_t>(), static_cast<uint64_t>(bs));
  }
  int64_t as = a.get<int64_t>();
  return as < 0 ? -1 : sign(static_cast<uint64_t>(as), b.get<uint64_t>());
}

// Integers use an exact remainder; if either side is a float, the quotient has to land close to a
// whole number. A zero divisor gives false on both routes.
bool IsMultipleOf(const json& v, const json& divisor) {
  if (v.is_number_integer() && divisor.is_number_integer()) {
    auto magnitude = [](const json& x) {
      if (x.is_number_unsigned()) return x.get<uint64_t>();
      int64_t s = x.get<int64_t>();
      // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 2^63 doesn't fit in
      // int64_t. The sign doesn't affect divisibility: -6 is tested against 3 as 6 % 3.
      return s < 0 ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    };
    uint64_t d = magnitude(divisor);
    return d != 0 && magnitude(v) % d == 0;
  }
  double q = v.get<double>() / divisor.get<double>();
  if (!std::isfinite(q)) return false;
  // Allows for rounding in the division: 0.3 / 0.1 comes out as 2.9999999999999996, which is
  // within the tolerance of 3.
  return std::fabs(q - std::nearbyint(q)) <= 1e-9 * std::fmax(1.0, std::fabs(q));
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). `é` is C3 A9: C3 counts and
// A9 doesn't, so its length is 1.
uint64_t CountCharacters(const std::string& s) {
  uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

base::Value ListOf(const std::vector<std::string>& names) {
  base::ValueList list;
  for (const auto& name : names) list.emplace_back(name);
  return base::Value(std::move(list));
}

std::string JoinDumps(const json& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v.dump();
  }
  return out;
}

// Walks schema and value together and appends violations to the caller's list. Apply is both entry
// point and recursion step; the keyword-group methods call back into Apply or Try. Step count,
// chain depth and failure are shared by the whole walk, so use one instance per validation and
// check failure() before trusting the list.
class Evaluator {
 public:
  explicit Evaluator(const Limits& limits) : limits_(limits) {}

  void Apply(const Node& n, const json& v, const std::string& path, Violations& out);
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  // Returns false once the budget is exceeded or any earlier failure exists, so the walk winds
  // down as further Apply calls return at once. With max_steps 10, the eleventh single step fails.
  // The first error is the one kept.
  bool Spend(uint64_t steps) {
    steps_ += steps;
    if (steps_ > limits_.max_steps && !failure_) {
      failure_ = base::Error(fmt::format("validation needs more than {} steps", limits_.max_steps));
    }
    return !failure_;
  }
  void Add(Violations& out, std::string type, const std::string& path, base::ValueMap details,
           std::string description) {
    out.push_back(Violation{std::move(type), path, std::move(details), std::move(description)});
  }
  // Applies `n` on its own, for keywords that only need to know whether a sub-schema holds.
  Violations Try(const Node& n, const json& v, const std::string& path) {
    // A separate list lets the caller decide what to report. Empty means that the sub-schema holds
    // or that the walk has failed; in the second case Validate returns the error instead of the
    // list.
    Violations sub;
    Apply(n, v, path, sub);
    return sub;
  }
  void Numbers(const Node& n, const json& v, const std::string& path, Violations& out);
  void Texts(const Node& n, const json& v, const std::string& path, Violations& out);
  void Lists(const Node& n, const json& v, const std::string& path, Violations& out);
  void Objects(const Node& n, const json& v, const std::string& path, Violations& out);
  void Combinators(const Node& n, const json& v, const std::string& path, Violations& out);

  const Limits& limits_;
  uint64_t steps_ = 0;
  // Number of Apply calls now on the stack, counting references, combinators and steps into the
  // document alike.
  int chain_ = 0;
  std::optional<base::Error> failure_;
};

void Evaluator::Apply(const Node& n, const json& v, const std::string& path, Violations& out) {
  if (!Spend(1)) return;
  // Bounds the recursion itself. A schema that refers to itself without moving through the
  // document could otherwise exhaust the stack before a large step budget runs out.
  if (chain_ >= limits_.max_schema_chain) {
    failure_ = base::Error(fmt::format("schemas nest deeper than {} levels at {} (a reference loop?)",
                                       limits_.max_schema_chain, n.location));
    return;
  }
  ++chain_;
  // A boolean schema or a reference decides alone; other keywords on such a node are not looked
  // at.
  if (n.always) {
    if (!*n.always) Add(out, "false", path, {}, "No value is allowed here");
  } else if (n.ref) {
    Apply(*n.ref, v, path, out);
  } else {
    // One shared bit is enough: 3 fits both number and integer, while 3.5 fails a schema that
    // lists just integer. A mismatch doesn't end the checks, so the same value can also break enum
    // or const.
    if (n.types && !(n.types & TypesOf(v))) {
      Add(out, "type", path, {{"expected", ListOf(n.type_names)}},
          fmt::format("Invalid type. Expected: {}, given: {}", fmt::join(n.type_names, " or "), TypeName(v)));
    }
    if (n.enum_values) {
      bool found = false;
      for (const auto& allowed : *n.enum_values) found = found || allowed == v;
      if (!found) {
        Add(out, "enum", path, {{"allowed", internal::ToValue(*n.enum_values)}},
            fmt::format("Must be one of the following: {}", JoinDumps(*n.enum_values)));
      }
    }
    if (n.const_value && !(*n.const_value == v)) {
      Add(out, "const", path, {{"allowed", internal::ToValue(*n.const_value)}},
          fmt::format("Does not match: {}", n.const_value->dump()));
    }
    if (v.is_number()) Numbers(n, v, path, out);
    if (v.is_string()) Texts(n, v, path, out);
    if (v.is_array()) Lists(n, v, path, out);
    if (v.is_object()) Objects(n, v, path, out);
    Combinators(n, v, path, out);
  }
  --chain_;
}

// Bounds are compared in their JSON form, which keeps 64-bit integers exact, and the message
// prints that same form. The matching field without `_json` goes into the details.
void Evaluator::Numbers(const Node& n, const json& v, const std::string& path, Violations& out) {
  if (n.minimum_json && CompareNumbers(v, *n.minimum_json) < 0) {
    Add(out, "minimum", path, {{"minimum", *n.minimum}},
        fmt::format("Must be greater than or equal to {}", n.minimum_json->dump()));
  }
  if (n.exclusive_minimum_json && CompareNumbers(v, *n.exclusive_minimum_json) <= 0) {
    Add(out, "minimum_exclusive", path, {{"minimum", *n.exclusive_minimum}},
        fmt::format("Must be greater than {}", n.exclusive_minimum_json->dump()));
  }
  if (n.maximum_json && CompareNumbers(v, *n.maximum_json) > 0) {
    Add(out, "maximum", path, {{"maximum", *n.maximum}},
        fmt::format("Must be less than or equal to {}", n.maximum_json->dump()));
  }
  if (n.exclusive_maximum_json && CompareNumbers(v, *n.exclusive_maximum_json) >= 0) {
    Add(out, "maximum_exclusive", path, {{"maximum", *n.exclusive_maximum}},
        fmt::format("Must be less than {}", n.exclusive_maximum_json->dump()));
  }
  if (n.multiple_of_json && !IsMultipleOf(v, *n.multiple_of_json)) {
    Add(out, "multiple_of", path, {{"multiple_of", *n.multiple_of}},
        fmt::format("Must be a multiple of {}", n.multiple_of_json->dump()));
  }
}

void Evaluator::Texts(const Node& n, const json& v, const std::string& path, Violations& out) {
  const auto& s = v.get_ref<const std::string&>();
  if (n.min_length || n.max_length) {
    uint64_t length = CountCharacters(s);
    if (n.min_length && length < *n.min_length) {
      Add(out, "min_length", path, {{"min_length", static_cast<double>(*n.min_length)}},
          fmt::format("String length must be greater than or equal to {}", *n.min_length));
    }
    if (n.max_length && length > *n.max_length) {
      Add(out, "max_length", path, {{"max_length", static_cast<double>(*n.max_length)}},
          fmt::format("String length must be less than or equal to {}", *n.max_length));
    }
  }
  // PartialMatch looks for the pattern anywhere in the string, so it takes anchors to cover the
  // whole: `b` matches `abc`, `^b$` does not.
  if (n.pattern && !RE2::PartialMatch(s, *n.pattern->re)) {
    Add(out, "pattern", path, {{"pattern", n.pattern->text}},
        fmt::format("Does not match pattern '{}'", n.pattern->text));
  }
}

void Evaluator::Lists(const Node& n, const json& v, const std::string& path, Violations& out) {
  for (size_t i = 0; i < v.size() && !failure_; ++i) {
    const Node* item = n.items;
    // Positions past the tuple's end use additional_items. With two tuple entries, items 0 and 1
    // have their own schemas and item 2 gets additional_items; if that is null, the item goes
    // unchecked.
    if (n.items_is_tuple) item = i < n.item_tuple.size() ? n.item_tuple[i] : n.additional_items;
    // A plain `false` for the extra items is reported once for the array, not once per item.
    if (n.items_is_tuple && i >= n.item_tuple.size() && item && item->always == false) {
      Add(out, "additional_items", path, {}, "No additional items allowed on array");
      break;
    }
    if (item) Apply(*item, v[i], ItemPath(path, i), out);
  }
  if (n.min_items && v.size() < *n.min_items) {
    Add(out, "min_items", path, {{"min_items", static_cast<double>(*n.min_items)}},
        fmt::format("Array must have at least {} items", *n.min_items));
  }
  if (n.max_items && v.size() > *n.max_items) {
    Add(out, "max_items", path, {{"max_items", static_cast<double>(*n.max_items)}},
        fmt::format("Array must have at most {} items", *n.max_items));
  }
  if (n.unique_items) {
    for (size_t i = 0; i < v.size() && !failure_; ++i) {
      // Item i is compared with up to i earlier ones, so that work is charged up front: 100
      // distinct items cost 0 + 1 + ... + 99 = 4950 steps.
      if (!Spend(i)) return;
      for (size_t k = 0; k < i; ++k) {
        if (v[k] == v[i]) {
          Add(out, "unique_items", path, {{"first", static_cast<double>(k)}, {"second", static_cast<double>(i)}},
              fmt::format("Array items must be unique (items {} and {} are equal)", k, i));
          // Ends the outer loop too, so one pair is reported per array: `[1, 2, 1, 2]` yields
          // items 0 and 2.
          i = v.size();
          break;
        }
      }
    }
  }
  // Stops at the first item that holds. An empty array has none and therefore fails.
  if (n.contains) {
    bool found = false;
    for (size_t i = 0; i < v.size() && !found && !failure_; ++i) {
      found = Try(*n.contains, v[i], ItemPath(path, i)).empty();
    }
    if (!found) Add(out, "contains", path, {}, "At least one of the items must match");
  }
}

void Evaluator::Objects(const Node& n, const json& v, const std::string& path, Violations& out) {
  for (const auto& name : n.required) {
    if (!v.contains(name)) {
      Add(out, "required", ChildPath(path, name), {{"property", name}}, fmt::format("{} is required", name));
    }
  }
  for (const auto& [name, sub] : n.properties) {
    if (failure_) return;
    if (auto it = v.find(name); it != v.end()) Apply(*sub, *it, ChildPath(path, name), out);
  }
  // A member can match several patterns as well as a declared name, and each matching pattern
  // applies its schema. additional_properties covers the members that matched nothing.
  if (!n.pattern_properties.empty() || n.additional_properties) {
    for (const auto& [name, member] : v.items()) {
      if (failure_) return;
      bool matched = n.declared.contains(name);
      for (const auto& [pattern, sub] : n.pattern_properties) {
        if (RE2::PartialMatch(name, *pattern.re)) {
          matched = true;
          Apply(*sub, member, ChildPath(path, name), out);
        }
      }
      if (matched || !n.additional_properties) continue;
      // `always` is an optional: when unset it does not equal false, so a real schema takes the
      // else branch.
      if (n.additional_properties->always == false) {
        Add(out, "additional_properties", path, {{"property", name}},
            fmt::format("Additional property {} is not allowed", name));
      } else {
        Apply(*n.additional_properties, member, ChildPath(path, name), out);
      }
    }
  }
  if (n.min_properties && v.size() < *n.min_properties) {
    Add(out, "min_properties", path, {{"min_properties", static_cast<double>(*n.min_properties)}},
        fmt::format("Must have at least {} properties", *n.min_properties));
  }
  if (n.max_properties && v.size() > *n.max_properties) {
    Add(out, "max_properties", path, {{"max_properties", static_cast<double>(*n.max_properties)}},
        fmt::format("Must have at most {} properties", *n.max_properties));
  }
  for (const auto& [name, needed] : n.dependency_lists) {
    if (!v.contains(name)) continue;
    for (const auto& dependency : needed) {
      if (!v.contains(dependency)) {
        Add(out, "dependencies", path, {{"property", name}, {"dependency", dependency}},
            fmt::format("{} is required when {} is present", dependency, name));
      }
    }
  }
  for (const auto& [name, sub] : n.dependency_schemas) {
    // Checks the whole object, not the member `name`, so value and path are passed on unchanged.
    if (v.contains(name)) Apply(*sub, v, path, out);
  }
  if (n.property_names) {
    for (const auto& [name, member] : v.items()) {
      if (failure_) return;
      // The name itself is validated as a JSON string. Its detailed violations are dropped in
      // favour of one entry at the object's path.
      if (!Try(*n.property_names, json(name), ChildPath(path, name)).empty()) {
        Add(out, "property_names", path, {{"property", name}}, fmt::format("Property name {} is not valid", name));
      }
    }
  }
}

void Evaluator::Combinators(const Node& n, const json& v, const std::string& path, Violations& out) {
  if (n.if_schema) {
    // The condition's violations are discarded, since they merely select the branch. If that
    // branch has no schema, nothing more is checked.
    const Node* branch = Try(*n.if_schema, v, path).empty() ? n.then_schema : n.else_schema;
    if (branch) Apply(*branch, v, path, out);
  }
  if (!n.all_of.empty()) {
    bool failed = false;
    for (const Node* member : n.all_of) {
      // Members write straight into `out`, so growth shows that one failed. Their violations stay,
      // followed by one all_of summary.
      size_t before = out.size();
      Apply(*member, v, path, out);
      failed = failed || out.size() != before;
    }
    if (failed) Add(out, "all_of", path, {}, "Must validate all the schemas (allOf)");
  }
  // anyOf and oneOf: when no member holds, the member that came closest (fewest violations, first
  // among equals) explains why.
  auto closest = [&](const std::vector<const Node*>& members, size_t* holding, bool stop_at_first) {
    std::optional<Violations> best;
    *holding = 0;
    for (const Node* member : members) {
      if (failure_) break;
      Violations sub = Try(*member, v, path);
      if (sub.empty()) {
        ++*holding;
        // anyOf is settled by one holding member; oneOf has to go on and count them all.
        if (stop_at_first) break;
      } else if (!best || sub.size() < best->size()) {
        best = std::move(sub);
      }
    }
    return best;
  };
  if (!n.any_of.empty()) {
    size_t holding = 0;
    auto best = closest(n.any_of, &holding, true);
    // `best` is unset if the walk had failed before a member was tried; there is then nothing to
    // explain.
    if (holding == 0 && best) {
      out.insert(out.end(), best->begin(), best->end());
      Add(out, "any_of", path, {}, "Must validate at least one schema (anyOf)");
    }
  }
  if (!n.one_of.empty()) {
    size_t holding = 0;
    auto best = closest(n.one_of, &holding, false);
    if (holding == 0 && best) {
      out.insert(out.end(), best->begin(), best->end());
      Add(out, "one_of", path, {}, "Must validate one and only one schema (oneOf)");
    } else if (holding > 1) {
      Add(out, "number_one_of", path, {{"matched", static_cast<double>(holding)}},
          fmt::format("Must validate one and only one schema (oneOf), but {} match", holding));
    }
  }
  // The test is reversed here: an empty list means the sub-schema holds, which is the violation.
  if (n.not_schema && Try(*n.not_schema, v, path).empty()) {
    Add(out, "not", path, {}, "Must not validate the schema (not)");
  }
}

}  // namespace

// A successful result with an empty list means the document is valid. A parse error, an exceeded
// limit or an exception gives a failed result instead, and violations found up to then are
// dropped.
base::Result<std::vector<Violation>> Schema::Validate(std::string_view document_json) const {
  const Limits& limits = impl_->limits;
  auto doc = internal::Parse(document_json, limits.max_document_bytes, limits.max_nesting, "document");
  if (!doc) return base::Fail(doc.error());
  Violations out;
  try {
    Evaluator evaluator(limits);
    evaluator.Apply(*impl_->root, *doc, std::string(kRoot), out);
    // Has to come before `out` is returned: after a failure the list may be incomplete, and Try
    // may have taken an aborted member for one that holds.
    if (evaluator.failure()) return base::Fail(*evaluator.failure());
  } catch (const std::exception& e) {  // allocation failures
    return base::Fail(fmt::format("validation: {}", e.what()));
  }
  return out;
}

}  // namespace vaxo::platform::jsonschema
