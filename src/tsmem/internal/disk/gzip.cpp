/*
 * Reads hour files, plain or gzip, as one stream of bytes, and compresses bytes into a File as one
 * gzip member. On the reading side, raw input is inflated into a small buffer that serves both the
 * standard stream and direct reads, so the two share one position and can be mixed. An error, once
 * met, is kept and ends the reading for good. On the writing side, input passes through one loop
 * that hands each batch of compressed bytes to the File. Finish must be called to complete the
 * member; the File is neither synced nor closed here.
 */
#include "tsmem/internal/disk/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vaxo::tsmem::internal::disk {

// These are returned as they are, without the path, so a caller that wants the file named adds it.
const base::Error ErrGzipHeader = base::Error::Sentinel("gzip: invalid header");
const base::Error ErrGzipCorrupt = base::Error::Sentinel("gzip: invalid compressed data");
const base::Error ErrGzipTruncated = base::Error::Sentinel("gzip: unexpected end of data");

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr size_t kInputBuffer = 16384;
constexpr size_t kWriteBuffer = 32768;
// inflate/deflate with a gzip wrapper and the largest window.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

// Thrown by underflow only, so that the stream turns it into bad(); never leaves this file.
struct streamFailed {};

base::Error GzipPathErr(std::string_view op, std::string_view path, int errnum) {
  base::Error cause = ErrnoError(errnum);
  return base::Error(fmt::format("{} {}: {}", op, path, cause.Text()), cause);
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------------------

struct hourFileReader::zstate {
  // live is set once zlib's init has succeeded, so the destructor ends no stream that was never
  // set up.
  z_stream s{};
  bool live = false;
};

hourFileReader::hourFileReader(int fd, std::string path, bool gzip)
    : fd_(fd), path_(std::move(path)), gzip_(gzip), out_(new char[kReadBuffer]), stream_(this) {
  // An empty get area makes the first read go through underflow or fill.
  setg(out_.get(), out_.get(), out_.get());
  if (gzip_) {
    z_ = std::make_unique<zstate>();
    in_.reset(new char[kInputBuffer]);
  }
}

hourFileReader::~hourFileReader() {
  if (z_ && z_->live) inflateEnd(&z_->s);
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<hourFileReader>> hourFileReader::Open(const std::string& path, bool gzip) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(GzipPathErr("open", path, errno));
  // From here the reader owns the descriptor, so a failed init closes it on the way out.
  std::unique_ptr<hourFileReader> r(new hourFileReader(fd, path, gzip));
  if (gzip) {
    if (auto st = r->init(); !st) return base::Fail(st.error());
  }
  return r;
}

base::Status hourFileReader::init() {
  if (inflateInit2(&z_->s, kGzipWindowBits) != Z_OK) return base::Fail(ErrGzipCorrupt);
  z_->live = true;
  // The first member is recorded here; fill adds the later ones as it meets them.
  memberStarts_.push_back(0);
  // The header must be readable now, as a file with a bad header is skipped before any row is read.
  if (!fillRaw()) return base::Fail(err_ ? *err_ : ErrGzipHeader);
  const auto* b = reinterpret_cast<const unsigned char*>(in_.get());
  // Ten bytes is the fixed part of a gzip header: two magic bytes, then the method, where 8 is
  // deflate. This only peeks: inPos_ stays 0, so inflate parses the same bytes again.
  if (inLen_ < 10 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) return base::Fail(ErrGzipHeader);
  return base::Ok();
}

// Overwrites in_ from its start, so it may be called only when all earlier input has been used.
// False means the end of the file or, with err_ set, a failed read.
bool hourFileReader::fillRaw() {
  if (inEOF_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, in_.get(), kInputBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = GzipPathErr("read", path_, errno);
      return false;
    }
    if (n == 0) {
      inEOF_ = true;
      return false;
    }
    inLen_ = static_cast<size_t>(n);
    inPos_ = 0;
    return true;
  }
}

