/*
 * Keeps a record type's fields in one list, filled by the schema's builder calls, and walks that
 * list to turn a record into a stored object and back.
 */
#include "platform/kvdb/schema.h"

#include <fmt/format.h>

namespace vaxo::platform::kvdb {

// Role 1 marks the key and role 2 a unique field; with 0 the field is only stored.
void RecordType::add(Field f, int role, bool increment) {
  const int index = static_cast<int>(fields_.size());
  fields_.push_back(std::move(f));
  if (role == 1) {
    key_ = index;
    increment_ = increment;
  } else if (role == 2) {
    uniques_.push_back(index);
  }
}

int RecordType::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

Doc RecordType::ToDoc(const void* rec) const {
  Doc::Object obj;
  obj.reserve(fields_.size());
  for (const auto& f : fields_) obj.emplace_back(f.name, f.get(rec));
  return Doc::Obj(std::move(obj));
}

Status RecordType::FromDoc(const Doc& d, void* rec) const {
  for (const auto& f : fields_) {
    const Doc* member = d.Find(f.name);
    if (member == nullptr) continue;
    // Stops at the first failure, so fields set before it keep their new values.
    if (auto st = f.set(*member, rec); !st) {
      return std::unexpected(Error::Wrap(fmt::format("decoding field {}", f.name), st.error()));
    }
  }
  return base::Ok();
}

}  // namespace vaxo::platform::kvdb
