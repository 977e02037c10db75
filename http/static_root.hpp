#pragma once
// The file server over a directory: files, index.html, listings, redirects, conditional and range
// requests, Content-Type by extension or sniffing. config.json is never served.

#include <string>

#include "http/exchange.hpp"
#include "http/message.hpp"

namespace http {

// A handler serving the tree under `root` (the working directory: "."). The request path it gets
// is already percent-decoded and clean (the connection loop redirects unclean paths).
Handler staticRoot(std::string root);

// The whole reply to one request, synchronously: what the handler returns. Files are opened and
// checked once; their bytes go into the reply as file slices, never into memory.
Response serveFile(const std::string& root, const Request& request);

}  // namespace http
