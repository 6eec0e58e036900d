// The trace key file and the sealing of trace lines.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "rlog/tracelog/tracelog.h"

namespace vaxo::rlog::tracelog {

using platform::base::Fail;
using platform::base::Ok;

namespace {

// Nonce and tag add 12 + 16 = 28 bytes to each sealed line, so a 100-byte line becomes 128 bytes.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHexSize = 64;

std::string errnoText(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// Returns 0 to 15, or -1 for a character that is no hex digit, so callers must test the sign
// before they combine two digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wipes the key material a string held before it goes back to the allocator.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

// O_NOFOLLOW makes the open itself fail on a symbolic link, so there is no gap between checking
// the path and opening it.
Result<TraceKey> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("opening trace key file", path, errno));
  Wiped text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return Fail(errnoText("reading trace key file", path, err));
    }
    if (n == 0) break;
    text.s.append(buf, static_cast<size_t>(n));
    if (text.s.size() > 1024) break;  // far longer than any key file: read no further
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  // Only trailing blanks and line ends are dropped: 64 digits and a newline make 65 characters,
  // trimmed to the required 64. Blanks in front or in the middle still fail.
  while (!text.s.empty() && (text.s.back() == '\n' || text.s.back() == '\r' || text.s.back() == ' ')) {
    text.s.pop_back();
  }
  TraceKey key{};
  bool ok = text.s.size() == kHexSize;
  // Two digits make one byte, so "a3" gives 10 * 16 + 3 = 163. The loop ends at the first bad
  // pair; what was decoded until then is wiped below and not returned.
  for (size_t i = 0; ok && i < key.size(); ++i) {
    int hi = hexDigit(text.s[2 * i]), lo = hexDigit(text.s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(fmt::format("trace key file {}: not a key of 64 hexadecimal digits", path));
  }
  return key;
}

// Creates the key file with a fresh key, unless a file of that name appears meanwhile.
Status createKey(const std::string& path) {
  TraceKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Fail("no random bytes for the trace key");
  Wiped text;
  // Padding to two digits matters: a byte of 5 must become "05", or the text would be shorter than
  // 64 digits and readKey would refuse it.
  for (uint8_t b : key) text.s += fmt::format("{:02x}", b);
  text.s.push_back('\n');
  OPENSSL_cleanse(key.data(), key.size());

  // O_EXCL makes checking and creating one step, so a key that is already there is not
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();  // made meanwhile by someone else: read theirs
    return Fail(errnoText("creating trace key file", path, errno));
  }
  size_t done = 0;
  int err = 0;
  while (done < text.s.size()) {
    ssize_t n = ::write(fd, text.s.data() + done, text.s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the text, hence the loop. A return of 0 sets no errno and could
    // repeat forever, so it counts as EIO.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The key must reach the disk before lines are sealed with it, because records cannot be opened
  // once their key is lost.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());  // a half-written key would be refused at every later start
    return Fail(errnoText("writing trace key file", path, err));
  }
  return Ok();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<TraceKey> LoadOrCreateKey(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as present: no key is
  // created through it, and readKey then refuses it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(errnoText("checking trace key file", path, errno));
    if (auto made = createKey(path); !made) return Fail(made.error());
  }
  return readKey(path);
}

Result<std::string> encrypt(std::string_view line, const TraceKey& key) {
  // The limit keeps the length within the int that OpenSSL takes and the sealed size within the
  // 32-bit length of a record.
  if (line.size() > (size_t{1} << 30)) return Fail("sealing trace line: line too long");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("sealing trace line: no cipher context");
  std::string out(kNonceSize + line.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one,
  // straight into the start of the output.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Fail("sealing trace line: no random nonce");
  // GCM's standard nonce is 12 bytes, the cipher's default.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
    return Fail("sealing trace line: cipher setup failed");
  }
  int len = 0;
  auto* ct = nonce + kNonceSize;
  if (!line.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(line.data()),
                                         static_cast<int>(line.size())) != 1) {
    return Fail("sealing trace line: encryption failed");
  }
  int tail = 0;
  // The tag can be fetched only after this call. GCM adds no padding, so tail stays 0 and the tag
  // belongs right behind line.size() bytes of ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &tail) != 1) return Fail("sealing trace line: encryption failed");
  if (static_cast<size_t>(len + tail) != line.size()) return Fail("sealing trace line: unexpected length");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + line.size()) != 1) {
    return Fail("sealing trace line: no authentication tag");
  }
  return out;
}

}  // namespace vaxo::rlog::tracelog
