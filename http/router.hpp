#pragma once
// The route table and the routing policy. A pattern ending in '/' takes its whole subtree, any
// other pattern only its exact path; the longest matching pattern wins. Host and method play no
// part. Before any handler: the target "*" (OPTIONS answered with an empty 200, any other method
// refused with 400) and paths not in clean form (301 to the clean path, the query kept); after:
// 404 when no pattern matches, 500 when a handler fails.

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
    // The reply to one request, by the policy above.
    boost::asio::awaitable<Response> route(Exchange& exchange) const;

  private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace http
