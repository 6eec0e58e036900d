// Storing uploaded files (certificates, keys) from multipart forms, shared by the web server's TLS
// routes and the collectors' TLS routes. The files may hold private keys: they are written readable and
// writable by the owner only, never through a symbolic link, and only under their last path element.
//
// Thread safety: the functions keep no state.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/message.h"

namespace vaxo::utils::upload {

// Stores the multipart field "file" of `req` in `folder` under its file name reduced to its last path
// element, created or truncated, mode 0600. Returns the file name. Fails when there is no such field,
// its name has no usable last element ("", ".", ".."), the target is a symbolic link, or the file cannot
// be written.
platform::base::Result<std::string> CreateFile(const platform::http::Request& req, const std::string& folder);

// The last element of a slash-separated path, trailing slashes ignored ("a/b/" -> "b"); "" when there is
// none, and for "." and "..".
std::string LastElement(std::string_view path);

}  // namespace vaxo::utils::upload
