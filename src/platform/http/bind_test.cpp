/*
 * Runs requests built in memory through Bind, ParseMultipart and HeaderParam and compares the
 * bound records, error texts and parsed parts. Make builds a request, and BindDevice binds it into
 * a Device through a JSON callback and a form callback, so one record type serves whichever source
 * Bind picks. No server or socket takes part, and no test depends on another.
 */
#include "platform/http/bind.h"

#include <gtest/gtest.h>

#include "platform/json/bind.h"

namespace vaxo::platform::http {
namespace {

struct Device {
  std::string name;
  int64_t port = 0;
  bool enabled = false;
  std::vector<std::string> tags;
};

// Both callbacks write straight into `d`, so fields bound before an error may already have
// changed. The repeated field "tag" is bound by the form callback alone.
std::expected<void, HttpError> BindDevice(const Request& req, Device* d) {
  return Bind(
      req, [&](json::Binder& b) { b.Field("name", &d->name).Field("port", &d->port).Field("enabled", &d->enabled); },
      [&](FormBinder& f) { f.Field("name", &d->name).Field("port", &d->port).Field("enabled", &d->enabled).Field("tag", &d->tags); });
}

Request Make(std::string method, std::string type, std::string body, std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.path = "/x";
  req.raw_query = std::move(query);
  // An empty `type` leaves the header out altogether, which is how the cases build a body of no
  // declared type.
  if (!type.empty()) req.headers.Set("Content-Type", std::move(type));
  req.body = std::move(body);
  return req;
}

// Texts are compared whole, so a change of wording or offset fails here. The offset counts bytes
// up to the end of the offending value: in {"name": 5} the 5 is the tenth byte, and in {"port":
// "x"} the closing quote of "x" is the twelfth.
TEST(Bind, ErrorTexts) {
  struct Case {
    Request req;
    int status;
    const char* text;
  } cases[] = {
      {Make("POST", "application/json", R"({"name": 5})"), 400,
       "code=400, message=Unmarshal type error: expected=string, got=number, field=name, offset=10"},
      {Make("POST", "application/json; charset=utf-8", R"({"port": "x"})"), 400,
       "code=400, message=Unmarshal type error: expected=int64, got=string, field=port, offset=12"},
      {Make("POST", "application/xml", "<a/>"), 415, "code=415, message=Unsupported Media Type"},
      {Make("POST", "text/plain", "hi"), 415, "code=415, message=Unsupported Media Type"},
      {Make("POST", "", "hi"), 415, "code=415, message=Unsupported Media Type"},
      {Make("POST", "application/json", ""), 400, "code=400, message=Request body can't be empty"},
      {Make("PUT", "", ""), 400, "code=400, message=Request body can't be empty"},
      {Make("GET", "", "", "port=abc"), 400,
       "code=400, message=strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {Make("POST", "application/x-www-form-urlencoded", "enabled=maybe"), 400,
       "code=400, message=strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Device d;
    auto st = BindDevice(c.req, &d);
    // Fatal, because st.error() below may be read only when `st` holds no value.
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().status, c.status);
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

// The comma before the closing brace is the error. Only the frame of the message is checked, so
// the number and the parser's own words may vary.
TEST(Bind, SyntaxErrorNamesTheOffset) {
  Device d;
  auto st = BindDevice(Make("POST", "application/json", R"({"name": "a",})"), &d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status, 400);
  EXPECT_TRUE(st.error().message.starts_with("Syntax error: offset=")) << st.error().message;
  EXPECT_NE(st.error().message.find(", error="), std::string::npos) << st.error().message;
}

TEST(Bind, SourcesByMethodAndType) {
  Device d;
  // "NAME" is in capitals to show that JSON keys, too, match without regard to case.
  ASSERT_TRUE(BindDevice(Make("POST", "application/json", R"({"NAME":"pump","port":502,"enabled":true})"), &d));
  EXPECT_EQ(d.name, "pump");
  EXPECT_EQ(d.port, 502);
  EXPECT_TRUE(d.enabled);

  // Query parameters bind for GET and DELETE without a body; absent fields keep their values.
  Device q;
  // A value other than the default shows that an absent field is left alone rather than reset to
  // 0.
  q.port = 7;
  ASSERT_TRUE(BindDevice(Make("DELETE", "", "", "name=a%20b&tag=x&tag=y"), &q));
  EXPECT_EQ(q.name, "a b");
  EXPECT_EQ(q.port, 7);
  EXPECT_EQ(q.tags, (std::vector<std::string>{"x", "y"}));

  // Form bodies take precedence over the query for the same field.
  Device f;
  // "port=" is present but empty: binding still succeeds and port stays 0, whereas "abc" for the
  // same field is an error.
  ASSERT_TRUE(BindDevice(Make("POST", "application/x-www-form-urlencoded", "name=body&port=", "name=query"), &f));
  EXPECT_EQ(f.name, "body");
  EXPECT_EQ(f.port, 0);

  Request mp = Make("POST", "multipart/form-data; boundary=XyZ",
                    "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalve\r\n"
                    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../cert.pem\"\r\n"
                    "Content-Type: application/x-pem-file\r\n\r\n-----BEGIN\r\nX\r\n--XyZ--\r\n");
  Device m;
  ASSERT_TRUE(BindDevice(mp, &m));
  EXPECT_EQ(m.name, "valve");
  // Bind takes the request as const, so the same body can be parsed again here to reach the file,
  // which BindDevice does not bind.
  auto form = ParseMultipart(mp);
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  const FormFile* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "../../cert.pem");
  // The line break inside the data is kept, while the one before the closing boundary belongs to
  // the boundary. The leading dashes of the data do not make it a boundary line.
  EXPECT_EQ(file->data, "-----BEGIN\r\nX");
  EXPECT_EQ(file->content_type, "application/x-pem-file");
}

TEST(Bind, MultipartFaults) {
  const char* bodies[] = {
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",     // never closed
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--\r\n",      // no field name
      "nothing here",                                                         // no boundary at all
  };
  for (const char* body : bodies) {
    Request req = Make("POST", "multipart/form-data; boundary=XyZ", body);
    EXPECT_FALSE(ParseMultipart(req).has_value()) << body;
  }
  // The boundary must come from the header; it is not guessed from the body.
  Request no_boundary = Make("POST", "multipart/form-data", "x");
  EXPECT_FALSE(ParseMultipart(no_boundary).has_value());
}

TEST(Bind, HeaderParam) {
  EXPECT_EQ(HeaderParam("multipart/form-data; boundary=abc", "boundary"), "abc");
  // An escaped quote inside a quoted value neither ends it nor keeps its backslash.
  EXPECT_EQ(HeaderParam(R"(form-data; name="a;b"; filename="x\"y.pem")", "filename"), "x\"y.pem");
  EXPECT_EQ(HeaderParam(R"(form-data; name="a;b"; filename="x.pem")", "name"), "a;b");
  EXPECT_EQ(HeaderParam("text/plain", "charset"), "");
}

}  // namespace
}  // namespace vaxo::platform::http
