// The file server's handler called directly, with request paths the connection loop would never
// pass on (unclean, NUL), and with a look at how bodies are made (file slices, not copies).

#include "fileserver/static_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fileserver {
namespace {

namespace fs = std::filesystem;

// Names of copies of the configuration: each is never served, at any depth.
constexpr const char* kCopyNames[] = {
    "config.json~",         "config.json.bak",    "config.json.orig",   "config.json.old",
    "config.json.save",     "config.json.swp",    ".config.json.swp",   "#config.json#",
    ".config.json.swo",     ".config.json.swn",   "config.json.save.1", "config.json.1",
    "config.json.tmp",      "config.json.bak~",   "config.json~~",      "config.json.gz",
    "config.json.dpkg-old", ".config.json",       "CONFIG.JSON",        "Config.json",
    "config.JSON",          "old-config.json.txt"};
// Names that only look alike: files like any other.
constexpr const char* kNearNames[] = {"config.example.json", "config.js",       "config.jso",
                                      "configjson",          "config-json.txt", "conf.json"};

class ServeFile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/static_root_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ + "/root";
        fs::create_directories(root_ + "/sub/deeper");
        fs::create_directories(root_ + "/withindex");
        write(base_ + "/secret.txt", "outside the root\n");
        write(root_ + "/hello.txt", "hello world\n");
        write(root_ + "/config.json", "{\"dify_key\":\"k\"}");
        write(root_ + "/sub/config.json", "{}");
        write(root_ + "/sub/a\\b", "backslash");
        write(root_ + "/sub/deeper/x.css", "p{}");
        write(root_ + "/withindex/index.html", "<p>index</p>");
        write(root_ + "/noext", "plain words");
        fs::create_symlink("../secret.txt", root_ + "/inside-link");  // operator's choice: served
        for (const char* folder : {"", "/sub", "/sub/deeper"}) {
            for (const char* name : kCopyNames) write(root_ + folder + "/" + name, "{\"k\":1}");
            for (const char* name : kNearNames) write(root_ + folder + "/" + name, "served");
        }

        // The configuration in use lies beside the root; names inside lead to it.
        write(base_ + "/config.json", "{\"dify_key\":\"k\"}");
        struct stat st;
        ASSERT_EQ(::stat((base_ + "/config.json").c_str(), &st), 0);
        config_ = common::identityOf(st);
        fs::create_symlink("../config.json", root_ + "/cfg-link");
        fs::create_hard_link(base_ + "/config.json", root_ + "/sub/keys.txt");
        fs::create_directories(root_ + "/keyindex");
        fs::create_hard_link(base_ + "/config.json", root_ + "/keyindex/index.html");
    }
    static void TearDownTestSuite() { fs::remove_all(base_); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    static http::Response serve(const http::Request& request) {
        return serveFile(root_, request, config_);
    }

    static http::Request get(std::string path, std::string method = "GET") {
        http::Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.target = r.path;
        return r;
    }

    static std::string read(const http::FileSlice& slice) {
        std::string buf(slice.length, '\0');
        EXPECT_EQ(
            ::pread(slice.file->fd(), buf.data(), buf.size(), static_cast<off_t>(slice.offset)),
            static_cast<ssize_t>(buf.size()));
        return buf;
    }

    // The body as the connection would send it (a stream is used up by it).
    static std::string bodyOf(const http::Response& r) {
        std::string out;
        for (const auto& piece : r.body) {
            if (const auto* s = std::get_if<std::string>(&piece)) {
                out += *s;
            } else if (const auto* slice = std::get_if<http::FileSlice>(&piece)) {
                out += read(*slice);
            } else {
                std::string_view text;
                http::FileSlice part;
                auto& stream = *std::get<std::unique_ptr<http::PieceStream>>(piece);
                while (stream.next(text, part)) {
                    out += text;
                    if (part.length > 0) out += read(part);
                }
            }
        }
        return out;
    }

    static std::string header(const http::Response& r, std::string_view name) {
        const std::string* v = r.headers.find(name);
        return v ? *v : "<none>";
    }

    static inline std::string base_;
    static inline std::string root_;
    static inline std::optional<common::FileIdentity> config_;
};

