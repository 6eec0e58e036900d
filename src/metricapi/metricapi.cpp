#include "metricapi/metricapi.h"

#include <mutex>
#include <utility>

namespace vaxo::metricapi {

namespace {

std::mutex slotsMu;
std::shared_ptr<MsgChan> inputQueue;
std::shared_ptr<const MetricHandler> webHandler;

}  // namespace

void SetInputQueue(std::shared_ptr<MsgChan> queue) {
  std::lock_guard lock(slotsMu);
  inputQueue = std::move(queue);
}

std::shared_ptr<MsgChan> InputQueue() {
  std::lock_guard lock(slotsMu);
  return inputQueue;
}

void SetWebHandler(std::shared_ptr<const MetricHandler> handler) {
  std::lock_guard lock(slotsMu);
  webHandler = std::move(handler);
}

std::shared_ptr<const MetricHandler> WebHandler() {
  std::lock_guard lock(slotsMu);
  return webHandler;
}

}  // namespace vaxo::metricapi