bool hourFileReader::fill() {
  if (err_) return false;
  if (!gzip_) {
    for (;;) {
      ssize_t n = ::read(fd_, out_.get(), kReadBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = GzipPathErr("read", path_, errno);
        return false;
      }
      // At the end of a plain file n is 0, which leaves the get area empty and returns false.
      setg(out_.get(), out_.get(), out_.get() + n);
      return n > 0;
    }
  }
  z_stream& s = z_->s;
  for (;;) {
    // Input left over from the last turn is used up before more is read, as one block may hold the
    // end of one member and the start of the next.
    if (inPos_ == inLen_ && !fillRaw()) {
      if (err_) return false;
      // The end of the file: fine between members, damage inside one.
      if (!memberEnded_) err_ = ErrGzipTruncated;
      return false;
    }
    if (memberEnded_) {
      // Another member follows the one that ended.
      inflateReset(&s);
      memberEnded_ = false;
      // produced_ is the total before this member: after a first member of 5000 bytes, the list
      // becomes 0, 5000.
      memberStarts_.push_back(produced_);
    }
    s.next_in = reinterpret_cast<Bytef*>(in_.get() + inPos_);
    s.avail_in = static_cast<uInt>(inLen_ - inPos_);
    s.next_out = reinterpret_cast<Bytef*>(out_.get());
    s.avail_out = static_cast<uInt>(kReadBuffer);
    int rc = inflate(&s, Z_NO_FLUSH);
    // inflate may stop early, at a member's end or with the output full; the rest waits for the
    // next turn.
    inPos_ = inLen_ - s.avail_in;
    const size_t produced = kReadBuffer - s.avail_out;
    produced_ += static_cast<int64_t>(produced);
    if (rc == Z_STREAM_END) {
      // The next member is not begun until more input is seen, so a file that ends here ends
      // cleanly.
      memberEnded_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = rc == Z_DATA_ERROR ? ErrGzipCorrupt : ErrGzipTruncated;
      return false;
    }
    // A turn may yield nothing, for example when the input held just header bytes. Returning true
    // then would let underflow read from an empty area, so the loop goes on.
    if (produced > 0) {
      setg(out_.get(), out_.get(), out_.get() + produced);
      return true;
    }
  }
}

hourFileReader::int_type hourFileReader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (fill()) return traits_type::to_int_type(*gptr());
  if (err_) throw streamFailed{};  // the stream catches it and sets bad()
  return traits_type::eof();
}

size_t hourFileReader::Read(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Calls fill directly rather than underflow, so a failure ends the loop with what was copied
    // so far and throws nothing.
    if (gptr() == egptr() && !fill()) break;
    const size_t k = std::min(n - got, static_cast<size_t>(egptr() - gptr()));
    std::memcpy(dst + got, gptr(), k);
    // k is at most the 4096 bytes of the buffer, so the cast to int cannot overflow.
    gbump(static_cast<int>(k));
    got += k;
  }
  return got;
}

// ---- Writing ---------------------------------------------------------------------------------------------

struct gzipWriter::zstate {
  z_stream s{};
  bool live = false;
};

gzipWriter::gzipWriter(File& out) : out_(out), z_(std::make_unique<zstate>()), buf_(new char[kWriteBuffer]) {}

gzipWriter::~gzipWriter() {
  if (z_->live) deflateEnd(&z_->s);
}

base::Result<std::unique_ptr<gzipWriter>> gzipWriter::New(File& out, int level) {
  std::unique_ptr<gzipWriter> w(new gzipWriter(out));
  // zlib's own gzip header carries no file name and a time of 0.
  int rc = deflateInit2(&w->z_->s, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  // live is still false here, so the destructor leaves the stream alone.
  if (rc != Z_OK) return base::Fail(base::Error(fmt::format("gzip: {}", zError(rc))));
  w->z_->live = true;
  return w;
}

// Runs deflate until it has taken all the input or, with Z_FINISH, until the trailer is out.
// Because the input is used up on return, the caller's bytes need not outlive the call.
base::Status gzipWriter::pump(int flush) {
  z_stream& s = z_->s;
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buf_.get());
    s.avail_out = static_cast<uInt>(kWriteBuffer);
    int rc = deflate(&s, flush);
    if (rc == Z_STREAM_ERROR) return base::Fail(base::Error(fmt::format("gzip: {}", zError(rc))));
    const size_t n = kWriteBuffer - s.avail_out;
    if (n > 0) {
      if (auto r = out_.Write(std::string_view(buf_.get(), n)); !r.status) return r.status;
    }
    // Finishing ends on Z_STREAM_END alone. Otherwise, room left in the buffer shows that deflate
    // has no more to give; an exactly full buffer needs another turn, which may produce nothing.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return base::Ok();
    } else if (s.avail_out != 0) {
      return base::Ok();
    }
  }
}

base::Status gzipWriter::Write(std::string_view data) {
  if (finished_) return base::Fail(base::Error("gzip: write after finish"));
  z_stream& s = z_->s;
  while (!data.empty()) {
    // avail_in is 32 bits wide: feed large inputs in slices.
    const size_t k = std::min<size_t>(data.size(), size_t{1} << 30);
    // zlib's field is not const, but deflate does not change its input.
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(k);
    if (auto st = pump(Z_NO_FLUSH); !st) return st;
    // An input of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB, all in the same member.
    data.remove_prefix(k);
  }
  return base::Ok();
}

base::Status gzipWriter::Finish() {
  if (finished_) return base::Fail(base::Error("gzip: write after finish"));
  // Set before the pump, so a Finish that failed cannot be tried again on a half-written member.
  finished_ = true;
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  return pump(Z_FINISH);
}

}  // namespace vaxo::tsmem::internal::disk
