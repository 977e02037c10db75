#include "fileserver/static_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <memory>
#include <string_view>

#include "common/ascii.hpp"
#include "common/path.hpp"
#include "fileserver/byte_range.hpp"
#include "fileserver/byteranges_body.hpp"
#include "fileserver/conditional.hpp"
#include "fileserver/dir_listing.hpp"
#include "fileserver/mime.hpp"
#include "fileserver/sniff.hpp"
#include "http/http_date.hpp"
#include "http/plain_error.hpp"

namespace fileserver {
namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not hang the loop

http::Response plainError(int status, std::string_view message) {
    http::Response r;
    http::setPlainError(r, status, message);
    return r;
}

http::Response notFound() { return plainError(404, "404 page not found"); }
http::Response internalError() { return plainError(500, "500 Internal Server Error"); }

http::Response openError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return notFound();
        case EACCES:
        case EPERM:
            return plainError(403, "403 Forbidden");
        default:
            return internalError();
    }
}

// The last element of a path, trailing slashes ignored ("b" for "/a/b/").
std::string_view lastElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A redirect relative to the request's own location, its query kept. The name comes from the
// request path as it is; line breaks in it must not end the header.
http::Response localRedirect(const http::Request& request, std::string location) {
    if (!request.rawQuery.empty()) {
        location += '?';
        location += request.rawQuery;
    }
    for (char& c : location) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    http::Response r;
    r.status = 301;
    r.headers.set("Location", location);
    return r;
}

// The file system path under root for a request path. "." and ".." are resolved as names in the
// request, so nothing above root is ever reached, whatever path the handler is given.
std::string fileSystemPath(const std::string& root, std::string_view requestPath) {
    // Cleaned as a rooted path: ".." at the top stays at the top.
    const std::string clean = common::cleanPath("/" + std::string(requestPath));
    std::string out = root.empty() ? "." : root;
    if (clean != "/") out += clean;
    return out;
}

ModTime modTimeOf(const struct stat& st) {
    return {st.st_mtim.tv_sec, st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0};
}

void setLastModified(http::Response& r, ModTime t) {
    if (!t.isEpoch) r.headers.set("Last-Modified", http::formatHttpDate(t.seconds));
}

std::string_view headerValue(const http::Request& request, std::string_view name) {
    const std::string* v = request.headers.find(name);
    return v ? std::string_view(*v) : std::string_view();
}

bool isSafeMethod(const http::Request& request) {
    return request.method == "GET" || request.method == "HEAD";
}

// Content-Type of a file: by its name, else by its first bytes. Nothing when they can't be read.
std::optional<std::string> contentTypeOf(int fd, std::string_view name) {
    std::string type = typeByExtension(name);
    if (!type.empty()) return type;
    char buf[kSniffLength];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::string(sniffContentType(std::string_view(buf, got)));
}

// A regular file: conditions, type, ranges.
http::Response serveContent(const http::Request& request,
                            std::shared_ptr<const http::OpenFile> file, const struct stat& st,
                            std::string_view name) {
    http::Response r;
    const ModTime modified = modTimeOf(st);
    setLastModified(r, modified);

    ConditionFields fields;
    fields.ifMatch = headerValue(request, "If-Match");
    fields.ifUnmodifiedSince = headerValue(request, "If-Unmodified-Since");
    fields.ifNoneMatch = headerValue(request, "If-None-Match");
    fields.ifModifiedSince = headerValue(request, "If-Modified-Since");
    fields.ifRange = headerValue(request, "If-Range");
    fields.range = headerValue(request, "Range");
    const ConditionOutcome outcome = evaluateConditions(fields, isSafeMethod(request), modified);
    if (outcome.result == Precondition::preconditionFailed) {
        r.status = 412;
        return r;
    }
    if (outcome.result == Precondition::notModified) {
        r.status = 304;
        r.sendContentLength = false;
        return r;
    }

    auto type = contentTypeOf(file->fd(), name);
    if (!type) return internalError();
    r.headers.set("Content-Type", *type);

    const auto size = static_cast<std::uint64_t>(st.st_size);
    ByteRanges ranges;
    if (!outcome.range.empty()) {
        RangeSet set = parseByteRanges(outcome.range, size);
        if (set.error == RangeError::noOverlap && size == 0) {
            // Clients that put a Range on every request get an empty file whole.
        } else if (set.error != RangeError::none) {
            // Only ranges that parse but miss the file say what the file's size is.
            if (set.error == RangeError::noOverlap)
                r.headers.set("Content-Range", "bytes */" + std::to_string(size));
            http::setPlainError(r, 416, rangeErrorText(set.error));
            return r;
        } else {
            ranges = std::move(set.ranges);
        }
    }
    // More than the whole file: a broken or hostile client.
    if (ranges.totalLength() > size) ranges.clear();

    r.headers.set("Accept-Ranges", "bytes");
    if (ranges.size() == 1) {
        r.status = 206;
        r.headers.set("Content-Range", contentRangeValue(ranges.front(), size));
        r.body.emplace_back(
            http::FileSlice{std::move(file), ranges.front().start, ranges.front().length});
    } else if (ranges.size() > 1) {
        auto boundary = randomBoundary();
        if (!boundary) return internalError();
        r.status = 206;
        r.headers.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
        r.body.emplace_back(byterangesBody(std::move(file), ranges, *type, *boundary));
    } else if (size > 0) {
        r.body.emplace_back(http::FileSlice{std::move(file), 0, size});
    }
    return r;
}

