#include "http/router.hpp"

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

}  // namespace http
