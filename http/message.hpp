#pragma once
// Requests as handlers see them and replies as handlers build them. Nothing here knows about
// sockets: the connection loop (http/connection.cpp) turns bytes into a Request and a Response
// into bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace http {

struct Header {
    std::string name;  // canonical form, e.g. "Content-Type"
    std::string value;
};

// Header list. Lookups ignore the case of names.
class Headers {
  public:
    // Value of the first header with this name, or nullptr.
    const std::string* find(std::string_view name) const;
    // Replaces every earlier value of this header.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    void clear() { list_.clear(); }  // keeps the list's storage for the next message
    const std::vector<Header>& all() const { return list_; }

  private:
    std::vector<Header> list_;
};

struct Request {
    std::string method;     // as sent, letter case kept
    std::string target;     // request target as sent
    std::string path;       // percent-decoded path of the target
    std::string rawQuery;   // after '?', still encoded; empty when absent
    unsigned version = 11;  // 10 or 11
    Headers headers;

    // Back to a fresh request, keeping the storage of its texts and header list.
    void clear() {
        method.clear();
        target.clear();
        path.clear();
        rawQuery.clear();
        version = 11;
        headers.clear();
    }
};

// An open file shared by the reply pieces that send from it; closed with its last owner.
class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Bytes [offset, offset + length) of an open file, sent without copying through user space.
struct FileSlice {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A body made piece by piece while it is written, for replies whose list of pieces would grow
// with their size (a multipart reply to many ranges): what is held is one piece, not the list.
class PieceStream {
  public:
    virtual ~PieceStream() = default;
    // Bytes of all pieces together, known before the first is made (for Content-Length).
    virtual std::uint64_t size() const = 0;
    // The next piece: text, then bytes of a file (either may be empty); false after the last.
    // The text stays valid until the next call.
    virtual bool next(std::string_view& text, FileSlice& slice) = 0;
};

using BodyPiece = std::variant<std::string, FileSlice, std::unique_ptr<PieceStream>>;

struct Response {
    int status = 200;
    Headers headers;                // the connection adds Date and Content-Length itself
    std::vector<BodyPiece> body;    // written in order
    bool sendContentLength = true;  // false for replies that must not carry one (304)
    bool closeAfter = false;        // close the connection once the reply is written

    void setBody(std::string text) {
        body.clear();
        body.emplace_back(std::move(text));
    }
    std::uint64_t bodySize() const;
};

// The standard reason phrase of a status code ("OK", "Moved Permanently", ...).
std::string_view statusText(int status);

}  // namespace http
