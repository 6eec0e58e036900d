/*
 * Answers requests for files, from disk or from memory, and converts the HTTP dates that
 * conditional requests compare. The handlers from ServeDir and ServeEmbedded pass the request
 * through RequestedPath, find the file and, unless an entity tag settles the matter first, let
 * Plan choose between 200, 206, 304 and 416. Plan returns either a response still to be filled
 * with the chosen Bounds, or nullopt with the finished answer in *done, so callers test the
 * optional before they attach content. A disk answer carries a descriptor with offset and length,
 * an in-memory one carries the bytes in its body. SinglePage uses none of this and gives the same
 * page for every path.
 */
#include "platform/http/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/http/open_file.h"

namespace vaxo::platform::http {

// Owns the descriptor. A negative one is tolerated, because ServeDiskFile builds an OpenFile
// straight from the result of dup and tests it only afterwards.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, in 64-bit arithmetic.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and the month formula
  // needs no leap case. January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the division round
  // down instead of toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: y is 1969, era
  // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and March-based years. Day 0 gives doe 135080,
// yoe 369, doy 306 and mp 10, which is day 1 of month 1, and the year is moved up from 1969 to
// 1970 because the month is January.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far within the era, so that dividing by 365 gives the exact
  // year; the last term keeps the final day of the era in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Begins with Thursday because day 0, 1970-01-01, was one; FormatHTTPDate indexes it by days
// modulo 7.
constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `digits` decimal digits off the front of `s`. On failure neither `s` nor *out
// changes. There is no overflow check: the callers here ask for at most four digits.
bool ReadNumber(std::string_view& s, size_t digits, int64_t* out) {
  if (s.size() < digits) return false;
  int64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  *out = v;
  return true;
}

bool Expect(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Matches the English three-letter name with exact case and gives the month as 1 to 12.
bool ReadMonth(std::string_view& s, unsigned* month) {
  for (unsigned i = 0; i < 12; ++i) {
    if (s.starts_with(kMonths[i])) {
      s.remove_prefix(3);
      *month = i + 1;
      return true;
    }
  }
  return false;
}

// Reads "hh:mm:ss". The outputs are already written when the range test fails, so they mean
// something only after true. Second 60 is let through for leap seconds, and 23:59:60 comes out as
// the same Unix time as the next midnight.
bool ReadClock(std::string_view& s, int64_t* h, int64_t* mi, int64_t* se) {
  return ReadNumber(s, 2, h) && Expect(s, ":") && ReadNumber(s, 2, mi) && Expect(s, ":") && ReadNumber(s, 2, se) &&
         *h < 24 && *mi < 60 && *se < 61;
}

// A span of bytes within a file: where it starts and how many there are, unlike the inclusive last
// position used in the Range header.
struct Bounds {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The one range of a "Range" value, or nullopt when the value is not a single satisfiable range
// (`*several` set when it names more than one).
std::optional<Bounds> ParseRange(std::string_view v, uint64_t size, bool* several) {
  *several = false;
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) {
    *several = true;
    return std::nullopt;
  }
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, uint64_t* out) {
    // Nineteen digits always fit in 64 unsigned bits, so the loop below cannot overflow; longer
    // numbers are refused.
    if (t.empty() || t.size() > 19) return false;
    uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last n bytes
    if (!number(b, &last) || last == 0 || size == 0) return std::nullopt;
    // Asking for more than there is gives the whole file. With size 1000, "-200" yields offset 800
    // and length 200, and "-5000" yields offset 0 and length 1000.
    if (last > size) last = size;
    return Bounds{size - last, last};
  }
  // A start at or past the end cannot be satisfied. This also turns down every start for an empty
  // file, so size - 1 below cannot wrap.
  if (!number(a, &first) || first >= size) return std::nullopt;
  if (b.empty()) return Bounds{first, size - first};
  if (!number(b, &last) || last < first) return std::nullopt;
  // The end position is inclusive and may lie past the file. With size 1000, "900-1999" is cut to
  // 999 and gives offset 900 and length 100.
  if (last >= size) last = size - 1;
  return Bounds{first, last - first + 1};
}

// Headers and status for serving `size` bytes last modified at `mod_time`; `range` receives the part to
// send. Returns nullopt when the answer is complete already (304, 416).
std::optional<Response> Plan(const Request& req, std::string_view name, int64_t mod_time, uint64_t size,
                             std::string_view head, Bounds* range, Response* done) {
  Response r;
  r.headers.Set("Accept-Ranges", "bytes");
  if (mod_time > 0) r.headers.Set("Last-Modified", FormatHTTPDate(mod_time));
  // A mod_time of 0 means the time is unknown, so no date can lead to a 304. A missing or
  // unreadable If-Modified-Since parses to nullopt and is passed over in the same way.
  if (mod_time > 0 && (req.method == "GET" || req.method == "HEAD")) {
    if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since")); ims && mod_time <= *ims) {
      r.status = 304;
      *done = std::move(r);
      return std::nullopt;
    }
  }
  r.headers.Set("Content-Type", ContentTypeFor(name, head));
  *range = Bounds{0, size};
  std::string_view want = req.Header("Range");
  if (!want.empty() && (req.method == "GET" || req.method == "HEAD")) {
    // A Range with an If-Range date that is not the file's own applies to an older copy: send all.
    std::string_view if_range = req.Header("If-Range");
    // An entity tag in If-Range does not parse as a date, so it never equals mod_time and the
    // whole file is sent.
    bool applies = if_range.empty() || (mod_time > 0 && ParseHTTPDate(if_range) == mod_time);
    if (applies) {
      bool several = false;
      auto b = ParseRange(want, size, &several);
      if (b) {
        *range = *b;
        r.status = 206;
        // Content-Range names the last byte inclusively: offset 900 and length 100 of 1000 become
        // "bytes 900-999/1000". The length is at least 1 here, as ParseRange returns no empty
        // span.
        r.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", b->offset, b->offset + b->length - 1, size));
      } else if (!several) {
        // Starts from a fresh error response, so the file's own Last-Modified and Content-Type are
        // not carried into the 416.
        Response e = StatusError(416);
        e.headers.Set("Content-Range", fmt::format("bytes */{}", size));
        *done = std::move(e);
        return std::nullopt;
      }
    }
  }
  return r;
}

