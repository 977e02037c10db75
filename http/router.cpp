#include "http/router.hpp"

#include "http/plain_error.hpp"
#include "http/request_target.hpp"

namespace http {

void Router::add(std::string pattern, Handler handler) {
    routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

const Handler* Router::find(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& route : routes_) {
        const std::string& p = route.pattern;
        bool matches = p.ends_with('/') ? path.starts_with(p) : path == p;
        if (matches && (!best || p.size() > best->pattern.size())) best = &route;
    }
    return best ? &best->handler : nullptr;
}

boost::asio::awaitable<Response> Router::route(Exchange& exchange) const {
    const Request& request = exchange.request();
    Response response;
    if (request.target == "*") {
        if (request.method != "OPTIONS") {
            response.status = 400;
            if (request.version >= 11) response.closeAfter = true;
        }
        co_return response;
    }

    // Most paths are clean already: checked without building the clean one.
    if (!isCleanPath(request.path)) {
        const std::string clean = cleanPath(request.path);
        std::string location;
        appendEscapedPath(location, clean);
        if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
        response.status = 301;
        response.headers.set("Location", location);
        if (request.method == "GET" || request.method == "HEAD")
            response.headers.set("Content-Type", "text/html; charset=utf-8");
        if (request.method == "GET") {
            std::string body = "<a href=\"";
            appendHtmlEscaped(body, location);
            body += "\">Moved Permanently</a>.\n\n";
            response.setBody(std::move(body));
        }
        co_return response;
    }

    const Handler* handler = find(request.path);
    if (!handler) {
        setPlainError(response, 404, "404 page not found");
        co_return response;
    }
    try {
        response = co_await (*handler)(exchange);
    } catch (...) {
        // A failing handler costs this connection only.
        response = Response{};
        setPlainError(response, 500, "500 Internal Server Error");
        response.closeAfter = true;
    }
    co_return response;
}

}  // namespace http
