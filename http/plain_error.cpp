#include "http/plain_error.hpp"

#include <string>

namespace http {

void setPlainError(Response& response, int status, std::string_view message) {
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.status = status;
    std::string body(message);
    body.push_back('\n');
    response.setBody(std::move(body));
}

}  // namespace http
