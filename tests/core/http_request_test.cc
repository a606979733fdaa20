#include <gtest/gtest.h>

#include <string>

#include "sync/core/http/http_client.h"

namespace {

TEST(HttpRequestTest, APostKeepsItsParametersAndRebuildsAnEncodedFormBody) {
    HttpRequest request(HTTP_POST, "https://proxy.example/base/get.php");
    request.AddParam("valid_till", "2147483646");
    request.AddParam("invite", "C A&B=C");
    const char bytes[] = {'\x00', '\xff', 'z'};
    request.AddParam("identity", bytes, sizeof(bytes));
    request.AddParam("push_token", "");

    // In name order, each name and value URL-encoded, the URL left alone.
    EXPECT_EQ(request.body,
              "identity=%00%FFz&invite=C%20A%26B%3DC&push_token=&valid_till=2147483646");
    EXPECT_EQ(request.url, "https://proxy.example/base/get.php");
    EXPECT_EQ(request.params.at("invite"), "C A&B=C");
    EXPECT_EQ(request.params.at("identity"), std::string(bytes, sizeof(bytes)));
    EXPECT_EQ(request.headers,
              (std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"}));

    // A name given again replaces its value.
    request.AddParam("invite", "x");
    EXPECT_EQ(request.body, "identity=%00%FFz&invite=x&push_token=&valid_till=2147483646");
    EXPECT_EQ(request.headers.size(), 1u);
}

TEST(HttpRequestTest, OtherMethodsCarryTheirParametersInTheQuery) {
    HttpRequest request(HTTP_GET, "https://host.example/path");
    request.AddParam("a b", "1/2");
    request.AddParam("c", "");
    EXPECT_EQ(request.url, "https://host.example/path?a%20b=1%2F2&c=");
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.params.empty());
    EXPECT_TRUE(request.headers.empty());

    HttpRequest with_query(HTTP_GET, "https://host.example/path?x=1");
    with_query.AddParam("y", "2");
    EXPECT_EQ(with_query.url, "https://host.example/path?x=1&y=2");
}

}  // namespace
