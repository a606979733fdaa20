/*
 * Checks how requests from the interface's pages are answered out of HtmlUIStorage. ServeUiRequest
 * takes a full address, checks and decodes it, looks the rest up as a stored file name and adds
 * the type that UiContentType finds from the suffix. An answer carries either status 200 with type
 * and data, or an error status with a reason and nothing else. Files are put straight into a local
 * storage, so no disk is involved.
 */
#include "sync/desktop/ui_scheme.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/gui/html_ui_storage.h"

namespace {

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

TEST(UiSchemeTest, EachFileKindGetsItsTypeByTheFirstMatchingSuffix) {
    // The suffix has to stand at the very end: "/x.min.js.map" contains ".js" but is not script.
    // Unknown suffixes and names without one fall back to text/html.
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},    {"/js/app.js", "application/javascript"},
        {"/a.css", "text/css"},          {"/i.png", "image/png"},
        {"/i.gif", "image/gif"},         {"/i.jpg", "image/jpg"},
        {"/i.jpeg", "image/jpeg"},       {"/i.bmp", "image/bmp"},
        {"/d.json", "application/json"}, {"/icon.svg", "image/svg+xml"},
        {"/no-suffix", "text/html"},     {"/archive.zip", "text/html"},
        {"/x.min.js.map", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(UiContentType(c.path), c.type) << c.path;
}

TEST(UiSchemeTest, FilesAreServedAndMissingOrEscapingPathsAreRefused) {
    HtmlUIStorage storage;
    storage.SetFile("scheme-test/icon.svg", Bytes("<svg/>"));
    storage.SetFile("scheme-test/page.html", Bytes("<title>t</title>"));

    UiSchemeAnswer answer = ServeUiRequest(storage, "pnsyncui://sync/scheme-test/icon.svg");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "image/svg+xml");
    EXPECT_EQ(answer.data, Bytes("<svg/>"));
    // The query and the fragment are no part of the file's name.
    answer = ServeUiRequest(storage, "pnsyncui://sync/scheme-test/page.html?v=2#top");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html");
    // %2E is decoded to a dot before the lookup, so this finds page.html.
    answer = ServeUiRequest(storage, "pnsyncui://sync/scheme-test/page%2Ehtml");
    EXPECT_EQ(answer.status, 200);

    // 404 is kept for a well-formed path that has no file; the rest are 400. Parent parts are
    // looked for after decoding, so "%2e%2e" is refused just like "..". A decoded nul, an escape
    // that is not hexadecimal or is cut short, another host and another scheme are refused too.
    // The last address exceeds the limit by the length of its prefix.
    const struct {
        std::string uri;
        int status;
    } refused[] = {
        {"pnsyncui://sync/scheme-test/missing.png", 404},
        {"pnsyncui://sync/../etc/passwd", 400},
        {"pnsyncui://sync/scheme-test/..", 400},
        {"pnsyncui://sync/%2e%2e/%2e%2e/etc/passwd", 400},
        {"pnsyncui://sync/scheme-test/page.html%00.png", 400},
        {"pnsyncui://sync/bad%zz", 400},
        {"pnsyncui://sync/cut%2", 400},
        {"pnsyncui://other/scheme-test/page.html", 400},
        {"file:///etc/passwd", 400},
        {"pnsyncui://sync/" + std::string(kMaxUiRequestLength, 'a'), 400},
    };
    for (const auto& c : refused) {
        // Cut to 80 characters so that the overlong address does not flood the output.
        SCOPED_TRACE(c.uri.substr(0, 80));
        answer = ServeUiRequest(storage, c.uri);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.data.empty());
        EXPECT_TRUE(answer.content_type.empty());
        EXPECT_FALSE(answer.reason.empty());
    }
    // A name with dots that is no parent part is an ordinary name.
    storage.SetFile("scheme-test/..hidden", Bytes("x"));
    // Only a part that is exactly ".." leads upwards; "..hidden" merely begins with two dots.
    EXPECT_EQ(ServeUiRequest(storage, "pnsyncui://sync/scheme-test/..hidden").status, 200);
}

}  // namespace