// The path that a file handler serves for `req`, cleaned; nullopt for an undecodable path.
std::optional<std::string> RequestedPath(const Request& req) {
  const std::string* wild = FindParam(req.params, "*");
  std::string_view raw = wild != nullptr ? std::string_view(*wild) : std::string_view(req.path);
  auto decoded = PathUnescape(raw);
  // A NUL byte would end the path early at the C calls that take c_str(), so the file opened would
  // differ from the name that was checked.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  // Cleaning comes after decoding, so an escaped ".." is resolved like a plain one. The added
  // slash makes a "*" value without a leading slash absolute.
  return CleanPath("/" + *decoded);
}

// Resolves symlinks and dots through the file system. The path must exist, so a missing file
// already ends here as nullopt.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Both paths must be canonical. The slash test keeps "/srv/app2" from counting as inside
// "/srv/app"; the index is valid because a longer path is the only case left after the equality
// test. The root "/" is handled first since it already ends in the slash that is looked for.
bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

Response ServeDiskFile(const Request& req, const std::string& root, const FileOptions& o) {
  auto rel = RequestedPath(req);
  if (!rel) return StatusError(404);
  // The folder is resolved anew for each request, so a relative root follows the current
  // directory. realpath fails on an empty string, hence the ".".
  auto base = RealPath(root.empty() ? std::string(".") : root);
  if (!base) return StatusError(404);
  auto canon = RealPath(*base + (*rel == "/" ? std::string() : *rel));
  if (!canon || !Inside(*canon, *base)) return StatusError(404);
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0) return StatusError(404);
  if (S_ISDIR(st.st_mode)) {
    canon = RealPath(*canon + "/" + o.index);
    // Checked again because the index file may itself be a symlink that leads out of the folder.
    if (!canon || !Inside(*canon, *base)) return StatusError(404);
  }
  // The path is canonical, so its last part is not a symlink unless it was replaced since;
  // O_NOFOLLOW makes the open fail in that case.
  int fd = ::open(canon->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return StatusError(404);
  auto file = std::make_shared<OpenFile>(fd, 0, 0);  // owns fd from here
  // Size and time are taken from the opened descriptor, not from the earlier stat by path, so they
  // describe the file that will be sent. An index that is itself a folder fails the regular-file
  // test and gets 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return StatusError(404);
  char head[512];
  // Reads at a fixed position and leaves the file offset alone, which the duplicate made below
  // shares. A failed read only leaves the sample empty.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  std::string_view head_view(head, n > 0 ? static_cast<size_t>(n) : 0);

  Bounds range;
  Response done;
  auto r = Plan(req, *canon, static_cast<int64_t>(st.st_mtime), static_cast<uint64_t>(st.st_size), head_view,
                &range, &done);
  if (!r) return done;
  // `file` closes its descriptor when this function returns, so the response gets a duplicate of
  // its own that stays open until it is done with.
  r->file = std::make_shared<OpenFile>(::dup(fd), range.offset, range.length);
  if (r->file->fd() < 0) return StatusError(500);
  return std::move(*r);
}

