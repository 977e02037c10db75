#include "fileserver/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fileserver {
namespace {

using namespace std::string_literals;

TEST(Sniff, IdentifiesByTheFirstBytes) {
    const struct {
        const char* what;
        std::string data;
        const char* type;
    } cases[] = {
        {"nothing", "", "text/plain; charset=utf-8"},
        // Markup: leading white space skipped, letters in either case, then a space or '>'.
        {"doctype", "<!DOCTYPE HTML>\n<p>", "text/html; charset=utf-8"},
        {"doctype lower", "<!doctype html>", "text/html; charset=utf-8"},
        {"html after white space", " \t\r\n\x0c<html>", "text/html; charset=utf-8"},
        {"head", "<HEAD ", "text/html; charset=utf-8"},
        {"script", "<script>", "text/html; charset=utf-8"},
        {"iframe", "<iframe ", "text/html; charset=utf-8"},
        {"h1", "<h1>Title</h1>", "text/html; charset=utf-8"},
        {"div", "<div>", "text/html; charset=utf-8"},
        {"font", "<font>", "text/html; charset=utf-8"},
        {"table", "<table>", "text/html; charset=utf-8"},
        {"a", "<a href=x>", "text/html; charset=utf-8"},
        {"style", "<style>", "text/html; charset=utf-8"},
        {"title", "<title>", "text/html; charset=utf-8"},
        {"b", "<b>", "text/html; charset=utf-8"},
        {"body", "<body>", "text/html; charset=utf-8"},
        {"br", "<br>", "text/html; charset=utf-8"},
        {"p", "<p>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag without terminator", "<html", "text/plain; charset=utf-8"},
        {"other tag", "<htmlx>", "text/plain; charset=utf-8"},
        {"tag then slash", "<br/>", "text/plain; charset=utf-8"},
        {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf after space is not pdf", " %PDF-1.7", "text/plain; charset=utf-8"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        // Byte-order marks.
        {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        // Images.
        {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a\x01\x00"s, "image/gif"},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        // Audio and video.
        {"aiff",
         "FORM\x00\x00\x00\x10"
         "AIFF"s,
         "audio/aiff"},
        {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi",
         "RIFF\x10\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4 major brand",
         "\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00isomavc1"s,
         "video/mp4"},
        {"mp4 compatible brand",
         "\x00\x00\x00\x18"
         "ftypisom\x00\x00\x02\x00isommp41"s,
         "video/mp4"},
        {"ftyp box without mp4 brand",
         "\x00\x00\x00\x14"
         "ftypqt  \x00\x00\x00\x00qt  "s,
         "application/octet-stream"},
        {"mp4 brand only in the version field",
         "\x00\x00\x00\x10"
         "ftypisommp4 "s,
         "application/octet-stream"},
        {"ftyp box longer than the data",
         "\x00\x00\x00\x40"
         "ftypmp42\x00\x00\x00\x00"s,
         "application/octet-stream"},
        {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
        // Fonts.
        {"eot", std::string(34, '\x01') + "LP" + "\x00\x00"s, "application/vnd.ms-fontobject"},
        {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        {"otf", "OTTO\x00\x0B"s, "font/otf"},
        {"ttc", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        // Archives and wasm.
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        // Text or binary.
        {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
        {"utf-8 text", "\xE4\xB8\xAD\xE6\x96\x87\n", "text/plain; charset=utf-8"},
        {"allowed controls", "a\tb\nc\x0C\r\x1B[0m", "text/plain; charset=utf-8"},
        {"NUL", "abc\x00"s, "application/octet-stream"},
        {"vertical tab", "abc\x0B", "application/octet-stream"},
        {"0x1F", "abc\x1F", "application/octet-stream"},
        {"0x0E", "\x0E", "application/octet-stream"},
        {"json", "{\"a\":1}", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.what;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
    std::string text(kSniffLength, 'a');
    EXPECT_EQ(sniffContentType(text + "\x00"s), "text/plain; charset=utf-8");
    text.back() = '\x01';
    EXPECT_EQ(sniffContentType(text), "application/octet-stream");
    // Markup must fit in the window too.
    std::string late(kSniffLength - 3, ' ');
    EXPECT_EQ(sniffContentType(late + "<p>"), "text/html; charset=utf-8");
    EXPECT_EQ(sniffContentType(late + " <p>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace fileserver
