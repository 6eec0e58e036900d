#include "profiles/format.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "platform/json/writer.h"

namespace vaxo::profiles {

namespace {

using base::Fail;
using base::Ok;
using njson = nlohmann::json;

constexpr size_t kMaxDepth = 64;

// ---- Both forms into one tree -------------------------------------------------------------------------

// The unpacker bounds the depth, so this recursion is bounded too.
Result<njson> fromMsgPack(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return njson(nullptr);
    case msgpack::type::BOOLEAN:
      return njson(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      return njson(static_cast<uint64_t>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return njson(static_cast<int64_t>(o.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return njson(o.via.f64);
    case msgpack::type::STR:
      return njson(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN:
      return njson(std::string(o.via.bin.ptr, o.via.bin.size));
    case msgpack::type::ARRAY: {
      njson a = njson::array();
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        auto e = fromMsgPack(o.via.array.ptr[i]);
        if (!e) return e;
        a.push_back(std::move(*e));
      }
      return a;
    }
    case msgpack::type::MAP: {
      njson m = njson::object();
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) return Fail("msgpack: map key is not a string");
        auto e = fromMsgPack(kv.val);
        if (!e) return e;
        m[std::string(kv.key.via.str.ptr, kv.key.via.str.size)] = std::move(*e);
      }
      return m;
    }
    default:
      return Fail("msgpack: unsupported extension type");
  }
}

Result<njson> decodeMsgPack(std::string_view bytes) {
  try {
    // No count may exceed the input's length: a damaged length field cannot make the unpacker reserve
    // more than the input could hold.
    const size_t n = bytes.size();
    size_t off = 0;
    msgpack::object_handle oh =
        msgpack::unpack(bytes.data(), n, off, nullptr, nullptr, msgpack::unpack_limit(n, n, n, n, n, kMaxDepth));
    if (off != n) return Fail(fmt::format("msgpack: {} trailing bytes", n - off));
    return fromMsgPack(oh.get());
  } catch (const std::exception& e) {
    return Fail(fmt::format("msgpack: {}", e.what()));
  }
}

njson fromToml(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: {
      njson m = njson::object();
      for (const auto& [k, v] : *n.as_table()) m[std::string(k.str())] = fromToml(v);
      return m;
    }
    case toml::node_type::array: {
      njson a = njson::array();
      for (const toml::node& v : *n.as_array()) a.push_back(fromToml(v));
      return a;
    }
    case toml::node_type::string:
      return njson(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      return njson(n.as_integer()->get());
    case toml::node_type::floating_point:
      return njson(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return njson(n.as_boolean()->get());
    default: {
      // Dates and times: their TOML text.
      std::ostringstream s;
      n.visit([&s](const auto& v) { s << v; });
      return njson(s.str());
    }
  }
}

Result<njson> decodeToml(std::string_view bytes) {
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
// ignored, and a value of the wrong kind is an error naming the key.
class Reader {
 public:
  explicit Reader(std::string_view form) : form_(form) {}

  Status Profile(const njson& root, TRXProfile* p) {
    if (!root.is_object()) return wrong("", "map");
    if (const njson* h = member(root, "header")) VAXO_PROFILES_TRY(Header(*h, &p->header));
    if (const njson* d = member(root, "directory")) {
      if (!d->is_array()) return wrong("directory", "array");
      p->directory.emplace();
      for (const njson& item : *d) {
        DirectoryEntry e;
        VAXO_PROFILES_TRY(Entry(item, &e));
        p->directory->push_back(std::move(e));
      }
    }
    if (const njson* c = member(root, "configurations")) VAXO_PROFILES_TRY(Config(*c, "configurations", &p->configurations));
    if (const njson* r = member(root, "resources")) {
      if (!r->is_array()) return wrong("resources", "array");
      p->resources.emplace();
      for (const njson& item : *r) {
        Resource res;
        VAXO_PROFILES_TRY(ResourceOf(item, &res));
        p->resources->push_back(std::move(res));
      }
    }
    return Ok();
  }

 private:
  Status Header(const njson& h, TRXHeader* out) {
    if (!h.is_object()) return wrong("header", "map");
    VAXO_PROFILES_TRY(text(h, "magic", &out->magic));
    VAXO_PROFILES_TRY(integer(h, "version", &out->version));
    VAXO_PROFILES_TRY(text(h, "profile_id", &out->profile_id));
    VAXO_PROFILES_TRY(text(h, "name", &out->name));
    VAXO_PROFILES_TRY(text(h, "description", &out->description));
    VAXO_PROFILES_TRY(text(h, "target_app", &out->target_app));
    VAXO_PROFILES_TRY(text(h, "min_app_version", &out->min_app_version));
    VAXO_PROFILES_TRY(integer(h, "created_at", &out->created_at));
    VAXO_PROFILES_TRY(text(h, "created_by", &out->created_by));
    if (const njson* t = member(h, "tags")) {
      if (!t->is_array()) return wrong("tags", "array");
      out->tags.emplace();
      for (const njson& tag : *t) {
        if (tag.is_null()) {
          out->tags->emplace_back();
          continue;
        }
        if (!tag.is_string()) return wrong("tags", "string");
        out->tags->push_back(tag.get<std::string>());
      }
    }
    return Ok();
  }

  Status Entry(const njson& e, DirectoryEntry* out) {
    if (e.is_null()) return Ok();
    if (!e.is_object()) return wrong("directory", "map");
    VAXO_PROFILES_TRY(text(e, "id", &out->id));
    VAXO_PROFILES_TRY(text(e, "type", &out->type));
    VAXO_PROFILES_TRY(integer(e, "version", &out->version));
    VAXO_PROFILES_TRY(text(e, "name", &out->name));
    VAXO_PROFILES_TRY(text(e, "role", &out->role));
    return Ok();
  }

  Status Config(const njson& c, std::string_view where, ResourceConfig* out) {
    if (!c.is_object()) return wrong(where, "map");
    VAXO_PROFILES_TRY(text(c, "schema", &out->schema));
    VAXO_PROFILES_TRY(text(c, "defaults", &out->defaults));
    VAXO_PROFILES_TRY(text(c, "layout", &out->layout));
    return Ok();
  }

  Status ResourceOf(const njson& r, Resource* out) {
    if (r.is_null()) return Ok();
    if (!r.is_object()) return wrong("resources", "map");
    VAXO_PROFILES_TRY(text(r, "id", &out->id));
    VAXO_PROFILES_TRY(text(r, "type", &out->type));
    VAXO_PROFILES_TRY(integer(r, "version", &out->version));
    VAXO_PROFILES_TRY(text(r, "name", &out->name));
    if (const njson* c = member(r, "config")) VAXO_PROFILES_TRY(Config(*c, "config", &out->config));
    if (const njson* d = member(r, "resource")) {
      if (!d->is_object()) return wrong("resource", "map");
      VAXO_PROFILES_TRY(text(*d, "data", &out->resource.data));
    }
    return Ok();
  }

#undef VAXO_PROFILES_TRY

  // The member `key`, or nullptr when it is absent or nil.
  static const njson* member(const njson& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Status text(const njson& obj, std::string_view key, std::string* out) {
    const njson* v = member(obj, key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return wrong(key, "string");
    *out = v->get<std::string>();
    return Ok();
  }

  Status integer(const njson& obj, std::string_view key, int64_t* out) {
    const njson* v = member(obj, key);
    if (v == nullptr) return Ok();
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return wrong(key, "int64");
      *out = static_cast<int64_t>(u);
      return Ok();
    }
    if (!v->is_number_integer()) return wrong(key, "integer");
    *out = v->get<int64_t>();
    return Ok();
  }

  Status wrong(std::string_view key, std::string_view want) const {
    if (key.empty()) return Fail(fmt::format("{}: cannot decode the package: expected a {}", form_, want));
    return Fail(fmt::format("{}: cannot decode {:?}: expected a {}", form_, key, want));
  }

  std::string_view form_;
};

}  // namespace

// ---- Records --------------------------------------------------------------------------------------------

const std::vector<DirectoryEntry>& TRXProfile::Directory() const {
  static const std::vector<DirectoryEntry> kNone;
  return directory ? *directory : kNone;
}

const std::vector<Resource>& TRXProfile::Resources() const {
  static const std::vector<Resource> kNone;
  return resources ? *resources : kNone;
}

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
  if (auto tree = decodeMsgPack(bytes)) {
    TRXProfile p;
    if (Reader("msgpack").Profile(*tree, &p) && p.header.magic == kMagic) return p;
  }
  auto tree = decodeToml(bytes);
  if (!tree) return Fail(tree.error());
  TRXProfile p;
  if (auto st = Reader("toml").Profile(*tree, &p); !st) return Fail(st.error());
  return p;
}

Result<TRXProfile> LoadTRXProfile(const std::string& path) {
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
  w.Key("resources").BeginObject();
  w.Member("dashboards", s.resources.dashboards).Member("rules", s.resources.rules);
  w.Member("data_collectors", s.resources.data_collectors).Member("transforms", s.resources.transforms);
  w.EndObject();
  w.Member("file_size", s.file_size).Member("created_at", s.created_at).Member("source", s.source);
  w.EndObject();
}

}  // namespace vaxo::profiles
