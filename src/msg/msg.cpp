#include "msg/msg.h"

#include <mutex>
#include <vector>

namespace vaxo::msg {

namespace {

// Idle messages beyond this many are freed instead of kept: a burst must not pin its peak memory on a
// board with little of it.
constexpr size_t kMaxIdle = 1024;

struct Pool {
  // Room for every idle message up front: returning one (a deleter, so noexcept) never allocates.
  Pool() { idle.reserve(kMaxIdle); }
  std::mutex mu;
  std::vector<Msg*> idle;
};

Pool& ThePool() {
  // Never destroyed: messages may still be returned by threads that outlive static destruction.
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

Msg::Msg() : Created(Time::Now()) {}

MsgPtr GetMsg() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      Msg* m = pool.idle.back();
      pool.idle.pop_back();
      return MsgPtr(m);
    }
  }
  return MsgPtr(new Msg());
}

void PutMsg(MsgPtr m) { m.reset(); }

void ReturnToPool::operator()(Msg* m) const noexcept {
  if (m == nullptr) return;
  m->Opcode = 0;
  m->SrcID = 0;
  m->DstID = 0;
  m->RspToID = 0;
  m->CtxMap.clear();
  m->DataMap.clear();
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (pool.idle.size() < kMaxIdle) {
      pool.idle.push_back(m);
      return;
    }
  }
  delete m;
}

size_t PoolIdle() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return pool.idle.size();
}

MsgPtr Msg::DeepCopy() const {
  MsgPtr c = GetMsg();
  c->Created = Created;
  c->Opcode = Opcode;
  c->SrcID = SrcID;
  c->DstID = DstID;
  c->RspToID = RspToID;
  c->CtxMap = CtxMap;
  c->DataMap = DataMap;
  return c;
}

const Value* Msg::FindCtx(std::string_view key) const {
  auto it = CtxMap.find(key);
  return it == CtxMap.end() ? nullptr : &it->second;
}

void Msg::SetCtx(std::string_view key, Value v) {
  if (auto it = CtxMap.find(key); it != CtxMap.end()) {
    it->second = std::move(v);
  } else {
    CtxMap.emplace(std::string(key), std::move(v));
  }
}

bool Msg::GetCtxBool(std::string_view key, bool def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsBool() ? v->AsBool() : def;
}

double Msg::GetCtxNum(std::string_view key, double def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsFloat() ? v->AsFloat() : def;
}

std::string Msg::GetCtxString(std::string_view key, const std::string& def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsString() ? v->AsString() : def;
}

Time Msg::GetCtxTimestamp(std::string_view key, Time def) const {
  const Value* v = FindCtx(key);
  return v != nullptr && v->IsTime() ? v->AsTime() : def;
}

}  // namespace vaxo::msg
