// The cost of the stored password forms at the board's work factor: hashing a new password, checking one
// at sign-in, and checking an older MD5 literal. A whole sign-in adds a token and one durable record write.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "jwtutils/jwtutils.h"
#include "platform/chan/clock.h"
#include "platform/kvdb/kvdb.h"
#include "users/password.h"
#include "users/users.h"

namespace {

namespace users = vaxo::users;

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = users::HashPassword("correct horse battery staple");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  std::string stored = *users::HashPassword("correct horse battery staple");
  for (auto _ : state) benchmark::DoNotOptimize(users::VerifyPassword(stored, "correct horse battery staple"));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyLegacyPassword(benchmark::State& state) {
  const std::string stored = R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f\xc3")";  // MD5 of "admin"
  for (auto _ : state) benchmark::DoNotOptimize(users::VerifyPassword(stored, "admin"));
}
BENCHMARK(BM_VerifyLegacyPassword);

// A whole sign-in: account checks, password, token, and the sign-in time written to the database file.
void BM_SignIn(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "users-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    auto db = vaxo::platform::kvdb::DB::Open(dir + "/u.dat");
    auto tokens = vaxo::jwtutils::Tokens::WithRandomKey(vaxo::platform::chan::SystemClock());
    users::Users u(**tokens);
    u.Open(*(*db)->From("Users"));
    (void)u.CreateAdminUser("root", "correct horse battery staple");
    for (auto _ : state) {
      auto token = u.SignIn("root", "correct horse battery staple");
      if (!token) state.SkipWithError("sign-in failed");
      benchmark::DoNotOptimize(token);
    }
    (void)(*db)->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond);

}  // namespace
