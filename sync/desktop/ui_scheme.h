// The "pnsyncui" scheme of the desktop windows: every page, script, style
// sheet and picture of the user interface is served from the UI files (the
// archive beside the program, or the development folder), with its content
// type chosen by the path's suffix.
//
// A request is refused (400) when it names another scheme or host, when its
// path is too long, holds a NUL or a ".." part (after percent-decoding), and
// answered 404 when the UI files have no such file.
//
// Threads: any; the UI files guard themselves.
#pragma once

#include <string>

#include "sync/util/byte_vector.h"

class HtmlUIStorage;

constexpr char kUiScheme[] = "pnsyncui";
constexpr size_t kMaxUiRequestLength = 4096;

struct UiSchemeAnswer {
    int status = 0;
    std::string content_type;
    ByteVector data;
    // Why a request was not served, for the web view's error.
    std::string reason;
};

// "text/html" when no suffix of the table matches.
std::string UiContentType(const std::string& path);
UiSchemeAnswer ServeUiRequest(HtmlUIStorage& storage, const std::string& uri);
