/*
 * Turns a request into an accepted token or a ready failure answer. The constructor resolves the
 * configuration once into a source and a name; Check then runs Extract to get the token text and
 * hands it to CheckToken, which parses it and consults the registry. Failures of Extract become
 * the 400 answer and those of CheckToken the 401 answer, with the cause kept apart from the
 * client's message.
 */
#include "jwtutils/check.h"

#include <cstdio>
#include <cstdlib>

#include "platform/json/writer.h"

namespace vaxo::jwtutils {
namespace {

[[noreturn]] void ProgrammingError(const char* what) {
  std::fprintf(stderr, "jwtutils: %s\n", what);
  std::abort();
}

AuthFailure Missing() {
  return AuthFailure{kMissingStatus, std::string(kMissingMessage), base::Error(std::string(kMissingMessage))};
}

// Every refusal gets the same status and message; only `cause` tells them apart.
AuthFailure Invalid(base::Error cause) {
  return AuthFailure{kInvalidStatus, std::string(kInvalidMessage), std::move(cause)};
}

}  // namespace

std::string AuthFailure::Body() const {
  std::string out = "{\"message\":";
  platform::json::AppendQuoted(&out, message);
  out.push_back('}');
  return out;
}

TokenCheck::TokenCheck(TokenCheckConfig config) : config_(std::move(config)) {
  if (config_.SigningKey.empty()) ProgrammingError("the token check needs a signing key");
  if (config_.SigningMethod.empty()) config_.SigningMethod = std::string(kHS256);
  if (config_.TokenLookup.empty()) config_.TokenLookup = "header:Authorization";
  if (config_.AuthScheme.empty()) config_.AuthScheme = "Bearer";
  if (config_.Registry == nullptr) config_.Registry = &Default();

  std::string_view lookup = config_.TokenLookup;
  // Splits at the first colon: "query:token" gives source "query" and name "token". Without a
  // colon the whole text is the source and the name is empty.
  size_t colon = lookup.find(':');
  std::string_view source = lookup.substr(0, colon);
  name_ = colon == std::string_view::npos ? "" : std::string(lookup.substr(colon + 1));
  if (source == "header") {
    source_ = Source::Header;
  } else if (source == "query") {
    source_ = Source::Query;
  } else if (source == "cookie") {
    source_ = Source::Cookie;
  } else {
    ProgrammingError("the token lookup names an unknown source");
  }
}

std::expected<std::string, AuthFailure> TokenCheck::Extract(const RequestView& request) const {
  switch (source_) {
    case Source::Header: {
      // The scheme word, one separating character (which one does not matter) and at least one
      // character of token.
      std::string value = request.Header(name_);
      const std::string& scheme = config_.AuthScheme;
      // The size test keeps substr from returning an empty token: "Bearer " has 7 characters and
      // fails, "Bearer x" has 8 and yields "x". The scheme is compared case-sensitively.
      if (value.size() > scheme.size() + 1 && value.compare(0, scheme.size(), scheme) == 0) {
        return value.substr(scheme.size() + 1);
      }
      return std::unexpected(Missing());
    }
    case Source::Query: {
      std::string value = request.Query(name_);
      if (value.empty()) return std::unexpected(Missing());
      return value;
    }
    case Source::Cookie: {
      auto value = request.Cookie(name_);
      // A cookie that is present but empty goes on to CheckToken, unlike an empty query parameter.
      if (!value) return std::unexpected(Missing());
      return *std::move(value);
    }
  }
  return std::unexpected(Missing());
}

std::expected<Token, AuthFailure> TokenCheck::CheckToken(std::string_view text) const {
  Tokens& registry = *config_.Registry;
  auto token = ParseToken(text, config_.SigningKey, config_.SigningMethod, registry.Clock().Now().UnixSec());
  if (!token) return std::unexpected(Invalid(token.error()));
  // Asked only after ParseToken succeeds, so the registry judges claims whose signature has been
  // verified.
  if (!registry.ValidateTokenNotBefore(*token)) {
    return std::unexpected(Invalid(base::Error("token is not the latest issued for its user")));
  }
  return *std::move(token);
}

std::expected<Token, AuthFailure> TokenCheck::Check(const RequestView& request) const {
  auto text = Extract(request);
  if (!text) return std::unexpected(text.error());
  return CheckToken(*text);
}

}  // namespace vaxo::jwtutils
