/*
 * Takes typed values out of a request's parameter dictionary and writes replies into a reply
 * dictionary, keeping no state between calls. The readers look a key up and turn its value into
 * the wanted type through StringOf or ConvertInt64, so a list element converts by the same rules
 * as a lone value. The error functions compose their text and pass through WriteError to SetError,
 * so every error has the same three keys. MakeJsonReply turns a finished dictionary into the text
 * that is sent.
 */
#include "sync/api/desktop/sync_api_common.h"

#include <cstring>

#include "sync/api/desktop/entity_bridge.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_parser.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/string/utf8.h"

namespace SyncApiCommon {

namespace {

// The keys every request may carry beside a route's own.
constexpr const char* kAlwaysAccepted[] = {"##METHOD", "##PATH", "token"};

// The HTTP status never enters the dictionary; it is only handed back, so that a handler can
// return it directly.
int WriteError(BencodedDict& reply, int32_t code, const std::string& message, int status) {
    SetError(reply, code, message);
    return status;
}

// A string value as bytes; false for any other type. A text holding a NUL
// byte cannot be read as one C string, so it is no text for the converters.
bool StringOf(const BencEntity* value, std::string* out) {
    // The null test lets the list readers pass an element on without checking it first.
    if (value == nullptr || !value->IsString()) return false;
    size_t len = 0;
    const char* bytes = value->GetStringBytes(&len);
    // The length is given explicitly, which keeps embedded NUL bytes. A null pointer becomes the
    // empty string, since assign must not be given one.
    out->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
    return true;
}

// `value` must not be null: the callers answer a missing key or a null element before they come
// here.
ParamReadResult ConvertInt64(const BencEntity* value, int64_t* out) {
    if (value->IsInt()) {
        *out = value->GetInt64();
        return kParamRead;
    }
    std::string text;
    if (!StringOf(value, &text)) return kParamWrongType;
    // StrToInt64 stops at the first NUL: the four bytes '1', '2', NUL, 'x' have size 4 but strlen
    // 2, and without this test only "12" would be converted.
    if (text.size() != strlen(text.c_str())) return kParamNotConverted;
    int64_t number = 0;
    if (StrToInt64(text.c_str(), &number) != kStrToIntOk) return kParamNotConverted;
    *out = number;
    return kParamRead;
}

}  // namespace

const std::string& MakeJsonReply(std::string& reply, const BencodedDict& dict,
                                 std::string& content_type) {
    // Whatever the caller had in `reply` is dropped. The reference returned is that same string,
    // so it lives as long as the caller's.
    reply.clear();
    WriteJsonTo(&reply, dict);
    content_type = "application/json; charset=utf-8";
    return reply;
}

int CheckAllowedParams(const char* const* names, size_t count, const BencodedDict& params,
                       BencodedDict& reply) {
    const size_t keys = params.GetCount();
    // More keys than the route's names plus three cannot all be accepted: with two names, a
    // request of six keys goes straight to the search below.
    if (keys <= count + 3) {
        if (count == 0) return 0;
        size_t known = 0;
        for (size_t i = 0; i < count; ++i)
            if (params.Find(names[i]) != nullptr) ++known;
        // The three places left are those of "##PATH", "##METHOD" and "token".
        if (keys <= known + 3) return 0;
    }
    // More keys than known names plus three were counted, so the loop meets one that neither list
    // holds and puts it here. With several, the dictionary's order decides which is named.
    std::string unknown = "unknown";
    for (const auto& entry : params) {
        const std::string& key = entry.first;
        bool accepted = false;
        for (const char* always : kAlwaysAccepted) accepted = accepted || key == always;
        for (size_t i = 0; i < count && !accepted; ++i) accepted = key == names[i];
        if (!accepted) {
            unknown = key;
            break;
        }
    }
    return SetInvalidParameterError(reply, unknown);
}

int SetInvalidParameterError(BencodedDict& reply, const std::string& name) {
    return WriteError(reply, SE_INVALID_PARAMETER, "invalid parameter '" + name + "' submitted",
                      400);
}

int SetMissingParameterError(BencodedDict& reply, const std::string& name) {
    return WriteError(reply, SE_MISSING_REQUIRED_PARAMETER,
                      "command requires '" + name + "' parameter", 400);
}

int SetInvalidValueError(BencodedDict& reply, const std::string& name) {
    // Here the parameter's name was fine and its value was not, hence another code than
    // SetInvalidParameterError uses, though both answer 400.
    return WriteError(reply, SE_INVALID_PARAMETER_VALUE,
                      "invalid value submitted for '" + name + "' parameter", 400);
}

int SetMissingOneOfError(BencodedDict& reply, const std::vector<std::string>& names) {
    // For "a" and "b" the text ends in "'a', 'b'". The code is the one SetMissingParameterError
    // uses, so a client tells the two apart only by the message.
    std::string message = "command requires at least one of the following parameters:  ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += ", ";
        message += "'" + names[i] + "'";
    }
    return WriteError(reply, SE_MISSING_REQUIRED_PARAMETER, message, 400);
}

int SetObjectNotFoundError(BencodedDict& reply, const std::string& id) {
    return WriteError(reply, SE_OBJECT_NOT_FOUND, "object with id '" + id + "' not found.", 404);
}

int SetNotFoundError(BencodedDict& reply, const std::string& key, const std::string& kind,
                     const std::string& value) {
    // The text does not follow the order of the arguments: key "id", kind "folder" and value "5"
    // give "Can't find folder with id '5'".
    return WriteError(reply, SE_OBJECT_NOT_FOUND,
                      "Can't find " + kind + " with " + key + " '" + value + "'", 404);
}

