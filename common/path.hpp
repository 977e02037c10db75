#pragma once

#include <string>
#include <string_view>

namespace common {

// Lexical cleaning of a slash-separated path: repeated slashes, "." elements, and ".." elements
// with the element they cancel are removed; ".." at the root stays at the root, and leads a
// relative path when nothing is left to cancel; a final slash goes; "" becomes ".".
// ("a//b/./../c/" -> "a/c", "/../a" -> "/a", "../a" -> "../a")
std::string cleanPath(std::string_view path);

}  // namespace common
