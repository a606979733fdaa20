/*
 * Checks change requests against a map of field definitions and converts bencoded values to
 * booleans, integers and texts. ValidateChange first tests each key's existence, access and value,
 * and only if nothing was refused asks the concrete schema about the object's state; it applies
 * nothing itself. The Check functions run the matching To conversion, discard the result and
 * translate its code, so check and conversion cannot disagree.
 */
#include "sync/api/desktop/entity_bridge.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sync/logging/pnlog.h"

namespace SyncApiCommon {

namespace {

// Built with the length, so NUL bytes inside the text survive and later tests can refuse them.
std::string BytesOf(const BencEntity& value) {
    size_t length = 0;
    const char* bytes = value.GetStringBytes(&length);
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

// A text as a signed 64-bit number, as strtoll reads it with any base
// prefix: kNotInRange when it is a number beyond 64 bits.
int TextToInt64(const std::string& text, int64_t* out) {
    // An embedded NUL would cut the number short of the whole text.
    if (text.empty() || text.find('\0') != std::string::npos) return EntityBridge::kNotConvertible;
    // strtoll sets errno only on failure, so a stale ERANGE would make a good number look out of
    // range.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8; leading spaces and a sign are accepted, but "12kb"
    // fails the end test below.
    const long long value = strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0') return EntityBridge::kNotConvertible;
    if (errno == ERANGE) return EntityBridge::kNotInRange;
    *out = value;
    return EntityBridge::kConverted;
}

// The two code sets overlap: kNotInRange is 2, which in an issue list would read as kNotSettable,
// so conversion codes must pass through here.
int CheckOf(int converted) {
    switch (converted) {
        case EntityBridge::kConverted:
            return 0;
        case EntityBridge::kNotInRange:
            return EntityBridge::kOutOfRange;
        default:
            return EntityBridge::kWrongForm;
    }
}

}  // namespace

bool ParseBoolText(const std::string& text, bool* out) {
    if (strcasecmp(text.c_str(), "true") == 0 || text == "1") {
        *out = true;
        // strcasecmp stops at the first NUL. "true" followed by a NUL and "x" has size 6 but
        // strlen 4, so it is refused, although the output is already written.
        return text.size() == strlen(text.c_str());
    }
    if (strcasecmp(text.c_str(), "false") == 0 || text == "0") {
        *out = false;
        return text.size() == strlen(text.c_str());
    }
    return false;
}

// A pure virtual destructor still needs a body, because the destructors of derived classes call
// it.
EntityBridge::FieldDefinition::~FieldDefinition() = default;

EntityBridge::~EntityBridge() = default;

void EntityBridge::AddField(std::shared_ptr<FieldDefinition> field) {
    if (!field) return;
    // The name is copied first: within a single call, the move could empty the pointer before the
    // name is read.
    const std::string key = field->name();
    AddField(key, std::move(field));
}

void EntityBridge::AddField(const std::string& key, std::shared_ptr<FieldDefinition> field) {
    if (!field) return;
    // A second field under the same key replaces the first.
    fields_[key] = std::move(field);
}

const EntityBridge::FieldDefinition* EntityBridge::Find(const char* name) const {
    const auto found = fields_.find(name != nullptr ? name : "");
    return found != fields_.end() ? found->second.get() : nullptr;
}

bool EntityBridge::HasField(const char* name) const {
    return Find(name) != nullptr;
}

// A definition named "a" but stored under the key "b" is found by HasField("b"), yet fails here
// for either name.
bool EntityBridge::HasFieldOfKind(const char* name, int32_t kind) const {
    const FieldDefinition* field = Find(name);
    return field != nullptr && field->name() == (name != nullptr ? name : "") &&
           field->kind() == kind;
}

int32_t EntityBridge::GetFieldAccess(const char* name) const {
    const FieldDefinition* field = Find(name);
    return field != nullptr ? field->access() : 0;
}

int EntityBridge::ValidateChange(const BencEntity& change, std::vector<Issue>* issues) const {
    issues->clear();
    const BencodedDict* dict = change.AsDict();
    if (dict == nullptr) {
        SOFT_ASSERT(false);
        issues->emplace_back(kWrongForm, std::string());
        return kRefused;
    }
    for (const auto& [key, value] : *dict) {
        const FieldDefinition* field = Find(key.c_str());
        if (field == nullptr) {
            if (!IsIgnoredKey(key)) issues->emplace_back(kUnknownField, key);
            continue;
        }
        // Access is tested before the value, so a malformed value for a read-only field is
        // reported as kNotSettable alone.
        if (!field->IsSettable()) {
            issues->emplace_back(kNotSettable, key);
            continue;
        }
        const int code = field->ValidateValue(value);
        if (code != 0) issues->emplace_back(code, key);
    }
    // The second pass needs a clean first one, so ValidateField sees only values that passed their
    // own check. Whatever non-zero code it gives is listed as kRefused.
    if (issues->empty()) {
        for (const auto& [key, value] : *dict) {
            // Only ignored keys can be missing here, since an unknown one has already left an
            // issue.
            if (Find(key.c_str()) == nullptr) continue;
            if (ValidateField(key, value) != 0) issues->emplace_back(kRefused, key);
        }
    }
    return issues->empty() ? 0 : kRefused;
}

// Any non-zero integer is true, but a text must be one of the boolean forms: the integer 2
// converts and the text "2" does not.
int EntityBridge::ToBool(const BencEntity& value, bool* out) {
    if (value.IsInt()) {
        *out = value.GetInt64() != 0;
        return kConverted;
    }
    if (value.GetType() == BENC_BOOL) {
        *out = value.GetBool();
        return kConverted;
    }
    if (!value.IsString()) return kNotConvertible;
    // The local keeps the caller's value untouched when the text is refused.
    bool parsed = false;
    if (!ParseBoolText(BytesOf(value), &parsed)) return kNotConvertible;
    *out = parsed;
    return kConverted;
}

int EntityBridge::ToInt64(const BencEntity& value, int64_t* out) {
    if (value.IsInt()) {
        *out = value.GetInt64();
        return kConverted;
    }
    if (!value.IsString()) return kNotConvertible;
    return TextToInt64(BytesOf(value), out);
}

int EntityBridge::ToInt32(const BencEntity& value, int32_t* out) {
    int64_t wide = 0;
    const int converted = ToInt64(value, &wide);
    if (converted != kConverted) return converted;
    // 2147483648 is one past the 32-bit maximum and gives kNotInRange, as does the text
    // "0x80000000".
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
        return kNotInRange;
    *out = static_cast<int32_t>(wide);
    return kConverted;
}

int EntityBridge::ToText(const BencEntity& value, std::string* out) {
    if (value.GetType() == BENC_NONE) {
        out->clear();
        return kConverted;
    }
    if (value.IsInt()) {
        // The longest value, -9223372036854775808, takes 20 characters and the closing NUL.
        char digits[24];
        snprintf(digits, sizeof digits, "%" PRId64, value.GetInt64());
        out->assign(digits);
        return kConverted;
    }
    if (value.IsString()) {
        *out = BytesOf(value);
        return kConverted;
    }
    if (value.GetType() == BENC_BOOL) {
        out->assign(value.GetBool() ? "true" : "false");
        return kConverted;
    }
    return kNotConvertible;
}

int EntityBridge::CheckBool(const BencEntity& value) {
    bool ignored = false;
    return CheckOf(ToBool(value, &ignored));
}

// 3000000000 gives kOutOfRange here but passes CheckInt64.
int EntityBridge::CheckInt32(const BencEntity& value) {
    int32_t ignored = 0;
    return CheckOf(ToInt32(value, &ignored));
}

int EntityBridge::CheckInt64(const BencEntity& value) {
    int64_t ignored = 0;
    return CheckOf(ToInt64(value, &ignored));
}

// ToText has no range failure, so the answer is 0 or kWrongForm; an empty-kind value passes as "".
int EntityBridge::CheckText(const BencEntity& value) {
    std::string ignored;
    return CheckOf(ToText(value, &ignored));
}

}  // namespace SyncApiCommon
