// gzip (RFC 1952) for hour files: a stream that reads an hour file, plain or compressed, and a writer
// that compresses into a File.
//
// A compressed hour file may hold several gzip members one after the other (the compression appends a
// member when lines for an hour arrive after the hour was compressed); they read as one stream.
//
// Neither is synchronised: each object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tsmem/internal/disk/fs.h"

namespace vaxo::tsmem::internal::disk {

// The text of a damaged compressed stream ("gzip: invalid header", "gzip: unexpected end of data").
extern const base::Error ErrGzipHeader;     // "gzip: invalid header"
extern const base::Error ErrGzipCorrupt;    // "gzip: invalid compressed data"
extern const base::Error ErrGzipTruncated;  // "gzip: unexpected end of data"

// An hour file opened for reading through a 4096-byte buffer (decompressed when opened as gzip). The
// stream fails (bad()) on an input/output error or damaged compressed data; Err() then says why.
class hourFileReader final : public std::streambuf {
 public:
  // Opens `path`; with `gzip`, the first member's header must be there and valid. Errors:
  // "open <path>: <cause>", "read <path>: <cause>", ErrGzipHeader. The caller owns the reader.
  static base::Result<std::unique_ptr<hourFileReader>> Open(const std::string& path, bool gzip);

  hourFileReader(const hourFileReader&) = delete;
  hourFileReader& operator=(const hourFileReader&) = delete;
  ~hourFileReader() override;

  // The decompressed bytes, read from the start once.
  std::istream& Stream() { return stream_; }
  // Reads up to `n` bytes into `dst`; 0 at the end or after a failure (see Err).
  size_t Read(char* dst, size_t n);
  // Why the reading ended early, or nothing.
  const std::optional<base::Error>& Err() const { return err_; }
  // The offsets in the decompressed stream at which the gzip members read so far begin (0 first); all
  // of them once the stream has been read to its end. Empty for a plain file.
  const std::vector<int64_t>& MemberStarts() const { return memberStarts_; }

 protected:
  int_type underflow() override;

 private:
  hourFileReader(int fd, std::string path, bool gzip);
  base::Status init();
  // Fills out_ with the next decompressed (or plain) bytes; false at the end or on a failure.
  bool fill();
  bool fillRaw();

  int fd_;
  std::string path_;
  bool gzip_;
  struct zstate;
  std::unique_ptr<zstate> z_;
  std::unique_ptr<char[]> in_;   // compressed input
  size_t inLen_ = 0;
  size_t inPos_ = 0;
  bool inEOF_ = false;
  bool memberEnded_ = false;
  int64_t produced_ = 0;  // decompressed bytes so far
  std::vector<int64_t> memberStarts_;
  std::unique_ptr<char[]> out_;  // the 4096-byte buffer the stream reads from
  std::optional<base::Error> err_;
  std::istream stream_;
};

// Compresses into `out` as one gzip member with no file name and no time in its header.
class gzipWriter {
 public:
  // `out` is borrowed and must outlive the writer. `level` 1 (fastest) to 9. Error: "gzip: <zlib text>".
  static base::Result<std::unique_ptr<gzipWriter>> New(File& out, int level);

  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;
  ~gzipWriter();

  // Compresses `data`, writing compressed bytes to the file as its buffer fills. Errors: the file's.
  base::Status Write(std::string_view data);
  // Ends the member (the trailer with CRC-32 and length) and writes what is left. Later calls fail.
  base::Status Finish();

 private:
  explicit gzipWriter(File& out);
  base::Status pump(int flush);

  File& out_;
  struct zstate;
  std::unique_ptr<zstate> z_;
  std::unique_ptr<char[]> buf_;
  bool finished_ = false;
};

}  // namespace vaxo::tsmem::internal::disk
