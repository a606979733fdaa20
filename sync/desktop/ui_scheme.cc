/*
 * Answers a web view's request for a page or resource from the UI storage. ServeUiRequest checks
 * the address, cuts it down to a decoded path, checks that path, and only then reads the file and
 * picks its content type. Each failed step ends in Refused, whose answer carries a status and a
 * reason but no data.
 */
#include "sync/desktop/ui_scheme.h"

#include "sync/gui/html_ui_storage.h"

namespace {

constexpr char kUiPrefix[] = "pnsyncui://sync/";

bool EndsWith(const std::string& text, const char* suffix) {
    const std::string tail(suffix);
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False for a broken escape.
bool PercentDecode(const std::string& in, std::string* out) {
    // Decodes once only, so "%2541" becomes "%41" and not "A". On false, `out` may hold the part
    // decoded so far.
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int high = HexDigit(in[i + 1]);
        const int low = HexDigit(in[i + 2]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Looks at whole parts between slashes: "/a/../b" matches, "/a/..b" does not.
bool HasParentPart(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

UiSchemeAnswer Refused(int status, const std::string& reason) {
    UiSchemeAnswer answer;
    answer.status = status;
    answer.reason = reason;
    return answer;
}

}  // namespace

std::string UiContentType(const std::string& path) {
    static constexpr struct {
        const char* suffix;
        const char* type;
    } kTypes[] = {
        {".html", "text/html"},        {".js", "application/javascript"},
        {".css", "text/css"},          {".png", "image/png"},
        {".gif", "image/gif"},         {".jpg", "image/jpg"},
        {".jpeg", "image/jpeg"},       {".bmp", "image/bmp"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},
    };
    for (const auto& entry : kTypes)
        if (EndsWith(path, entry.suffix)) return entry.type;
    return "text/html";
}

UiSchemeAnswer ServeUiRequest(HtmlUIStorage& storage, const std::string& uri) {
    if (uri.size() > kMaxUiRequestLength) return Refused(400, "the address is too long");
    if (uri.compare(0, sizeof kUiPrefix - 1, kUiPrefix) != 0)
        return Refused(400, "not an address of the user interface");
    std::string raw = uri.substr(sizeof kUiPrefix - 2);  // from the path's '/'
    // Cut before decoding, so that an escaped "?" or "#" stays part of the file's name.
    const size_t end = raw.find_first_of("?#");
    if (end != std::string::npos) raw.resize(end);
    std::string path;
    if (!PercentDecode(raw, &path)) return Refused(400, "a broken escape in the address");
    // Must look at the decoded path: "%2e%2e" is ".." only after decoding.
    if (path.find('\0') != std::string::npos || HasParentPart(path))
        return Refused(400, "the address leaves the user interface's files");
    UiSchemeAnswer answer;
    if (storage.ReadFile(path, answer.data) != 0) return Refused(404, "no such file");
    answer.status = 200;
    answer.content_type = UiContentType(path);
    return answer;
}
