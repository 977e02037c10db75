#include "http/message.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/ascii.hpp"

namespace http {

const std::string* Headers::find(std::string_view name) const {
    for (const auto& h : list_)
        if (common::equalsIgnoringAsciiCase(h.name, name)) return &h.value;
    return nullptr;
}

void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // Requests and replies carry a handful of headers: one allocation instead of regrowing.
    if (list_.capacity() == 0) list_.reserve(8);
    list_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
    std::erase_if(list_,
                  [&](const Header& h) { return common::equalsIgnoringAsciiCase(h.name, name); });
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Response::bodySize() const {
    std::uint64_t size = 0;
    for (const auto& piece : body) {
        if (const auto* text = std::get_if<std::string>(&piece))
            size += text->size();
        else if (const auto* slice = std::get_if<FileSlice>(&piece))
            size += slice->length;
        else
            size += std::get<std::unique_ptr<PieceStream>>(piece)->size();
    }
    return size;
}

std::string_view statusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

}  // namespace http
