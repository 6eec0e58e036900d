/*
 * Converts DNS messages between their wire form and the Message structure. Unpack moves one Reader
 * through the header, the questions and the three record sections; Pack sends the same parts in
 * the same order through one Writer. Both stop at the first error and return no partial result.
 * Compression ties the parts together: a name may point to bytes earlier in the message, so Reader
 * needs the whole message and Writer must have written it from its first byte.
 */
#include "mdns/lib/mdns/dns_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "platform/text/ascii.h"

namespace vaxo::mdns::lib::mdns {

using platform::base::Error;
using platform::base::Fail;
using platform::base::Status;

namespace {

// Six 16-bit fields: the id, the flags and four counts.
constexpr size_t kHeaderSize = 12;
// The top two bits of a length byte tell labels from pointers, which leaves six bits for the
// length.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // on the wire: length bytes, labels and the final zero
constexpr size_t kMaxMessage = 65535;

// Wire length of a name: one length byte per label plus its bytes, and the final zero.
size_t WireLength(const Name& n) {
  // For the labels "vaxo" and "local": 1 + 5 + 6 = 12.
  size_t len = 1;
  for (const auto& l : n.Labels()) len += 1 + l.size();
  return len;
}

// Run when a name is parsed and again when it is written, since Prepend builds names without
// checking them. An empty label is refused because its length byte, zero, would end the name early
// on the wire.
Status CheckName(const Name& n) {
  for (const auto& l : n.Labels()) {
    if (l.empty()) return Fail(fmt::format("dns: empty label in name {}", n.String()));
    if (l.size() > kMaxLabel) return Fail(fmt::format("dns: label longer than 63 bytes in name {}", n.String()));
  }
  if (WireLength(n) > kMaxName) return Fail(fmt::format("dns: name longer than 255 bytes: {}", n.String()));
  return platform::base::Ok();
}

// ---- Reading ---------------------------------------------------------------------------------------

class Reader {
 public:
  // The bytes are viewed, not copied, and must outlive the Reader. off_ never passes the end,
  // which the subtractions from the size below depend on.
  explicit Reader(std::span<const uint8_t> wire) : w_(wire) {}

  size_t Offset() const { return off_; }
  size_t Size() const { return w_.size(); }

