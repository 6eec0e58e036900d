/*
 * Fills a handler's variables from a request and turns failures into an HttpError. Bind picks the
 * source by body and Content-Type: a JSON body goes to the json callback, while the query, a
 * urlencoded body or a multipart body becomes a list of name and value pairs that the form
 * callback reads through FormBinder. The binder's Field calls chain and go on past a bad value;
 * the first error is kept, and Bind returns it once the callback is done.
 */
#include "platform/http/bind.h"

#include <fmt/format.h>

#include <limits>

#include "platform/json/bind.h"
#include "platform/text/ascii.h"
#include "platform/text/number.h"

namespace vaxo::platform::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole text; "Application/JSON;
  // charset=utf-8" gives "application/json".
  return text::ASCIILower(Trim(content_type.substr(0, content_type.find(';'))));
}

HttpError FromDecodeError(const json::DecodeError& e) {
  switch (e.kind) {
    case json::DecodeError::Kind::Type:
      return {400, fmt::format("Unmarshal type error: expected={}, got={}, field={}, offset={}", e.expected, e.got,
                               e.field, e.offset)};
    case json::DecodeError::Kind::Syntax:
      return {400, fmt::format("Syntax error: offset={}, error={}", e.offset, e.message)};
    case json::DecodeError::Kind::Limit: break;
  }
  return {400, e.Text()};
}

}  // namespace

// Exact names win, and names that differ in case count only when there is no exact one: with id=1
// and ID=2, "id" finds just 1 and "Id" finds both in order. The pointers lead into values_ and
// must not outlast it.
std::vector<const std::string*> FormBinder::Find(std::string_view name) const {
  std::vector<const std::string*> out;
  for (const auto& [k, v] : values_) {
    if (k == name) out.push_back(&v);
  }
  if (!out.empty()) return out;
  for (const auto& [k, v] : values_) {
    if (text::EqualFold(k, name)) out.push_back(&v);
  }
  return out;
}

void FormBinder::Fail(const base::Error& e) {
  if (!error_) error_ = HttpError{400, e.Text()};
}

// An absent name leaves *out as it was, so a default set by the caller stays; of several values
// the first is taken.
FormBinder& FormBinder::Field(std::string_view name, std::string* out) {
  auto v = Find(name);
  if (!v.empty()) *out = *v.front();
  return *this;
}

FormBinder& FormBinder::Field(std::string_view name, bool* out) {
  auto v = Find(name);
  if (v.empty()) return *this;
  // An empty text is the zero value, as for every other type.
  if (v.front()->empty()) {
    *out = false;
    return *this;
  }
  if (auto b = text::ParseBool(*v.front())) *out = *b;
  else Fail(b.error());
  return *this;
}

template <typename I>
static void BindInt(FormBinder* self, const std::vector<const std::string*>& v, I* out, int bits,
                    const std::function<void(const base::Error&)>& fail) {
  (void)self;
  if (v.empty()) return;
  if (v.front()->empty()) {
    *out = 0;
    return;
  }
  if constexpr (std::is_signed_v<I>) {
    if (auto n = text::ParseInt(*v.front(), 10, bits)) *out = static_cast<I>(*n);
    else fail(n.error());
  } else {
    if (auto n = text::ParseUint(*v.front(), 10, bits)) *out = static_cast<I>(*n);
    else fail(n.error());
  }
}

FormBinder& FormBinder::Field(std::string_view name, int32_t* out) {
  BindInt(this, Find(name), out, 32, [this](const base::Error& e) { Fail(e); });
  return *this;
}
FormBinder& FormBinder::Field(std::string_view name, int64_t* out) {
  BindInt(this, Find(name), out, 64, [this](const base::Error& e) { Fail(e); });
  return *this;
}
FormBinder& FormBinder::Field(std::string_view name, uint32_t* out) {
  BindInt(this, Find(name), out, 32, [this](const base::Error& e) { Fail(e); });
  return *this;
}
FormBinder& FormBinder::Field(std::string_view name, uint64_t* out) {
  BindInt(this, Find(name), out, 64, [this](const base::Error& e) { Fail(e); });
  return *this;
}

FormBinder& FormBinder::Field(std::string_view name, double* out) {
  auto v = Find(name);
  if (v.empty()) return *this;
  if (v.front()->empty()) {
    *out = 0;
    return *this;
  }
  if (auto f = text::ParseFloat(*v.front())) *out = *f;
  else Fail(f.error());
  return *this;
}

FormBinder& FormBinder::Field(std::string_view name, std::vector<std::string>* out) {
  auto v = Find(name);
  if (v.empty()) return *this;
  // Cleared only once a value is found, so defaults are replaced as a whole and never mixed with
  // the request's values.
  out->clear();
  for (const std::string* s : v) out->push_back(*s);
  return *this;
}

