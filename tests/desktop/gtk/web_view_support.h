// What the desktop session's tests do with a web view: turn the main loop
// until something is done, and run a script in the page for its answer.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace web_view_test {

// Turns the main loop until `done` or about 30 seconds passed.
inline bool Spin(const std::function<bool()>& done) {
    for (int turn = 0; turn < 3000 && !done(); ++turn) {
        while (g_main_context_iteration(nullptr, false)) {
        }
        if (!done()) g_usleep(10000);
    }
    return done();
}

// Runs the script in the page and gives its result as text, or "error: "
// with the engine's message. `as_function`: the script is the body of an
// async function, whose awaited answer is the result.
inline std::string RunScript(WebKitWebView* view, const std::string& script, bool as_function) {
    struct Result {
        bool done = false;
        bool as_function = false;
        std::string text;
    } result;
    result.as_function = as_function;
    auto finished = [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = out->as_function ? webkit_web_view_call_async_javascript_function_finish(
                                                 WEBKIT_WEB_VIEW(source), async, &error)
                                           : webkit_web_view_evaluate_javascript_finish(
                                                 WEBKIT_WEB_VIEW(source), async, &error);
        if (value != nullptr) {
            gchar* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
        } else {
            out->text = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
        }
        out->done = true;
    };
    if (as_function)
        webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, finished, &result);
    else
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            finished, &result);
    EXPECT_TRUE(Spin([&] { return result.done; }));
    return result.text;
}

}  // namespace web_view_test
