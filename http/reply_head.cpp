#include "http/reply_head.hpp"

#include <boost/container/small_vector.hpp>

namespace http {

bool bodyAllowed(int status) { return status != 304 && status != 204 && status >= 200; }

void writeReplyHead(std::string& out, const Response& response, const ReplyFacts& facts) {
    out.clear();
    out += facts.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(response.status);
    out.push_back(' ');
    out += statusText(response.status);
    out += "\r\n";

    // Sorted by name, equal names in the order they were added (an insertion sort: a reply has
    // a handful of headers, and std::stable_sort would allocate a buffer for them).
    boost::container::small_vector<const Header*, 16> headers;
    for (const auto& h : response.headers.all()) {
        auto at = headers.end();
        while (at != headers.begin() && h.name < (*(at - 1))->name) --at;
        headers.insert(at, &h);
    }
    for (const Header* h : headers) {
        out += h->name;
        out += ": ";
        out += h->value;
        out += "\r\n";
    }
    if (response.sendContentLength && bodyAllowed(response.status)) {
        out += "Content-Length: ";
        out += std::to_string(response.bodySize());
        out += "\r\n";
    }
    if (!facts.keepAlive && facts.version >= 11) out += "Connection: close\r\n";
    if (facts.keepAlive && facts.version == 10) out += "Connection: keep-alive\r\n";
    out += "Date: ";
    out += facts.date;
    out += "\r\n\r\n";
}

}  // namespace http
