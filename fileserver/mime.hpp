#pragma once
// Content-Type by file name extension: a fixed table for the page's own kinds of files first,
// then the host's /etc/mime.types.

#include <string>
#include <string_view>
#include <unordered_map>

namespace fileserver {

// The extension of the last element of a path, dot included (".gz" for "a.tar.gz", ".bashrc" for
// ".bashrc"); empty when the element has no dot.
std::string_view extensionOf(std::string_view path);

class MimeTable {
  public:
    // The fixed rows only.
    MimeTable();

    // Adds the rows of a mime.types file ("type ext ext ..." lines, '#' comments). A text/* type
    // without a charset gets "; charset=utf-8". Fixed rows keep their type; among the file's own
    // rows a later one wins.
    void addTypesFile(std::string_view contents);

    // The type for an extension such as ".html" (letter case ignored); empty when unknown.
    std::string lookup(std::string_view extension) const;

  private:
    std::unordered_map<std::string, std::string> fixed_;
    std::unordered_map<std::string, std::string> host_;
};

// The process-wide table: fixed rows plus /etc/mime.types, read once on first use.
const MimeTable& hostMimeTable();

// hostMimeTable().lookup(extensionOf(name)).
std::string typeByExtension(std::string_view name);

}  // namespace fileserver
