// trxpack: encodes a readable package source (JSON) into the MessagePack package form, as the built-in
// packages are carried in the program. Run at build time:
//
//   trxpack <source.json> <output.trx>
//
// The source holds "header", "configurations" and "resources"; each resource may give its "data" as a
// JSON value (written as its compact text) and a "role". The directory is made from the resources, in
// their order. Encoding: the header's keys in their fixed order, "version" as a positive fixint,
// "created_at" as a 64-bit signed integer, "tags" as nil; configuration texts default to "{}".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;
using Packer = msgpack::packer<msgpack::sbuffer>;

void str(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

std::string text(const json& obj, const char* key, const char* fallback = "") {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void configs(Packer& pk, const json& owner, const char* key) {
  json c = owner.contains(key) ? owner.at(key) : json::object();
  pk.pack_map(3);
  for (const char* k : {"schema", "defaults", "layout"}) {
    str(pk, k);
    str(pk, text(c, k, "{}"));
  }
}

// The members a resource shares between the directory and the resources list: id, type, version, name.
void identity(Packer& pk, const json& r) {
  str(pk, "id");
  str(pk, text(r, "id"));
  str(pk, "type");
  str(pk, text(r, "type"));
  str(pk, "version");
  pk.pack(r.at("version").get<int64_t>());
  str(pk, "name");
  str(pk, text(r, "name"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: trxpack <source.json> <output.trx>\n";
    return 2;
  }
  json src;
  try {
    std::ifstream in(argv[1]);
    src = json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "trxpack: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  const json& h = src.at("header");
  const json& resources = src.at("resources");

  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(4);

  str(pk, "header");
  pk.pack_map(10);
  for (const char* k : {"magic", "version", "profile_id", "name", "description", "target_app", "min_app_version",
                        "created_at", "created_by", "tags"}) {
    str(pk, k);
    std::string key = k;
    if (key == "version") {
      pk.pack_uint8(h.at("version").get<uint8_t>());  // below 128: a positive fixint
    } else if (key == "created_at") {
      pk.pack_fix_int64(h.at("created_at").get<int64_t>());
    } else if (key == "tags") {
      pk.pack_nil();
    } else {
      str(pk, text(h, k));
    }
  }

  str(pk, "directory");
  pk.pack_array(static_cast<uint32_t>(resources.size()));
  for (const json& r : resources) {
    pk.pack_map(5);
    identity(pk, r);
    str(pk, "role");
    str(pk, text(r, "role"));
  }

  str(pk, "configurations");
  configs(pk, src, "configurations");

  str(pk, "resources");
  pk.pack_array(static_cast<uint32_t>(resources.size()));
  for (const json& r : resources) {
    pk.pack_map(6);
    identity(pk, r);
    str(pk, "config");
    configs(pk, r, "config");
    str(pk, "resource");
    pk.pack_map(1);
    str(pk, "data");
    str(pk, text(r, "data"));
  }

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (!out) {
    std::cerr << "trxpack: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
