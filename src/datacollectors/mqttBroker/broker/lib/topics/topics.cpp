/*
 * Keeps subscriptions and retained messages in two separate trees with one node per topic level,
 * and finds matches by walking them. SplitLevels checks and cuts a topic or filter before any lock
 * is taken, and the resulting levels drive each walk. The walks mirror each other: a publication's
 * plain name is matched against wildcards stored in the subscription tree, while a filter's
 * wildcards are expanded over plain names in the retained tree. Removals prune emptied nodes as
 * the recursion returns.
 */
#include "datacollectors/mqttBroker/broker/lib/topics/topics.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "datacollectors/mqttBroker/broker/lib/registry.h"

namespace vaxo::datacollectors::mqttbroker::topics {

namespace {

// subs and qos are parallel: qos[i] belongs to subs[i], so both must grow and shrink together.
// Wildcards are stored as ordinary children named "+" and "#".
struct SNode {
  std::vector<Subscriber> subs;
  std::vector<uint8_t> qos;
  std::unordered_map<std::string, std::unique_ptr<SNode>> children;
  bool Empty() const { return subs.empty() && children.empty(); }
};

struct RNode {
  PacketPtr msg;
  std::unordered_map<std::string, std::unique_ptr<RNode>> children;
  bool Empty() const { return !msg && children.empty(); }
};

using Levels = std::vector<std::string_view>;

class MemTopics final : public TopicsProvider {
 public:
  base::Status Close() override {
    {
      // The inner scope releases the subscription lock before the retained one is taken, so no
      // operation ever holds both and their order cannot deadlock.
      std::unique_lock l(smu_);
      sroot_ = std::make_unique<SNode>();
    }
    std::unique_lock l(rmu_);
    rroot_ = std::make_unique<RNode>();
    return base::Ok();
  }

  base::Status Retain(const PacketPtr& msg) override {
    auto levels = SplitLevels(msg->topic, true);
    if (!levels) return std::unexpected(levels.error());
    std::unique_lock l(rmu_);
    if (!msg->payload.empty()) {
      RNode* n = rroot_.get();
      for (auto lv : *levels) {
        // The level is copied into an owned string, because the view points into the message's
        // topic.
        auto& c = n->children[std::string(lv)];
        if (!c) c = std::make_unique<RNode>();
        n = c.get();
      }
      n->msg = msg;
      return base::Ok();
    }
    return clearRetained(*rroot_, *levels, 0);
  }

  base::Status Retained(std::string_view filter, std::vector<PacketPtr>& out) override {
    auto levels = SplitLevels(filter, false);
    if (!levels) return std::unexpected(levels.error());
    std::shared_lock l(rmu_);
    gather(*rroot_, *levels, 0, out);
    return base::Ok();
  }

  base::Result<uint8_t> Subscribe(std::string_view filter, uint8_t qos, const Subscriber& sub) override {
    // QoS, subscriber and filter are all checked before the walk creates nodes, so a refused call
    // leaves the tree unchanged.
    if (qos > 2) return base::Fail(fmt::format("Invalid QoS {}", qos));
    if (!sub) return base::Fail("Subscriber cannot be nil");
    auto levels = SplitLevels(filter, false);
    if (!levels) return std::unexpected(levels.error());
    std::unique_lock l(smu_);
    SNode* n = sroot_.get();
    for (auto lv : *levels) {
      auto& c = n->children[std::string(lv)];
      if (!c) c = std::make_unique<SNode>();
      n = c.get();
    }
    // Shared pointers compare by address, so this finds the same object, not an equal one.
    auto it = std::find(n->subs.begin(), n->subs.end(), sub);
    if (it != n->subs.end()) {
      n->qos[static_cast<size_t>(it - n->subs.begin())] = qos;
    } else {
      n->subs.push_back(sub);
      n->qos.push_back(qos);
    }
    return qos;
  }

  base::Status Subscribers(std::string_view topic, std::vector<Subscriber>& subs, std::vector<uint8_t>& qoss) override {
    // Cleared before the topic is checked, so a refused name leaves both lists empty rather than
    // holding an earlier result.
    subs.clear();
    qoss.clear();
    auto levels = SplitLevels(topic, true);
    if (!levels) return std::unexpected(levels.error());
    std::shared_lock l(smu_);
    match(*sroot_, *levels, 0, subs, qoss);
    return base::Ok();
  }

  base::Status Unsubscribe(std::string_view filter, const Subscriber& sub) override {
    auto levels = SplitLevels(filter, false);
    if (!levels) return std::unexpected(levels.error());
    std::unique_lock l(smu_);
    return unsubscribe(*sroot_, *levels, 0, sub);
  }

 private:
  static void add(const SNode& n, std::vector<Subscriber>& subs, std::vector<uint8_t>& qoss) {
    subs.insert(subs.end(), n.subs.begin(), n.subs.end());
    qoss.insert(qoss.end(), n.qos.begin(), n.qos.end());
  }

  // Follows up to three branches per level. For "a/b" the root offers "#", "+" and "a"; under "a"
  // come "#", "+" and "b", so "a/#", "a/+" and "+/b" are all collected.
  static void match(const SNode& n, const Levels& lv, size_t i, std::vector<Subscriber>& subs,
                    std::vector<uint8_t>& qoss) {
    if (i == lv.size()) {
      add(n, subs, qoss);
      // The name is used up, but a "#" child also matches its parent level: this is how "a/#"
      // receives "a".
      if (auto h = n.children.find("#"); h != n.children.end()) add(*h->second, subs, qoss);
      return;
    }
    // "#" takes all remaining levels, so its subscribers are added without descending further.
    if (auto h = n.children.find("#"); h != n.children.end()) add(*h->second, subs, qoss);
    if (auto p = n.children.find("+"); p != n.children.end()) match(*p->second, lv, i + 1, subs, qoss);
    if (auto e = n.children.find(std::string(lv[i])); e != n.children.end()) match(*e->second, lv, i + 1, subs, qoss);
  }

