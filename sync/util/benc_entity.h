// The system's one value type: every message, stored record, setting and API
// reply is a tree of BencEntity values. BencodedDict, BencodedList and
// BencodedString add operations to a BencEntity of that type and no data, so a
// BencEntity of the right type may be used as any of them in place (AsDict,
// AsList, AsString).
//
// Wrong-type calls are reported by soft assertions and answered with defaults;
// nothing here throws. No locking: a value belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"

class IBencParser;
struct StringBuffer;

// The numbers are fixed: callers test them numerically, for example a
// list-or-dictionary test as (type & ~1) == 4.
enum BencType : uint32_t {
    BENC_NONE = 0,
    BENC_INT = 1,
    BENC_INT64 = 2,
    BENC_STRING = 3,
    BENC_LIST = 4,
    BENC_DICT = 5,
    BENC_NULL = 253,
    BENC_BOOL = 254,
    BENC_DOUBLE = 255,
};

class BencEntity;
class BencodedDict;
class BencodedList;
class BencodedString;

namespace benc_detail {
// strcmp, with the first byte (which decides most key comparisons) inline.
inline bool CStrLess(const char* a, const char* b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca != cb) return ca < cb;
    return ca != 0 && strcmp(a + 1, b + 1) < 0;
}

// Keys order and compare as C strings: bytes after an embedded NUL take no part.
struct KeyLess {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const {
        return CStrLess(a.c_str(), b.c_str());
    }
    bool operator()(const std::string& a, const char* b) const { return CStrLess(a.c_str(), b); }
    bool operator()(const char* a, const std::string& b) const { return CStrLess(a, b.c_str()); }
};
}  // namespace benc_detail

// A string payload in one heap block: its length, its bytes and a NUL, so the
// bytes also read as a C string. One allocation per string keeps big trees
// quick to load and free.
class BencBytes {
public:
    static BencBytes* Make(const void* bytes, size_t len);
    static void Free(BencBytes* block);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* c_str() const { return data(); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size_; }
    char operator[](size_t i) const { return data()[i]; }
    bool operator==(const BencBytes& other) const;

private:
    BencBytes() = default;
    size_t size_ = 0;
};

namespace benc_detail {
// Memory for the parts of bencoded values (string blocks, dictionaries and
// their nodes, lists and their elements): from the heap, or, while a
// ValueArena is open on the calling thread, from that arena's blocks.
// Memory from either is given back with ReleaseValueMemory, on any thread.
void* AllocateValueMemory(size_t size);
void ReleaseValueMemory(void* memory) noexcept;

template <typename T>
struct ValueAllocator {
    using value_type = T;
    ValueAllocator() = default;
    template <typename U>
    ValueAllocator(const ValueAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateValueMemory(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { ReleaseValueMemory(p); }
    template <typename U>
    bool operator==(const ValueAllocator<U>&) const noexcept {
        return true;
    }
};

// While it lives, the values made on this thread take their memory from
// blocks shared by many of them, with no heap call per part; each block goes
// back to the heap when the last part in it is released, whichever value or
// thread holds that part by then. The parser opens one for each parse: a
// large tree is then made and freed with a few hundred heap calls instead of
// one per string, node and list. A small part kept from a large tree keeps
// its block (at most 64 KiB) until it goes. One thread; arenas nest.
class ValueArena {
public:
    // expected_bytes sizes the first block, so a small parse takes little.
    explicit ValueArena(size_t expected_bytes);
    ~ValueArena();
    ValueArena(const ValueArena&) = delete;
    ValueArena& operator=(const ValueArena&) = delete;

    // Memory from the current block, or null when `size` is too large for
    // a block and belongs on the heap.
    void* Take(size_t size);

    struct Block;

private:
    void NewBlock(size_t at_least);
    void Seal();

    ValueArena* outer_;
    Block* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    size_t taken_ = 0;
    size_t next_block_size_;
};
}  // namespace benc_detail

using BencMap = std::map<std::string, BencEntity, benc_detail::KeyLess,
                         benc_detail::ValueAllocator<std::pair<const std::string, BencEntity>>>;
using BencArray = std::vector<BencEntity, benc_detail::ValueAllocator<BencEntity>>;

class BencEntity {
public:
    static constexpr size_t kToNul = static_cast<size_t>(-1);

