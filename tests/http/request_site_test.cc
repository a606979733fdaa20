#include "sync/http/request_site.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/http/http_request_reader.h"

namespace {

TEST(RequestSiteTest, TheBrowsersOwnHeadersTellWhereARequestComesFrom) {
    struct Case {
        const char* sec_fetch_site;
        const char* origin;
        const char* referer;
        RequestSite site;
    };
    const Case cases[] = {
        // Nothing said: a program, or a page that hides its address.
        {"", "", "", RequestSite::kUnknown},
        {"same-origin", "", "", RequestSite::kThisSite},
        {"same-origin", "http://127.0.0.1:8888", "", RequestSite::kThisSite},
        {"", "http://127.0.0.1:8888", "", RequestSite::kThisSite},
        {"", "", "http://127.0.0.1:8888/gui/", RequestSite::kThisSite},
        {"", "HTTP://127.0.0.1:8888", "", RequestSite::kThisSite},
        // A page of another port is another site, on this computer too.
        {"cross-site", "", "", RequestSite::kOtherSite},
        {"same-site", "", "", RequestSite::kOtherSite},
        // The user's own typed address or bookmark names no site either way;
        // a page of another site that also shows wins.
        {"none", "", "", RequestSite::kUnknown},
        {"NONE", "", "http://127.0.0.1:8888/gui/", RequestSite::kThisSite},
        {"none", "http://127.0.0.1:9999", "", RequestSite::kOtherSite},
        {"CROSS-SITE", "", "", RequestSite::kOtherSite},
        {"cross-site", "http://127.0.0.1:8888", "", RequestSite::kOtherSite},
        {"", "http://127.0.0.1:9999", "", RequestSite::kOtherSite},
        {"", "null", "", RequestSite::kOtherSite},
        {"", "", "http://127.0.0.1:9999/page.html", RequestSite::kOtherSite},
        {"", "", "http://evil.example/?http://127.0.0.1:8888/", RequestSite::kOtherSite},
        {"", "", "http://127.0.0.1:8888@evil.example/", RequestSite::kOtherSite},
        {"", "", "127.0.0.1:8888", RequestSite::kOtherSite},
        {"", "http://127.0.0.1:8888.evil.example", "", RequestSite::kOtherSite},
        // Any header that names another site wins.
        {"same-origin", "", "http://evil.example/", RequestSite::kOtherSite},
        {"", "http://127.0.0.1:8888", "http://evil.example/", RequestSite::kOtherSite},
    };
    for (const Case& c : cases) {
        HttpServerRequest request;
        request.host = "127.0.0.1:8888";
        request.has_host = true;
        request.sec_fetch_site = c.sec_fetch_site;
        request.origin = c.origin;
        request.referer = c.referer;
        EXPECT_EQ(ClassifyRequestSite(request), c.site)
            << c.sec_fetch_site << " | " << c.origin << " | " << c.referer;
    }
    // Without a Host nothing a browser names can be this site.
    HttpServerRequest request;
    request.origin = "http://127.0.0.1:8888";
    EXPECT_EQ(ClassifyRequestSite(request), RequestSite::kOtherSite);
}

TEST(RequestSiteTest, OnlyAPlainScriptNameMayWrapAnAnswer) {
    for (const char* name :
         {"cb", "_", "$", "jQuery3510_1700000000", "app.on_reply", "a.b.c", "$jsonp_1", "A9"})
        EXPECT_TRUE(IsScriptCallbackName(name)) << name;
    for (const char* name :
         {"", "<script>alert(1)</script>", "alert(1)//", "a b", "cb;", "cb\r\nX: y", "1cb", "a..b",
          ".a", "a.", "a.1", "a-b", "a[0]", "a\xe2\x80\xae", "\"cb\""})
        EXPECT_FALSE(IsScriptCallbackName(name)) << name;
    EXPECT_TRUE(IsScriptCallbackName(std::string(kMaxCallbackName, 'a')));
    EXPECT_FALSE(IsScriptCallbackName(std::string(kMaxCallbackName + 1, 'a')));
    // A NUL inside ends no check early.
    EXPECT_FALSE(IsScriptCallbackName(std::string("cb\0<x>", 6)));
}

}  // namespace