TEST_F(ServeFile, MapsPathsNeverAboveTheRoot) {
    const struct {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/hello.txt", 200, "hello world\n"},
        {"/../hello.txt", 200, "hello world\n"},
        {"/../../../hello.txt", 200, "hello world\n"},
        {"/sub/../../hello.txt", 200, "hello world\n"},
        {"/./sub/./deeper/../../hello.txt", 200, "hello world\n"},
        {"hello.txt", 200, "hello world\n"},
        {"/../secret.txt", 404, "404 page not found\n"},
        {"/sub/../../secret.txt", 404, "404 page not found\n"},
        {"/sub/a\\b", 200, "backslash"},
        {"/sub\\..\\hello.txt", 404, "404 page not found\n"},
        {"/hello.txt/more", 404, "404 page not found\n"},
        {"/missing", 404, "404 page not found\n"},
        {"/config.json", 404, "404 page not found\n"},
        {"/sub/config.json", 404, "404 page not found\n"},
        {"/config.json/", 404, "404 page not found\n"},
        {"/inside-link", 200, "outside the root\n"},
    };
    for (const auto& c : cases) {
        http::Response r = serve(get(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(bodyOf(r), c.body) << c.path;
    }
    // No file name holds a NUL; the system would cut the name short at it.
    http::Response r = serve(get(std::string("/hello.txt\0/x", 13)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

TEST_F(ServeFile, TheConfigurationFileIsMissingUnderAnyName) {
    const http::Response missing = serve(get("/missing"));
    std::vector<std::string> paths = {
        "/cfg-link",     "/cfg-link/", "/sub/keys.txt", "/sub/../cfg-link", "/keyindex/index.html/",
        "/config.json~/"};
    for (const char* folder : {"", "/sub", "/sub/deeper"}) {
        for (const char* name : kCopyNames) paths.push_back(std::string(folder) + "/" + name);
    }
    for (const std::string& path : paths) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            http::Request req = get(path, method);
            req.headers.set("Range", "bytes=0-1");
            req.headers.set("If-None-Match", "*");
            const http::Response r = serve(req);
            EXPECT_EQ(r.status, 404) << method << " " << path;
            EXPECT_EQ(bodyOf(r), bodyOf(missing)) << path;
            ASSERT_EQ(r.headers.all().size(), missing.headers.all().size()) << path;
            for (const http::Header& h : missing.headers.all()) {
                EXPECT_EQ(header(r, h.name), h.value) << path;
            }
        }
    }
    // An index page that is the configuration file is not there: the directory is listed.
    const http::Response listing = serve(get("/keyindex/"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(bodyOf(listing), "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
    for (const char* folder : {"", "/sub", "/sub/deeper"}) {
        for (const char* name : kNearNames) {
            EXPECT_EQ(bodyOf(serve(get(std::string(folder) + "/" + name))), "served") << name;
        }
    }
    // Without a file to keep private, the links are files like any other.
    EXPECT_EQ(bodyOf(serveFile(root_, get("/sub/keys.txt"), std::nullopt)), "{\"dify_key\":\"k\"}");
}

TEST(PrivateName, AnyNameHoldingTheConfigurationsName) {
    EXPECT_TRUE(isPrivateName("config.json"));
    for (const char* name : kCopyNames) EXPECT_TRUE(isPrivateName(name)) << name;
    for (const char* name : kNearNames) EXPECT_FALSE(isPrivateName(name)) << name;
}

TEST_F(ServeFile, RedirectsWithoutBodyOrType) {
    const struct {
        const char* path;
        const char* query;
        const char* location;
    } cases[] = {
        {"/index.html", "", "./"},
        {"/sub/missing/index.html", "", "./"},
        {"/withindex/index.html", "a=1&b", "./?a=1&b"},
        {"/sub", "", "sub/"},
        {"/sub/deeper", "x", "deeper/?x"},
        {"/hello.txt/", "", "../hello.txt"},
        {"/sub/deeper/x.css/", "v=2", "../x.css?v=2"},
    };
    for (const auto& c : cases) {
        http::Request req = get(c.path);
        req.rawQuery = c.query;
        http::Response r = serve(req);
        EXPECT_EQ(r.status, 301) << c.path;
        EXPECT_EQ(header(r, "Location"), c.location) << c.path;
        EXPECT_EQ(header(r, "Content-Type"), "<none>") << c.path;
        EXPECT_TRUE(r.body.empty()) << c.path;
    }
}

TEST_F(ServeFile, RedirectLocationCannotSplitTheHead) {
    fs::create_directory(root_ + "/line\r\nbreak");
    http::Response r = serve(get("/line\r\nbreak"));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(header(r, "Location"), "line  break/");
    fs::remove(root_ + "/line\r\nbreak");
}

TEST_F(ServeFile, SendsFileBytesFromTheFile) {
    http::Response r = serve(get("/sub/deeper/x.css"));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<http::FileSlice>(r.body[0]));
    EXPECT_EQ(std::get<http::FileSlice>(r.body[0]).length, 3u);
    EXPECT_EQ(header(r, "Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_NE(header(r, "Last-Modified"), "<none>");

    http::Response index = serve(get("/withindex/", "POST"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(bodyOf(index), "<p>index</p>");
    EXPECT_EQ(header(index, "Content-Type"), "text/html; charset=utf-8");

    http::Response sniffed = serve(get("/noext"));
    EXPECT_EQ(header(sniffed, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServeFile, SeveralRangesMakeAMultipartBody) {
    http::Request req = get("/hello.txt");
    req.headers.set("Range", "bytes=0-1,4-5");
    http::Response r = serve(req);
    EXPECT_EQ(r.status, 206);
    const std::string type = header(r, "Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string body = bodyOf(r);
    EXPECT_EQ(body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/12\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nhe\r\n--" +
                        boundary +
                        "\r\nContent-Range: bytes 4-5/12\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\no \r\n--" +
                        boundary + "--\r\n");
    EXPECT_EQ(r.bodySize(), body.size());

    http::Response again = serve(req);
    EXPECT_NE(header(again, "Content-Type"), type);  // a fresh boundary each time
}

TEST_F(ServeFile, MultipartPartsFollowTheHeaderInOrder) {
    // Suffix, open end, an empty spec and one past the end (dropped), mixed with spaces.
    http::Request req = get("/hello.txt");
    req.headers.set("Range", "bytes=-1, 0-0,,20-30, 9-,1-2");
    http::Response r = serve(req);
    ASSERT_EQ(r.status, 206);
    const std::string boundary =
        header(r, "Content-Type").substr(std::string("multipart/byteranges; boundary=").size());
    std::string want;
    const struct {
        const char* range;
        const char* bytes;
    } parts[] = {{"11-11", "\n"}, {"0-0", "h"}, {"9-11", "ld\n"}, {"1-2", "el"}};
    for (const auto& part : parts) {
        want += (want.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                part.range + "/12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + part.bytes;
    }
    want += "\r\n--" + boundary + "--\r\n";
    const std::string body = bodyOf(r);
    EXPECT_EQ(body, want);
    EXPECT_EQ(r.bodySize(), want.size());
}

}  // namespace
}  // namespace fileserver