std::expected<void, HttpError> Bind(const Request& req, const std::function<void(json::Binder&)>& json,
                                    const std::function<void(FormBinder&)>& form) {
  auto bind_form = [&](const Params& values) -> std::expected<void, HttpError> {
    if (!form) return {};
    FormBinder f(values);
    form(f);
    if (f.error()) return std::unexpected(*f.error());
    return {};
  };

  if (req.body.empty()) {
    // Only GET and DELETE may come without a body; for other methods it is an error even when the
    // query has values.
    if (req.method == "GET" || req.method == "DELETE") return bind_form(req.QueryParams());
    return std::unexpected(HttpError{400, "Request body can't be empty"});
  }

  std::string type = MediaType(req.Header("Content-Type"));
  if (type.starts_with("application/json")) {
    if (!json) return {};
    auto st = json::Bind(req.body, json);
    if (!st) return std::unexpected(FromDecodeError(st.error()));
    return {};
  }
  if (type == "application/x-www-form-urlencoded") {
    Params values = ParseFormBody(req.body);
    const Params& q = req.QueryParams();
    // The query goes behind the body's values, so with a=1 in the body and a=2 in the query a
    // number gets 1 and a vector gets both.
    values.insert(values.end(), q.begin(), q.end());
    return bind_form(values);
  }
  if (type == "multipart/form-data") {
    auto mp = ParseMultipart(req);
    if (!mp) return std::unexpected(HttpError{400, mp.error().Text()});
    const Params& q = req.QueryParams();
    mp->values.insert(mp->values.end(), q.begin(), q.end());
    // Only the values reach the form callback; mp->files goes away with mp on return.
    return bind_form(mp->values);
  }
  return std::unexpected(HttpError{415, "Unsupported Media Type"});
}

// The same test as in Bind, so true just when Bind would take its JSON branch.
bool HasJSONBody(const Request& req) {
  return !req.body.empty() && MediaType(req.Header("Content-Type")).starts_with("application/json");
}

// Null when no file has the name, which must match in case too; the pointer leads into files and
// ends with the form.
const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

// Starts behind the first ';', so the main value itself is never searched. In form-data;
// name="a;b"; filename=x the name is a;b. A missing parameter and an empty one both give an empty
// text.
std::string HeaderParam(std::string_view header, std::string_view name) {
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    size_t next = std::string_view::npos;
    // A quoted value may hold ";", so find the end of this parameter with quotes in mind.
    bool quoted = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
      if (rest[i] == ';' && !quoted) {
        next = i;
        break;
      }
    }
    std::string_view item = Trim(rest.substr(0, next));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && text::EqualFold(Trim(item.substr(0, eq)), name)) {
      std::string_view v = Trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
          // A backslash gives way to the character after it, so "a\"b" becomes a"b; the bound
          // keeps the skip off the closing quote.
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          out.push_back(v[i]);
        }
        return out;
      }
      return std::string(v);
    }
    if (next == std::string_view::npos) break;
    pos = pos + 1 + next;
  }
  return {};
}

Params ParseFormBody(std::string_view body) { return ParseQuery(body); }

base::Result<MultipartForm> ParseMultipart(const Request& req) {
  std::string boundary = HeaderParam(req.Header("Content-Type"), "boundary");
  if (boundary.empty()) return base::Fail("multipart: no boundary in the Content-Type");
  const std::string delim = "--" + boundary;
  std::string_view body = req.body;

  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Fail("multipart: NextPart: EOF");
  MultipartForm form;
  // Each round starts with pos at the first dash of a delimiter. With boundary b the delimiter has
  // 3 characters, so from pos 0 the search for the line end starts at 3, and without padding the
  // part's head starts at 5.
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
    // The rest of the delimiter line (transport padding) up to CRLF.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return base::Fail("multipart: NextPart: EOF");
    size_t head_end = body.find("\r\n\r\n", eol);
    std::string_view head;
    size_t data_start;
    // A blank line right here makes head_end equal to eol, and head_end - eol - 2 below would wrap
    // around, hence a branch of its own.
    if (body.substr(eol + 2, 2) == "\r\n") {  // a part without header fields
      head = {};
      data_start = eol + 4;
    } else {
      if (head_end == std::string_view::npos) return base::Fail("multipart: NextPart: EOF");
      head = body.substr(eol + 2, head_end - eol - 2);
      data_start = head_end + 4;
    }
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the data.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return base::Fail("multipart: NextPart: EOF");
    std::string_view data = body.substr(data_start, next - data_start);

    std::string disposition, part_type;
    while (!head.empty()) {
      size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (text::EqualFold(key, "Content-Disposition")) disposition = value;
      if (text::EqualFold(key, "Content-Type")) part_type = value;
    }
    std::string name = HeaderParam(disposition, "name");
    if (name.empty()) return base::Fail("multipart: a part has no form field name");
    if (std::string filename = HeaderParam(disposition, "filename"); !filename.empty()) {
      form.files.push_back(FormFile{name, std::move(filename), part_type, std::string(data)});
    } else {
      form.values.emplace_back(name, std::string(data));
    }
    // Steps over that CRLF onto the dashes, as the next round expects.
    pos = next + 2;
  }
}

}  // namespace vaxo::platform::http
