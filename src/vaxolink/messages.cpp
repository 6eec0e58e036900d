#include "vaxolink/messages.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vaxolink/log.h"

namespace vaxolink {
namespace {

using nlohmann::json;

json Parse(std::string_view line) {
  return json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
}

// Shortest digits and decimal exponent of `v` (finite, not zero): v = 0.d1d2... × 10^exp10.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = exp;  // the first digit's power of ten
}

// Writes `digits` (first digit at power `exp10`) plainly or with an exponent.
std::string Layout(bool neg, const std::string& digits, int exp10, bool scientific, int minExpDigits) {
  std::string out = neg ? "-" : "";
  if (scientific) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits.begin() + 1, digits.end());
    }
    out += exp10 < 0 ? "e-" : "e+";
    std::string ed = std::to_string(exp10 < 0 ? -exp10 : exp10);
    while (static_cast<int>(ed.size()) < minExpDigits) ed = "0" + ed;
    return out + ed;
  }
  if (exp10 < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp10) + 1) + "." + digits.substr(static_cast<size_t>(exp10) + 1);
  }
  return out;
}

// A number the way JSON output writes it: exponent only below 1e-6 and from 1e21 on.
std::string JsonNumber(const json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp10;
  ShortestDigits(d, digits, exp10);
  return Layout(d < 0, digits, exp10, exp10 < -6 || exp10 >= 21, 1);
}

// Text escaped as JSON output writes it (with <, > and & as \u003c, \u003e and \u0026).
std::string JsonText(std::string_view s) {
  std::string plain;
  AppendJsonString(plain, s);
  std::string out;
  for (char c : plain) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

std::string FormatNumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10;
  ShortestDigits(v, digits, exp10);
  return Layout(v < 0, digits, exp10, exp10 < -4 || exp10 >= 6, 2);
}

MCPRequest ReadRequest(std::string_view line) {
  MCPRequest r;
  json doc = Parse(line);
  if (!doc.is_object()) return r;
  r.isObject = true;
  auto textOrNull = [&](const char* key) {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() || it->is_string();
  };
  r.parsed = textOrNull("jsonrpc") && textOrNull("method");
  if (auto it = doc.find("method"); it != doc.end() && it->is_string()) r.method = it->get<std::string>();
  if (auto it = doc.find("id"); it != doc.end()) {
    if (it->is_string()) {
      r.hasId = true;
      r.idText = it->get<std::string>();
      r.idJson = JsonText(r.idText);
    } else if (it->is_number()) {
      r.hasId = true;
      r.idJson = JsonNumber(*it);
      r.idText = FormatNumberText(it->get<double>());
    }
  }
  return r;
}

std::string ErrorResponse(std::string_view line, int code, std::string_view message) {
  MCPRequest req = ReadRequest(line);
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += req.hasId ? req.idJson : "null";
  out += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + JsonText(message) + "}}\n";
  return out;
}

void IdSkimmer::Feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && !failed_) {
    // Inside a string that is neither a member name nor the id's value only a quote or a backslash
    // changes anything, and an over-long line is mostly such a string: it is passed over at once.
    if (inString_ && !escaped_ && !inKey_ && !idValue_) {
      const char* at = bytes.data() + i;
      const size_t left = bytes.size() - i;
      const void* quote = std::memchr(at, '"', left);
      const size_t upto = quote != nullptr ? static_cast<size_t>(static_cast<const char*>(quote) - at) : left;
      const void* backslash = std::memchr(at, '\\', upto);
      i += backslash != nullptr ? static_cast<size_t>(static_cast<const char*>(backslash) - at) : upto;
      if (i == bytes.size()) return;
    }
    Byte(bytes[i++]);
  }
}

void IdSkimmer::Byte(char c) {
  const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
  if (!started_) {
    // White space and a byte-order mark may come first.
    if (space) return;
    if (bom_ < 3 && c == "\xEF\xBB\xBF"[bom_]) {
      ++bom_;
      return;
    }
    if (c != '{') {
      failed_ = true;
      return;
    }
    started_ = true;
    depth_ = 1;
    expectKey_ = true;
    return;
  }
  if (depth_ == 0) return;  // after the object: nothing more counts
  if (idValue_) {
    // The value ends at a comma or the closing brace of the top-level object.
    if (!inString_ && depth_ == 1 && (c == ',' || c == '}')) {
      idValue_ = false;
      haveValue_ = !valueTooLong_;
    } else if (value_.size() < kMaxId) {
      value_ += c;
    } else {
      valueTooLong_ = true;
    }
  }
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (inKey_) {
        inKey_ = false;
        expectKey_ = false;
        // The name may be written with escapes: it is read as JSON when short enough to be "id".
        keyIsId_ = key_.size() <= kMaxKey && Parse("\"" + key_ + "\"") == "id";
      }
      return;
    }
    if (inKey_ && key_.size() <= kMaxKey) key_ += c;
    return;
  }
  switch (c) {
    case '"':
      inString_ = true;
      if (depth_ == 1 && expectKey_) {
        inKey_ = true;
        keyIsId_ = false;
        key_.clear();
      }
      return;
    case ':':
      if (depth_ == 1 && !idValue_ && keyIsId_) {
        idValue_ = true;
        value_.clear();
        valueTooLong_ = false;
        keyIsId_ = false;
      }
      return;
    case ',':
      if (depth_ == 1) {
        expectKey_ = true;
        keyIsId_ = false;
      }
      return;
    case '{':
    case '[':
      ++depth_;
      return;
    case '}':
    case ']':
      --depth_;
      return;
    default:
      return;
  }
}

std::string IdSkimmer::StandIn() const {
  if (failed_ || !haveValue_) return "{}";
  return "{\"id\":" + value_ + "}";
}

size_t PromptsCount(std::string_view message) {
  json doc = Parse(message);
  if (!doc.is_object()) return 0;
  auto result = doc.find("result");
  if (result == doc.end() || !result->is_object()) return 0;
  auto prompts = result->find("prompts");
  if (prompts == result->end() || !prompts->is_array()) return 0;
  return prompts->size();
}

}  // namespace vaxolink