    BencEntity() = default;
    BencEntity(const BencEntity& other);
    BencEntity(BencEntity&& other) noexcept;
    // A string of len bytes (kToNul: up to the first NUL).
    BencEntity(const uint8_t* data, size_t len);
    // A string from text; on this platform text is already UTF-8 and is copied.
    explicit BencEntity(const char* text, size_t len = kToNul);
    ~BencEntity();

    BencEntity& operator=(const BencEntity& other) {
        CopyFrom(other);
        return *this;
    }
    // Plain move assignment (containers relocate elements with it); MoveFrom
    // is the checked form for callers.
    BencEntity& operator=(BencEntity&& other) noexcept {
        if (&other != this) {
            // Take the source first: it may lie inside this value.
            BencEntity taken;
            taken.Steal(other);
            FreeMembers();
            Steal(taken);
        }
        return *this;
    }

    BencType GetType() const { return type_; }
    bool IsDict() const { return type_ == BENC_DICT; }
    bool IsList() const { return type_ == BENC_LIST; }
    bool IsString() const { return type_ == BENC_STRING; }
    bool IsInt() const { return type_ == BENC_INT || type_ == BENC_INT64; }

    // Views of this value; null when it has another type.
    BencodedDict* AsDict();
    const BencodedDict* AsDict() const;
    BencodedList* AsList();
    const BencodedList* AsList() const;
    BencodedString* AsString();
    const BencodedString* AsString() const;

    // Releases the payload; the value becomes BENC_NONE.
    void FreeMembers();
    void CopyFrom(const BencEntity& source);
    void MoveFrom(BencEntity& source);

    void SetInt(int32_t value);
    void SetInt64(int64_t value);
    void SetBool(bool value);
    // JSON null; it has no bencode form.
    void SetNull();
    // Turns this value into an empty list / dictionary / string.
    void MakeList();
    void MakeDict();
    void MakeString();

    int32_t GetInt(int32_t def = 0) const;
    int64_t GetInt64(int64_t def = 0) const;
    bool GetBool(bool def = false) const;
    // The bytes up to the first NUL; encodings 0 and 1 both mean UTF-8 as stored.
    std::string GetText(int encoding = 0, size_t* len_out = nullptr) const;
    // Raw string bytes (embedded NULs included) and their length; null when not
    // a string.
    const char* GetStringBytes(size_t* len_out = nullptr) const;

    bool Equals(const BencEntity& other) const;

    // ---- parsing; defined with the parser ----
    // Parses one list or dictionary from [begin, end); the position after it,
    // or null (target left BENC_NONE). Bytes after the value are not examined.
    static const uint8_t* Parse(const uint8_t* begin, BencEntity* target, const uint8_t* end);
    static const uint8_t* ParseBytes(const ByteVector& bytes, BencEntity* target);
    static bool ParseWith(BencEntity* target, IBencParser* parser);
    // 0 parsed, 2 no file, 5 unreadable or failed guard, 4 not exactly one
    // bencoded list or dictionary.
    static int ParseFile(BencEntity* target, const char* path);
    // As Parse; span receives [begin, end) of the raw value under wanted_key
    // (both null when absent).
    static const uint8_t* ParseElementSpan(const uint8_t* begin, BencEntity* target,
                                           const uint8_t* end, const char* wanted_key,
                                           const uint8_t** span);
    void SetInt64FromDecimal(const char* text);

    // ---- writers; defined with the parser ----
    static void WriteBencode(StringBuffer* out, const BencEntity& entity);
    // malloc'd bencode bytes (no NUL), freed by the caller.
    static uint8_t* Serialize(const BencEntity& entity, size_t* len_out);
    static ByteVector SerializeToByteVector(const BencEntity& entity);
    std::string SerializeToString() const;
    static void WriteJson(StringBuffer* out, const BencEntity& entity);
    // malloc'd NUL-terminated JSON; the length counts the NUL.
    static char* ToJson(const BencEntity& entity, size_t* len_out = nullptr);
    static std::string ToJsonString(const BencEntity& entity);
    static void WriteText(StringBuffer* out, const BencEntity& entity, const char* prefix);
    static char* ToText(const BencEntity& entity, size_t* len_out = nullptr);
    static void WriteXml(StringBuffer* out, const char* element, const BencEntity& entity,
                         int depth);
    static char* ToXml(const BencEntity& entity, const char* root, size_t* len_out = nullptr);
    // Reply text for an HTTP answer by requested type; malloc'd, NUL-terminated.
    // Null when the callback name is not a plain identifier.
    static char* RenderAs(const BencEntity& entity, const char* requested_type, const char* root,
                          const char** content_type, const char* callback);

protected:
    friend class BencodedDict;
    friend class BencodedList;
    friend class BencodedString;

