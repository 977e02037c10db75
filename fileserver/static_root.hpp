#pragma once
// The file server over a directory: files, index.html, listings, redirects, conditional and range
// requests, Content-Type by extension or sniffing. The configuration file is never served: not by
// its name or any name of a copy of it, nor by any other name that leads to it.

#include <optional>
#include <string>

#include "common/file_identity.hpp"
#include "http/exchange.hpp"
#include "http/message.hpp"

namespace fileserver {

// A handler serving the tree under `root` (the working directory: "."). The request path it gets
// is already percent-decoded (parseTarget) and clean (the router redirects unclean paths).
// `privateFile`, the configuration file in use, is answered like a missing file under any name.
http::Handler staticRoot(std::string root, std::optional<common::FileIdentity> privateFile);

// The whole reply to one request, synchronously: what the handler returns. Files are opened and
// checked once; their bytes go into the reply as file slices, never into memory.
http::Response serveFile(const std::string& root, const http::Request& request,
                         const std::optional<common::FileIdentity>& privateFile);

// A name holding "config.json" in any letter case: never served. Copies of the configuration
// take many names (an editor's ".config.json.swo" or "#config.json#", "config.json.save.1",
// "config.json.dpkg-old", "config.json.gz", "CONFIG.JSON", ".config.json", "config.json~~"...);
// no list of suffixes keeps up with them, so every name that says what it holds is private.
bool isPrivateName(std::string_view name);

}  // namespace fileserver
