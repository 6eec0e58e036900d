// Test helpers: packages written as MessagePack and as TOML, and a temporary profiles folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "platform/testing/tempdir.h"
#include "profiles/store.h"

namespace vaxo::profiles::testing {

using Packer = msgpack::packer<msgpack::sbuffer>;
using ojson = nlohmann::ordered_json;

// Packs a JSON value (integers in their smallest form); `special` may pack a member itself, returning
// true when it did.
inline void Pack(Packer& pk, const ojson& v,
                 const std::function<bool(Packer&, const std::string& key)>& special = nullptr) {
  switch (v.type()) {
    case ojson::value_t::null: pk.pack_nil(); break;
    case ojson::value_t::boolean: pk.pack(v.get<bool>()); break;
    // The parser gives non-negative numbers the unsigned kind, so this case serves negative ones
    // and values built from signed integers. The packer picks the width: 1 takes one byte,
    // 1767225600 takes five.
    case ojson::value_t::number_integer: pk.pack(v.get<int64_t>()); break;
    case ojson::value_t::number_unsigned: pk.pack(v.get<uint64_t>()); break;
    case ojson::value_t::number_float: pk.pack(v.get<double>()); break;
    case ojson::value_t::string: pk.pack(v.get<std::string>()); break;
    case ojson::value_t::array:
      pk.pack_array(static_cast<uint32_t>(v.size()));
      for (const ojson& item : v) Pack(pk, item, special);
      break;
    case ojson::value_t::object:
      // The member count is written ahead of the members, so exactly that many key and value pairs
      // must follow, or everything after them is misread.
      pk.pack_map(static_cast<uint32_t>(v.size()));
      for (const auto& [k, item] : v.items()) {
        pk.pack(k);
        // The key is already written at this point. A callback that returns true must have packed
        // exactly one value, and one that returns false must have packed nothing.
        if (special && special(pk, k)) continue;
        // The callback goes down with the recursion, also through arrays, so it is asked about a
        // key at every depth: "version" comes up in the header, in each directory entry and in
        // each resource.
        Pack(pk, item, special);
      }
      break;
    default: pk.pack_nil(); break;
  }
}

inline std::string MsgPack(const ojson& v, const std::function<bool(Packer&, const std::string&)>& special = nullptr) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  Pack(pk, v, special);
  // Built with an explicit length, since packed data may contain zero bytes.
  return std::string(buf.data(), buf.size());
}

// A small valid package: one dashboard, one rule, one transform.
inline ojson SamplePackage(const std::string& id = "sample") {
  // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
  // The ids d1, r1 and t1 pair each directory entry with its resource; a test that edits one side
  // leaves the other as it was. Each "data" is itself JSON held in a string, hence the inner
  // escapes.
  return ojson::parse(R"({
    "header": {"magic": "TRELLIVOX_APP_PROFILE", "version": 1, "profile_id": ")" + id + R"(",
               "name": "Sample", "description": "A sample", "target_app": "VAXO", "min_app_version": "3.26.0",
               "created_at": 1767225600, "created_by": "test", "tags": ["demo"]},
    "directory": [
      {"id": "d1", "type": "dashboard", "version": 1, "name": "Line", "role": "main"},
      {"id": "r1", "type": "rule", "version": 1, "name": "Hot", "role": "alert"},
      {"id": "t1", "type": "transform", "version": 1, "name": "double", "role": "helper"}
    ],
    "configurations": {"schema": "{}", "defaults": "{}", "layout": "{}"},
    "resources": [
      {"id": "d1", "type": "dashboard", "version": 1, "name": "Line",
       "config": {"schema": "", "defaults": "", "layout": ""},
       "resource": {"data": "{\"name\":\"Line\",\"type\":\"grid\",\"settings\":{}}"}},
      {"id": "r1", "type": "rule", "version": 1, "name": "Hot",
       "config": {"schema": "", "defaults": "", "layout": ""},
       "resource": {"data": "{\"trigger\":{\"name\":\"Hot\",\"condition\":\"[/a/b] > 1\",\"is_en\":true},\"actions\":[]}"}},
      {"id": "t1", "type": "transform", "version": 1, "name": "double",
       "config": {"schema": "", "defaults": "", "layout": ""},
       "resource": {"data": "{\"transformType\":\"compute\",\"config\":{\"expression\":\"1\"}}"}}
    ]
  })");
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns. Binary mode keeps the bytes unchanged, and an existing file is replaced.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh profiles folder for each test, with the built-in packages loaded.
class ProfilesDirTest : public ::testing::Test {
 protected:
  // Derived fixtures must call this first: it points the store at the temporary folder, so that no
  // test touches the real application directory.
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    internal::SetProfilesDir(dir_.string());
    InitializeEmbedded();
  }
  // The folder is a global of the store and outlives the fixture, so it is forgotten before the
  // temporary directory goes.
  void TearDown() override { internal::SetProfilesDir(""); }
  // The order of these three members matters, as each path is initialised from the member before
  // it.
  platform::testing::TempDir tmp_{"profiles"};
  std::filesystem::path root_ = tmp_.Path();
  std::filesystem::path dir_ = root_ / "profiles";
};

}  // namespace vaxo::profiles::testing
