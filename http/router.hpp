#pragma once
// The route table. A pattern ending in '/' takes its whole subtree, any other pattern only its
// exact path; the longest matching pattern wins. Host and method play no part.

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace http {

class Router {
  public:
    void add(std::string pattern, Handler handler);
    // The handler for a (decoded, clean) path, or nullptr when no pattern matches.
    const Handler* find(std::string_view path) const;

  private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace http
