#pragma once
// The request target: splitting, percent-decoding, cleaning, and escaping a path for a URL.

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Target {
    std::string path;      // percent-decoded
    std::string rawQuery;  // as sent
    bool hasQuery = false;
};

// Splits an origin-form ("/a?b") or absolute-form ("http://host/a?b") target and percent-decodes
// its path. Nothing for any other form or for a malformed %-escape.
std::optional<Target> parseTarget(std::string_view target);

// The path with "." and ".." elements resolved and repeated slashes collapsed, always absolute,
// keeping a final slash ("/a/./b/" -> "/a/b/").
std::string cleanPath(std::string_view path);
// True when cleanPath would return `path` unchanged; decided without building the clean path.
bool isCleanPath(std::string_view path);

// Appends `path` escaped for use as a URL path: unreserved characters and $&+,/:;=@ stay as they
// are, every other byte becomes %XX (upper-case hex).
void appendEscapedPath(std::string& out, std::string_view path);

// Appends `text` with & < > " ' escaped for HTML.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace http
