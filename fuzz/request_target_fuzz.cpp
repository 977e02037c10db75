// Request targets: splitting and decoding, cleaning, and the redirect the connection loop sends
// for an unclean path, which must land on a clean path at once (no redirect loops).
#include <cstddef>
#include <string>

#include "fuzz/check.hpp"
#include "http/request_target.hpp"

namespace {

bool hasDotSegment(std::string_view path) {
    while (!path.empty()) {
        path.remove_prefix(1);  // the slash
        const std::string_view segment = path.substr(0, path.find('/'));
        if (segment == "." || segment == "..") return true;
        path.remove_prefix(segment.size());
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const auto target = http::parseTarget(input);

    // Cleaning any text, decoded or not.
    const std::string clean = http::cleanPath(target ? std::string_view(target->path) : input);
    fuzz::require(clean.starts_with('/'), "a clean path is absolute");
    fuzz::require(clean.find("//") == std::string::npos, "a clean path has no empty element");
    fuzz::require(!hasDotSegment(clean), "a clean path has no . or .. element");
    fuzz::require(http::cleanPath(clean) == clean, "cleaning is idempotent");
    const std::string_view cleaned = target ? std::string_view(target->path) : input;
    fuzz::require(http::isCleanPath(cleaned) == (clean == cleaned),
                  "isCleanPath tells exactly the paths cleaning leaves alone");

    // The Location of the redirect to the clean path decodes back to exactly that path.
    std::string location;
    http::appendEscapedPath(location, clean);
    fuzz::require(location.find_first_of(std::string_view("\r\n\0 ?#", 6)) == std::string::npos,
                  "an escaped path holds no header-breaking, query or fragment byte");
    const auto again = http::parseTarget(location);
    fuzz::require(again && again->path == clean && !again->hasQuery,
                  "the escaped clean path parses back to itself");

    std::string html;
    http::appendHtmlEscaped(html, input);
    fuzz::require(html.find_first_of("<>\"'") == std::string::npos, "HTML escaping is complete");
    return 0;
}
