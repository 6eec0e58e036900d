// For tests only: a test CA with two server certificates, and the loopback SMTP server of
// testdata/smtpd.py (python3-aiosmtpd) started as a child process.
//
//   smtp::testing::Certs certs(dir);                 // ca.pem, good (localhost), wrong (other.example)
//   smtp::testing::Server srv({"--tls", "starttls", "--cert", certs.good_cert, ...}, dir);
//   srv.port                                         // 0 when it did not start
//   srv.Messages()                                   // the .eml files received so far
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"

extern char** environ;

namespace vaxo::platform::smtp::testing {

// Runs a program with argv and waits for it; its exit status, or -1.
inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Certs {
  std::string ca, good_cert, good_key, wrong_cert, wrong_key;
  bool ok = false;

  explicit Certs(const std::string& dir) {
    namespace fs = std::filesystem;
    ca = dir + "/ca.pem";
    const std::string ca_key = dir + "/ca.key";
    auto ec = [](const std::string& key) {
      return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
    };
    std::vector<std::string> mk = {"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=Vaxo Test CA",
                                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign",
                                   "-out", ca};
    auto k = ec(ca_key);
    mk.insert(mk.begin() + 3, k.begin(), k.end());
    if (Run(mk) != 0) return;
    if (!leaf(dir, "good", "localhost", ca_key, &good_cert, &good_key)) return;
    if (!leaf(dir, "wrong", "other.example", ca_key, &wrong_cert, &wrong_key)) return;
    ok = true;
  }

  bool leaf(const std::string& dir, const std::string& name, const std::string& host, const std::string& ca_key,
            std::string* cert, std::string* key) {
    *cert = dir + "/" + name + ".pem";
    *key = dir + "/" + name + ".key";
    const std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=DNS:" << host << "\n";
    if (Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", *key,
             "-subj", "/CN=" + host, "-out", csr}) != 0) {
      return false;
    }
    return Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", *cert}) == 0;
  }
};

class Server {
 public:
  // Starts testdata/smtpd.py (found beside this header: `script`) writing into `outdir`.
  Server(const std::string& script, std::vector<std::string> args, const std::string& outdir) : outdir_(outdir) {
    std::filesystem::create_directories(outdir);
    int fds[2];
    if (pipe(fds) != 0) return;
    // The system interpreter: python3-aiosmtpd is installed for it.
    std::vector<std::string> all = {"/usr/bin/python3", script, "--outdir", outdir};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    // The port on the first line; the read is bounded by the child ending (EOF) or printing it.
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port = std::atoi(line.c_str());
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The .eml files received so far, in order, each with its .json beside it.
  std::vector<std::string> Messages(std::vector<std::string>* meta = nullptr) const {
    std::vector<std::string> out;
    for (int i = 1;; ++i) {
      const std::string base = outdir_ + "/" + std::to_string(i);
      std::ifstream f(base + ".eml");
      if (!f) break;
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back(ss.str());
      if (meta != nullptr) {
        std::ifstream m(base + ".json");
        std::stringstream ms;
        ms << m.rdbuf();
        meta->push_back(ms.str());
      }
    }
    return out;
  }

  // Waits for `n` messages.
  bool WaitMessages(size_t n) const {
    return platform::testing::Eventually([&] { return Messages().size() >= n; });
  }

  int port = 0;

 private:
  std::string outdir_;
  pid_t pid_ = 0;
};

}  // namespace vaxo::platform::smtp::testing
