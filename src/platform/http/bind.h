// Reading a request into a record.
//
// Bind chooses by the request:
//   - a body whose Content-Type begins with "application/json" is bound by `json` (platform/json's
//     lenient Binder): a JSON type mismatch is 400 "Unmarshal type error: expected=<type>, got=<kind>,
//     field=<field>, offset=<offset>", a syntax error 400 "Syntax error: offset=<offset>,
//     error=<message>", any other decoding error 400 with its own text;
//   - "application/x-www-form-urlencoded" and "multipart/form-data" bodies bind their fields (and the
//     query's after them) by `form`;
//   - "application/xml" and "text/xml" bodies, and any other type, are 415 "Unsupported Media Type";
//   - a request without a body binds its query parameters by `form` when its method is GET or DELETE,
//     and is 400 "Request body can't be empty" otherwise.
// A missing `form` binds nothing (no error).
//
//   Device d;
//   auto st = http::Bind(req, [&](json::Binder& b) { b.Field("name", &d.name).Field("port", &d.port); },
//                        [&](http::FormBinder& f) { f.Field("name", &d.name).Field("port", &d.port); });
//   if (!st) return st.error().ToResponse();  // st.error().Text(): "code=400, message=..."
//
// All functions are safe to call from any thread; a FormBinder is used by one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/message.h"

namespace vaxo::platform::json {
class Binder;
}

namespace vaxo::platform::http {

// Binds text fields (form bodies, query parameters) into typed fields. A field is found by its exact
// name, else by a name that differs only in ASCII letter case; an absent field leaves the value as it
// was. A text that does not parse as the field's type is recorded as a 400 error (the first one wins)
// and binding goes on.
class FormBinder {
 public:
  explicit FormBinder(const Params& values) : values_(values) {}
  FormBinder(const FormBinder&) = delete;
  FormBinder& operator=(const FormBinder&) = delete;

  FormBinder& Field(std::string_view name, std::string* out);
  // The forms 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
  FormBinder& Field(std::string_view name, bool* out);
  FormBinder& Field(std::string_view name, int32_t* out);
  FormBinder& Field(std::string_view name, int64_t* out);
  FormBinder& Field(std::string_view name, uint32_t* out);
  FormBinder& Field(std::string_view name, uint64_t* out);
  FormBinder& Field(std::string_view name, double* out);
  // Every value of the field, in order.
  FormBinder& Field(std::string_view name, std::vector<std::string>* out);

  const std::optional<HttpError>& error() const { return error_; }

 private:
  std::vector<const std::string*> Find(std::string_view name) const;
  void Fail(const base::Error& e);

  const Params& values_;
  std::optional<HttpError> error_;
};

std::expected<void, HttpError> Bind(const Request& req, const std::function<void(json::Binder&)>& json,
                                    const std::function<void(FormBinder&)>& form = nullptr);

// True when Bind reads the request's body with `json`: the body is not empty and its Content-Type begins
// with "application/json".
bool HasJSONBody(const Request& req);

// One uploaded file of a multipart form.
struct FormFile {
  std::string field;         // the form field's name
  std::string filename;      // as the client sent it (may carry folder parts)
  std::string content_type;  // of the part, "" when not given
  std::string data;
};

struct MultipartForm {
  Params values;  // fields without a file name
  std::vector<FormFile> files;

  // The first file of field `name`, or nullptr.
  const FormFile* File(std::string_view name) const;
};

// The value of parameter `name` of a header such as Content-Type ("boundary" of
// "multipart/form-data; boundary=x"), unquoted; "" when absent.
std::string HeaderParam(std::string_view header, std::string_view name);

// The fields of an "application/x-www-form-urlencoded" body.
Params ParseFormBody(std::string_view body);

// Parses a "multipart/form-data" body by the boundary of its Content-Type. Errors: no boundary, a
// missing final boundary, or a part without a Content-Disposition name.
base::Result<MultipartForm> ParseMultipart(const Request& req);

}  // namespace vaxo::platform::http
