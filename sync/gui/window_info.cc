/*
 * Builds a list of WindowInfo values from yajl's callbacks. The free functions turn the context
 * pointer back into the parser and return 1 to go on or 0 to cancel. stack_ mirrors the nesting:
 * an array or object pushes an entry, a key pushes one more, and the key's value pops it again, so
 * the top entry tells what may come next. current_ gathers the open object's fields and joins
 * windows_ when the object ends.
 */
#include "sync/gui/window_info.h"

#include <yajl/yajl_parse.h>

#include <cstdlib>
#include <initializer_list>

namespace {

constexpr const char* kAllowedKeys[] = {"id",      "html",      "parameter",  "width",     "height",
                                        "topmost", "min-width", "min-height", "resizeable"};

WindowInfoParser* Self(void* context) {
    return static_cast<WindowInfoParser*>(context);
}

int StartArray(void* c) {
    return Self(c)->OnStartArray() ? 1 : 0;
}
int EndArray(void* c) {
    return Self(c)->OnEndArray() ? 1 : 0;
}
int StartMap(void* c) {
    return Self(c)->OnStartMap() ? 1 : 0;
}
int EndMap(void* c) {
    return Self(c)->OnEndMap() ? 1 : 0;
}
int MapKey(void* c, const unsigned char* key, size_t length) {
    return Self(c)->OnMapKey(std::string(reinterpret_cast<const char*>(key), length)) ? 1 : 0;
}
int String(void* c, const unsigned char* text, size_t length) {
    return Self(c)->OnString(std::string(reinterpret_cast<const char*>(text), length)) ? 1 : 0;
}
int Number(void* c, const char* text, size_t length) {
    return Self(c)->OnNumber(std::string(text, length)) ? 1 : 0;
}
int Boolean(void* c, int value) {
    return Self(c)->OnBoolean(value != 0) ? 1 : 0;
}

}  // namespace

bool WindowInfoParser::IsKeyAllowed(const std::string& key) {
    for (const char* allowed : kAllowedKeys)
        if (key == allowed) return true;
    return false;
}

bool WindowInfoParser::Parse(const std::string& text) {
    // With a number callback set, yajl hands over the digits as text and needs no integer or
    // double callback. A null has no callback either: after a key it leaves that key on the stack,
    // and OnEndMap then fails.
    static const yajl_callbacks kCallbacks = {
        nullptr,  Boolean, nullptr, nullptr,    Number,   String,
        StartMap, MapKey,  EndMap,  StartArray, EndArray,
    };
    yajl_handle handle = yajl_alloc(&kCallbacks, nullptr, this);
    if (handle == nullptr) return false;
    yajl_config(handle, yajl_allow_comments, 1);
    done_ = false;
    const yajl_status status =
        yajl_parse(handle, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The end of input is checked too: a file cut inside its array, or with
    // text after it, is no description file.
    const yajl_status complete = status == yajl_status_ok ? yajl_complete_parse(handle) : status;
    yajl_free(handle);
    // done_ matters for a text such as a lone null, which raises no callback at all.
    return status == yajl_status_ok && complete == yajl_status_ok && done_;
}

bool WindowInfoParser::OnStartArray() {
    stack_.push_back({0, "WINDOW_ARRAY"});
    return true;
}

bool WindowInfoParser::OnEndArray() {
    if (stack_.empty()) return false;
    const Entry top = stack_.back();
    stack_.pop_back();
    if (top.kind != 0 || top.name != "WINDOW_ARRAY") return false;
    done_ = true;
    return true;
}

bool WindowInfoParser::OnStartMap() {
    // An object must stand directly in an array; one at the top level or as a key's value ends the
    // parse.
    if (stack_.empty() || stack_.back().kind != 0) return false;
    stack_.push_back({1, "window"});
    current_ = WindowInfo();
    return true;
}

bool WindowInfoParser::OnMapKey(const std::string& key) {
    if (stack_.empty() || stack_.back().kind != 1 || !IsKeyAllowed(key)) return false;
    stack_.push_back({1, key});
    return true;
}

bool WindowInfoParser::PopKey(std::initializer_list<const char*> names, std::string* key) {
    if (stack_.empty()) return false;
    const Entry top = stack_.back();
    // The entry goes even when it does not match; the false that follows stops the parse, so the
    // stack is not used further.
    stack_.pop_back();
    if (top.kind != 1) return false;
    for (const char* name : names) {
        if (top.name == name) {
            *key = top.name;
            return true;
        }
    }
    return false;
}

bool WindowInfoParser::OnString(const std::string& text) {
    std::string key;
    if (!PopKey({"id", "html", "parameter"}, &key)) return false;
    if (key == "id")
        current_.id = text;
    else if (key == "html")
        current_.html = text;
    else
        current_.parameter = text;
    return true;
}

bool WindowInfoParser::OnNumber(const std::string& text) {
    std::string key;
    if (!PopKey({"width", "height", "min-width", "min-height"}, &key)) return false;
    // atoi stops at the first character that is no digit: "12.5" gives 12 and "1e3" gives 1.
    const int32_t value = atoi(text.c_str());
    if (key == "width")
        current_.width = value;
    else if (key == "height")
        current_.height = value;
    else if (key == "min-width")
        current_.min_width = value;
    else
        current_.min_height = value;
    return true;
}

bool WindowInfoParser::OnBoolean(bool value) {
    std::string key;
    if (!PopKey({"topmost", "resizeable"}, &key)) return false;
    if (key == "topmost")
        current_.topmost = value;
    else
        current_.resizeable = value;
    return true;
}

bool WindowInfoParser::OnEndMap() {
    if (stack_.empty()) return false;
    const Entry top = stack_.back();
    stack_.pop_back();
    // A key still waiting for its value is on top here instead of "window". The test relies on
    // "window" not being an allowed key.
    if (top.kind != 1 || top.name != "window") return false;
    // Filled in only now because the keys come in any order. With width 400, height 300 and
    // min-width 200, the minimum becomes 200 by 300.
    if (current_.min_width == -1) current_.min_width = current_.width;
    if (current_.min_height == -1) current_.min_height = current_.height;
    windows_.push_back(current_);
    return true;
}