    union Payload {
        int64_t num;
        double dbl;
        BencBytes* str;
        BencArray* list;
        BencMap* dict;
    };
    void Steal(BencEntity& source) noexcept;
    static void CopyInto(const BencEntity& source, BencEntity* target);

    Payload payload_{0};
    BencType type_ = BENC_NONE;

public:
    // Low-level access for the parser, the writers and the JSON reader.
    BencBytes* StringPtr() const { return type_ == BENC_STRING ? payload_.str : nullptr; }
    // Makes this value a string holding exactly these bytes.
    void SetStringBytes(const void* bytes, size_t len);
    BencArray* ListPtr() const { return type_ == BENC_LIST ? payload_.list : nullptr; }
    BencMap* DictPtr() const { return type_ == BENC_DICT ? payload_.dict : nullptr; }
    // A number with a fraction, as read from JSON: it has a JSON form but no
    // bencode form.
    void SetDouble(double value);
    bool GetDouble(double* value) const;
};

class BencodedString : public BencEntity {
public:
    BencodedString() { MakeString(); }
    BencodedString(const BencodedString& other) = default;
    BencodedString(BencodedString&& other) noexcept = default;
    BencodedString& operator=(const BencodedString&) = default;
    BencodedString& operator=(BencodedString&&) noexcept = default;

    void CopyFrom(const BencodedString& source);
    // Replaces the content; null data or length 0 leaves it unchanged.
    void SetBytes(const void* data, size_t len);
    void SetText(const char* text);
    // The content becomes exactly len bytes (0 empties it).
    void Assign(const void* data, size_t len);
};

class BencodedList : public BencEntity {
public:
    BencodedList() { MakeList(); }
    BencodedList(const BencodedList& other) = default;
    BencodedList(BencodedList&& other) noexcept = default;
    BencodedList& operator=(const BencodedList&) = default;
    BencodedList& operator=(BencodedList&&) noexcept = default;

    void CopyFrom(const BencodedList& source);

    size_t GetCount() const;
    BencEntity* GetAt(size_t index);
    const BencEntity* GetAt(size_t index) const;
    BencodedList* GetListAt(size_t index);
    const BencodedList* GetListAt(size_t index) const;
    BencodedDict* GetDictAt(size_t index);
    const BencodedDict* GetDictAt(size_t index) const;
    const char* GetStringAt(size_t index, size_t* len_out = nullptr) const;
    std::string GetTextAt(size_t index, int encoding = 0, size_t* len_out = nullptr) const;
    int32_t GetIntAt(size_t index, int32_t def = 0) const;
    int64_t GetInt64At(size_t index, int64_t def = 0) const;
    bool GetBoolAt(size_t index, bool def = false) const;
    ByteVector GetByteVectorAt(size_t index) const;

    BencEntity* Append(BencEntity& value);
    BencEntity* Append(BencEntity&& value) { return Append(value); }
    BencEntity* AppendString(const void* data, size_t len);
    BencEntity* AppendText(const char* text);
    BencEntity* AppendInt(int32_t value);
    BencEntity* AppendInt64(int64_t value);
    BencEntity* AppendBool(bool value);
    BencodedDict* AppendDict();
    BencodedList* AppendList();
    BencEntity* AppendByteVector(const ByteVector& bytes);
    void EraseAt(size_t index);

