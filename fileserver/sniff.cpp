#include "fileserver/sniff.hpp"

#include <cstdint>

#include "common/ascii.hpp"

namespace fileserver {
namespace {

using namespace std::string_view_literals;

bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A markup signature: letters match either case, and a space or '>' must follow.
struct HtmlSignature {
    std::string_view pattern;
};

constexpr HtmlSignature kHtml[] = {
    {"<!DOCTYPE HTML"},
    {"<HTML"},
    {"<HEAD"},
    {"<SCRIPT"},
    {"<IFRAME"},
    {"<H1"},
    {"<DIV"},
    {"<FONT"},
    {"<TABLE"},
    {"<A"},
    {"<STYLE"},
    {"<TITLE"},
    {"<B"},
    {"<BODY"},
    {"<BR"},
    {"<P"},
    {"<!--"},
};

bool matchesHtml(std::string_view data, std::string_view pattern) {
    if (data.size() < pattern.size() + 1) return false;
    const char next = data[pattern.size()];
    return common::startsWithIgnoringAsciiCase(data, pattern) && (next == ' ' || next == '>');
}

// A pattern compared under a mask: (byte & mask) == pattern byte.
struct MaskedSignature {
    std::string_view mask;
    std::string_view pattern;
    std::string_view type;
};

bool matchesMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
    if (data.size() < mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const auto have = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
        if (have != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
}

// Signatures that follow the markup ones, in the order they are tried. An empty mask means an
// exact prefix.
constexpr MaskedSignature kSignatures[] = {
    {"", "%PDF-", "application/pdf"},
    {"", "%!PS-Adobe-", "application/postscript"},
    // Byte-order marks.
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"", "\x00\x00\x01\x00"sv, "image/x-icon"},
    {"", "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"", "BM", "image/bmp"},
    {"", "GIF87a", "image/gif"},
    {"", "GIF89a", "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {"", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"", "\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video (the mp4 box rule is tried right after these).
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {"", "ID3", "audio/mpeg"},
    {"", "OggS\x00"sv, "application/ogg"},
    {"", "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
};

constexpr MaskedSignature kLaterSignatures[] = {
    {"", "\x1A\x45\xDF\xA3", "video/webm"},
    // Fonts. Embedded OpenType: "LP" at offset 34.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
    {"", "\x00\x01\x00\x00"sv, "font/ttf"},
    {"", "OTTO", "font/otf"},
    {"", "ttcf", "font/collection"},
    {"", "wOFF", "font/woff"},
    {"", "wOF2", "font/woff2"},
    // Archives.
    {"", "\x1F\x8B\x08", "application/x-gzip"},
    {"", "PK\x03\x04", "application/zip"},
    {"", "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"",
     "\x00"
     "asm"sv,
     "application/wasm"},
};

bool matches(std::string_view data, const MaskedSignature& sig) {
    if (sig.mask.empty()) return data.substr(0, sig.pattern.size()) == sig.pattern;
    return matchesMasked(data, sig.mask, sig.pattern);
}

std::uint32_t bigEndian32(std::string_view d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand (the major brand, or a
// compatible brand after the version field).
bool matchesMp4(std::string_view data) {
    if (data.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(data);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (std::uint32_t at = 8; at < boxSize; at += 4) {
        if (at == 12) continue;  // the major brand's version number
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

bool isBinaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

    std::size_t firstNonWs = 0;
    while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) {
        ++firstNonWs;
    }
    const std::string_view markup = data.substr(firstNonWs);
    for (const auto& sig : kHtml) {
        if (matchesHtml(markup, sig.pattern)) return "text/html; charset=utf-8";
    }
    if (markup.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

    for (const auto& sig : kSignatures) {
        if (matches(data, sig)) return sig.type;
    }
    if (matchesMp4(data)) return "video/mp4";
    for (const auto& sig : kLaterSignatures) {
        if (matches(data, sig)) return sig.type;
    }

    for (char c : markup) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace fileserver
