// Feeds arbitrary text, as the page of a desktop window posts it to its
// script message handler, to the page bridge: the text is read as the
// page's JSON value (bounded as the window's copy of a script value is:
// depth, value count, size), then read as a page call ("i", "m", "args",
// "t"), answered through the native object of the bridge, and the answer
// written back as the response script. The bridge is a real one with a
// window that records the page functions it would call, no platform behind
// it and an action table that echoes each action; an asynchronous "callapi"
// runs on the bridge's own thread. The input is one page's messages, a NUL
// byte between two.
//
// Whatever the page sends: a call is answered or refused with a text, and
// every script written back is one call with literal arguments, so nothing
// the page sent can end the script or run as its code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/reached.h"
#include "sync/desktop/dispatch_objects.h"
#include "sync/desktop/script_bridge.h"
#include "sync/gui/page_bridge.h"
#include "sync/gui/webui/js_api.h"

namespace {

fuzz_reach::Path g_call_answered("a page call answered");
fuzz_reach::Path g_call_refused("a page call refused with its text");
fuzz_reach::Path g_api_answered("an action called through the bridge");

// The page's value as the window's copy gives it: a message beyond the
// bridge's bounds is refused whole before it is read as a call.
class PageJsonReader {
public:
    PageJsonReader(const char* text, size_t size) : at_(text), end_(text + size) {}

    bool Read(PageValue* out) {
        if (static_cast<size_t>(end_ - at_) > kMaxPageMessageBytes) return false;
        if (!Value(out, 0)) return false;
        Space();
        return at_ == end_;
    }

private:
    void Space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool Literal(const char* word) {
        const size_t length = strlen(word);
        if (static_cast<size_t>(end_ - at_) < length || memcmp(at_, word, length) != 0)
            return false;
        at_ += length;
        return true;
    }
    static void AppendUtf8(uint32_t code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool Text(std::string* out) {
        if (at_ >= end_ || *at_ != '"') return false;
        ++at_;
        while (at_ < end_ && *at_ != '"') {
            if (*at_ != '\\') {
                *out += *at_++;
                continue;
            }
            if (++at_ >= end_) return false;
            const char escape = *at_++;
            switch (escape) {
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'u': {
                    if (end_ - at_ < 4) return false;
                    uint32_t code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char c = *at_++;
                        code <<= 4;
                        if (c >= '0' && c <= '9')
                            code |= static_cast<uint32_t>(c - '0');
                        else if (c >= 'a' && c <= 'f')
                            code |= static_cast<uint32_t>(c - 'a' + 10);
                        else if (c >= 'A' && c <= 'F')
                            code |= static_cast<uint32_t>(c - 'A' + 10);
                        else
                            return false;
                    }
                    AppendUtf8(code, out);
                    break;
                }
                default:
                    *out += escape;
                    break;
            }
        }
        if (at_ >= end_) return false;
        ++at_;
        return true;
    }
    bool Value(PageValue* out, size_t depth) {
        if (depth > kMaxPageMessageDepth || ++values_ > kMaxPageMessageValues) return false;
        Space();
        if (at_ >= end_) return false;
        if (Literal("null")) {
            *out = PageValue::Null();
            return true;
        }
        if (Literal("true") || Literal("false")) {
            *out = PageValue::Bool(at_[-1] == 'e' && at_[-2] == 'u');
            return true;
        }
        if (*at_ == '"') {
            out->kind = PageValue::Kind::Text;
            return Text(&out->text);
        }
        if (*at_ == '[') {
            ++at_;
            out->kind = PageValue::Kind::Array;
            Space();
            if (at_ < end_ && *at_ == ']') return ++at_, true;
            while (true) {
                out->items.emplace_back();
                if (!Value(&out->items.back(), depth + 1)) return false;
                Space();
                if (at_ < end_ && *at_ == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < end_ && *at_ == ']') return ++at_, true;
                return false;
            }
        }
        if (*at_ == '{') {
            ++at_;
            out->kind = PageValue::Kind::Object;
            Space();
            if (at_ < end_ && *at_ == '}') return ++at_, true;
            while (true) {
                Space();
                PageField field;
                if (!Text(&field.first)) return false;
                Space();
                if (at_ >= end_ || *at_++ != ':') return false;
                if (!Value(&field.second, depth + 1)) return false;
                out->fields.push_back(std::move(field));
                Space();
                if (at_ < end_ && *at_ == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < end_ && *at_ == '}') return ++at_, true;
                return false;
            }
        }
        char* stop = nullptr;
        const std::string rest(at_, static_cast<size_t>(end_ - at_ < 64 ? end_ - at_ : 64));
        const double number = strtod(rest.c_str(), &stop);
        if (stop == rest.c_str()) return false;
        at_ += stop - rest.c_str();
        *out = PageValue::Number(number);
        return true;
    }

