// The per-user registry of the latest issue time, the grace for replaced tokens, and the process's state.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "jwtutils/jwtutils.h"

namespace vaxo::jwtutils {

// Grace entries under their own lock, with the sweeper that drops expired ones. The sweeper holds the
// cache only weakly, so a run that comes after the Tokens object is gone does nothing.
struct Tokens::GraceCache {
  std::mutex mu;
  std::map<std::string, Grace, std::less<>> entries;
  bool stopped = false;
  chan::Timer timer;

  static void Arm(const std::shared_ptr<GraceCache>& cache, chan::Clock& clock) {
    std::weak_ptr<GraceCache> weak = cache;
    chan::Timer t = clock.AfterFunc(kGraceSweep, [weak, &clock] {
      auto self = weak.lock();
      if (!self) return;
      base::Duration now = clock.Steady();
      {
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
        std::erase_if(self->entries, [&](const auto& e) { return e.second.expires <= now; });
      }
      Arm(self, clock);
    });
    std::lock_guard lock(cache->mu);
    if (cache->stopped) {
      t.Stop();
      return;
    }
    cache->timer = t;
  }
};

Tokens::Tokens(std::string signing_key, chan::Clock& clock)
    : key_(std::move(signing_key)), clock_(clock), grace_(std::make_shared<GraceCache>()) {
  GraceCache::Arm(grace_, clock_);
}

Tokens::~Tokens() {
  chan::Timer timer;
  {
    std::lock_guard lock(grace_->mu);
    grace_->stopped = true;
    timer = grace_->timer;
  }
  timer.Stop();
  // The key lives only in memory; do not leave it behind in freed memory either.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

base::Result<std::unique_ptr<Tokens>> Tokens::WithRandomKey(chan::Clock& clock) {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return base::Fail("cannot draw a random jwt signing key");
  }
  auto tokens = std::make_unique<Tokens>(key, clock);
  OPENSSL_cleanse(key.data(), key.size());
  return tokens;
}

base::Result<std::string> Tokens::GenerateToken(std::string_view id, bool admin, int64_t iat,
                                                base::Duration lifetime) {
  int64_t exp = clock_.Now().Add(lifetime).UnixSec();
  base::ValueMap claims;
  claims["id"] = base::Value(id);
  claims["role"] = base::Value(admin);
  claims["iat"] = base::Value(iat);
  claims["exp"] = base::Value(exp);
  auto token = SignHS256(claims, key_);
  if (!token) return token;

  std::unique_lock lock(mu_);
  auto it = latest_.find(id);
  std::lock_guard grace_lock(grace_->mu);
  if (it == latest_.end()) {
    // A first token, or the first after the user was forgotten: no earlier token may pass again, so no
    // grace is opened (forgetting a user dropped its grace too).
    latest_.emplace(std::string(id), iat);
    return token;
  }
  int64_t previous = it->second;
  it->second = iat;
  base::Duration now = clock_.Steady();
  Grace grace{previous, now + kGrace};
  // A grace still open keeps its older floor, so tokens it was letting through keep passing; one that has
  // ended is not revived.
  if (auto g = grace_->entries.find(id); g != grace_->entries.end()) {
    if (g->second.expires > now && g->second.floor < grace.floor) grace.floor = g->second.floor;
    g->second = grace;
  } else {
    grace_->entries.emplace(std::string(id), grace);
  }
  return token;
}

void Tokens::DeleteJWTUser(std::string_view id) {
  std::unique_lock lock(mu_);
  if (auto it = latest_.find(id); it != latest_.end()) latest_.erase(it);
  std::lock_guard grace_lock(grace_->mu);
  if (auto g = grace_->entries.find(id); g != grace_->entries.end()) grace_->entries.erase(g);
}

void Tokens::ClearJWTUsers() {
  std::unique_lock lock(mu_);
  latest_.clear();
  std::lock_guard grace_lock(grace_->mu);
  grace_->entries.clear();
}

bool Tokens::ValidateTokenNotBefore(const Token& token) const {
  auto iat_it = token.claims.find("iat");
  auto id_it = token.claims.find("id");
  if (iat_it == token.claims.end() || id_it == token.claims.end() || !id_it->second.IsString()) return false;
  double iat_f = 0;
  if (!iat_it->second.ToDouble(&iat_f) || !(iat_f > -9.2e18 && iat_f < 9.2e18)) return false;
  int64_t iat = static_cast<int64_t>(iat_f);
  const std::string& id = id_it->second.AsString();

  std::shared_lock lock(mu_);
  auto it = latest_.find(id);
  if (it == latest_.end()) return false;
  if (iat >= it->second) return true;
  std::lock_guard grace_lock(grace_->mu);
  auto g = grace_->entries.find(id);
  return g != grace_->entries.end() && g->second.expires > clock_.Steady() && iat >= g->second.floor;
}

Tokens& Default() {
  // Destroyed at exit: its grace sweeper's timer is stopped and the key wiped.
  static const std::unique_ptr<Tokens> tokens = [] {
    auto made = Tokens::WithRandomKey(chan::SystemClock());
    if (!made) {
      std::fprintf(stderr, "jwtutils: %s\n", made.error().what());
      std::abort();
    }
    return std::move(*made);
  }();
  return *tokens;
}

base::Result<std::string> GenerateToken(std::string_view id, bool admin, int64_t iat,
                                        base::Duration lifetime) {
  return Default().GenerateToken(id, admin, iat, lifetime);
}

void DeleteJWTUser(std::string_view id) { Default().DeleteJWTUser(id); }

void ClearJWTUsers() { Default().ClearJWTUsers(); }

bool ValidateTokenNotBefore(const Token& token) { return Default().ValidateTokenNotBefore(token); }

}  // namespace vaxo::jwtutils
