#pragma once
// The steps of loadConfig, apart so that each can be tested on its own.

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace config::detail {

// Directory of the running executable, or "." when its path cannot be obtained.
std::string executableDir();

// The location rule: config.json beside the executable, unless that file does not exist at all,
// in which case the bare "config.json" of the working directory.
std::string configPath(std::string_view exeDir);

// "<op> <path>: <system error text>", the way a failed file operation is reported.
std::string osErrorText(std::string_view op, std::string_view path, int error);

// Decodes the file's text into a Config; `line` receives the one line to print.
Config decodeConfig(std::string_view text, std::string& line);

// The most of the file that is read; a larger file fails to parse.
constexpr std::size_t kMaxConfigSize = 1 << 20;

// Opens `path` without waiting, reads it when it is a regular file of at most kMaxConfigSize
// bytes, then decodes it; `line` receives the one line to print. The result names the file when
// it was a regular file, even if it failed to read or to parse: it may still hold keys.
Config loadConfigFrom(const std::string& path, std::string& line);

// The address as it may be shown in a log line: a password in its user information is replaced by
// "xxxxx", since it is as secret as the keys.
std::string redactedUrl(std::string_view url);

}  // namespace config::detail
