/*
 * Hides secrets in outgoing settings and puts them back in incoming ones, deciding from a decoded
 * copy but editing the text itself one path at a time.
 */
#include "utils/secrets.h"

#include "platform/base/value.h"
#include "platform/json/codec.h"
#include "platform/json/path.h"

namespace vaxo::utils {

namespace json = platform::json;
namespace base = platform::base;

namespace {

// The text at `path` of the decoded `root`, nullptr when there is none.
const std::string* TextAt(const base::Value& root, std::string_view path) {
  // A missing path and a non-text value, as in {"token":5}, both give nullptr, so callers treat
  // them alike.
  const base::Value* v = json::Lookup(root, path);
  return v == nullptr ? nullptr : v->IfString();
}

}  // namespace

std::string MaskSecrets(std::string json, std::span<const std::string_view> paths) {
  auto root = json::Decode(json);
  if (!root) return json;
  for (std::string_view path : paths) {
    const std::string* secret = TextAt(*root, path);
    if (secret == nullptr || secret->empty()) continue;
    if (auto masked = json::SetPathInText(json, path, base::Value(std::string(kSecretPlaceholder)))) {
      json = std::move(*masked);
    }
  }
  return json;
}

std::string KeepSecrets(std::string given, std::string_view stored, std::span<const std::string_view> paths) {
  auto root = json::Decode(given);
  if (!root) return given;
  // Stored text that does not decode is no failure: a placeholder then gives way to the empty
  // text.
  auto old = json::Decode(stored);
  for (std::string_view path : paths) {
    // The decoded root still shows the settings as they arrived, so a path listed twice just
    // restores the same text again.
    const std::string* sent = TextAt(*root, path);
    if (sent == nullptr || *sent != kSecretPlaceholder) continue;
    const std::string* kept = old ? TextAt(*old, path) : nullptr;
    if (auto restored = json::SetPathInText(given, path, base::Value(kept ? *kept : std::string()))) {
      given = std::move(*restored);
    }
  }
  return given;
}

}  // namespace vaxo::utils