  static base::Status unsubscribe(SNode& n, const Levels& lv, size_t i, const Subscriber& sub) {
    if (i == lv.size()) {
      if (!sub) {
        n.subs.clear();
        n.qos.clear();
        return base::Ok();
      }
      auto it = std::find(n.subs.begin(), n.subs.end(), sub);
      if (it == n.subs.end()) return base::Fail("No topic found for subscriber");
      // The index comes from an iterator into subs, so qos must be erased first; erasing from subs
      // invalidates that iterator.
      n.qos.erase(n.qos.begin() + (it - n.subs.begin()));
      n.subs.erase(it);
      return base::Ok();
    }
    auto c = n.children.find(std::string(lv[i]));
    if (c == n.children.end()) return base::Fail("No topic found");
    auto st = unsubscribe(*c->second, lv, i + 1, sub);
    // Runs on the way back up, deepest level first. When the last subscriber of "a/b" goes, "b" is
    // erased, then "a" if it has no subscribers or other children. The root itself is never
    // erased.
    if (st && c->second->Empty()) n.children.erase(c);
    return st;
  }

  // Fails only when a level has no node. With just "a/b" retained, clearing "a" succeeds and its
  // node stays, since "b" still hangs below it.
  static base::Status clearRetained(RNode& n, const Levels& lv, size_t i) {
    if (i == lv.size()) {
      n.msg.reset();
      return base::Ok();
    }
    auto c = n.children.find(std::string(lv[i]));
    if (c == n.children.end()) return base::Fail("No topic found");
    auto st = clearRetained(*c->second, lv, i + 1);
    if (st && c->second->Empty()) n.children.erase(c);
    return st;
  }

  static void all(const RNode& n, std::vector<PacketPtr>& out) {
    if (n.msg) out.push_back(n.msg);
    for (const auto& [_, c] : n.children) all(*c, out);
  }

  // Unlike match, the wildcards are in the filter here, so "+" tries each child and "#" takes the
  // whole subtree.
  static void gather(const RNode& n, const Levels& lv, size_t i, std::vector<PacketPtr>& out) {
    if (i == lv.size()) {
      if (n.msg) out.push_back(n.msg);
      return;
    }
    if (lv[i] == "#") {
      // Starts at the current node, not its children, so "a/#" also yields the message retained on
      // "a".
      all(n, out);
    } else if (lv[i] == "+") {
      for (const auto& [_, c] : n.children) gather(*c, lv, i + 1, out);
    } else if (auto c = n.children.find(std::string(lv[i])); c != n.children.end()) {
      gather(*c->second, lv, i + 1, out);
    }
  }

  std::shared_mutex smu_;
  std::unique_ptr<SNode> sroot_ = std::make_unique<SNode>();
  std::shared_mutex rmu_;
  std::unique_ptr<RNode> rroot_ = std::make_unique<RNode>();
};

ProviderRegistry<TopicsProvider>& Registry() {
  static ProviderRegistry<TopicsProvider> r;
  return r;
}

}  // namespace

// The returned views point into the caller's text, which must outlive them. There is at least one
// level even for an empty topic, so the root node never holds a message or subscriber. "a//b"
// gives "a", "" and "b".
base::Result<std::vector<std::string_view>> SplitLevels(std::string_view topic, bool is_name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = topic.find('/', start);
    std::string_view lv = topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    for (size_t i = 0; i < lv.size(); ++i) {
      char ch = lv[i];
      if (is_name && (ch == '+' || ch == '#')) return base::Fail("Topic name must not contain wildcard characters");
      if (ch == '#' && i > 0) return base::Fail("Wildcard character '#' must occupy entire topic level");
      if (ch == '+' && i > 0) return base::Fail("Wildcard character '+' must occupy entire topic level");
      // Catches a wildcard at the front, such as "+a": "+" passes at index 0, then "a" at index 1
      // finds lv[0] to be a wildcard.
      if (i > 0 && (lv[0] == '#' || lv[0] == '+')) {
        return base::Fail("Wildcard characters '#' and '+' must occupy entire topic level");
      }
    }
    if (lv == "#" && !last) return base::Fail("Multi-level wildcard found in topic and it's not at the last level");
    out.push_back(lv);
    if (last) break;
    // After a trailing "/", start equals the length. find then reports no slash and substr returns
    // an empty view, so "a/" ends with the level "".
    start = slash + 1;
  }
  return out;
}

std::shared_ptr<TopicsProvider> NewMemTopics() { return std::make_shared<MemTopics>(); }

void Register(const std::string& name, std::shared_ptr<TopicsProvider> p) { Registry().Register(name, std::move(p)); }

void Unregister(const std::string& name) { Registry().Unregister(name); }

base::Result<Manager> NewManager(const std::string& name) {
  auto p = Registry().Find(name);
  if (!p) return std::unexpected(p.error());
  // The Manager keeps the store alive through its own reference, even once the name is
  // unregistered.
  return Manager(std::move(*p));
}

}  // namespace vaxo::datacollectors::mqttbroker::topics
