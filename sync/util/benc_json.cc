/*
 * Turns JSON text into a tree of BencEntity values by driving yajl's event parser. JsonParser owns
 * the yajl handle and passes itself as the context, so the static callbacks can hand each event to
 * the matching hook. BencJson's hooks put scalars into the container on top of stack_, while
 * container events push and pop entries there. The tree grows in result_, a list whose element 0
 * is the parsed document. Text is fed first, then a Parse call with null ends the input.
 */
#include "sync/util/benc_json.h"

#include <yajl/yajl_parse.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_parser.h"

struct JsonParserCallbacks {
    static JsonParser* P(void* ctx) { return static_cast<JsonParser*>(ctx); }

    static int Null(void* ctx) {
        P(ctx)->OnNull();
        return 1;
    }
    static int Boolean(void* ctx, int value) {
        P(ctx)->OnBool(value != 0);
        return 1;
    }
    static int Integer(void* ctx, long long value) {
        P(ctx)->OnInteger(value);
        return 1;
    }
    static int Double(void* ctx, double value) {
        P(ctx)->OnDouble(value);
        return 1;
    }
    static int String(void* ctx, const unsigned char* bytes, size_t len) {
        P(ctx)->OnString(reinterpret_cast<const char*>(bytes), len);
        return 1;
    }
    static int MapKey(void* ctx, const unsigned char* bytes, size_t len) {
        // yajl's key bytes carry no NUL, so they are copied before being passed as a C string. The
        // key therefore ends at its first NUL, which is also how KeyLess compares keys.
        std::string key(reinterpret_cast<const char*>(bytes), len);
        P(ctx)->OnMapKey(key.c_str());
        return 1;
    }
    // Returning 0 cancels the parse: the only way a hook layer stops yajl.
    static int StartMap(void* ctx) {
        // Counts before testing, so kMaxBencNestingDepth open containers pass and the next is
        // refused. Maps and arrays share the count.
        if (++P(ctx)->depth_ > kMaxBencNestingDepth) return 0;
        P(ctx)->OnStartMap();
        return 1;
    }
    static int EndMap(void* ctx) {
        --P(ctx)->depth_;
        P(ctx)->OnEndMap();
        return 1;
    }
    static int StartArray(void* ctx) {
        if (++P(ctx)->depth_ > kMaxBencNestingDepth) return 0;
        P(ctx)->OnStartArray();
        return 1;
    }
    static int EndArray(void* ctx) {
        --P(ctx)->depth_;
        P(ctx)->OnEndArray();
        return 1;
    }
};

namespace {
// The order is that of yajl's struct. The null slot is the raw number callback; if set, yajl would
// call it in place of the integer and double ones.
const yajl_callbacks kCallbacks = {
    JsonParserCallbacks::Null,
    JsonParserCallbacks::Boolean,
    JsonParserCallbacks::Integer,
    JsonParserCallbacks::Double,
    nullptr,
    JsonParserCallbacks::String,
    JsonParserCallbacks::StartMap,
    JsonParserCallbacks::MapKey,
    JsonParserCallbacks::EndMap,
    JsonParserCallbacks::StartArray,
    JsonParserCallbacks::EndArray,
};

void* YajlMalloc(void*, size_t size) {
    return malloc(size);
}
void* YajlRealloc(void*, void* ptr, size_t size) {
    return realloc(ptr, size);
}
void YajlFree(void*, void* ptr) {
    free(ptr);
}
}  // namespace

JsonParser::JsonParser() {
    // yajl copies this struct, so a local will do, but it keeps the pointers to kCallbacks and to
    // this object, which must stay at one address while the handle lives.
    yajl_alloc_funcs funcs = {YajlMalloc, YajlRealloc, YajlFree, nullptr};
    handle_ = yajl_alloc(&kCallbacks, &funcs, this);
    HARD_ASSERT(handle_ != nullptr);
}

JsonParser::~JsonParser() {
    SOFT_ASSERT(parsed_);
    yajl_free(handle_);
}

// Feeds one chunk, or with null text tells yajl that the input is over. Parser state carries over
// between calls; 0 means success.
int JsonParser::Parse(const char* text, size_t len) {
    parsed_ = true;
    yajl_status status;
    if (text) {
        if (len == BencEntity::kToNul) len = strlen(text);
        status = yajl_parse(handle_, reinterpret_cast<const unsigned char*>(text), len);
    } else {
        status = yajl_complete_parse(handle_);
    }
    return static_cast<int>(status);
}

