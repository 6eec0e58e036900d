/*
 * Reads, sets and flattens values by dotted paths such as "a.b.0". The container reached decides
 * what a segment means: in a map "0" is a key, in a list an index. SetPath changes a value tree,
 * while SetPathInText uses the tree only to find a byte range and splices new text there, leaving
 * all other bytes as written. Setting can create objects along the way but never adds list items.
 */
#include "platform/json/path.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/bind.h"

namespace vaxo::platform::json {
namespace {

// The parts are views into path, which must outlive them; Before also depends on this. An empty
// path has no parts, but "a..b" has three, the middle one empty.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// The segment as an array index, when it is made only of decimal digits.
bool Index(std::string_view segment, size_t* index) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  // Only overflow of size_t can still fail here. Leading zeros pass, so "007" is index 7.
  auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), *index);
  return ec == std::errc() && ptr == segment.data() + segment.size();
}

// What the path names before segment i, for messages.
std::string Before(std::string_view path, const std::vector<std::string_view>& parts, size_t i) {
  if (i == 0) return "the top level";
  // The views point into path, so the end of the previous part gives the prefix length: for
  // "a.b.c" and i = 2 that is 3, "a.b".
  return std::string(path.substr(0, static_cast<size_t>(parts[i - 1].data() + parts[i - 1].size() - path.data())));
}

// `value` wrapped in one object per remaining segment: {"b":{"c":value}}.
base::Result<std::string> Nested(const std::vector<std::string_view>& parts, size_t from, const base::Value& value) {
  auto encoded = Encode(value);
  if (!encoded) return encoded;
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    out.push_back('{');
    AppendQuoted(&out, parts[i]);
    out.push_back(':');
  }
  // With from equal to parts.size() no braces are written and the result is the bare value.
  out += *encoded;
  out.append(parts.size() - from, '}');
  return out;
}

// Only leaves get an entry, so an empty map or list leaves no trace in out.
void FlattenInto(const base::Value& v, const std::string& key, std::string_view sep, base::ValueMap* out) {
  if (const auto* map = v.IfMap()) {
    for (const auto& [k, item] : *map) FlattenInto(item, key + std::string(sep) + k, sep, out);
  } else if (const auto* list = v.IfList()) {
    for (size_t i = 0; i < list->size(); ++i) FlattenInto((*list)[i], key + std::string(sep) + std::to_string(i), sep, out);
  } else {
    (*out)[key] = v;
  }
}

}  // namespace

