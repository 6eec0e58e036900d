// Test helpers of the web server's tests: an application folder with its database, settings and
// accounts; requests served in process or sent over loopback; a throwaway certificate pair.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "db/db.h"
#include "flags/flags.h"
#include "jwtutils/jwtutils.h"
#include "platform/http/router.h"
#include "platform/testing/tempdir.h"
#include "users/users.h"
#include "webm/internal.h"
#include "webm/webm.h"

namespace vaxo::webm::testing {

namespace fs = std::filesystem;

// A fresh application folder with an open database, the settings' defaults, the accounts, and the web
// server's address on a free loopback port. The server itself is started by the test (Initialize) and
// stopped at the end.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    flags::Get().ConsoleDebug = "0";
    auto created = db::Open(dir_ + "/trvaxo.dat");
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    ASSERT_TRUE(configs::Initialize(true));
    configs::SetString("webm", "Port", "127.0.0.1:0");
    users::Initialize(true);
  }
  void TearDown() override {
    Stop();
    db::Close();
  }

  // A token of a user the registry knows, as sign-in would issue it.
  static std::string Token(const std::string& id = "tester", bool admin = true) {
    auto t = jwtutils::GenerateToken(id, admin, static_cast<int64_t>(std::time(nullptr)), base::Duration::Hours(1));
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }

  platform::testing::TempDir tmp_{"webm"};
  std::string dir_ = tmp_.Path();
};

// A request as the server would hand it to the router.
inline http::Request MakeRequest(std::string method, std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  req.body = std::move(body);
  return req;
}

// The route table served in process, without a listener: the web server's own routes and those of
// `Registrars()`.
class RoutesFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    // The folders as Initialize prepares them, without a listener.
    configs::SetString("webm", "Port", "127.0.0.1:0");
    Initialize();
    Stop();
    ASSERT_TRUE(configRoutes(router_, Registrars()));
    token_ = Token();
  }

  // The packages' routes to serve beside the server's own.
  virtual std::vector<Registrar> Registrars() { return {}; }

  http::Response Serve(const std::string& method, const std::string& target, bool with_token,
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    if (with_token) headers.emplace_back("Authorization", "Bearer " + token_);
    http::Request req = MakeRequest(method, target, std::move(headers), std::move(body));
    return http::Resolve(router_.Serve(req));
  }

  http::Router router_;
  std::string token_;
};

// A multipart body with one file field named `field`; returns the Content-Type.
inline std::string MultipartBody(const std::string& field, const std::string& filename, const std::string& data,
                                 std::string* body) {
  const std::string b = "testboundary42";
  *body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
  return "multipart/form-data; boundary=" + b;
}

struct Fetched {
  long status = 0;  // 0: no answer (connection refused, reset, TLS failure)
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Sends one request over loopback with libcurl; HTTPS certificates are not checked.
inline Fetched Fetch(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                     const std::string& body = {}) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    std::string line(d, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
    }
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return f;
}

// A self-signed certificate for "localhost" and its private key, as PEM texts.
inline void MakeKeyPair(std::string* cert_pem, std::string* key_pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  auto to_text = [](const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  *cert_pem = to_text([x](BIO* b) { return PEM_write_bio_X509(b, x); });
  *key_pem = to_text([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
}

inline void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vaxo::webm::testing
