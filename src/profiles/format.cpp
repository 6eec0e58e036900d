/*
 * Turns package bytes into TRXProfile records and writes those records out as JSON. MessagePack
 * and TOML are both first converted to a Doc tree, and one Reader walks that tree by key name, so
 * the same field rules hold for both forms. Loading tries MessagePack first and falls back to
 * TOML, which also decides the error text a caller sees. Lists stay optional from the tree through
 * to the JSON, so that an absent list and an empty one remain distinguishable. The JSON functions
 * append to a writer owned by the caller.
 */
#include "profiles/format.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/json/writer.h"
#include "platform/kvdb/codec.h"

namespace vaxo::profiles {

namespace {

using base::Fail;
using base::Ok;
using platform::kvdb::Doc;

// Deeper packages are refused as MessagePack (and then read as TOML, which fails on them).
constexpr size_t kMaxDepth = 64;

// ---- Both forms into one tree -------------------------------------------------------------------------

Doc fromToml(const toml::node& n) {
  // Recurses through tables and arrays, copying each value, so the resulting tree doesn't depend
  // on the parsed TOML table staying alive.
  switch (n.type()) {
    case toml::node_type::table: {
      Doc m = Doc::Obj();
      // The order of the members carries no meaning, since Reader looks them up by key. TOML
      // forbids repeated keys, so the rule about the last one winning matters for MessagePack
      // alone.
      for (const auto& [k, v] : *n.as_table()) m.IfObject()->emplace_back(std::string(k.str()), fromToml(v));
      return m;
    }
    case toml::node_type::array: {
      Doc a = Doc::List();
      for (const toml::node& v : *n.as_array()) a.IfArray()->push_back(fromToml(v));
      return a;
    }
    case toml::node_type::string:
      return Doc::String(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      // TOML integers are signed 64-bit and arrive as Int, while a MessagePack tree may also hold
      // Uint; Reader::integer accepts both.
      return Doc::Int(n.as_integer()->get());
    case toml::node_type::floating_point:
      return Doc::Float(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return Doc::Bool(n.as_boolean()->get());
    default: {
      // Dates and times: their TOML text.
      std::ostringstream s;
      // The visitor receives the concrete date or time type, whose stream operator prints it. A
      // bare date therefore reads as text in a field such as name, but is refused in created_at,
      // which wants an integer.
      n.visit([&s](const auto& v) { s << v; });
      return Doc::String(s.str());
    }
  }
}

Result<Doc> decodeToml(std::string_view bytes) {
  // The parser reports syntax errors by throwing. They are turned into a failed Result here, so
  // callers handle both forms the same way.
  try {
    toml::table root = toml::parse(bytes);
    return fromToml(root);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return Fail(fmt::format("toml: line {} (column {}): {}", src.begin.line, src.begin.column, e.description()));
  }
}

// ---- The tree into the records ------------------------------------------------------------------------

#define VAXO_PROFILES_TRY(expr)          \
  do {                                   \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// Reads one form's tree into the records: missing keys and nil leave a field empty, unknown keys are
// ignored, and a value of the wrong kind is an error naming the key. A MessagePack binary value reads as
// text, and of a key written twice the last one counts.
class Reader {
 public:
  explicit Reader(std::string_view form) : form_(form) {}

  // Fills *p while walking, so after an error it may hold the fields read up to that point.
  // Callers must discard it then, as LoadTRXProfileFromBytes does.
  Status Profile(const Doc& root, TRXProfile* p) {
    if (root.IfObject() == nullptr) return wrong("", "map");
    if (const Doc* h = member(root, "header")) VAXO_PROFILES_TRY(Header(*h, &p->header));
    if (const Doc* d = member(root, "directory")) {
      if (d->IfArray() == nullptr) return wrong("directory", "array");
      // Done before the loop so that a list present with no items becomes an empty vector. Without
      // it, [] in the package would turn into null in the JSON form.
      p->directory.emplace();
      for (const Doc& item : *d->IfArray()) {
        DirectoryEntry e;
        VAXO_PROFILES_TRY(Entry(item, &e));
        p->directory->push_back(std::move(e));
      }
    }
    if (const Doc* c = member(root, "configurations")) VAXO_PROFILES_TRY(Config(*c, "configurations", &p->configurations));
    if (const Doc* r = member(root, "resources")) {
      if (r->IfArray() == nullptr) return wrong("resources", "array");
      // Same rule as for the directory: the list exists from here on, even with no items.
      p->resources.emplace();
      for (const Doc& item : *r->IfArray()) {
        Resource res;
        VAXO_PROFILES_TRY(ResourceOf(item, &res));
        p->resources->push_back(std::move(res));
      }
    }
    return Ok();
  }

 private:
  Status Header(const Doc& h, TRXHeader* out) {
    if (h.IfObject() == nullptr) return wrong("header", "map");
    VAXO_PROFILES_TRY(text(h, "magic", &out->magic));
    VAXO_PROFILES_TRY(integer(h, "version", &out->version));
    VAXO_PROFILES_TRY(text(h, "profile_id", &out->profile_id));
    VAXO_PROFILES_TRY(text(h, "name", &out->name));
    VAXO_PROFILES_TRY(text(h, "description", &out->description));
    VAXO_PROFILES_TRY(text(h, "target_app", &out->target_app));
    VAXO_PROFILES_TRY(text(h, "min_app_version", &out->min_app_version));
    VAXO_PROFILES_TRY(integer(h, "created_at", &out->created_at));
    VAXO_PROFILES_TRY(text(h, "created_by", &out->created_by));
    if (const Doc* t = member(h, "tags")) {
      if (t->IfArray() == nullptr) return wrong("tags", "array");
      out->tags.emplace();
      for (const Doc& tag : *t->IfArray()) {
        // A nil tag keeps its place as an empty string: ["a", nil] becomes {"a", ""}. Skipping it
        // would shift the tags after it.
        if (tag.IsNull()) {
          out->tags->emplace_back();
          continue;
        }
        auto s = textOf(tag);
        // The error names the list, not the position of the bad tag.
        if (!s) return wrong("tags", "string");
        out->tags->push_back(std::move(*s));
      }
    }
    return Ok();
  }

  Status Entry(const Doc& e, DirectoryEntry* out) {
    // A nil item succeeds with all fields at their defaults, and Profile still appends it, so the
    // list keeps its length and order.
    if (e.IsNull()) return Ok();
    if (e.IfObject() == nullptr) return wrong("directory", "map");
    VAXO_PROFILES_TRY(text(e, "id", &out->id));
    VAXO_PROFILES_TRY(text(e, "type", &out->type));
    VAXO_PROFILES_TRY(integer(e, "version", &out->version));
    VAXO_PROFILES_TRY(text(e, "name", &out->name));
    VAXO_PROFILES_TRY(text(e, "role", &out->role));
    return Ok();
  }

  // Used at two levels. `where` is the key that held the map, "configurations" for the package or
  // "config" for a resource, and appears just in the error for a value that isn't a map.
  Status Config(const Doc& c, std::string_view where, ResourceConfig* out) {
    if (c.IfObject() == nullptr) return wrong(where, "map");
    VAXO_PROFILES_TRY(text(c, "schema", &out->schema));
    VAXO_PROFILES_TRY(text(c, "defaults", &out->defaults));
    VAXO_PROFILES_TRY(text(c, "layout", &out->layout));
    return Ok();
  }

  Status ResourceOf(const Doc& r, Resource* out) {
    // As in Entry, a nil item becomes a resource with default fields.
    if (r.IsNull()) return Ok();
    if (r.IfObject() == nullptr) return wrong("resources", "map");
    VAXO_PROFILES_TRY(text(r, "id", &out->id));
    VAXO_PROFILES_TRY(text(r, "type", &out->type));
    VAXO_PROFILES_TRY(integer(r, "version", &out->version));
    VAXO_PROFILES_TRY(text(r, "name", &out->name));
    if (const Doc* c = member(r, "config")) VAXO_PROFILES_TRY(Config(*c, "config", &out->config));
    // The payload sits one level down, in resource.data, and is taken as text without being
    // parsed. Bad JSON in it therefore doesn't make loading fail.
    if (const Doc* d = member(r, "resource")) {
      if (d->IfObject() == nullptr) return wrong("resource", "map");
      VAXO_PROFILES_TRY(text(*d, "data", &out->resource.data));
    }
    return Ok();
  }

#undef VAXO_PROFILES_TRY

  // The member named exactly `key` (the last one when the key is repeated), or nullptr when it is absent
  // or nil.
  static const Doc* member(const Doc& obj, std::string_view key) {
    // Dereferenced without a check: each caller must have made sure that `obj` is a map.
    const Doc::Object& members = *obj.IfObject();
    // Walks backwards so that the last of several equal keys is found first: profile_id "first"
    // followed by profile_id "second" gives "second".
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      // The last occurrence decides even when it is nil. A name "a" followed by a nil name counts
      // as absent; the search doesn't go back to "a".
      if (it->first == key) return it->second.IsNull() ? nullptr : &it->second;
    }
    return nullptr;
  }

  // A text or a binary value as text.
  static std::optional<std::string> textOf(const Doc& v) {
    if (const std::string* s = v.IfString()) return *s;
    // The bytes are copied as they are, with no check that they form valid UTF-8.
    if (const Doc::Bytes* b = v.IfBytes()) return std::string(b->begin(), b->end());
    return std::nullopt;
  }

  // Writes *out just on success with a value present; an absent key or an error leaves the
  // previous content, which for a new record is the default.
  Status text(const Doc& obj, std::string_view key, std::string* out) {
    const Doc* v = member(obj, key);
    if (v == nullptr) return Ok();
    auto s = textOf(*v);
    if (!s) return wrong(key, "string");
    *out = std::move(*s);
    return Ok();
  }

  Status integer(const Doc& obj, std::string_view key, int64_t* out) {
    const Doc* v = member(obj, key);
    if (v == nullptr) return Ok();
    if (const uint64_t* u = v->IfUint()) {
      // Checked before the cast, which would otherwise turn large values negative:
      // 9223372036854775807 is accepted, 9223372036854775808 is an error.
      if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return wrong(key, "int64");
      *out = static_cast<int64_t>(*u);
      return Ok();
    }
    const int64_t* i = v->IfInt();
    // Reached when the value is neither signed nor unsigned. Text holding digits, such as "1", is
    // not converted.
    if (i == nullptr) return wrong(key, "integer");
    *out = *i;
    return Ok();
  }

  // An empty key stands for the root of the package. Otherwise the key is printed quoted and
  // escaped, as in: toml: cannot decode "tags": expected a array.
  Status wrong(std::string_view key, std::string_view want) const {
    if (key.empty()) return Fail(fmt::format("{}: cannot decode the package: expected a {}", form_, want));
    return Fail(fmt::format("{}: cannot decode {:?}: expected a {}", form_, key, want));
  }

  // A view, not a copy, so the text must outlive the reader; the loaders pass string literals.
  std::string_view form_;
};

}  // namespace

// ---- Records --------------------------------------------------------------------------------------------

const std::vector<DirectoryEntry>& TRXProfile::Directory() const {
  // A static empty list lets the method return a reference even when the package has none. In the
  // other case the reference is valid only while this profile lives and its directory is
  // unchanged.
  static const std::vector<DirectoryEntry> kNone;
  return directory ? *directory : kNone;
}

const std::vector<Resource>& TRXProfile::Resources() const {
  static const std::vector<Resource> kNone;
  return resources ? *resources : kNone;
}

// Counts what the directory declares, not the resources themselves: a package with resources but
// no directory gives four zeros.
ResourceCounts TRXProfile::CountResources() const {
  ResourceCounts n;
  for (const DirectoryEntry& e : Directory()) {
    if (e.type == "dashboard") ++n.dashboards;
    if (e.type == "rule") ++n.rules;
    if (e.type == "data_collector") ++n.data_collectors;
    if (e.type == "transform") ++n.transforms;
  }
  return n;
}

// Takes the size from the caller because the record doesn't keep the bytes it came from. Tags are
// copied as an optional, so an absent list still shows as null in the listing.
TRXProfileSummary TRXProfile::ToSummary(int64_t file_size) const {
  return TRXProfileSummary{.profile_id = header.profile_id,
                           .name = header.name,
                           .description = header.description,
                           .target_app = header.target_app,
                           .min_app_version = header.min_app_version,
                           .tags = header.tags,
                           .resources = CountResources(),
                           .file_size = file_size,
                           .created_at = header.created_at,
                           .source = ""};
}

// ---- Loaders ---------------------------------------------------------------------------------------------

Result<TRXProfile> LoadTRXProfileFromBytes(std::string_view bytes) {
  // Three things lead on to TOML: bytes that don't decode, a tree that doesn't fit the records,
  // and another magic. The MessagePack error is dropped in each case, so a damaged binary package
  // is reported with a "toml: " message.
  if (auto tree = platform::kvdb::DecodeMsgPack(bytes, kMaxDepth)) {
    TRXProfile p;
    // Profile must run before the magic is compared, since it fills the header. The record is
    // local to this block, so partly read fields can't reach the TOML attempt.
    if (Reader("msgpack").Profile(*tree, &p) && p.header.magic == kMagic) return p;
  }
  // Empty input ends up here, having no magic. TOML reads it as an empty table, which gives a
  // record with every field at its default.
  auto tree = decodeToml(bytes);
  if (!tree) return Fail(tree.error());
  TRXProfile p;
  if (auto st = Reader("toml").Profile(*tree, &p); !st) return Fail(st.error());
  return p;
}

Result<TRXProfile> LoadTRXProfile(const std::string& path) {
  // Binary mode keeps the bytes unchanged; newline translation on some platforms would corrupt
  // MessagePack.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return LoadTRXProfileFromBytes(bytes);
}

// ---- JSON form ------------------------------------------------------------------------------------------

namespace {

void writeConfig(platform::json::Writer& w, const ResourceConfig& c) {
  w.BeginObject().Member("schema", c.schema).Member("defaults", c.defaults).Member("layout", c.layout).EndObject();
}

// Shared by the package and summary forms, so both write an absent list as null and an empty one
// as [].
void writeTags(platform::json::Writer& w, const std::optional<std::vector<std::string>>& tags) {
  if (!tags) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& t : *tags) w.String(t);
  w.EndArray();
}

}  // namespace

// Writes exactly one object, so it can serve as a whole document or as a value inside a larger
// one. The keys are written in a fixed order, and a test compares the text literally.
void WriteProfileJSON(platform::json::Writer& w, const TRXProfile& p) {
  const TRXHeader& h = p.header;
  w.BeginObject();
  w.Key("header").BeginObject();
  w.Member("magic", h.magic).Member("version", h.version).Member("profile_id", h.profile_id);
  w.Member("name", h.name).Member("description", h.description).Member("target_app", h.target_app);
  w.Member("min_app_version", h.min_app_version).Member("created_at", h.created_at);
  w.Member("created_by", h.created_by);
  w.Key("tags");
  writeTags(w, h.tags);
  w.EndObject();
  w.Key("directory");
  if (!p.directory) {
    w.Null();
  } else {
    w.BeginArray();
    for (const DirectoryEntry& e : *p.directory) {
      w.BeginObject().Member("id", e.id).Member("type", e.type).Member("version", e.version);
      w.Member("name", e.name).Member("role", e.role).EndObject();
    }
    w.EndArray();
  }
  w.Key("configurations");
  writeConfig(w, p.configurations);
  w.Key("resources");
  if (!p.resources) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Resource& r : *p.resources) {
      w.BeginObject().Member("id", r.id).Member("type", r.type).Member("version", r.version).Member("name", r.name);
      w.Key("config");
      writeConfig(w, r.config);
      // The payload goes out as a JSON string, not as a nested object, so a client has to parse
      // `data` a second time.
      w.Key("resource").BeginObject().Member("data", r.resource.data).EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string ProfileJSON(const TRXProfile& p) {
  std::string out;
  platform::json::Writer w(&out);
  WriteProfileJSON(w, p);
  (void)w.Finish();
  return out;
}

void WriteSummaryJSON(platform::json::Writer& w, const TRXProfileSummary& s) {
  w.BeginObject();
  w.Member("profile_id", s.profile_id).Member("name", s.name).Member("description", s.description);
  w.Member("target_app", s.target_app).Member("min_app_version", s.min_app_version);
  w.Key("tags");
  writeTags(w, s.tags);
  // Here "resources" is an object of counts, while the same key in the package form holds the list
  // of definitions.
  w.Key("resources").BeginObject();
  w.Member("dashboards", s.resources.dashboards).Member("rules", s.resources.rules);
  w.Member("data_collectors", s.resources.data_collectors).Member("transforms", s.resources.transforms);
  w.EndObject();
  w.Member("file_size", s.file_size).Member("created_at", s.created_at).Member("source", s.source);
  w.EndObject();
}

}  // namespace vaxo::profiles