// The result points into root and holds only while root is left unchanged. An empty path gives
// root itself.
const base::Value* Lookup(const base::Value& root, std::string_view path) {
  const base::Value* cur = &root;
  for (std::string_view seg : Split(path)) {
    if (const auto* map = cur->IfMap()) {
      auto it = map->find(seg);
      if (it == map->end()) return nullptr;
      cur = &it->second;
    } else if (const auto* list = cur->IfList()) {
      size_t i = 0;
      if (!Index(seg, &i) || i >= list->size()) return nullptr;
      cur = &(*list)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

base::Status SetPath(base::Value* root, std::string_view path, base::Value value) {
  std::vector<std::string_view> parts = Split(path);
  if (parts.empty()) {
    *root = std::move(value);
    return base::Ok();
  }
  // Check the whole way first so that a failure leaves root untouched.
  const base::Value* probe = root;
  // The check stops at a missing member or a null, because from there on the second pass creates
  // fresh maps and cannot fail.
  for (size_t i = 0; i < parts.size() && probe != nullptr && !probe->IsNull(); ++i) {
    if (const auto* map = probe->IfMap()) {
      auto it = map->find(parts[i]);
      probe = it == map->end() ? nullptr : &it->second;
    } else if (const auto* list = probe->IfList()) {
      size_t idx = 0;
      if (!Index(parts[i], &idx) || idx >= list->size()) {
        return base::Fail(fmt::format("json: cannot set path {}: no item {} in the array", path, parts[i]));
      }
      probe = &(*list)[idx];
    } else {
      return base::Fail(
          fmt::format("json: cannot set path {}: {} is not an object or array", path, Before(path, parts, i)));
    }
  }
  base::Value* cur = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A missing member is inserted as null by operator[] below, and the next round turns it into a
    // map here. This builds the rest of the path step by step.
    if (cur->IsNull()) *cur = base::Value::NewMap();
    base::Value* next;
    if (auto* list = cur->IfList()) {
      size_t idx = 0;
      // The result can be ignored, since the first pass has already proved this index valid.
      Index(parts[i], &idx);
      next = &(*list)[idx];
    } else {
      next = &(*cur->IfMap())[std::string(parts[i])];
    }
    cur = next;
  }
  *cur = std::move(value);
  return base::Ok();
}

base::Result<std::string> SetPathInText(std::string_view text, std::string_view path, const base::Value& value) {
  // Parse runs with the default size and depth limits. The spans are offsets into the Document's
  // own copy of the text, and so fit `text` as well.
  auto doc = Document::Parse(text);
  if (!doc) return base::Fail(doc.error().ToError());
  std::vector<std::string_view> parts = Split(path);
  const nlohmann::json* cur = &doc->Root();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (cur->is_object()) {
      auto it = cur->find(parts[i]);
      if (it != cur->end()) {
        // A repeated key has one node in the tree, whose span is that of its last occurrence, so
        // that one is edited.
        cur = &*it;
        continue;
      }
      // Missing member: add it, with objects for the rest of the path, before the closing brace.
      auto span = doc->Span(*cur);
      auto member = Nested(parts, i + 1, value);
      if (!member) return member;
      std::string insert = cur->empty() ? "" : ",";
      AppendQuoted(&insert, parts[i]);
      insert.push_back(':');
      insert += *member;
      // The span ends just past the closing brace, hence the - 1. Setting b.c to 2 in {"a":1} has
      // span 0 to 7 and inserts at 6, giving {"a":1,"b":{"c":2}}.
      std::string out(text.substr(0, span->second - 1));
      out += insert;
      out.append(text.substr(span->second - 1));
      return out;
    }
    if (cur->is_array()) {
      size_t idx = 0;
      if (!Index(parts[i], &idx) || idx >= cur->size()) {
        return base::Fail(fmt::format("json: cannot set path {}: no item {} in the array", path, parts[i]));
      }
      cur = &(*cur)[idx];
      continue;
    }
    if (cur->is_null()) {
      auto span = doc->Span(*cur);
      // Nesting starts at i, not i + 1, because the new object takes the place of the null itself:
      // a.b set to 1 in {"a":null} gives {"a":{"b":1}}.
      auto replacement = Nested(parts, i, value);
      if (!replacement) return replacement;
      return std::string(text.substr(0, span->first)) + *replacement + std::string(text.substr(span->second));
    }
    return base::Fail(
        fmt::format("json: cannot set path {}: {} is not an object or array", path, Before(path, parts, i)));
  }
  auto encoded = Encode(value);
  if (!encoded) return encoded;
  auto span = doc->Span(*cur);
  return std::string(text.substr(0, span->first)) + *encoded + std::string(text.substr(span->second));
}

base::ValueMap Flatten(const base::ValueMap& object, std::string_view separator) {
  base::ValueMap out;
  // Top-level keys start without a separator: with "_", {"a":{"b":1},"l":[7]} becomes a_b and l_0.
  for (const auto& [key, value] : object) FlattenInto(value, key, separator, &out);
  return out;
}

base::Result<base::ValueMap> FlattenText(std::string_view text, std::string_view separator,
                                         const DecodeOptions& options) {
  auto v = Decode(text, options);
  if (!v) return base::Fail(v.error());
  // map points into v, which stays alive until Flatten has filled its own result.
  const auto* map = v->IfMap();
  if (map == nullptr) return base::Fail("json: only an object can be flattened");
  return Flatten(*map, separator);
}

}  // namespace vaxo::platform::json
