#pragma once
// The bytes of a reply's head: status line, the handler's headers sorted by name, then
// Content-Length, Connection and Date as the connection adds them. No sockets.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

struct ReplyFacts {
    unsigned version = 11;  // the request's: 10 or 11
    bool keepAlive = true;  // whether the connection stays open after this reply
    std::string_view date;  // the Date header's value
};

// Whether a reply with this status may carry a body at all (not 1xx, 204 or 304).
bool bodyAllowed(int status);

// Writes the head of `response` into `out` (cleared first, its storage reused).
void writeReplyHead(std::string& out, const Response& response, const ReplyFacts& facts);

}  // namespace http