bool AcceptsHTML(std::string_view accept) {
  if (accept.empty()) return true;
  return accept.find("text/html") != std::string_view::npos || accept.find("text/*") != std::string_view::npos ||
         accept.find("*/*") != std::string_view::npos;
}

// A guess at whether a sample is text: it checks lead and continuation bytes and refuses control
// characters other than tab, line feed, form feed and carriage return. An empty sample counts as
// text.
bool ValidUTF8Text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')) return false;
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) return false;
    // The callers pass at most the first 512 bytes, so a three-byte character that starts at byte
    // 511 is incomplete without being wrong.
    if (i + len > s.size()) return true;  // a character cut by the end of the sample
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Keeps a stack of segments that ".." pops, and ignores ".." when the stack is empty.
// "/a/./b//../c/" leaves a and c, giving "/a/c".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string ContentTypeFor(std::string_view name, std::string_view head) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".zip", "application/zip"},
  };
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension, and
  // "x.tar.gz" is looked up as ".gz".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (auto it = kTypes.find(ext); it != kTypes.end()) return std::string(it->second);
  }
  return ValidUTF8Text(head) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

std::string FormatHTTPDate(int64_t t) {
  // Rounds down for times before 1970 so that secs stays within 0 to 86399. For t = -1, days is -1
  // and secs 86399, which prints as Wed, 31 Dec 1969 23:59:59 GMT.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  int64_t wd = days % 7;
  if (wd < 0) wd += 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<size_t>(wd)], d, kMonths[m - 1], y,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

