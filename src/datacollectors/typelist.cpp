/*
 * Holds the type descriptions in one sorted vector that is not changed after construction, and
 * answers lookups by scanning it. Name and SecretPaths go through Find, which like Number rests on
 * FindIf; the scans start from All. Copies of a list share the vector, so a returned description
 * pointer stays valid while any copy lives.
 */
#include "datacollectors/typelist.h"

#include <algorithm>

namespace vaxo::datacollectors {

// The description keeps a view of the name, so the text must outlive it; a string literal does.
TypeDescription Reserved(int number, std::string_view name) { return TypeDescription{.number = number, .name = name}; }

TypeList::TypeList(std::initializer_list<TypeDescription> types) : TypeList(std::vector<TypeDescription>(types)) {}

TypeList::TypeList(std::vector<TypeDescription> sorted) {
  // The sort is stable, so of two descriptions with the same number the one given first stays
  // first, and Find returns that one.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TypeDescription& a, const TypeDescription& b) { return a.number < b.number; });
  types_ = std::make_shared<const std::vector<TypeDescription>>(std::move(sorted));
}

const std::vector<TypeDescription>& TypeList::All() const {
  // A default-constructed list has no vector; this shared empty one gives the reference something
  // lasting to refer to.
  static const std::vector<TypeDescription> kNone;
  return types_ ? *types_ : kNone;
}

const TypeDescription* TypeList::Find(int number) const {
  return FindIf([number](const TypeDescription& d) { return d.number == number; });
}

const TypeDescription* TypeList::FindIf(const std::function<bool(const TypeDescription&)>& fact) const {
  for (const TypeDescription& d : All()) {
    if (fact(d)) return &d;
  }
  return nullptr;
}

std::optional<int> TypeList::Number(std::string_view name) const {
  // Without this check an empty name would match the first description that has no name.
  if (name.empty()) return std::nullopt;
  const TypeDescription* d = FindIf([name](const TypeDescription& t) { return t.name == name; });
  if (d == nullptr) return std::nullopt;
  return d->number;
}

std::string TypeList::Name(int number) const {
  const TypeDescription* d = Find(number);
  return d ? std::string(d->name) : std::string();
}

std::map<int, std::string> TypeList::DisplayNames(std::string_view product_code) const {
  std::map<int, std::string> out;
  for (const TypeDescription& d : All()) {
    if (d.display_name.empty()) continue;
    if (!d.listed_for_product.empty() && d.listed_for_product != product_code) continue;
    // With a repeated number the last listed description sets the name here, whereas Find gives
    // the first.
    out[d.number] = std::string(d.display_name);
  }
  return out;
}

std::span<const std::string_view> TypeList::SecretPaths(int number) const {
  const TypeDescription* d = Find(number);
  return d ? d->secret_paths : std::span<const std::string_view>();
}

std::string OptionText(const base::ValueMap& options, std::string_view key) {
  auto it = options.find(key);
  if (it == options.end()) return "";
  // A value of another kind is not converted: a numeric 9000 gives "", the text "9000" gives
  // itself.
  const std::string* s = it->second.IfString();
  return s ? *s : "";
}

bool OptionBool(const base::ValueMap& options, std::string_view key) {
  auto it = options.find(key);
  // IsBool is tested first, so AsBool is reached only for a Boolean; the text "true" gives false.
  return it != options.end() && it->second.IsBool() && it->second.AsBool();
}

}  // namespace vaxo::datacollectors
