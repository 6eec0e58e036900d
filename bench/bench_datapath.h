// The front of the data path for the benchmarks: a device registry on the process's database (which the
// benchmark opens first) and the normaliser over it, made at the first call and kept for the whole run.
#pragma once

#include <cstdlib>
#include <memory>

#include "datacollectors/processor/processor.h"
#include "db/db.h"
#include "devicemgr/registry.h"

namespace vaxo::bench {

struct DataPath {
  devicemgr::Registry registry;
  datacollectors::processor::Normaliser normaliser{registry};

  // A publisher through the normaliser onto `queue`.
  std::shared_ptr<datacollectors::processor::Publisher> On(std::shared_ptr<datacollectors::processor::MsgChan> queue) {
    return std::make_shared<datacollectors::processor::Publisher>(normaliser, std::move(queue));
  }
  // The same onto a queue the caller keeps alive.
  std::shared_ptr<datacollectors::processor::Publisher> On(datacollectors::processor::MsgChan* queue) {
    return On(std::shared_ptr<datacollectors::processor::MsgChan>(std::shared_ptr<void>(), queue));
  }
};

// Opens the registry on the process's database at the first call; the run's one data path after that.
inline DataPath& OpenDataPath() {
  static DataPath* path = [] {
    auto* p = new DataPath;  // kept to the end of the run: collectors and engines may outlive main's scope
    if (!p->registry.Open({.db = db::Handle()})) std::abort();
    return p;
  }();
  return *path;
}

}  // namespace vaxo::bench
