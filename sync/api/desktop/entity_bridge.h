// The typed schema of an editable object: named fields, each with a value
// kind and an access level, against which a change request (a dictionary of
// field names and new values) is checked before it is applied. A concrete
// schema says how each field's value is checked and whether a value
// conflicts with the object's state; the check of a whole change and the
// value conversions are shared here. The boolean conversion is the one the
// REST readers apply to texts.
//
// Threads: none of its own; a schema is read-only once its fields are added.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/benc_entity.h"

namespace SyncApiCommon {

// "true" or "1" (true), "false" or "0" (false), letter case ignored; false
// for any other text.
bool ParseBoolText(const std::string& text, bool* out);

class EntityBridge {
public:
    // Access levels of a field that a change request may set.
    static constexpr int32_t kAccessWritable = 2;
    static constexpr int32_t kAccessWritableAlt = 3;

    // Codes of the issue list.
    enum : int32_t {
        kUnknownField = 1,
        kNotSettable = 2,
        kWrongForm = 3,
        kOutOfRange = 4,
        kRefused = 5,
    };
    // What the To* conversions answer.
    enum : int {
        kConverted = 0,
        kNotConvertible = 1,
        kNotInRange = 2,
    };

    class FieldDefinition {
    public:
        FieldDefinition(std::string name, int32_t kind, int32_t access)
            : name_(std::move(name)), kind_(kind), access_(access) {}
        virtual ~FieldDefinition() = 0;
        FieldDefinition(const FieldDefinition&) = delete;
        FieldDefinition& operator=(const FieldDefinition&) = delete;

        // 0 when the new value is acceptable, else a non-zero code (the
        // Check* conversions give kWrongForm or kOutOfRange).
        virtual int ValidateValue(const BencEntity& value) const = 0;

        const std::string& name() const { return name_; }
        int32_t kind() const { return kind_; }
        int32_t access() const { return access_; }
        bool IsSettable() const {
            return access_ == kAccessWritable || access_ == kAccessWritableAlt;
        }

    private:
        std::string name_;
        int32_t kind_;
        int32_t access_;
    };

    // (code, field name).
    using Issue = std::pair<int32_t, std::string>;
    using FieldMap = std::map<std::string, std::shared_ptr<FieldDefinition>>;

    EntityBridge() = default;
    virtual ~EntityBridge() = 0;
    EntityBridge(const EntityBridge&) = delete;
    EntityBridge& operator=(const EntityBridge&) = delete;

    // A key that is no field but is accepted in a change request.
    virtual bool IsIgnoredKey(const std::string& name) const = 0;
    // 0, or non-zero when the new value conflicts with the object's state.
    virtual int ValidateField(const std::string& name, const BencEntity& value) const = 0;

    // A null name is looked up as the empty text.
    bool HasField(const char* name) const;
    // The definition stored under the name carries that name and the kind.
    bool HasFieldOfKind(const char* name, int32_t kind) const;
    // 0 when the name is no field.
    int32_t GetFieldAccess(const char* name) const;
    // 0 when the change may be applied, kRefused otherwise; `issues` lists
    // every refusal. The values are checked first; the object's state is
    // asked only when every value passed.
    int ValidateChange(const BencEntity& change, std::vector<Issue>* issues) const;

    // ---- the value conversions ----
    // Integers and booleans (non-zero is true), and the boolean texts.
    static int ToBool(const BencEntity& value, bool* out);
    // An integer, or a text read as a signed 64-bit number; kNotInRange when
    // it does not fit in 32 bits or the text is beyond 64 bits.
    static int ToInt32(const BencEntity& value, int32_t* out);
    static int ToInt64(const BencEntity& value, int64_t* out);
    // The empty kind "", an integer in decimal, a text as it is, a boolean
    // "true" or "false"; lists, dictionaries, doubles and null do not convert.
    static int ToText(const BencEntity& value, std::string* out);
    // 0, kWrongForm or kOutOfRange by the same tests.
    static int CheckBool(const BencEntity& value);
    static int CheckInt32(const BencEntity& value);
    static int CheckInt64(const BencEntity& value);
    static int CheckText(const BencEntity& value);

protected:
    // Under its own name unless a key is given.
    void AddField(std::shared_ptr<FieldDefinition> field);
    void AddField(const std::string& key, std::shared_ptr<FieldDefinition> field);
    const FieldMap& fields() const { return fields_; }

private:
    const FieldDefinition* Find(const char* name) const;

    FieldMap fields_;
};

}  // namespace SyncApiCommon