// The comma tells the two forms with a leading weekday field from asctime, and the character after
// the day number tells those two apart. The weekday is skipped without being compared to the date.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  int64_t y = 0, d = 0, h = 0, mi = 0, se = 0;
  unsigned mo = 0;
  std::string_view t = s;
  size_t comma = t.find(',');
  if (comma != std::string_view::npos) {
    t.remove_prefix(comma + 1);
    if (!Expect(t, " ")) return std::nullopt;
    if (t.size() > 2 && t[2] == ' ') {  // IMF-fixdate: 02 Jan 2006 15:04:05 GMT
      if (!ReadNumber(t, 2, &d) || !Expect(t, " ") || !ReadMonth(t, &mo) || !Expect(t, " ") || !ReadNumber(t, 4, &y) ||
          !Expect(t, " ") || !ReadClock(t, &h, &mi, &se) || t != " GMT") {
        return std::nullopt;
      }
    } else {  // RFC 850: 02-Jan-06 15:04:05 GMT
      if (!ReadNumber(t, 2, &d) || !Expect(t, "-") || !ReadMonth(t, &mo) || !Expect(t, "-") || !ReadNumber(t, 2, &y) ||
          !Expect(t, " ") || !ReadClock(t, &h, &mi, &se) || t != " GMT") {
        return std::nullopt;
      }
      // Two-digit years pivot at 70: 69 is read as 2069 and 70 as 1970.
      y += y < 70 ? 2000 : 1900;
    }
  } else {  // asctime: Mon Jan  2 15:04:05 2006
    // An empty text ends here, so callers can pass the value of an absent header directly. The
    // four characters dropped next are the weekday and its space.
    if (t.size() < 4) return std::nullopt;
    t.remove_prefix(4);
    if (!ReadMonth(t, &mo) || !Expect(t, " ")) return std::nullopt;
    // asctime pads a one-digit day with a second space, as in "Jan  2".
    if (t.starts_with(' ')) {
      t.remove_prefix(1);
      if (!ReadNumber(t, 1, &d)) return std::nullopt;
    } else if (!ReadNumber(t, 2, &d)) {
      return std::nullopt;
    }
    if (!Expect(t, " ") || !ReadClock(t, &h, &mi, &se) || !Expect(t, " ") || !ReadNumber(t, 4, &y) || !t.empty()) {
      return std::nullopt;
    }
  }
  if (d < 1 || d > 31) return std::nullopt;
  return DaysFromCivil(y, mo, static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
}

// The range from Plan lies within data.size(), so the casts to size_t lose nothing. As with disk
// files, the first 512 bytes serve as the sample for the content type.
Response ServeContent(const Request& req, std::string_view name, int64_t mod_time, std::string_view data) {
  Bounds range;
  Response done;
  auto r = Plan(req, name, mod_time, data.size(), data.substr(0, 512), &range, &done);
  if (!r) return done;
  r->body.assign(data.substr(static_cast<size_t>(range.offset), static_cast<size_t>(range.length)));
  return std::move(*r);
}

Handler ServeDir(std::string root, FileOptions options) {
  // The handler owns its copies of root and options, and its captures are const, so calls share no
  // state that changes.
  return [root = std::move(root), options = std::move(options)](Request& req) {
    return ServeDiskFile(req, root, options);
  };
}

