#include "fileserver/mime.hpp"

#include <gtest/gtest.h>

namespace fileserver {
namespace {

TEST(Mime, ExtensionIsTheLastDotOfTheLastElement) {
    const struct {
        const char* path;
        const char* ext;
    } cases[] = {
        {"a.html", ".html"}, {"/x/a.tar.gz", ".gz"}, {".bashrc", ".bashrc"}, {"name.", "."},
        {"README", ""},      {"/dir.d/file", ""},    {"/dir.d/", ""},        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extensionOf(c.path), c.ext) << c.path;
}

TEST(Mime, FixedRowsWinOverTheHostFile) {
    MimeTable table;
    table.addTypesFile(
        "# comment line\n"
        "text/x-override\thtml js\n"
        "application/x-thing\t\tthing THING2 # trailing comment ext\n"
        "text/x-plainish  pl\n"
        "application/first  dup\n"
        "application/second dup\n"
        "application/no-extensions\n"
        "   \n");
    const struct {
        const char* ext;
        const char* type;
    } cases[] = {
        {".html", "text/html; charset=utf-8"},
        {".HTM", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".JPG", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".xml", "text/xml; charset=utf-8"},
        {".thing", "application/x-thing"},
        {".Thing2", "application/x-thing"},
        {".pl", "text/x-plainish; charset=utf-8"},
        {".dup", "application/second"},
        {".ext", ""},
        {".comment", ""},
        {".unknown", ""},
        {".", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(table.lookup(c.ext), c.type) << c.ext;
}

TEST(Mime, HostTableReadsTheSystemFile) {
    // The fixed rows hold whatever the host has.
    EXPECT_EQ(typeByExtension("/a/b/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(typeByExtension("noext"), "");
    if (hostMimeTable().lookup(".txt").empty()) GTEST_SKIP() << "no /etc/mime.types on this host";
    EXPECT_EQ(typeByExtension("notes.txt"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace fileserver
