#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

namespace http {
namespace {

Handler tagged(int tag) {
    return [tag](Exchange&) -> boost::asio::awaitable<Response> {
        Response r;
        r.status = tag;
        co_return r;
    };
}

TEST(Router, ExactPatternsAndSubtrees) {
    Router router;
    router.add("/", tagged(1));
    router.add("/api/name", tagged(2));
    const Handler* root = router.find("/");
    const Handler* api = router.find("/api/name");
    ASSERT_TRUE(root && api);
    EXPECT_NE(root, api);
    EXPECT_EQ(router.find("/api/name/"), root);
    EXPECT_EQ(router.find("/api/name/x"), root);
    EXPECT_EQ(router.find("/api/names"), root);
    EXPECT_EQ(router.find("/api"), root);
    EXPECT_EQ(router.find("/index.html"), root);
}

TEST(Router, NoMatchWithoutRoot) {
    Router router;
    router.add("/api/name", tagged(2));
    EXPECT_EQ(router.find("/other"), nullptr);
}

}  // namespace
}  // namespace http
