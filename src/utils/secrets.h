// Secrets in the settings that answers show (passwords, keys, bot tokens): an answer shows a stored secret
// as kSecretPlaceholder, and settings sent back with the placeholder keep the stored secret. The
// notification settings, the collectors and the rule actions share the one placeholder.
//
// Paths are dotted paths into the JSON text (platform/json/path.h: "controller.options.password").
// Both functions keep the rest of the text as written and are safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vaxo::utils {

inline constexpr std::string_view kSecretPlaceholder = "********";

// `json` with every non-empty text at one of `paths` replaced by the placeholder. Text that is not JSON,
// and paths that hold no text, are left as they are.
std::string MaskSecrets(std::string json, std::span<const std::string_view> paths);

// `given` with every text at one of `paths` that is the placeholder replaced by the text at the same
// path of `stored` (the empty text when `stored` has none there).
std::string KeepSecrets(std::string given, std::string_view stored, std::span<const std::string_view> paths);

}  // namespace vaxo::utils