    class ElementRef {
    public:
        ElementRef(size_t index, BencodedList* list) : index_(index), list_(list) {}
        BencEntity* Get() const { return list_->GetAt(index_); }
        BencodedDict* GetDict() const { return list_->GetDictAt(index_); }
        BencodedList* GetList() const { return list_->GetListAt(index_); }
        std::string GetText(int encoding = 0, size_t* len_out = nullptr) const {
            return list_->GetTextAt(index_, encoding, len_out);
        }
        int32_t GetInt(int32_t def = 0) const { return list_->GetIntAt(index_, def); }
        int64_t GetInt64(int64_t def = 0) const { return list_->GetInt64At(index_, def); }
        bool GetBool(bool def = false) const { return list_->GetBoolAt(index_, def); }

    private:
        size_t index_;
        BencodedList* list_;
    };

    class Iterator {
    public:
        Iterator(size_t index, BencodedList* list) : index_(index), list_(list) {}
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const;
        bool operator!=(const Iterator& other) const { return !(*this == other); }
        ElementRef operator*() const { return ElementRef(index_, list_); }

    private:
        size_t index_;
        BencodedList* list_;
    };
    Iterator begin() { return Iterator(0, this); }
    Iterator end() { return Iterator(GetCount(), this); }

private:
    BencArray* Items() const;
};

class BencodedDict : public BencEntity {
public:
    BencodedDict() { MakeDict(); }
    BencodedDict(const BencodedDict& other) = default;
    BencodedDict(BencodedDict&& other) noexcept = default;
    BencodedDict& operator=(const BencodedDict&) = default;
    BencodedDict& operator=(BencodedDict&&) noexcept = default;
    // Parses bencoded bytes; the value is whatever the parse produced
    // (BENC_NONE on failure), so callers test IsDict before use.
    explicit BencodedDict(const ByteVector& bytes);

    void CopyFrom(const BencodedDict& source);

    BencEntity* Find(const char* key);
    const BencEntity* Find(const char* key) const;
    BencEntity* Find(const std::string& key) { return Find(key.c_str()); }
    const BencEntity* Find(const std::string& key) const { return Find(key.c_str()); }
    BencEntity* FindPath(const char* path);
    BencodedDict* GetDict(const char* key);
    const BencodedDict* GetDict(const char* key) const;
    BencodedList* GetList(const char* key);
    const BencodedList* GetList(const char* key) const;
    const char* GetString(const char* key, uint64_t* len_out = nullptr) const;
    char* GetStringDup(const char* key) const;
    std::string GetText(const char* key, int encoding = 0, size_t* len_out = nullptr) const;
    ByteVector GetByteVector(const char* key) const;
    const uint8_t* GetBinary(const char* key, size_t size) const;
    int32_t GetInt(const char* key, int32_t def = 0) const;
    int64_t GetInt64(const char* key, int64_t def = 0) const;
    bool GetIntAsBool(const char* key, bool def = false) const;
    bool GetBool(const char* key, bool def = false) const;

    // Never overwrites: a present key keeps its value, which is returned.
    BencEntity* Insert(const char* key, BencEntity& value);
    BencEntity* Insert(const char* key, BencEntity&& value) { return Insert(key, value); }
    BencEntity* InsertCopy(const char* key, const BencEntity& value);
    BencEntity* SetString(const char* key, const void* data, size_t len);
    BencEntity* SetString(const std::string& key, const void* data, size_t len) {
        return SetString(key.c_str(), data, len);
    }
    BencEntity* SetText(const char* key, const char* text);
    BencEntity* SetText(const std::string& key, const std::string& text) {
        return SetText(key.c_str(), text.c_str());
    }
    BencEntity* SetByteVector(const char* key, const ByteVector& bytes);
    BencEntity* SetInt(const char* key, int32_t value);
    BencEntity* SetInt64(const char* key, int64_t value);
    BencEntity* SetBool(const char* key, bool value);
    // The stored value, of whatever type, when the key was already present.
    BencEntity* AddDict(const char* key);
    BencEntity* AddList(const char* key);
    BencEntity* AddString(const char* key, bool multi);
    void Erase(const char* key);
    void ResetToEmpty();

    size_t GetCount() const;
    // Ascending key order.
    BencMap::iterator begin();
    BencMap::iterator end();
    BencMap::const_iterator begin() const;
    BencMap::const_iterator end() const;

private:
    BencMap* Map() const;
};