namespace {

// Whether an "If-None-Match" list names `etag` (weak comparison) or is "*".
bool NoneMatch(std::string_view list, std::string_view etag) {
  // Weak comparison drops the W/ mark on both sides, so W/"b" in the list matches an etag of "b".
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "*" || (!t.empty() && opaque(t) == opaque(etag))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Walks the header with plain indexes rather than string_view::find: g++ 12 at -O3 on 32-bit ARM cannot see
// that the searched rest is bounded once find is inlined here, and reports a memchr of 4 GiB
// (-Wstringop-overread). The result is the same: any "gzip" not refused by a zero quality accepts it.
bool AcceptsGzip(std::string_view accept) {
  constexpr std::string_view kGzip = "gzip";
  const size_t n = accept.size();
  for (size_t pos = 0; pos + kGzip.size() <= n; ++pos) {
    if (accept.compare(pos, kGzip.size(), kGzip) != 0) continue;
    // The parameters run from after the name to the next comma: "gzip;q=0" (also "q=0.0") refuses it.
    size_t i = pos + kGzip.size();
    size_t end = i;
    while (end < n && accept[end] != ',') ++end;
    // Looks for "q=" among the parameters of this entry alone; an entry without one accepts gzip.
    size_t q = i;
    while (q + 1 < end && !(accept[q] == 'q' && accept[q + 1] == '=')) ++q;
    if (q + 1 >= end) return true;
    size_t v = q + 2;
    // Zero means a leading 0 followed by nothing but dots, zeros and spaces: "0.0" refuses, while
    // the 5 in "0.5" clears the flag and accepts.
    bool zero = v < end && accept[v] == '0';
    for (size_t c = zero ? v + 1 : v; c < end; ++c) {
      if (accept[c] != '.' && accept[c] != '0' && accept[c] != ' ') zero = false;
    }
    if (!zero) return true;
    // Goes on after the refused name, as a later entry may still accept gzip. The loop's own
    // increment brings pos to i.
    pos = i - 1;
  }
  return false;
}

}  // namespace

Response ServeEmbeddedFile(const Request& req, std::string_view name, const EmbeddedFile& file,
                           const FileOptions& options) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  Response r;
  if (!file.etag.empty() && get && NoneMatch(req.Header("If-None-Match"), file.etag)) {
    r.status = 304;
    if (file.mod_time > 0) r.headers.Set("Last-Modified", FormatHTTPDate(file.mod_time));
  } else {
    // A client that holds an entity tag is answered by it alone: its date is not looked at.
    const bool tagged = !file.etag.empty() && !req.Header("If-None-Match").empty();
    // Passing 0 hides the date from Plan, which then skips If-Modified-Since and leaves out
    // Last-Modified; the next line puts that field back. A dated If-Range cannot match either, so
    // such a request gets the whole file.
    r = ServeContent(req, name, tagged ? 0 : file.mod_time, file.data);
    if (tagged && file.mod_time > 0) r.headers.Set("Last-Modified", FormatHTTPDate(file.mod_time));
    // Only a full answer may be swapped for the gzip bytes, since the positions in a 206 count
    // bytes of `data`. The Content-Type set from the name stays, as it describes the content once
    // unpacked.
    if (r.status == 200 && !file.gzip.empty() && AcceptsGzip(req.Header("Accept-Encoding"))) {
      r.body.assign(file.gzip);
      r.headers.Set("Content-Encoding", "gzip");
    }
  }
  // A 416 goes out without the caching fields, which describe the file and not the error.
  if (r.status != 200 && r.status != 206 && r.status != 304) return r;
  // Sent even when the plain bytes were chosen, so that a shared cache keeps the two forms apart.
  if (!file.gzip.empty()) r.headers.Add("Vary", "Accept-Encoding");
  if (!file.etag.empty()) r.headers.Set("ETag", std::string(file.etag));
  if (!options.cache_control.empty()) r.headers.Set("Cache-Control", options.cache_control);
  return r;
}

// `files` must not be null, as each request looks into it. The handler holds a share, which keeps
// the map alive as long as the handler.
Handler ServeEmbedded(std::shared_ptr<const EmbeddedFiles> files, FileOptions options) {
  return [files = std::move(files), options = std::move(options)](Request& req) -> Response {
    auto rel = RequestedPath(req);
    if (!rel) return StatusError(404);
    // With prefix "/static", "/app.js" becomes "/static/app.js". The root path adds nothing, so
    // "/" is tried as "/static" and then as "/static/index.html" with the default index.
    std::string key = options.prefix + (*rel == "/" ? std::string() : *rel);
    auto it = files->find(key);
    if (it == files->end()) it = files->find(key + "/" + options.index);
    if (it == files->end()) return StatusError(404);
    // Passes the key that was found, not the requested path, so a folder's index page gets its
    // content type from its own extension.
    return ServeEmbeddedFile(req, it->first, it->second, options);
  };
}

Handler SinglePage(std::string page, SinglePageOptions options) {
  return [page = std::move(page), options](Request& req) -> Response {
    // With html_only, a request for a missing script or data path that accepts only
    // "application/json" gets a 404 instead of a page it cannot use.
    if (options.html_only && !AcceptsHTML(req.Header("Accept"))) return StatusError(404);
    return HTML(200, page);
  };
}

}  // namespace vaxo::platform::http
