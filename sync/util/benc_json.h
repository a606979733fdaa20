// JSON reading over yajl's event parser. JsonParser turns yajl's callbacks into
// virtual hooks; BencJson builds a BencEntity tree from them, so JSON from
// servers, the page bridge and the local API is handled like bencoded data.
//
// yajl's defaults apply: no comments, strings must be valid UTF-8, one
// top-level value, an integer outside the 64-bit range is an error. Nesting
// deeper than kMaxBencNestingDepth is refused. One parser per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/util/benc_entity.h"

struct yajl_handle_t;

class JsonParser {
public:
    JsonParser();
    virtual ~JsonParser();
    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;

    // Feeds text (len kToNul: up to the first NUL); a null text completes the
    // parse at the end of input. 0 on success, yajl's non-zero status otherwise.
    int Parse(const char* text, size_t len = BencEntity::kToNul);

    virtual void OnNull() {}
    virtual void OnBool(bool) {}
    virtual void OnInteger(int64_t) {}
    virtual void OnDouble(double) {}
    virtual void OnMapKey(const char*) {}
    virtual void OnString(const char*, size_t) {}
    virtual void OnStartMap() {}
    virtual void OnEndMap() {}
    virtual void OnStartArray() {}
    virtual void OnEndArray() {}

private:
    friend struct JsonParserCallbacks;
    yajl_handle_t* handle_;
    bool parsed_ = false;
    int depth_ = 0;
};

class BencJson : public JsonParser {
public:
    BencJson();
    // Parses the whole text. On any error (syntax, invalid UTF-8, truncation,
    // nesting) the result is left empty: no half-built tree is handed back.
    explicit BencJson(const char* text, size_t len = BencEntity::kToNul);

    // Whether the text constructor's parse succeeded.
    bool Succeeded() const { return succeeded_; }
    // The result list: element 0 is the top-level value.
    BencodedList& GetResult() { return result_; }
    const BencodedList& GetResult() const { return result_; }
    // Element 0 when it is a dictionary, else null.
    BencodedDict* GetResultDict();

    void OnNull() override;
    void OnBool(bool value) override;
    void OnInteger(int64_t value) override;
    void OnDouble(double value) override;
    void OnMapKey(const char* key) override;
    void OnString(const char* bytes, size_t len) override;
    void OnStartMap() override;
    void OnEndMap() override;
    void OnStartArray() override;
    void OnEndArray() override;

    struct BuildMode {
        bool dict_mode = false;
        std::string pending_key;
        BencodedDict* dict = nullptr;
        BencodedList* list = nullptr;
        // Inside a container whose key was already taken: its values are
        // dropped, so the first value under the key stays unchanged.
        bool discarding = false;

        BencEntity* AddValue(BencEntity& value);
    };

private:
    void Reset();
    BencEntity* Add(BencEntity& value);
    void OpenContainer(bool dict);
    void CloseContainer();

    std::vector<BuildMode> stack_;
    BencodedList result_;
    bool succeeded_ = false;
};
