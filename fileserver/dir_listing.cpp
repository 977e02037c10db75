#include "fileserver/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "http/request_target.hpp"

namespace fileserver {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<std::vector<DirEntry>> readDirectory(int directoryFd) {
    // A descriptor of its own, so that reading starts at the first entry and closedir leaves the
    // caller's descriptor alone.
    const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return std::nullopt;
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    return entries;
}

std::string escapeUrlPath(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    const std::string_view firstSegment = name.substr(0, name.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) out += "./";
    http::appendEscapedPath(out, name);
    return out;
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    http::appendHtmlEscaped(out, text);
    return out;
}

std::string renderListing(std::vector<DirEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    std::string out = "<pre>\n";
    for (const DirEntry& e : entries) {
        const std::string name = e.isDirectory ? e.name + "/" : e.name;
        out += "<a href=\"";
        out += escapeUrlPath(name);
        out += "\">";
        out += escapeHtml(name);
        out += "</a>\n";
    }
    out += "</pre>\n";
    return out;
}

}  // namespace fileserver
