#include "fileserver/mime.hpp"

#include <fstream>
#include <sstream>

#include "common/ascii.hpp"

namespace fileserver {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view extensionOf(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (c == '/') break;
        if (c == '.') return path.substr(i - 1);
    }
    return {};
}

MimeTable::MimeTable()
    : fixed_{
          {".avif", "image/avif"},
          {".css", "text/css; charset=utf-8"},
          {".gif", "image/gif"},
          {".htm", "text/html; charset=utf-8"},
          {".html", "text/html; charset=utf-8"},
          {".jpeg", "image/jpeg"},
          {".jpg", "image/jpeg"},
          {".js", "text/javascript; charset=utf-8"},
          {".json", "application/json"},
          {".mjs", "text/javascript; charset=utf-8"},
          {".pdf", "application/pdf"},
          {".png", "image/png"},
          {".svg", "image/svg+xml"},
          {".wasm", "application/wasm"},
          {".webp", "image/webp"},
          {".xml", "text/xml; charset=utf-8"},
      } {}

void MimeTable::addTypesFile(std::string_view contents) {
    while (!contents.empty()) {
        const std::size_t eol = contents.find('\n');
        std::string_view line = contents.substr(0, eol);
        contents.remove_prefix(eol == std::string_view::npos ? contents.size() : eol + 1);

        // Split into fields; a field starting with '#' ends the line.
        std::string type;
        bool first = true;
        while (true) {
            while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
            if (line.empty() || line.front() == '#') break;
            std::size_t end = 0;
            while (end < line.size() && !isSpace(line[end])) ++end;
            const std::string_view field = line.substr(0, end);
            line.remove_prefix(end);
            if (first) {
                type = std::string(field);
                if (type.rfind("text/", 0) == 0 &&
                    common::lowerAscii(type).find("charset=") == std::string::npos) {
                    type += "; charset=utf-8";
                }
                first = false;
            } else {
                host_["." + common::lowerAscii(field)] = type;
            }
        }
    }
}

std::string MimeTable::lookup(std::string_view extension) const {
    if (extension.empty()) return {};
    const std::string key = common::lowerAscii(extension);
    if (auto it = fixed_.find(key); it != fixed_.end()) return it->second;
    if (auto it = host_.find(key); it != host_.end()) return it->second;
    return {};
}

const MimeTable& hostMimeTable() {
    static const MimeTable table = [] {
        MimeTable t;
        std::ifstream in("/etc/mime.types", std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            t.addTypesFile(text.str());
        }
        return t;
    }();
    return table;
}

std::string typeByExtension(std::string_view name) {
    return hostMimeTable().lookup(extensionOf(name));
}

}  // namespace fileserver