int SetAlreadyExistsError(BencodedDict& reply, const std::string& kind, const std::string& value) {
    return WriteError(reply, SE_OBJECT_EXISTS, "'" + kind + "' with '" + value + "' already exists",
                      400);
}

void SetError(BencodedDict& reply, int32_t code, const std::string& message) {
    // Old values go first, so a second error replaces the earlier one. Other keys the handler has
    // already written stay in the reply.
    reply.Erase("status");
    reply.Erase("error");
    reply.Erase("message");
    reply.SetInt64("status", 2);
    reply.SetInt("error", code);
    reply.SetString("message", message.data(), message.size());
}

void SetSyncError(BencodedDict& reply, SYNC_ERROR code, const std::string& details) {
    std::string text = SyncErrorToTextWithDetails(code, details);
    // The JSON writer needs UTF-8; a text that is not is replaced whole.
    if (!IsValidUtf8(text.c_str())) text = "error " + std::to_string(static_cast<int>(code));
    // The number goes into "error" whichever text was chosen; code 5 with an unusable text gives
    // the message "error 5".
    SetError(reply, static_cast<int32_t>(code), text);
}

ParamReadResult ReadBool(const char* name, const BencodedDict& params, bool* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return kParamMissing;
    // Integers and booleans are both read through GetBool; only the remaining types are tried as
    // text.
    if (value->IsInt() || value->GetType() == BENC_BOOL) {
        *out = value->GetBool();
        return kParamRead;
    }
    std::string text;
    if (!StringOf(value, &text)) return kParamWrongType;
    // The field schema converts texts the same way.
    bool parsed = false;
    // Parsing into a local leaves `out` untouched when the text does not convert, so a default set
    // by the caller survives.
    if (!ParseBoolText(text, &parsed)) return kParamNotConverted;
    *out = parsed;
    return kParamRead;
}

ParamReadResult ReadString(const char* name, const BencodedDict& params, std::string* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return kParamMissing;
    // An empty string counts as read, not as missing.
    return StringOf(value, out) ? kParamRead : kParamWrongType;
}

ParamReadResult ReadInt64(const char* name, const BencodedDict& params, int64_t* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return kParamMissing;
    return ConvertInt64(value, out);
}

ParamReadResult ReadUInt64(const char* name, const BencodedDict& params, uint64_t* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return kParamMissing;
    // The stored integer is signed and the cast keeps its 64 bits, so a stored -1 reads as
    // 18446744073709551615.
    if (value->IsInt()) {
        *out = static_cast<uint64_t>(value->GetInt64());
        return kParamRead;
    }
    std::string text;
    if (!StringOf(value, &text)) return kParamWrongType;
    if (text.size() != strlen(text.c_str())) return kParamNotConverted;
    uint64_t number = 0;
    if (StrToUInt64(text.c_str(), &number) != kStrToIntOk) return kParamNotConverted;
    *out = number;
    return kParamRead;
}

ParamReadResult ReadStringList(const char* name, const BencodedDict& params,
                               std::vector<std::string>* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return kParamMissing;
    std::string text;
    // A lone string is taken as a list of one.
    if (StringOf(value, &text)) {
        out->push_back(std::move(text));
        return kParamRead;
    }
    const BencodedList* list = value->AsList();
    if (list == nullptr) return kParamWrongType;
    // `out` is not cleared first, and an empty list reads as kParamRead with nothing added. For
    // "a", "b", 5 the answer is kParamWrongType with "a" and "b" already appended, so use `out`
    // only after kParamRead.
    for (size_t i = 0; i < list->GetCount(); ++i) {
        if (!StringOf(list->GetAt(i), &text)) return kParamWrongType;
        out->push_back(text);
    }
    return kParamRead;
}

ParamReadResult ReadInt64List(const char* name, const BencodedDict& params,
                              std::vector<int64_t>* out) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return kParamMissing;
    const BencodedList* list = value->AsList();
    if (list == nullptr) {
        int64_t number = 0;
        const ParamReadResult result = ConvertInt64(value, &number);
        if (result == kParamRead) out->push_back(number);
        return result;
    }
    for (size_t i = 0; i < list->GetCount(); ++i) {
        int64_t number = 0;
        const BencEntity* element = list->GetAt(i);
        // ConvertInt64 dereferences its argument, unlike StringOf, so a null element has to be
        // stopped here.
        if (element == nullptr) return kParamWrongType;
        const ParamReadResult result = ConvertInt64(element, &number);
        if (result != kParamRead) return result;
        out->push_back(number);
    }
    return kParamRead;
}

size_t GetParamCount(const char* name, const BencodedDict& params) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return 0;
    const BencodedList* list = value->AsList();
    // A lone integer counts as 1 too, although GetParamText answers null for it; a count above 0
    // does not promise a text.
    return list != nullptr ? list->GetCount() : 1;
}

// No copy is made and no length is returned: the caller gets the pointer GetStringBytes gives, and
// must test it for null.
const char* GetParamText(const char* name, size_t index, const BencodedDict& params) {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return nullptr;
    const BencodedList* list = value->AsList();
    if (list == nullptr) {
        if (index > 0 || !value->IsString()) return nullptr;
        return value->GetStringBytes();
    }
    if (index >= list->GetCount()) return nullptr;
    const BencEntity* element = list->GetAt(index);
    if (element == nullptr || !element->IsString()) return nullptr;
    return element->GetStringBytes();
}

bool IsTrueText(const std::string& text) {
    // The comparison is exact, so "TRUE" and "1" both answer false here. ReadBool does not use
    // this function.
    if (text == "true") return true;
    SOFT_ASSERT(text == "false");
    return false;
}

}  // namespace SyncApiCommon
