#pragma once
// The HTML listing of a directory without an index.html.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

struct DirEntry {
    std::string name;
    bool isDirectory = false;  // the entry itself, not what a symbolic link points to
};

// The entries of an open directory, "." and ".." left out, in no particular order. Nothing when
// the directory cannot be read. The descriptor stays open and its position is not used.
std::optional<std::vector<DirEntry>> readDirectory(int directoryFd);

// A name as a relative URL path: unreserved characters and $&+,/:;=@ kept, every other byte as
// %XX; "./" in front when the first segment holds a ':' (it would read as a scheme).
std::string escapeUrlPath(std::string_view name);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;
std::string escapeHtml(std::string_view text);

// "<pre>\n", one "<a href=\"...\">...</a>\n" line per entry sorted by name in byte order
// (directories with a "/" added), "</pre>\n".
std::string renderListing(std::vector<DirEntry> entries);

}  // namespace fileserver
