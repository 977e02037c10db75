// The file server over a small fixture tree, with request paths as the connection loop hands
// them over (decoded, clean) and also raw (decoded, not cleaned). Whatever the path, no file
// outside the root is ever opened, no config.json (nor a copy of it) is ever served, and the
// configuration in use (beside the root) is served under none of the names that lead to it.
//
// Input lines: target, method, Range, If-Modified-Since, If-None-Match.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "fileserver/static_root.hpp"
#include "fuzz/check.hpp"
#include "http/request_target.hpp"

namespace {

bool watching = false;  // only the file server's opens are checked, not libFuzzer's own

bool insideRoot(std::string_view path) {
    if (path != "." && !path.starts_with("./")) return false;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return false;
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return true;
}

void checkOpen(const char* path) {
    if (watching) fuzz::require(insideRoot(path), "the file server opens only paths under root");
}

int realOpenat(int dirFd, const char* path, int flags, mode_t mode) {
    return static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, mode));
}

struct Fixture {
    struct stat outside, sibling, rootConfig, subConfig, copyConfig, inUse;

    Fixture() {
        namespace fs = std::filesystem;
        char base[] = "/tmp/static-root-fuzz-XXXXXX";
        fuzz::require(::mkdtemp(base) != nullptr, "fixture directory");
        const fs::path dir = base;
        auto write = [](const fs::path& p, std::string_view text) {
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << text;
        };
        write(dir / "outside.txt", "outside the root");
        write(dir / "root-sibling" / "x.txt", "beside the root, sharing its name as a prefix");
        write(dir / "root" / "a.txt", "plain text\n");
        write(dir / "root" / "index.html", "<html>top</html>");
        write(dir / "root" / "config.json", "{\"difyKey\":\"private\"}");
        write(dir / "root" / "sub" / "index.html", "<p>sub</p>");
        write(dir / "root" / "sub" / "config.json", "{}");
        write(dir / "root" / "sub" / ".Config.JSON.swo", "{\"difyKey\":\"private\"}");
        write(dir / "root" / "sub" / "data.bin", std::string("\x00\x01\x02 binary", 9));
        write(dir / "root" / "list" / "sp ace", "x");
        write(dir / "root" / "list" / "中文", "y");
        fs::create_directories(dir / "root" / "list" / "empty");
        write(dir / "bin" / "config.json", "{\"difyKey\":\"private\"}");
        fs::create_symlink("../bin/config.json", dir / "root" / "cfg-link");
        fs::create_hard_link(dir / "bin" / "config.json", dir / "root" / "sub" / "keys");
        fs::current_path(dir / "root");
        fuzz::require(::stat("../outside.txt", &outside) == 0 &&
                          ::stat("../root-sibling/x.txt", &sibling) == 0 &&
                          ::stat("config.json", &rootConfig) == 0 &&
                          ::stat("sub/config.json", &subConfig) == 0 &&
                          ::stat("sub/.Config.JSON.swo", &copyConfig) == 0 &&
                          ::stat("../bin/config.json", &inUse) == 0,
                      "fixture files");
    }

    common::FileIdentity configInUse() const { return common::identityOf(inUse); }

    bool forbidden(int fd) const {
        struct stat st;
        fuzz::require(::fstat(fd, &st) == 0, "a reply's file is open");
        for (const struct stat* f :
             {&outside, &sibling, &rootConfig, &subConfig, &copyConfig, &inUse}) {
            if (st.st_dev == f->st_dev && st.st_ino == f->st_ino) return true;
        }
        return false;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void serve(http::Request request) {
    watching = true;
    const http::Response response = fileserver::serveFile(".", request, fixture().configInUse());
    watching = false;
    for (const http::Header& h : response.headers.all()) {
        fuzz::require(h.value.find_first_of("\r\n") == std::string::npos,
                      "no header value can end the header early");
    }
    auto checkSlice = [](const http::FileSlice& slice) {
        fuzz::require(!fixture().forbidden(slice.file->fd()),
                      "no file outside the root and no config.json is served");
        struct stat st;
        fuzz::require(::fstat(slice.file->fd(), &st) == 0, "a reply's file is open");
        const auto fileSize = static_cast<std::uint64_t>(st.st_size);
        fuzz::require(slice.offset <= fileSize && slice.length <= fileSize - slice.offset,
                      "a file slice lies inside its file");
    };
    auto checkText = [](std::string_view text) {
        fuzz::require(text.find("outside the root") == std::string_view::npos &&
                          text.find("private") == std::string_view::npos,
                      "no forbidden content in a reply text");
    };
    std::uint64_t written = 0;
    for (const http::BodyPiece& piece : response.body) {
        if (const auto* slice = std::get_if<http::FileSlice>(&piece)) {
            checkSlice(*slice);
            written += slice->length;
        } else if (const auto* text = std::get_if<std::string>(&piece)) {
            checkText(*text);
            written += text->size();
        } else {
            auto& stream = *std::get<std::unique_ptr<http::PieceStream>>(piece);
            std::string_view part;
            http::FileSlice slice;
            while (stream.next(part, slice)) {
                checkText(part);
                written += part.size();
                if (slice.length > 0) checkSlice(slice);
                written += slice.length;
            }
        }
    }
    fuzz::require(written == response.bodySize(), "Content-Length is what the body writes");
}

}  // namespace

// The file server's only ways of opening a name; everything else goes to the system as usual.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    checkOpen(path);
    return realOpenat(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    checkOpen(path);
    return realOpenat(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    // Relative to a directory the file server opened under root: one plain name, or ".".
    if (watching) {
        const std::string_view name = path;
        fuzz::require(name.find('/') == std::string_view::npos && name != "..",
                      "openat stays inside the directory it starts from");
    }
    return realOpenat(dirFd, path, flags, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    (void)fixture();
    std::string_view input = fuzz::asText(data, size);
    const std::string_view target = fuzz::takeLine(input);
    const std::string_view method = fuzz::takeLine(input);
    const std::string_view range = fuzz::takeLine(input);
    const std::string_view modifiedSince = fuzz::takeLine(input);
    const std::string_view noneMatch = fuzz::takeLine(input);

    const auto parsed = http::parseTarget(target);
    if (!parsed) return 0;
    http::Request request;
    request.method = method.empty() ? "GET" : std::string(method);
    request.target = std::string(target);
    request.rawQuery = parsed->rawQuery;
    if (!range.empty()) request.headers.add("Range", range);
    if (!modifiedSince.empty()) request.headers.add("If-Modified-Since", modifiedSince);
    if (!noneMatch.empty()) request.headers.add("If-None-Match", noneMatch);

    // As the connection loop hands it over: only clean paths reach the file server.
    request.path = http::cleanPath(parsed->path);
    serve(request);
    // Raw: the file server must keep to its root on its own as well.
    request.path = parsed->path;
    watching = true;
    (void)fileserver::serveFile(".", request, fixture().configInUse());
    watching = false;
    return 0;
}