    const char* at_;
    const char* end_;
    size_t values_ = 0;
};

// The window: checks each page function call the bridge would queue.
class BridgeWindow : public JSSyncApiIDispatchDelegate {
public:
    void Close() override {}
    std::string GetParameter() override { return "{\"route\":\"fuzz\"}"; }
    void SetDebugTools(bool on) override { debug_ = on; }
    bool GetDebugTools() override { return debug_; }
    bool CallPageFunction(const std::string& function, int32_t event,
                          const std::string& value) override {
        // What the window would run: the page's own function name and the
        // value, both as literals.
        CheckScript(PageCallbackScript(function, event, value));
        return true;
    }

    // A script written back holds one call: no line break (the page reads
    // line separators as ends too) and no text that would close a script
    // element.
    static void CheckScript(const std::string& script) {
        if (script.find('\n') != std::string::npos || script.find('\r') != std::string::npos ||
            script.find("\xE2\x80\xA8") != std::string::npos ||
            script.find("\xE2\x80\xA9") != std::string::npos ||
            script.find("</") != std::string::npos) {
            __builtin_trap();
        }
    }

private:
    bool debug_ = false;
};

class EchoActions : public BaseJSApiProxy {
public:
    int GetMode() override { return 1; }
    unsigned int HandleAction(const std::string& name, const BencodedDict& params,
                              BencodedDict& reply, SyncApiActionSource) override {
        g_api_answered.Hit();
        reply.SetText("action", name);
        reply.InsertCopy("params", params);
        return BaseJSApi::kOk;
    }
    void SetHandler(Handler) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<BaseJSApi> api = [] {
        auto made = std::make_shared<BaseJSApi>(nullptr, nullptr);
        made->SetProxy(std::make_shared<EchoActions>());
        return made;
    }();
    BridgeWindow window;
    PageBridgeServices services;
    services.api = api;
    services.platform = std::make_shared<NullPagePlatform>();
    services.clock = [] { return int64_t{1700000000}; };
    auto* bridge = new JSSyncApiIDispatch(&window, std::move(services));
    auto native = std::make_shared<NativeObjectForPage>(bridge, "pnsync");
    // The messages of one page, one after another, NUL between them: a page
    // registers its function, then calls.
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at <= size;) {
        const void* nul = memchr(text + at, '\0', size - at);
        const size_t stop = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
        PageValue body;
        PageJsonReader reader(text + at, stop - at);
        at = stop + 1;
        if (!reader.Read(&body)) continue;
        PageCall call;
        std::string refusal;
        if (!ReadPageCall(body, &call, &refusal)) {
            if (refusal.empty()) __builtin_trap();
            continue;
        }
        const PageAnswer answer = AnswerPageCall(*native, call);
        if (answer.ok) {
            g_call_answered.Hit();
        } else {
            if (answer.refusal.empty()) __builtin_trap();
            g_call_refused.Hit();
        }
        BridgeWindow::CheckScript(PageResponseScript(call.id, answer.value));
    }
    // Asynchronous actions still queued end with the bridge's thread.
    native.reset();
    bridge->Detach();
    bridge->Release();
    return 0;
}