// ---------------------------------------------------------------------------

BencEntity* BencJson::BuildMode::AddValue(BencEntity& value) {
    if (discarding) return nullptr;
    // Insert keeps the value of a present key, so {"a":1,"a":2} yields 1.
    if (dict_mode) return dict->Insert(pending_key.c_str(), value);
    return list->Append(value);
}

BencJson::BencJson() {
    Reset();
}

BencJson::BencJson(const char* text, size_t len) {
    Reset();
    bool ok = text != nullptr && Parse(text, len) == 0;
    // Runs even after a failed first call, hence its place before the &&. Cut-off text such as
    // {"a":1 passes the first call and fails only here.
    ok = Parse(nullptr) == 0 && ok;
    succeeded_ = ok && result_.GetCount() == 1;
    if (!succeeded_) {
        result_.MakeList();
        stack_.clear();
    }
}

void BencJson::Reset() {
    result_.MakeList();
    stack_.clear();
    BuildMode top;
    top.list = &result_;
    stack_.push_back(top);
}

BencodedDict* BencJson::GetResultDict() {
    return result_.GetCount() > 0 ? result_.GetDictAt(0) : nullptr;
}

BencEntity* BencJson::Add(BencEntity& value) {
    if (stack_.empty()) return nullptr;
    return stack_.back().AddValue(value);
}

void BencJson::OnMapKey(const char* key) {
    if (!stack_.empty()) stack_.back().pending_key = key ? key : "";
}

void BencJson::OnNull() {
    BencEntity value;
    value.SetNull();
    Add(value);
}

void BencJson::OnBool(bool v) {
    BencEntity value;
    value.SetBool(v);
    Add(value);
}

void BencJson::OnInteger(int64_t v) {
    BencEntity value;
    value.SetInt64(v);
    Add(value);
}

// The range test keeps the cast defined: -2^63 fits in int64_t, 2^63 does not. So 1e3 is stored as
// the integer 1000, while 1e19 and 0.5 stay doubles.
void BencJson::OnDouble(double v) {
    BencEntity value;
    // Whole numbers written with a fraction or exponent ("30.0", "1e3") are
    // integers to every reader; others keep their value as a double.
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9.2233720368547758e18 &&
        v < 9.2233720368547758e18)
        value.SetInt64(static_cast<int64_t>(v));
    else
        value.SetDouble(v);
    Add(value);
}

void BencJson::OnString(const char* bytes, size_t len) {
    BencEntity value(bytes ? bytes : "", bytes ? len : 0);
    Add(value);
}

void BencJson::OpenContainer(bool dict) {
    if (stack_.empty()) return;
    BuildMode& parent = stack_.back();
    BuildMode mode;
    mode.dict_mode = dict;
    // A container under a repeated key is dropped with everything inside it. Otherwise AddValue
    // would return the earlier value and the new members would be merged into it.
    mode.discarding =
        parent.discarding || (parent.dict_mode && parent.dict->Find(parent.pending_key));
    if (!mode.discarding) {
        BencEntity value;
        if (dict)
            value.MakeDict();
        else
            value.MakeList();
        BencEntity* stored = parent.AddValue(value);
        // These pointers lead into the tree. They hold because the parent receives nothing more
        // until this entry is popped, so a parent list cannot relocate its elements meanwhile.
        mode.dict = stored->AsDict();
        mode.list = stored->AsList();
    }
    // May reallocate the stack and invalidate parent, so it comes last. Discarded containers are
    // pushed too, giving each end event its own entry to pop.
    stack_.push_back(std::move(mode));
}

void BencJson::CloseContainer() {
    // The bottom entry, which stands for result_, is never popped.
    if (stack_.size() <= 1) return;
    stack_.pop_back();
}

void BencJson::OnStartMap() {
    OpenContainer(true);
}
void BencJson::OnEndMap() {
    CloseContainer();
}
void BencJson::OnStartArray() {
    OpenContainer(false);
}
void BencJson::OnEndArray() {
    CloseContainer();
}
