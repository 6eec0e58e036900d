// Compiles a schema document into Nodes: every keyword's value is checked for the form draft-07 gives
// it, patterns are compiled once, and references are resolved to the node they name.
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "platform/jsonschema/internal/node.h"

namespace vaxo::platform::jsonschema {
namespace {

using internal::Node;
using internal::Pattern;
using ojson = nlohmann::ordered_json;

// Inverse of the unescaping in PointerTokens: "a/b~" becomes "a~1b~0". Working character by
// character keeps a "~" that was just added from being escaped again.
std::string EscapeToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes bytes, not characters, so "%C3%A9" gives the two bytes of one UTF-8 letter. A "%"
// without two hex digits after it is copied unchanged.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits an escaped JSON pointer ("/a~1b/0") into its tokens ("a/b", "0").
std::vector<std::string> PointerTokens(std::string_view pointer) {
  // Expects a pointer that starts with "/", because the scan begins at index 1; Resolve handles
  // the empty pointer itself.
  std::vector<std::string> tokens;
  size_t pos = 1;
  // The "<=" keeps a trailing empty token: "/a/" gives "a" and "", and "/" gives a single "".
  while (pos <= pointer.size()) {
    size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    for (size_t i = pos; i < end; ++i) {
      // One pass over the text decodes "~01" to "~1"; replacing "~0" first and "~1" afterwards
      // would wrongly give "/".
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    tokens.push_back(std::move(token));
    pos = end + 1;
  }
  return tokens;
}

// Accepts a whole number in any spelling, so 2.0 counts as 2, while 2.5, -1 and non-numbers give
// nullopt.
std::optional<uint64_t> NonNegativeInteger(const ojson& j) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The bound lies below 2^64 (about 1.845e19), which keeps the cast to uint64_t defined.
    if (d >= 0 && d < 1.8e19 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Turns one document into a graph of nodes in two phases. CompileAt walks the schema from the
// root, creating nodes and collecting anchors and references; ResolveReferences then links each
// reference to its node. The nodes belong to impl_, and the maps here hold plain pointers that
// stay valid while impl_.nodes grows, since each node has its own allocation.
class Compiler {
 public:
  Compiler(const ojson& doc, Schema::Impl& impl) : doc_(doc), impl_(impl) {}

  base::Result<Node*> CompileAt(const ojson& j, const std::string& pointer);
  // Call after CompileAt has finished the root, because anchors_ and root_id_ are filled during
  // that walk.
  base::Status ResolveReferences();

 private:
  // Gives texts such as "minimum at #/properties/a: must be a number"; the pointer is empty for
  // the root.
  base::Error Bad(std::string_view keyword, const std::string& pointer, std::string_view what) const {
    return base::Error(fmt::format("{} at #{}: {}", keyword, pointer, what));
  }
  // Compiles a nested schema and hands it back as pointer to const, the form in which parent nodes
  // link to it.
  base::Result<const Node*> Sub(const ojson& j, const std::string& pointer) {
    auto n = CompileAt(j, pointer);
    if (!n) return base::Fail(n.error());
    return *n;
  }
  base::Status Keywords(Node& n, const ojson& j, const std::string& at);
  base::Status Numbers(Node& n, const ojson& j, const std::string& at);
  base::Status Texts(Node& n, const ojson& j, const std::string& at);
  base::Status Lists(Node& n, const ojson& j, const std::string& at);
  base::Status Objects(Node& n, const ojson& j, const std::string& at);
  base::Status Combinators(Node& n, const ojson& j, const std::string& at);
  base::Result<Pattern> CompilePattern(std::string_view keyword, const std::string& at, const ojson& j);
  base::Result<const Node*> Resolve(const Node& n);

  const ojson& doc_;
  Schema::Impl& impl_;
  // Keyed by the escaped pointer without "#"; the root's key is the empty string.
  std::map<std::string, Node*> by_pointer_;
  // Names from "$id" values of the form "#name", stored without the "#". If a name is declared
  // twice, the one read later wins.
  std::map<std::string, Node*> anchors_;
  // Nodes whose ref_text is set but whose ref is not linked yet.
  std::vector<Node*> pending_refs_;
  std::string root_id_;
};

base::Result<Node*> Compiler::CompileAt(const ojson& j, const std::string& pointer) {
  // One location gives one node, however many references name it. This is also what lets a
  // recursive schema point back at a node that already exists.
  if (auto it = by_pointer_.find(pointer); it != by_pointer_.end()) return it->second;
  impl_.nodes.push_back(std::make_unique<Node>());
  Node* n = impl_.nodes.back().get();
  n->location = "#" + pointer;
  by_pointer_[pointer] = n;
  if (j.is_boolean()) {
    // In draft-07 true and false are complete schemas, so there are no keywords to read.
    n->always = j.get<bool>();
    return n;
  }
  if (!j.is_object()) return base::Fail(fmt::format("schema at #{} must be an object or a boolean", pointer));
  if (auto st = Keywords(*n, j, pointer); !st) return base::Fail(st.error());
  return n;
}

base::Status Compiler::Keywords(Node& n, const ojson& j, const std::string& at) {
  // Read before "$ref", so a schema that consists of a reference can still declare an anchor.
  if (auto it = j.find("$id"); it != j.end()) {
    if (!it->is_string()) return base::Fail(Bad("$id", at, "must be a string"));
    const auto& id = it->get_ref<const std::string&>();
    if (!id.empty() && id.front() == '#') {
      anchors_[id.substr(1)] = &n;
    } else if (at.empty()) {
      // Only the root's own identifier is kept, cut at the "#": "schema.json#" is stored as
      // "schema.json", the form Resolve compares with. Without a "#", find returns npos and the
      // whole text is kept.
      root_id_ = id.substr(0, id.find('#'));
    }
  }
  // Handled before "$ref" returns early, so definitions standing beside a reference are still
  // compiled and their anchors found. Errors in definitions nobody refers to are reported too.
  for (const char* defs : {"definitions", "$defs"}) {
    auto it = j.find(defs);
    if (it == j.end()) continue;
    if (!it->is_object()) return base::Fail(Bad(defs, at, "must be an object"));
    for (const auto& [name, sub] : it->items()) {
      if (auto s = Sub(sub, at + "/" + defs + "/" + EscapeToken(name)); !s) return base::Fail(s.error());
    }
  }
  if (auto it = j.find("$ref"); it != j.end()) {
    if (!it->is_string()) return base::Fail(Bad("$ref", at, "must be a string"));
    n.ref_text = it->get<std::string>();
    // Linking waits because the target, or the anchor that names it, may come later in the
    // document.
    pending_refs_.push_back(&n);
    return base::Ok();  // a reference replaces every other keyword
  }
  if (auto it = j.find("type"); it != j.end()) {
    auto add = [&](const ojson& t) -> base::Status {
      static const std::map<std::string, uint8_t, std::less<>> kTypes = {
          {"null", internal::kNull},     {"boolean", internal::kBoolean}, {"object", internal::kObject},
          {"array", internal::kArray},   {"number", internal::kNumber},   {"integer", internal::kInteger},
          {"string", internal::kString}};
      if (!t.is_string()) return base::Fail(Bad("type", at, "must name types as strings"));
      auto bit = kTypes.find(t.get_ref<const std::string&>());
      if (bit == kTypes.end()) return base::Fail(Bad("type", at, fmt::format("unknown type {}", t.dump())));
      // Several types combine as bits, while type_names keeps them in the order written.
      n.types |= bit->second;
      n.type_names.push_back(bit->first);
      return base::Ok();
    };
    if (it->is_array()) {
      // An empty list would leave no bit set in types, so it is refused here.
      if (it->empty()) return base::Fail(Bad("type", at, "must list at least one type"));
      for (const auto& t : *it) {
        if (auto st = add(t); !st) return st;
      }
    } else if (auto st = add(*it); !st) {
      return st;
    }
  }
  if (auto it = j.find("enum"); it != j.end()) {
    if (!it->is_array()) return base::Fail(Bad("enum", at, "must be an array"));
    // Converted from the ordered form to nlohmann::json, whose objects sort their keys, so
    // equality does not depend on the order in which members were written.
    n.enum_values = nlohmann::json(*it);
  }
  if (auto it = j.find("const"); it != j.end()) n.const_value = nlohmann::json(*it);
  // The first failing group ends the compile, so this order decides which error is reported when a
  // schema has several.
  for (auto step : {&Compiler::Numbers, &Compiler::Texts, &Compiler::Lists, &Compiler::Objects,
                    &Compiler::Combinators}) {
    if (auto st = (this->*step)(n, j, at); !st) return st;
  }
  return base::Ok();
}

base::Status Compiler::Numbers(Node& n, const ojson& j, const std::string& at) {
  // Ties a keyword to two fields: the limit as a double and the JSON value as written. The double
  // can round, for example 9007199254740993 to 9007199254740992, while the JSON copy keeps the
  // integer exact.
  struct Limit {
    const char* keyword;
    std::optional<double> Node::*value;
    std::optional<nlohmann::json> Node::*written;
  };
  static constexpr Limit kLimits[] = {
      {"minimum", &Node::minimum, &Node::minimum_json},
      {"maximum", &Node::maximum, &Node::maximum_json},
      {"exclusiveMinimum", &Node::exclusive_minimum, &Node::exclusive_minimum_json},
      {"exclusiveMaximum", &Node::exclusive_maximum, &Node::exclusive_maximum_json},
      {"multipleOf", &Node::multiple_of, &Node::multiple_of_json},
  };
  for (const auto& limit : kLimits) {
    auto it = j.find(limit.keyword);
    if (it == j.end()) continue;
    if (!it->is_number()) return base::Fail(Bad(limit.keyword, at, "must be a number"));
    n.*limit.value = it->get<double>();
    n.*limit.written = nlohmann::json(*it);
  }
  // Runs after the loop, when the value is known to be a number; 0 and negative values fail.
  if (n.multiple_of && !(*n.multiple_of > 0)) return base::Fail(Bad("multipleOf", at, "must be above 0"));
  return base::Ok();
}

// RE2 has no lookahead or backreferences, so a schema that uses them fails here with RE2's message
// and not later during validation.
base::Result<Pattern> Compiler::CompilePattern(std::string_view keyword, const std::string& at, const ojson& j) {
  if (!j.is_string()) return base::Fail(Bad(keyword, at, "must be a string"));
  Pattern p;
  p.text = j.get<std::string>();
  RE2::Options options;
  // RE2 would otherwise write its own log entry for a bad pattern; the error already goes back to
  // the caller.
  options.set_log_errors(false);
  p.re = std::make_unique<RE2>(p.text, options);
  if (!p.re->ok()) {
    return base::Fail(Bad(keyword, at, fmt::format("invalid regular expression {}: {}", j.dump(), p.re->error())));
  }
  return p;
}

base::Status Compiler::Texts(Node& n, const ojson& j, const std::string& at) {
  for (auto [keyword, field] : {std::pair{"minLength", &Node::min_length}, std::pair{"maxLength", &Node::max_length}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    // A nullopt here means the keyword was present but malformed, because absent keywords have
    // been skipped above.
    n.*field = NonNegativeInteger(*it);
    if (!(n.*field)) return base::Fail(Bad(keyword, at, "must be a non-negative integer"));
  }
  if (auto it = j.find("pattern"); it != j.end()) {
    auto p = CompilePattern("pattern", at, *it);
    if (!p) return base::Fail(p.error());
    n.pattern = std::move(*p);
  }
  return base::Ok();
}

base::Status Compiler::Lists(Node& n, const ojson& j, const std::string& at) {
  if (auto it = j.find("items"); it != j.end()) {
    if (it->is_array()) {
      // Set even for an empty array, which leaves item_tuple empty but is still the tuple form and
      // not a missing "items".
      n.items_is_tuple = true;
      for (size_t i = 0; i < it->size(); ++i) {
        // The index becomes part of the location, for example "/items/0", which matches what a
        // reference to that element resolves to.
        auto s = Sub((*it)[i], fmt::format("{}/items/{}", at, i));
        if (!s) return base::Fail(s.error());
        n.item_tuple.push_back(*s);
      }
    } else {
      auto s = Sub(*it, at + "/items");
      if (!s) return base::Fail(s.error());
      n.items = *s;
    }
  }
  for (auto [keyword, field] : {std::pair{"additionalItems", &Node::additional_items},
                                std::pair{"contains", &Node::contains}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    auto s = Sub(*it, at + "/" + keyword);
    if (!s) return base::Fail(s.error());
    n.*field = *s;
  }
  for (auto [keyword, field] : {std::pair{"minItems", &Node::min_items}, std::pair{"maxItems", &Node::max_items}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    n.*field = NonNegativeInteger(*it);
    if (!(n.*field)) return base::Fail(Bad(keyword, at, "must be a non-negative integer"));
  }
  if (auto it = j.find("uniqueItems"); it != j.end()) {
    if (!it->is_boolean()) return base::Fail(Bad("uniqueItems", at, "must be a boolean"));
    n.unique_items = it->get<bool>();
  }
  return base::Ok();
}

base::Status Compiler::Objects(Node& n, const ojson& j, const std::string& at) {
  if (auto it = j.find("required"); it != j.end()) {
    if (!it->is_array()) return base::Fail(Bad("required", at, "must be an array of strings"));
    for (const auto& name : *it) {
      if (!name.is_string()) return base::Fail(Bad("required", at, "must be an array of strings"));
      n.required.push_back(name.get<std::string>());
    }
  }
  if (auto it = j.find("properties"); it != j.end()) {
    if (!it->is_object()) return base::Fail(Bad("properties", at, "must be an object"));
    for (const auto& [name, sub] : it->items()) {
      // The name is escaped so that a property called "a/b" sits at "/properties/a~1b" and cannot
      // be mistaken for two levels.
      auto s = Sub(sub, at + "/properties/" + EscapeToken(name));
      if (!s) return base::Fail(s.error());
      n.properties.emplace_back(name, *s);
      // Holds the same names as properties, in a form suited to lookup by name.
      n.declared.insert(name);
    }
  }
  if (auto it = j.find("patternProperties"); it != j.end()) {
    if (!it->is_object()) return base::Fail(Bad("patternProperties", at, "must be an object"));
    for (const auto& [name, sub] : it->items()) {
      // The member name is the pattern itself; wrapping it as JSON lets CompilePattern treat it
      // like a "pattern" value.
      auto p = CompilePattern("patternProperties", at, ojson(name));
      if (!p) return base::Fail(p.error());
      auto s = Sub(sub, at + "/patternProperties/" + EscapeToken(name));
      if (!s) return base::Fail(s.error());
      n.pattern_properties.emplace_back(std::move(*p), *s);
    }
  }
  for (auto [keyword, field] : {std::pair{"additionalProperties", &Node::additional_properties},
                                std::pair{"propertyNames", &Node::property_names}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    auto s = Sub(*it, at + "/" + keyword);
    if (!s) return base::Fail(s.error());
    n.*field = *s;
  }
  for (auto [keyword, field] : {std::pair{"minProperties", &Node::min_properties},
                                std::pair{"maxProperties", &Node::max_properties}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    n.*field = NonNegativeInteger(*it);
    if (!(n.*field)) return base::Fail(Bad(keyword, at, "must be a non-negative integer"));
  }
  if (auto it = j.find("dependencies"); it != j.end()) {
    if (!it->is_object()) return base::Fail(Bad("dependencies", at, "must be an object"));
    for (const auto& [name, dep] : it->items()) {
      // Draft-07 gives a dependency two forms: an array lists names that must also be present, and
      // anything else is compiled as a schema. The two are stored apart.
      if (dep.is_array()) {
        std::vector<std::string> names;
        for (const auto& d : dep) {
          if (!d.is_string()) return base::Fail(Bad("dependencies", at, "must list property names as strings"));
          names.push_back(d.get<std::string>());
        }
        n.dependency_lists.emplace_back(name, std::move(names));
      } else {
        auto s = Sub(dep, at + "/dependencies/" + EscapeToken(name));
        if (!s) return base::Fail(s.error());
        n.dependency_schemas.emplace_back(name, *s);
      }
    }
  }
  return base::Ok();
}

base::Status Compiler::Combinators(Node& n, const ojson& j, const std::string& at) {
  // Each of the four is compiled when present, even "then" or "else" without an "if", so mistakes
  // inside them are still reported.
  for (auto [keyword, field] : {std::pair{"if", &Node::if_schema}, std::pair{"then", &Node::then_schema},
                                std::pair{"else", &Node::else_schema}, std::pair{"not", &Node::not_schema}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    auto s = Sub(*it, at + "/" + keyword);
    if (!s) return base::Fail(s.error());
    n.*field = *s;
  }
  for (auto [keyword, field] :
       {std::pair{"allOf", &Node::all_of}, std::pair{"anyOf", &Node::any_of}, std::pair{"oneOf", &Node::one_of}}) {
    auto it = j.find(keyword);
    if (it == j.end()) continue;
    // Draft-07 requires at least one entry in these lists.
    if (!it->is_array() || it->empty()) return base::Fail(Bad(keyword, at, "must be a non-empty array"));
    for (size_t i = 0; i < it->size(); ++i) {
      auto s = Sub((*it)[i], fmt::format("{}/{}/{}", at, keyword, i));
      if (!s) return base::Fail(s.error());
      (n.*field).push_back(*s);
    }
  }
  return base::Ok();
}

base::Result<const Node*> Compiler::Resolve(const Node& n) {
  auto fail = [&](std::string_view what) {
    return base::Fail(fmt::format("$ref at {}: {} {}", n.location, what, ojson(n.ref_text).dump()));
  };
  const std::string& ref = n.ref_text;
  size_t hash = ref.find('#');
  std::string_view uri = std::string_view(ref).substr(0, hash);
  // The part before "#" must be empty or equal the root's own identifier; no other document is
  // loaded.
  if (!uri.empty() && uri != root_id_) return fail("cannot follow a reference outside the schema:");
  // Percent decoding comes before the pointer is split, so "#/definitions/a%25b" looks for the
  // member "a%b".
  std::string fragment = hash == std::string::npos ? "" : PercentDecode(ref.substr(hash + 1));
  if (!fragment.empty() && fragment.front() != '/') {
    auto it = anchors_.find(fragment);
    if (it == anchors_.end()) return fail("no schema declares the anchor of");
    return it->second;
  }
  // For "#" alone the fragment is empty, the loop below is skipped and the root node is returned.
  const ojson* at = &doc_;
  std::string canonical;
  if (!fragment.empty()) {
    for (const auto& token : PointerTokens(fragment)) {
      if (at->is_object() && at->contains(token)) {
        // The test with contains must come first, because the const operator[] requires the key to
        // exist.
        at = &(*at)[token];
      } else if (at->is_array() && !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                 token.size() < 10 && std::stoul(token) < at->size()) {
        // The condition allows one to nine digits, at most 999999999, so stoul cannot overflow or
        // throw, and the index is within the array.
        at = &(*at)[std::stoul(token)];
      } else {
        return fail("nothing in the schema at");
      }
      // The pointer is rebuilt in escaped form to match the keys of by_pointer_: "a%7E1b" and
      // "a~1b" in a reference both end up as "a~1b" and share one node.
      canonical += '/';
      canonical += EscapeToken(token);
    }
  }
  // Usually finds the existing node. A target the walk did not reach, such as one under an unknown
  // keyword, is compiled now and may add anchors and pending references.
  auto target = CompileAt(*at, canonical);
  if (!target) return base::Fail(target.error());
  return *target;
}

base::Status Compiler::ResolveReferences() {
  // Loops until the list is empty because Resolve can append to it. Taking the entry off first
  // keeps such additions from being popped by mistake. The loop ends since a location is compiled
  // only once.
  while (!pending_refs_.empty()) {
    Node* n = pending_refs_.back();
    pending_refs_.pop_back();
    auto target = Resolve(*n);
    if (!target) return base::Fail(target.error());
    n->ref = *target;
  }
  return base::Ok();
}

}  // namespace

base::Result<Schema> Schema::Compile(std::string_view schema_json, const Limits& limits) {
  // Size and nesting limits are passed to the parser, ahead of the recursive walk in CompileAt.
  auto doc = internal::ParseOrdered(schema_json, limits.max_schema_bytes, limits.max_nesting, "schema");
  if (!doc) return base::Fail(doc.error());
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  try {
    // Borrows doc and impl, so both must outlive it. Its lookup tables vanish at the end of the
    // block, while the nodes live on in impl.
    Compiler compiler(*doc, *impl);
    auto root = compiler.CompileAt(*doc, "");
    if (!root) return base::Fail(root.error());
    if (auto st = compiler.ResolveReferences(); !st) return base::Fail(st.error());
    // Set only after the references are linked; the earlier returns drop impl, so a half-linked
    // schema does not reach the caller.
    impl->root = *root;
  } catch (const std::exception& e) {  // allocation failures inside nlohmann or RE2
    return base::Fail(fmt::format("schema: {}", e.what()));
  }
  return Schema(std::move(impl));
}

}  // namespace vaxo::platform::jsonschema