http::Response serveDirectoryListing(const http::Request& request, int fd, const struct stat& st) {
    const ModTime modified = modTimeOf(st);
    http::Response r;
    if (notModifiedSince(headerValue(request, "If-Modified-Since"), isSafeMethod(request),
                         modified)) {
        r.status = 304;
        r.sendContentLength = false;
        return r;
    }
    auto entries = readDirectory(fd);
    if (!entries) return internalError();
    setLastModified(r, modified);
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    r.setBody(renderListing(std::move(*entries)));
    return r;
}

}  // namespace

bool isPrivateName(std::string_view name) {
    constexpr std::string_view kConfig = "config.json";
    return std::search(name.begin(), name.end(), kConfig.begin(), kConfig.end(),
                       [](char a, char b) { return common::lowerAscii(a) == b; }) != name.end();
}

http::Response serveFile(const std::string& root, const http::Request& request,
                         const std::optional<common::FileIdentity>& privateFile) {
    auto isPrivate = [&](const struct stat& st) {
        return privateFile && common::identityOf(st) == *privateFile;
    };
    std::string_view path = request.path;
    std::string slashed;
    if (path.empty() || path.front() != '/') {
        slashed = "/" + request.path;
        path = slashed;
    }
    // No file name holds a NUL byte; the system call would cut the name short at it.
    if (path.find('\0') != std::string_view::npos) return notFound();
    if (isPrivateName(lastElement(path))) return notFound();
    if (path.ends_with("/index.html")) {
        return localRedirect(request, "./");
    }

    // A directory is mostly asked for its index page: tried first by its whole name, it takes
    // one open instead of the directory's and then the page's (a directory the server may not
    // read is still refused, as the general way would). Anything else it may find (no page, a
    // page that is a directory or the configuration file) takes the general way below.
    if (path.back() == '/' &&
        ::faccessat(AT_FDCWD, fileSystemPath(root, path).c_str(), R_OK, AT_EACCESS) == 0) {
        const int indexFd =
            ::open(fileSystemPath(root, std::string(path).append(kIndexPage)).c_str(), kOpenFlags);
        if (indexFd >= 0) {
            auto index = std::make_shared<const http::OpenFile>(indexFd);
            struct stat st;
            if (::fstat(indexFd, &st) == 0 && !isPrivate(st) && !S_ISDIR(st.st_mode)) {
                if (!S_ISREG(st.st_mode)) return internalError();
                return serveContent(request, std::move(index), st, kIndexPage);
            }
        }
    }

    const int fd = ::open(fileSystemPath(root, path).c_str(), kOpenFlags);
    if (fd < 0) return openError(errno);
    auto file = std::make_shared<const http::OpenFile>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return openError(errno);
    // Reached by another name (a symbolic or hard link): still the configuration file.
    if (isPrivate(st)) return notFound();

    const bool isDirectory = S_ISDIR(st.st_mode);
    if (isDirectory && path.back() != '/') {
        return localRedirect(request, std::string(lastElement(path)) + "/");
    }
    if (!isDirectory && path.back() == '/') {
        return localRedirect(request, "../" + std::string(lastElement(path)));
    }

    std::string_view name = lastElement(path);
    if (isDirectory) {
        const int indexFd = ::openat(fd, kIndexPage.data(), kOpenFlags);
        if (indexFd >= 0) {
            auto index = std::make_shared<const http::OpenFile>(indexFd);
            struct stat indexSt;
            // An index page that is the configuration file is a missing one: the listing shows.
            if (::fstat(indexFd, &indexSt) == 0 && !isPrivate(indexSt)) {
                file = std::move(index);
                st = indexSt;
                name = kIndexPage;
            }
        }
    }
    if (S_ISDIR(st.st_mode)) return serveDirectoryListing(request, file->fd(), st);
    // Pipes, sockets and devices have no size to promise and are not a web page's files.
    if (!S_ISREG(st.st_mode)) return internalError();
    return serveContent(request, std::move(file), st, name);
}

namespace {

struct Tree {
    std::string root;
    std::optional<common::FileIdentity> privateFile;
};

boost::asio::awaitable<http::Response> serveStatic(std::shared_ptr<const Tree> tree,
                                                   http::Exchange& exchange) {
    co_return serveFile(tree->root, exchange.request(), tree->privateFile);
}

}  // namespace

http::Handler staticRoot(std::string root, std::optional<common::FileIdentity> privateFile) {
    auto tree = std::make_shared<const Tree>(Tree{std::move(root), privateFile});
    return [tree](http::Exchange& exchange) { return serveStatic(tree, exchange); };
}

}  // namespace fileserver
