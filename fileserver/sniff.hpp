#pragma once
// Content-Type of data whose name says nothing: the WHATWG MIME Sniffing rules for a resource
// of unknown type, applied to its first bytes.

#include <cstddef>
#include <string_view>

namespace fileserver {

// How many leading bytes sniffing looks at; callers need read no more.
inline constexpr std::size_t kSniffLength = 512;

// Always a type: "text/plain; charset=utf-8" for text (and for no data at all),
// "application/octet-stream" for data that matches nothing and holds binary bytes.
std::string_view sniffContentType(std::string_view data);

}  // namespace fileserver