  Result<uint8_t> U8(std::string_view what) {
    // A read that fails leaves the offset where it was; this holds for the wider reads too.
    if (off_ + 1 > w_.size()) return Short(what);
    return w_[off_++];
  }
  Result<uint16_t> U16(std::string_view what) {
    if (off_ + 2 > w_.size()) return Short(what);
    // High byte first: 0x12 0x34 gives 0x1234.
    uint16_t v = static_cast<uint16_t>((w_[off_] << 8) | w_[off_ + 1]);
    off_ += 2;
    return v;
  }
  Result<uint32_t> U32(std::string_view what) {
    if (off_ + 4 > w_.size()) return Short(what);
    // Widened before the shift: a byte of 0x80 or more moved up by 24 would not fit a signed int.
    uint32_t v = (uint32_t{w_[off_]} << 24) | (uint32_t{w_[off_ + 1]} << 16) | (uint32_t{w_[off_ + 2]} << 8) | w_[off_ + 3];
    off_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> Take(size_t n, std::string_view what) {
    // Compares with what is left instead of adding n to the offset, so a huge n cannot wrap round.
    if (n > w_.size() - off_) return Short(what);
    auto s = w_.subspan(off_, n);
    off_ += n;
    return s;
  }

  // Reads a name at the current offset, following compression pointers. Each pointer must point before
  // itself, and the name may not grow past 255 bytes, so a loop of pointers cannot run for ever.
  Result<Name> ReadName() {
    std::vector<std::string> labels;
    // Walks through the name, across jumps if need be, while off_ stays put until it is known
    // where the name ends in the record itself.
    size_t pos = off_;
    bool jumped = false;
    // Begins at 1 for the final zero, as in WireLength.
    size_t length = 1;
    for (;;) {
      if (pos >= w_.size()) return Fail("dns: name runs past the end of the message");
      uint8_t len = w_[pos];
      // The top two bits choose: 0 is a label or the end, 3 a pointer, 1 and 2 are refused.
      switch (len >> 6) {
        case 0: {
          if (len == 0) {
            // After a jump off_ already stands behind the first pointer and must not follow pos
            // into the earlier bytes.
            if (!jumped) off_ = pos + 1;
            return Name(std::move(labels));
          }
          if (len > w_.size() - pos - 1) return Fail("dns: label runs past the end of the message");
          length += 1 + len;
          if (length > kMaxName) return Fail("dns: name longer than 255 bytes");
          // Taken byte for byte, so a label may hold dots; String escapes them.
          labels.emplace_back(reinterpret_cast<const char*>(w_.data() + pos + 1), len);
          pos += 1 + len;
          break;
        }
        case 3: {
          if (pos + 1 >= w_.size()) return Fail("dns: compression pointer runs past the end of the message");
          // A 14-bit offset from the start of the message: 0xC0 0x0C means 12, the first byte
          // after the header.
          size_t target = (size_t{len & 0x3Fu} << 8) | w_[pos + 1];
          // Not enough alone to end a loop: a label at 12 followed by a pointer back to 12 passes
          // here each time round. There the length, which jumps do not reset, reaches its limit.
          if (target >= pos) return Fail("dns: compression pointer does not point backwards");
          // Only the first pointer counts for the caller: the name takes up its two bytes and
          // whatever labels came before it.
          if (!jumped) off_ = pos + 2;
          jumped = true;
          pos = target;
          break;
        }
        default:
          return Fail(fmt::format("dns: reserved label type {:#04x}", len & 0xC0));
      }
    }
  }

 private:
  std::unexpected<Error> Short(std::string_view what) const {
    return Fail(fmt::format("dns: message too short for {}", what));
  }

  std::span<const uint8_t> w_;
  size_t off_ = 0;
};

// Unwraps a Result into a new variable, or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced block and cannot be the body of a bare if.
#define VAXO_TRY(var, expr)            \
  auto var##_r = (expr);               \
  if (!var##_r) return Fail(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<RData> ReadRData(Reader& r, uint16_t type, size_t rdlength) {
  const size_t start = r.Offset();
  // Guarantees that end lies within the message. The reads below are still bounded by the message,
  // not by end, hence the separate checks against end.
  if (rdlength > r.Size() - start) return Fail("dns: record data runs past the end of the message");
  const size_t end = start + rdlength;
  // For data that closes with a name: bytes left over between the name and the stated length make
  // the record invalid.
  auto must_end = [&](RData d) -> Result<RData> {
    if (r.Offset() != end) return Fail(fmt::format("dns: record of type {} does not fill its data length", type));
    return d;
  };
  switch (type) {
    case kTypeA: {
      if (rdlength != 4) return Fail("dns: A record data is not 4 bytes");
      VAXO_TRY(b, r.Take(4, "A record"));
      return RData(platform::net::IPv4::Of(b[0], b[1], b[2], b[3]));
    }
    case kTypeAAAA: {
      if (rdlength != 16) return Fail("dns: AAAA record data is not 16 bytes");
      VAXO_TRY(b, r.Take(16, "AAAA record"));
      AAAAData d;
      std::copy(b.begin(), b.end(), d.bytes.begin());
      return RData(d);
    }
    case kTypePTR: {
      VAXO_TRY(n, r.ReadName());
      // Counts the bytes used in this record; a name that jumps elsewhere ends here right after
      // its pointer.
      if (r.Offset() > end) return Fail("dns: PTR name runs past its data length");
      return must_end(PTRData{std::move(n)});
    }
    case kTypeSRV: {
      // Three 16-bit numbers and a name of at least one byte, the zero of the root: 6 + 1 = 7.
      if (rdlength < 7) return Fail("dns: SRV record data too short");
      SRVData d;
      VAXO_TRY(prio, r.U16("SRV priority"));
      VAXO_TRY(weight, r.U16("SRV weight"));
      VAXO_TRY(port, r.U16("SRV port"));
      VAXO_TRY(target, r.ReadName());
      if (r.Offset() > end) return Fail("dns: SRV target runs past its data length");
      d.priority = prio;
      d.weight = weight;
      d.port = port;
      d.target = std::move(target);
      return must_end(std::move(d));
    }
    case kTypeTXT: {
      TXTData d;
      // Data of length zero gives no entries, while a single zero byte gives one empty entry.
      while (r.Offset() < end) {
        VAXO_TRY(len, r.U8("TXT string length"));
        // Measured against the record's end; against the message's end alone, a string could
        // swallow the start of the next record.
        if (len > end - r.Offset()) return Fail("dns: TXT string runs past its data length");
        VAXO_TRY(s, r.Take(len, "TXT string"));
        d.entries.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      return RData(std::move(d));
    }
    default: {
      // Types not handled above keep their bytes as they are, and PutRData writes them back
      // unchanged.
      VAXO_TRY(b, r.Take(rdlength, "record data"));
      return RData(RawData{Bytes(b.begin(), b.end())});
    }
  }
}

Result<Question> ReadQuestion(Reader& r) {
  VAXO_TRY(name, r.ReadName());
  VAXO_TRY(type, r.U16("question type"));
  // All 16 bits are kept, so the top bit, which multicast DNS uses as a flag, reaches the caller
  // as part of the class. Records are treated the same way.
  VAXO_TRY(qclass, r.U16("question class"));
  return Question{std::move(name), type, qclass};
}

Result<Record> ReadRecord(Reader& r) {
  Record rec;
  VAXO_TRY(name, r.ReadName());
  VAXO_TRY(type, r.U16("record type"));
  VAXO_TRY(rclass, r.U16("record class"));
  VAXO_TRY(ttl, r.U32("record TTL"));
  VAXO_TRY(rdlength, r.U16("record data length"));
  // Read last, as its layout depends on the type and its extent on the length just before it.
  VAXO_TRY(data, ReadRData(r, type, rdlength));
  rec.name = std::move(name);
  rec.type = type;
  rec.rclass = rclass;
  rec.ttl = ttl;
  rec.data = std::move(data);
  return rec;
}

// ---- Writing ---------------------------------------------------------------------------------------

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Put(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  size_t Size() const { return out_.size(); }
  // Fills in two bytes written earlier as a placeholder; both must exist already.
  void PatchU16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes a name, replacing its longest suffix already written by a pointer when `compress` is set.
  // Suffixes are matched byte for byte, so a name keeps the letter case it was given.
  Status PutName(const Name& n, bool compress) {
    // Comes first, so a bad name writes nothing, and each label length below fits its byte with
    // the two top bits clear.
    if (auto st = CheckName(n); !st) return st;
    const auto& labels = n.Labels();
    for (size_t i = 0; i < labels.size(); ++i) {
      // The suffix from label i on, each label led by its length. Without the lengths the single
      // label "ab" and the labels "a", "b" would share a key.
      std::string key;
      for (size_t j = i; j < labels.size(); ++j) {
        key.push_back(static_cast<char>(labels[j].size()));
        key += labels[j];
      }
      if (compress) {
        // With "a.local" at offset 12, "local" is remembered at 14. A later "b.local" writes its
        // label "b" and then the pointer 0xC00E, which takes the place of the final zero.
        if (auto it = offsets_.find(key); it != offsets_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return platform::base::Ok();
        }
      }
      // A pointer has 14 bits, so later offsets could not be expressed. Suffixes are remembered
      // even when `compress` is off, so other names may point into this one, and emplace keeps the
      // first place of a repeated suffix.
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), static_cast<uint16_t>(out_.size()));
      U8(static_cast<uint8_t>(labels[i].size()));
      Put(labels[i].data(), labels[i].size());
    }
    // Reached when no pointer closed the name; for the root name it is all that is written.
    U8(0);
    return platform::base::Ok();
  }

  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
  std::unordered_map<std::string, uint16_t> offsets_;
};

template <class T>
const T* DataAs(const Record& rec) {
  return std::get_if<T>(&rec.data);
}

Status PutRData(Writer& w, const Record& rec) {
  // Raw bytes go out under whatever type the record states, which is why this comes before the
  // switch.
  if (auto raw = DataAs<RawData>(rec)) {
    w.Put(raw->bytes.data(), raw->bytes.size());
    return platform::base::Ok();
  }
  // The type and the kind of data are separate fields of Record and may disagree; writing such a
  // record would give bytes that the reader takes for something else.
  auto mismatch = [&]() { return Fail(fmt::format("dns: data of record {} does not match its type {}", rec.name.String(), rec.type)); };
  switch (rec.type) {
    case kTypeA: {
      auto ip = DataAs<platform::net::IPv4>(rec);
      if (ip == nullptr) return mismatch();
      w.Put(ip->bytes.data(), 4);
      return platform::base::Ok();
    }
    case kTypeAAAA: {
      auto d = DataAs<AAAAData>(rec);
      if (d == nullptr) return mismatch();
      w.Put(d->bytes.data(), 16);
      return platform::base::Ok();
    }
    case kTypePTR: {
      auto d = DataAs<PTRData>(rec);
      if (d == nullptr) return mismatch();
      return w.PutName(d->target, true);
    }
    case kTypeSRV: {
      auto d = DataAs<SRVData>(rec);
      if (d == nullptr) return mismatch();
      w.U16(d->priority);
      w.U16(d->weight);
      w.U16(d->port);
      // Written in full without a pointer, unlike the PTR target; ReadRData accepts both forms.
      return w.PutName(d->target, false);
    }
    case kTypeTXT: {
      auto d = DataAs<TXTData>(rec);
      if (d == nullptr) return mismatch();
      if (d->entries.empty()) w.U8(0);  // the data may not be empty: one empty string stands for none
      for (const auto& e : d->entries) {
        // Each string has a single length byte.
        if (e.size() > 255) return Fail(fmt::format("dns: TXT string longer than 255 bytes in {}", rec.name.String()));
        w.U8(static_cast<uint8_t>(e.size()));
        w.Put(e.data(), e.size());
      }
      return platform::base::Ok();
    }
    default:
      return mismatch();
  }
}

Status PutRecord(Writer& w, const Record& rec) {
  if (auto st = w.PutName(rec.name, true); !st) return st;
  w.U16(rec.type);
  w.U16(rec.rclass);
  w.U32(rec.ttl);
  // The data length is not known beforehand, as compression may shorten a name in it. Two zero
  // bytes hold the place and are patched once the data is written.
  size_t len_at = w.Size();
  w.U16(0);
  if (auto st = PutRData(w, rec); !st) return st;
  // Leaves out the length field itself: with the field at 30, an A record ends at 36, and 36 - 30
  // - 2 = 4.
  size_t len = w.Size() - len_at - 2;
  if (len > 0xFFFF) return Fail(fmt::format("dns: record data of {} longer than 65535 bytes", rec.name.String()));
  w.PatchU16(len_at, static_cast<uint16_t>(len));
  return platform::base::Ok();
}

}  // namespace

Result<Name> Name::Parse(std::string_view dotted) {
  std::vector<std::string> labels;
  // One closing dot is optional, so "" and "." both give the root, a name without labels. "a.."
  // keeps one dot and fails on the empty label after it.
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  if (!dotted.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = dotted.find('.', start);
      // Every dot splits here, and a backslash is an ordinary byte. A label that contains a dot
      // has to come in through Prepend.
      labels.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  Name n(std::move(labels));
  if (auto st = CheckName(n); !st) return Fail(st.error());
  return n;
}

// The label goes in front whole, dots included, and the original name stays as it was. Its length
// is not checked until the name is written.
Name Name::Prepend(std::string label) const {
  std::vector<std::string> labels;
  labels.reserve(labels_.size() + 1);
  labels.push_back(std::move(label));
  labels.insert(labels.end(), labels_.begin(), labels_.end());
  return Name(std::move(labels));
}

// Always ends in a dot, and marks dots inside labels: "My.Host" and "local" give
// "My\.Host.local.".
std::string Name::String() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (const auto& l : labels_) {
    for (char c : l) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out;
}

bool Name::EqualFold(const Name& other) const {
  // The sizes are compared first because std::equal takes the second list to be at least as long
  // as the first.
  return labels_.size() == other.labels_.size() &&
         std::equal(labels_.begin(), labels_.end(), other.labels_.begin(), platform::text::EqualFold);
}

// Reads as many entries as the header counts state; bytes after the last of them are not looked
// at.
Result<Message> Unpack(std::span<const uint8_t> wire) {
  Reader r(wire);
  Message m;
  if (wire.size() < kHeaderSize) return Fail("dns: message too short for header");
  VAXO_TRY(id, r.U16("header"));
  VAXO_TRY(flags, r.U16("header"));
  VAXO_TRY(qd, r.U16("header"));
  VAXO_TRY(an, r.U16("header"));
  VAXO_TRY(ns, r.U16("header"));
  VAXO_TRY(ar, r.U16("header"));
  auto& h = m.header;
  h.id = id;
  // Each flag is one bit of the 16: 0x8400, for example, is a response that is authoritative, with
  // opcode and rcode 0. Pack builds the word from the same masks.
  h.response = (flags & 0x8000) != 0;
  h.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  h.authoritative = (flags & 0x0400) != 0;
  h.truncated = (flags & 0x0200) != 0;
  h.recursion_desired = (flags & 0x0100) != 0;
  h.recursion_available = (flags & 0x0080) != 0;
  h.zero = (flags & 0x0040) != 0;
  h.authentic_data = (flags & 0x0020) != 0;
  h.checking_disabled = (flags & 0x0010) != 0;
  h.rcode = static_cast<uint8_t>(flags & 0xF);
  // Counts come from the sender: reserve nothing on their word, the message's own length bounds growth.
  for (uint16_t i = 0; i < qd; ++i) {
    VAXO_TRY(q, ReadQuestion(r));
    m.questions.push_back(std::move(q));
  }
  // The pointers and the counts run in parallel, in the order in which the sections follow each
  // other on the wire.
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  uint16_t counts[] = {an, ns, ar};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s]; ++i) {
      VAXO_TRY(rec, ReadRecord(r));
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

Result<Bytes> Pack(const Message& msg) {
  const auto& h = msg.header;
  // Checked before the casts below, which would turn 65536 entries into a count of 0.
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF || msg.authorities.size() > 0xFFFF ||
      msg.additionals.size() > 0xFFFF) {
    return Fail("dns: too many entries in a section");
  }
  Writer w;
  w.U16(h.id);
  // The masks keep opcode and rcode within their four bits; a larger opcode would otherwise spill
  // into the response bit.
  uint16_t flags = static_cast<uint16_t>((h.response ? 0x8000 : 0) | ((h.opcode & 0xF) << 11) |
                                         (h.authoritative ? 0x0400 : 0) | (h.truncated ? 0x0200 : 0) |
                                         (h.recursion_desired ? 0x0100 : 0) | (h.recursion_available ? 0x0080 : 0) |
                                         (h.zero ? 0x0040 : 0) | (h.authentic_data ? 0x0020 : 0) |
                                         (h.checking_disabled ? 0x0010 : 0) | (h.rcode & 0xF));
  w.U16(flags);
  w.U16(static_cast<uint16_t>(msg.questions.size()));
  w.U16(static_cast<uint16_t>(msg.answers.size()));
  w.U16(static_cast<uint16_t>(msg.authorities.size()));
  w.U16(static_cast<uint16_t>(msg.additionals.size()));
  for (const auto& q : msg.questions) {
    if (auto st = w.PutName(q.name, true); !st) return Fail(st.error());
    w.U16(q.type);
    w.U16(q.qclass);
  }
  // Must keep the order of the counts written above, since nothing on the wire marks where one
  // section ends and the next begins.
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const auto& rec : *section) {
      if (auto st = PutRecord(w, rec); !st) return Fail(st.error());
    }
  }
  // Checked once at the end, on the size after compression.
  if (w.Size() > kMaxMessage) return Fail("dns: message longer than 65535 bytes");
  return w.Take();
}

}  // namespace vaxo::mdns::lib::mdns
