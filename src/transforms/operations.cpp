// Adding, reading, updating and deleting transforms while data flows.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "transforms/functions.h"
#include "transforms/transforms.h"

namespace vaxo::transforms {

namespace {

const Error kNotFound("transform not found");

// Normalises the name first, so "compute" and "Compute" reach the same factory. The error quotes
// the normalised name, and a successful result is never null.
Result<const TransformFactory*> factoryFor(std::string_view transform_type) {
  const std::string kind = KindName(transform_type);
  const TransformFactory* f = FindFactory(kind);
  if (f == nullptr) return platform::base::Fail(fmt::format("unknown transform type: {}", kind));
  return f;
}

}  // namespace

// Ignores the caller's identifier; the factory makes a new one, which is returned. Building
// happens before the lock is taken, so compiling does not hold up other threads.
Result<std::string> Transforms::AddTransform(std::string_view /*id*/, std::string_view transform_type,
                                             std::string_view config) {
  auto factory = factoryFor(transform_type);
  if (!factory) return std::unexpected(factory.error());
  auto built = (*factory)->CreateTransform(config, internal::MetricFunctions());
  if (!built) return std::unexpected(built.error());
  auto& [new_id, transform] = *built;

  std::unique_lock lock(lock_);
  // Comes before the first change, so a failure here leaves the table and the order as they were.
  auto deps = ExtractDependenciesFromExpression(transform->Expression());
  if (!deps) return std::unexpected(Error::Wrap("failed to extract dependencies", deps.error()));
  auto info = std::make_shared<TransformInfo>();
  info->ID = new_id;
  info->Transform = transform;
  info->Dependencies = std::move(*deps);
  // The order list and the table share one TransformInfo. This copy must be made before the next
  // line moves the pointer away.
  orderCache_.push_back(info);
  transforms_[new_id] = std::move(info);
  reindexLocked();
  if (auto st = store_.Add(new_id, transform_type, config); !st) return std::unexpected(st.error());
  return new_id;
}

// The returned pointer keeps the entry alive after the lock is released. An update puts a new
// entry in its place instead of changing this one.
Result<std::shared_ptr<const TransformInfo>> Transforms::GetTransform(std::string_view id) const {
  std::shared_lock lock(lock_);
  auto it = transforms_.find(id);
  if (it == transforms_.end()) return std::unexpected(kNotFound);
  return std::shared_ptr<const TransformInfo>(it->second);
}

// Reads the store, not the table, so records that did not build at start are listed too. The
// shared lock keeps out changes, which write to the store under the exclusive lock.
Status Transforms::GetTransformsConfig(std::vector<TransformConfig>* out) const {
  std::shared_lock lock(lock_);
  return store_.List(out);
}

Status Transforms::UpdateTransform(std::string_view id, std::string_view /*body_id*/,
                                   std::string_view transform_type, std::string_view config) {
  // An early check, so an unknown identifier is reported ahead of a bad type or configuration. The
  // lock is released again, hence the second lookup below.
  if (!GetTransform(id)) return std::unexpected(kNotFound);
  auto factory = factoryFor(transform_type);
  if (!factory) return std::unexpected(factory.error());
  auto built = (*factory)->CreateTransformWithID(id, config, internal::MetricFunctions());
  if (!built) return std::unexpected(built.error());

  // Declared outside the locked block so that the replaced entry outlives it and can be stopped
  // after the lock is released.
  std::shared_ptr<TransformInfo> old;
  {
    std::unique_lock lock(lock_);
    auto deps = ExtractDependenciesFromExpression((*built)->Expression());
    if (!deps) return std::unexpected(Error::Wrap("failed to extract dependencies", deps.error()));
    auto it = transforms_.find(id);
    if (it == transforms_.end()) return std::unexpected(kNotFound);  // deleted meanwhile
    auto info = std::make_shared<TransformInfo>();
    info->ID = std::string(id);
    info->Transform = std::move(*built);
    info->Dependencies = std::move(*deps);
    // Keeps the transform's place in the execution order. It must run before the exchange below,
    // while it->second is still the old pointer being searched for.
    std::replace(orderCache_.begin(), orderCache_.end(), it->second, info);
    reindexLocked();
    old = std::exchange(it->second, std::move(info));
    if (auto st = store_.Update(id, id, transform_type, config); !st) {
      // The old transform has already left the table, so it is stopped on this path too.
      old->Transform->Stop();
      return st;
    }
  }
  old->Transform->Stop();
  return platform::base::Ok();
}

Status Transforms::Delete(std::string_view id) {
  std::unique_lock lock(lock_);
  auto it = transforms_.find(id);
  if (it == transforms_.end()) {
    // A stored record whose configuration did not build at start is not in the table; it can still be
    // removed from the store.
    if (!store_.Get(id)) return std::unexpected(kNotFound);
    return store_.Delete(id);
  }
  it->second->Transform->Stop();
  // The order list is searched by pointer, so the table entry must stay until this is done.
  if (auto pos = std::find(orderCache_.begin(), orderCache_.end(), it->second); pos != orderCache_.end()) {
    orderCache_.erase(pos);
  }
  reindexLocked();
  transforms_.erase(it);
  return store_.Delete(id);
}

}  // namespace vaxo::transforms
