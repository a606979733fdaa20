/*
 * Implements a tree of bencode values, in which each value has a type tag and owns the string,
 * list or dictionary its payload points to. The list, dictionary and string classes are views of
 * the same object and check the tag before they use the payload. Strings and container objects
 * come from the thread's open arena or else from the heap, and a tag before each part tells the
 * release code which. Values enter containers by handing over their payload, which leaves the
 * source BENC_NONE. A tree may outlive its arena, but arenas must close in reverse order on the
 * thread that opened them.
 */
#include "sync/util/benc_entity.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sync/logging/pnlog.h"

namespace {
// A null key means the empty key.
const char* KeyOrEmpty(const char* key) {
    return key ? key : "";
}

// kToNul asks for strlen, so the data must then be NUL-terminated and not null. Any other length
// is taken as it is, NUL bytes included.
size_t LengthOf(const void* data, size_t len) {
    return len == BencEntity::kToNul ? strlen(static_cast<const char*>(data)) : len;
}

// A list or dictionary object in value memory (see below).
template <typename T>
T* NewPart() {
    // Placement new, because the memory has a tag in front of it. DeletePart is the matching
    // release; a plain `delete` would hand the heap an address it never gave out.
    return new (benc_detail::AllocateValueMemory(sizeof(T))) T();
}

template <typename T>
void DeletePart(T* part) {
    part->~T();
    benc_detail::ReleaseValueMemory(part);
}
}  // namespace

// ---------------------------------------------------------------------------
// Value memory
//
// Every part carries, just before it, the arena block it lies in, or null
// when it came from the heap. A block counts the parts still alive in it; it
// starts with a large bias instead of counting each part as it is carved, and
// the arena takes the unused share of the bias back when it moves on (seals
// the block), so carving costs no atomic operation and the block can only
// reach zero once it is sealed.

#if defined(__SANITIZE_ADDRESS__)
#define VUDI_BENC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUDI_BENC_ASAN 1
#endif
#endif

#ifdef VUDI_BENC_ASAN
// Released and not yet carved arena memory is poisoned, so a use after free
// inside a block is caught as it would be on the heap.
#include <sanitizer/asan_interface.h>
#define POISON_VALUE_MEMORY(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON_VALUE_MEMORY(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON_VALUE_MEMORY(p, n) ((void)(p), (void)(n))
#define UNPOISON_VALUE_MEMORY(p, n) ((void)(p), (void)(n))
#endif

namespace benc_detail {
namespace {
// What precedes each part: its block, and under the address sanitizer its
// size, which poisoning needs.
struct Tag {
    ValueArena::Block* block;
#ifdef VUDI_BENC_ASAN
    size_t size;
#endif
};
constexpr size_t kTagSize = sizeof(Tag);
static_assert(kTagSize % sizeof(void*) == 0);
constexpr size_t kLargestBlock = 64 << 10;
constexpr size_t kSmallestBlock = 1 << 10;
// Parts larger than this (long strings, long lists) come from the heap.
constexpr size_t kLargestArenaPart = 4 << 10;
// A quarter of the address range: 1 << 62 on 64-bit builds, 1 << 30 on the
// 32-bit Windows build of the shell libraries.
constexpr size_t kBias = size_t{1} << (sizeof(size_t) * 8 - 2);

// The innermost open arena of this thread, linked to the ones around it through outer_. With null,
// parts come from the heap.
thread_local ValueArena* t_arena = nullptr;

// Releases into arena blocks, counted while a tree is freed and applied once
// per run of parts from the same block: parts of one tree mostly lie side by
// side, so freeing it takes a few atomic operations instead of one per part.
// The outermost FreeMembers on a thread opens it; inner ones join it.
class ReleaseBatch {
public:
    ReleaseBatch();
    ~ReleaseBatch();
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;

    // While counts are pending, the block still takes these parts for alive, so it cannot be freed
    // and its address cannot turn up again as a newer block. That makes comparing pointers enough
    // here.
    void Add(ValueArena::Block* block) {
        if (block != block_) {
            Flush();
            block_ = block;
        }
        ++count_;
    }

private:
    void Flush();

    bool outermost_;
    ValueArena::Block* block_ = nullptr;
    size_t count_ = 0;
};

thread_local ReleaseBatch* t_batch = nullptr;

// The mask works because kTagSize is a power of two. With an 8-byte tag, 13 becomes 16 and 16
// stays 16, which keeps the next tag in a block aligned.
size_t RoundToTag(size_t n) {
    return (n + kTagSize - 1) & ~(kTagSize - 1);
}
}  // namespace

struct ValueArena::Block {
    std::atomic<size_t> live{kBias};

    // Counts `parts` released; the block goes when none is left.
    void Release(size_t parts) {
        // fetch_sub returns the count before the subtraction, so equality means this call released
        // the last parts. The acquire-release order makes other threads' work on their parts
        // visible before the memory goes.
        if (live.fetch_sub(parts, std::memory_order_acq_rel) == parts) {
            // The block was built with placement new at the start of its malloc'd memory, so the
            // destructor is called by hand, and the free covers all the parts behind it.
            this->~Block();
            free(this);
        }
    }
};

ReleaseBatch::ReleaseBatch() : outermost_(t_batch == nullptr) {
    if (outermost_) t_batch = this;
}

ReleaseBatch::~ReleaseBatch() {
    // An inner batch has nothing to flush, because counts are added through t_batch, which points
    // to the outermost one.
    if (!outermost_) return;
    Flush();
    t_batch = nullptr;
}

void ReleaseBatch::Flush() {
    if (block_) block_->Release(count_);
    block_ = nullptr;
    count_ = 0;
}

void* AllocateValueMemory(size_t size) {
    // Take returns null for a part too large for the arena, which then falls through to the heap.
    // The null block in its tag is what ReleaseValueMemory goes by, whether or not an arena is
    // open at that time.
    if (ValueArena* arena = t_arena) {
        if (void* part = arena->Take(size)) return part;
    }
    void* raw = malloc(kTagSize + size);
    if (!raw) throw std::bad_alloc();
    static_cast<Tag*>(raw)->block = nullptr;
    return static_cast<char*>(raw) + kTagSize;
}

void ReleaseValueMemory(void* memory) noexcept {
    if (!memory) return;
    char* raw = static_cast<char*>(memory) - kTagSize;
    const Tag* tag = reinterpret_cast<const Tag*>(raw);
    // Read before the poisoning below, which covers the tag as well.
    ValueArena::Block* block = tag->block;
    if (!block) {
        free(raw);
        return;
    }
#ifdef VUDI_BENC_ASAN
    POISON_VALUE_MEMORY(raw, kTagSize + tag->size);
#endif
    if (t_batch)
        t_batch->Add(block);
    else
        block->Release(1);
}

// Hides the thread's former arena until this one is destroyed. An expected size of 1000 gives a
// first block of 8000 bytes, one of 100 the smallest, 1024. The size is compared before it is
// multiplied, so a huge one cannot overflow.
ValueArena::ValueArena(size_t expected_bytes) : outer_(t_arena) {
    // A parsed tree takes four to seven times its encoded size (small
    // records the most); later blocks double, so a guess too small costs a
    // block or two, never a large block for a few leftover parts.
    const size_t guess = expected_bytes < kLargestBlock / 8 ? expected_bytes * 8 : kLargestBlock;
    next_block_size_ = RoundToTag(guess < kSmallestBlock ? kSmallestBlock : guess);
    t_arena = this;
}

// Parts still in use stay valid: sealing gives up only the arena's own share of the last block,
// which lives on until its last part is released.
ValueArena::~ValueArena() {
    Seal();
    t_arena = outer_;
}

void* ValueArena::Take(size_t size) {
    const size_t need = kTagSize + RoundToTag(size);
    if (need > kLargestArenaPart) return nullptr;
    // After Seal both pointers are null and their difference is 0, so the next part opens a block.
    // When a part does not fit, the rest of the old block stays unused.
    if (static_cast<size_t>(end_ - next_) < need) NewBlock(need);
    char* raw = next_;
    next_ += need;
    ++taken_;
    UNPOISON_VALUE_MEMORY(raw, need);
    Tag* tag = reinterpret_cast<Tag*>(raw);
    tag->block = block_;
#ifdef VUDI_BENC_ASAN
    tag->size = need - kTagSize;
#endif
    return raw + kTagSize;
}

void ValueArena::NewBlock(size_t at_least) {
    // Sealing first means that a failed malloc leaves the arena without a block, a state from
    // which the next Take can simply try again.
    Seal();
    const size_t header = RoundToTag(sizeof(Block));
    size_t size = next_block_size_ > header + at_least ? next_block_size_ : header + at_least;
    void* memory = malloc(size);
    if (!memory) throw std::bad_alloc();
    block_ = new (memory) Block();
    next_ = static_cast<char*>(memory) + header;
    end_ = static_cast<char*>(memory) + size;
    POISON_VALUE_MEMORY(next_, size - header);
    // Blocks grow from 1024 to 2048 and so on; from 32 KiB on, the next one is 64 KiB.
    next_block_size_ = size < kLargestBlock / 2 ? RoundToTag(size * 2) : kLargestBlock;
}

// With 3 parts carved and 1 already released, live is kBias - 1; taking off kBias - 3 leaves 2,
// the parts still in use. If all are released already, the block is freed right here, so the
// pointers into it are cleared.
void ValueArena::Seal() {
    if (!block_) return;
    // What is left of the bias once every part carved here is released.
    block_->Release(kBias - taken_);
    block_ = nullptr;
    next_ = end_ = nullptr;
    taken_ = 0;
}
}  // namespace benc_detail

// ---------------------------------------------------------------------------
// BencBytes

BencBytes* BencBytes::Make(const void* bytes, size_t len) {
    // Header, bytes and a closing NUL share one allocation. The NUL is not counted in size_; it
    // lets c_str() serve as text, while the bytes themselves may contain NULs.
    void* mem = benc_detail::AllocateValueMemory(sizeof(BencBytes) + len + 1);
    auto* block = new (mem) BencBytes();
    block->size_ = len;
    // MakeString passes a null pointer with length 0, and memcpy must not be given null even for 0
    // bytes.
    if (len) memcpy(block->data(), bytes, len);
    block->data()[len] = 0;
    return block;
}

void BencBytes::Free(BencBytes* block) {
    benc_detail::ReleaseValueMemory(block);
}

bool BencBytes::operator==(const BencBytes& other) const {
    return size_ == other.size_ && memcmp(data(), other.data(), size_) == 0;
}

// ---------------------------------------------------------------------------
// BencEntity

BencEntity::BencEntity(const BencEntity& other) {
    CopyInto(other, this);
}

// noexcept matters here: a container that grows as std::vector does then moves its entries instead
// of making deep copies.
BencEntity::BencEntity(BencEntity&& other) noexcept {
    SOFT_ASSERT(&other != this);
    Steal(other);
}

// A null pointer gives an empty string, not BENC_NONE.
BencEntity::BencEntity(const uint8_t* data, size_t len) {
    SOFT_ASSERT(data != nullptr);
    if (data)
        SetStringBytes(data, LengthOf(data, len));
    else
        MakeString();
}

BencEntity::BencEntity(const char* text, size_t len) {
    SOFT_ASSERT(text != nullptr);
    if (text)
        SetStringBytes(text, LengthOf(text, len));
    else
        MakeString();
}

BencEntity::~BencEntity() {
    FreeMembers();
}

// Overwrites payload_ without releasing it, so this value must be empty beforehand. The source
// becomes BENC_NONE, and its destructor then has nothing to free.
void BencEntity::Steal(BencEntity& source) noexcept {
    payload_ = source.payload_;
    type_ = source.type_;
    source.payload_.num = 0;
    source.type_ = BENC_NONE;
}

// Leaves the value BENC_NONE, so a second call does nothing. Nested values are released by the
// destructors of the entries, which come back here for each level.
void BencEntity::FreeMembers() {
    if (type_ == BENC_NONE) return;
    switch (type_) {
        case BENC_STRING:
            BencBytes::Free(payload_.str);
            break;
        case BENC_LIST:
            if (payload_.list) {
                // Declared before the container is deleted, so the counts of the entries and of
                // the container itself are applied together at the end of the scope.
                benc_detail::ReleaseBatch batch;
                // Last first, as the list was built.
                while (!payload_.list->empty()) payload_.list->pop_back();
                DeletePart(payload_.list);
            }
            break;
        case BENC_DICT:
            if (payload_.dict) {
                benc_detail::ReleaseBatch batch;
                DeletePart(payload_.dict);
            }
            break;
        case BENC_NONE:
        case BENC_INT:
        case BENC_INT64:
        case BENC_NULL:
        case BENC_BOOL:
        case BENC_DOUBLE:
            break;
        default:
            SOFT_ASSERT(!"unknown bencode type");
            break;
    }
    payload_.num = 0;
    type_ = BENC_NONE;
}

// Builds a deep copy of source into an empty target.
void BencEntity::CopyInto(const BencEntity& source, BencEntity* target) {
    BencEntity& out = *target;
    switch (source.type_) {
        case BENC_NONE:
            break;
        case BENC_INT:
        case BENC_INT64:
        case BENC_BOOL:
        case BENC_NULL:
        case BENC_DOUBLE:
            out.payload_ = source.payload_;
            out.type_ = source.type_;
            break;
        case BENC_STRING:
            out.payload_.str =
                BencBytes::Make(source.payload_.str->data(), source.payload_.str->size());
            out.type_ = BENC_STRING;
            break;
        case BENC_LIST:
            out.payload_.list = NewPart<BencArray>();
            // The type is set as soon as the empty list exists. If memory runs out at a later
            // entry, the destructor of the partial copy in CopyFrom can still free what was built.
            out.type_ = BENC_LIST;
            if (source.payload_.list) {
                out.payload_.list->reserve(source.payload_.list->size());
                for (const BencEntity& e : *source.payload_.list)
                    out.payload_.list->emplace_back(e);
            }
            break;
        case BENC_DICT:
            out.payload_.dict = NewPart<BencMap>();
            out.type_ = BENC_DICT;
            if (source.payload_.dict) {
                for (const auto& kv : *source.payload_.dict)
                    out.payload_.dict->emplace_hint(out.payload_.dict->end(), kv.first, kv.second);
            }
            break;
        default:
            SOFT_ASSERT(!"value type cannot be copied");
            break;
    }
}

void BencEntity::CopyFrom(const BencEntity& source) {
    if (&source == this) return;
    // Copy before releasing: the source may lie inside this value.
    BencEntity copy;
    // If copying throws, this value has not been touched yet.
    CopyInto(source, &copy);
    FreeMembers();
    Steal(copy);
}

void BencEntity::MoveFrom(BencEntity& source) {
    if (&source == this) {
        SOFT_ASSERT(!"move onto itself");
        return;
    }
    SOFT_ASSERT(type_ == BENC_NONE || type_ == BENC_NULL || type_ == source.type_);
    // Take the source before releasing: it may lie inside this value.
    BencEntity taken;
    taken.Steal(source);
    FreeMembers();
    Steal(taken);
}

void BencEntity::SetInt(int32_t value) {
    FreeMembers();
    payload_.num = value;
    type_ = BENC_INT;
}

void BencEntity::SetInt64(int64_t value) {
    if (type_ != BENC_NONE) FreeMembers();
    payload_.num = value;
    type_ = BENC_INT64;
}

void BencEntity::SetBool(bool value) {
    FreeMembers();
    payload_.num = value ? 1 : 0;
    type_ = BENC_BOOL;
}

void BencEntity::SetNull() {
    FreeMembers();
    type_ = BENC_NULL;
}

void BencEntity::SetDouble(double value) {
    FreeMembers();
    payload_.dbl = value;
    type_ = BENC_DOUBLE;
}

bool BencEntity::GetDouble(double* value) const {
    if (type_ != BENC_DOUBLE) return false;
    *value = payload_.dbl;
    return true;
}

void BencEntity::SetStringBytes(const void* bytes, size_t len) {
    // Made before the old contents go, because `bytes` may point into the string held now. If
    // memory runs out, the old value stays.
    BencBytes* block = BencBytes::Make(bytes, len);
    if (type_ != BENC_NONE) FreeMembers();
    payload_.str = block;
    type_ = BENC_STRING;
}

// The old contents go first, so pointers to entries inside them end here. If the allocation then
// fails, the value is left BENC_NONE.
void BencEntity::MakeList() {
    if (type_ != BENC_NONE) FreeMembers();
    payload_.list = NewPart<BencArray>();
    type_ = BENC_LIST;
}

void BencEntity::MakeDict() {
    if (type_ != BENC_NONE) FreeMembers();
    payload_.dict = NewPart<BencMap>();
    type_ = BENC_DICT;
}

void BencEntity::MakeString() {
    FreeMembers();
    payload_.str = BencBytes::Make(nullptr, 0);
    type_ = BENC_STRING;
}

// The cast gives another view of the same object. Entries of lists and dictionaries are built as
// plain BencEntity, so the view classes must add no fields of their own.
BencodedDict* BencEntity::AsDict() {
    return type_ == BENC_DICT ? static_cast<BencodedDict*>(this) : nullptr;
}
const BencodedDict* BencEntity::AsDict() const {
    return type_ == BENC_DICT ? static_cast<const BencodedDict*>(this) : nullptr;
}
BencodedList* BencEntity::AsList() {
    return type_ == BENC_LIST ? static_cast<BencodedList*>(this) : nullptr;
}
const BencodedList* BencEntity::AsList() const {
    return type_ == BENC_LIST ? static_cast<const BencodedList*>(this) : nullptr;
}
BencodedString* BencEntity::AsString() {
    return type_ == BENC_STRING ? static_cast<BencodedString*>(this) : nullptr;
}
const BencodedString* BencEntity::AsString() const {
    return type_ == BENC_STRING ? static_cast<const BencodedString*>(this) : nullptr;
}

// A BENC_INT64 is cut to its low 32 bits: 4294967301 reads as 5. Bools and doubles do not count as
// integers and give `def`.
int32_t BencEntity::GetInt(int32_t def) const {
    if (type_ == BENC_INT || type_ == BENC_INT64) return static_cast<int32_t>(payload_.num);
    return def;
}

int64_t BencEntity::GetInt64(int64_t def) const {
    if (type_ == BENC_INT || type_ == BENC_INT64) return payload_.num;
    return def;
}

bool BencEntity::GetBool(bool def) const {
    if (type_ == BENC_INT || type_ == BENC_INT64 || type_ == BENC_BOOL) return payload_.num != 0;
    return def;
}

std::string BencEntity::GetText(int encoding, size_t* len_out) const {
    SOFT_ASSERT(encoding == 0 || encoding == 1);
    if (type_ != BENC_STRING) return std::string();
    // Built from a C string, so the text stops at the first NUL and `len_out` gets that shorter
    // length. GetStringBytes gives the whole content.
    std::string text(payload_.str->c_str());
    SOFT_ASSERT(text.size() <= 0x7FFFFFFF);
    if (len_out) *len_out = text.size();
    return text;
}

// The pointer leads into the value's own block and holds only until the value is changed or
// destroyed.
const char* BencEntity::GetStringBytes(size_t* len_out) const {
    if (type_ != BENC_STRING) return nullptr;
    if (len_out) *len_out = payload_.str->size();
    return payload_.str->c_str();
}

// Types must match exactly, so a BENC_INT 5 and a BENC_INT64 5 are not equal.
bool BencEntity::Equals(const BencEntity& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case BENC_NONE:
        case BENC_NULL:
            return true;
        case BENC_INT:
            return static_cast<int32_t>(payload_.num) == static_cast<int32_t>(other.payload_.num);
        case BENC_INT64:
            return payload_.num == other.payload_.num;
        case BENC_BOOL:
            return (payload_.num != 0) == (other.payload_.num != 0);
        case BENC_DOUBLE:
            return payload_.dbl == other.payload_.dbl;
        case BENC_STRING:
            return *payload_.str == *other.payload_.str;
        case BENC_LIST: {
            const BencArray& a = *payload_.list;
            const BencArray& b = *other.payload_.list;
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!a[i].Equals(b[i])) return false;
            return true;
        }
        case BENC_DICT: {
            const BencMap* a = payload_.dict;
            const BencMap* b = other.payload_.dict;
            if (!a || !b) return a == b;
            // With equal sizes and unique keys, finding each key of one map in the other is
            // enough; no pass the other way is needed.
            if (a->size() != b->size()) return false;
            for (const auto& kv : *a) {
                auto it = b->find(kv.first);
                if (it == b->end() || !kv.second.Equals(it->second)) return false;
            }
            return true;
        }
        default:
            SOFT_ASSERT(!"value type cannot be compared");
            return false;
    }
}

// ---------------------------------------------------------------------------
// BencodedString

void BencodedString::CopyFrom(const BencodedString& source) {
    SOFT_ASSERT(type_ == BENC_NONE || type_ == BENC_STRING);
    BencEntity::CopyFrom(source);
}

// Null or empty data leaves the current string as it is. SetText and Assign can store an empty
// one.
void BencodedString::SetBytes(const void* data, size_t len) {
    SOFT_ASSERT(type_ == BENC_STRING && payload_.str);
    if (type_ != BENC_STRING || !payload_.str || !data) return;
    len = LengthOf(data, len);
    if (len == 0) return;
    SetStringBytes(data, len);
}

void BencodedString::SetText(const char* text) {
    SOFT_ASSERT(type_ == BENC_STRING && payload_.str);
    if (type_ != BENC_STRING || !payload_.str || !text) return;
    SetStringBytes(text, strlen(text));
}

void BencodedString::Assign(const void* data, size_t len) {
    SOFT_ASSERT(type_ == BENC_STRING && payload_.str);
    SOFT_ASSERT(data != nullptr);
    if (type_ != BENC_STRING || !payload_.str) return;
    if (!data) len = 0;
    SetStringBytes(data ? data : "", len);
}

// ---------------------------------------------------------------------------
// BencodedList

BencArray* BencodedList::Items() const {
    // The result is null when the value is not a list, for instance after its contents were moved
    // out and the type became BENC_NONE. Callers turn that into 0, null or their default.
    SOFT_ASSERT(type_ == BENC_LIST && payload_.list);
    return type_ == BENC_LIST ? payload_.list : nullptr;
}

void BencodedList::CopyFrom(const BencodedList& source) {
    SOFT_ASSERT(type_ == BENC_NONE || type_ == BENC_LIST);
    BencEntity::CopyFrom(source);
}

size_t BencodedList::GetCount() const {
    BencArray* items = Items();
    return items ? items->size() : 0;
}

// Appending or erasing may move the entries, so fetch the pointer again after either.
BencEntity* BencodedList::GetAt(size_t index) {
    BencArray* items = Items();
    return items && index < items->size() ? &(*items)[index] : nullptr;
}

const BencEntity* BencodedList::GetAt(size_t index) const {
    return const_cast<BencodedList*>(this)->GetAt(index);
}

BencodedList* BencodedList::GetListAt(size_t index) {
    BencEntity* e = GetAt(index);
    return e ? e->AsList() : nullptr;
}
const BencodedList* BencodedList::GetListAt(size_t index) const {
    const BencEntity* e = GetAt(index);
    return e ? e->AsList() : nullptr;
}
BencodedDict* BencodedList::GetDictAt(size_t index) {
    BencEntity* e = GetAt(index);
    return e ? e->AsDict() : nullptr;
}
const BencodedDict* BencodedList::GetDictAt(size_t index) const {
    const BencEntity* e = GetAt(index);
    return e ? e->AsDict() : nullptr;
}

const char* BencodedList::GetStringAt(size_t index, size_t* len_out) const {
    const BencEntity* e = GetAt(index);
    return e ? e->GetStringBytes(len_out) : nullptr;
}

std::string BencodedList::GetTextAt(size_t index, int encoding, size_t* len_out) const {
    const BencEntity* e = GetAt(index);
    return e ? e->GetText(encoding, len_out) : std::string();
}

int32_t BencodedList::GetIntAt(size_t index, int32_t def) const {
    const BencEntity* e = GetAt(index);
    return e ? e->GetInt(def) : def;
}
int64_t BencodedList::GetInt64At(size_t index, int64_t def) const {
    const BencEntity* e = GetAt(index);
    return e ? e->GetInt64(def) : def;
}
bool BencodedList::GetBoolAt(size_t index, bool def) const {
    const BencEntity* e = GetAt(index);
    return e ? e->GetBool(def) : def;
}

// Takes over the contents and leaves `value` BENC_NONE. If this is not a list, the result is null
// and `value` keeps what it holds.
BencEntity* BencodedList::Append(BencEntity& value) {
    BencArray* items = Items();
    if (!items) return nullptr;
    items->emplace_back(std::move(value));
    return &items->back();
}

BencEntity* BencodedList::AppendString(const void* data, size_t len) {
    BencArray* items = Items();
    if (!items) return nullptr;
    // Growing the list moves payload pointers, not the string blocks, so `data` may come from an
    // entry of this same list.
    items->emplace_back();
    BencEntity& e = items->back();
    e.SetStringBytes(data ? data : "", data ? LengthOf(data, len) : 0);
    return &e;
}

BencEntity* BencodedList::AppendText(const char* text) {
    // The entry starts as an empty string because SetText works only on a BENC_STRING. A null text
    // leaves it empty.
    BencEntity* e = AppendString(nullptr, 0);
    if (e) static_cast<BencodedString*>(e)->SetText(text);
    return e;
}

ByteVector BencodedList::GetByteVectorAt(size_t index) const {
    size_t len = 0;
    const char* bytes = GetStringAt(index, &len);
    return bytes ? ByteVector(bytes, len) : ByteVector();
}

BencEntity* BencodedList::AppendByteVector(const ByteVector& bytes) {
    SOFT_ASSERT(!bytes.empty());
    return AppendString(bytes.data(), bytes.size());
}

BencEntity* BencodedList::AppendInt(int32_t value) {
    BencEntity v;
    v.SetInt(value);
    return Append(v);
}
BencEntity* BencodedList::AppendInt64(int64_t value) {
    BencEntity v;
    v.SetInt64(value);
    return Append(v);
}
BencEntity* BencodedList::AppendBool(bool value) {
    BencEntity v;
    v.SetBool(value);
    return Append(v);
}
BencodedDict* BencodedList::AppendDict() {
    BencodedDict v;
    BencEntity* e = Append(v);
    return e ? e->AsDict() : nullptr;
}
BencodedList* BencodedList::AppendList() {
    BencodedList v;
    BencEntity* e = Append(v);
    return e ? e->AsList() : nullptr;
}

void BencodedList::EraseAt(size_t index) {
    BencArray* items = Items();
    if (!items || index >= items->size()) return;
    items->erase(items->begin() + static_cast<std::ptrdiff_t>(index));
}

bool BencodedList::Iterator::operator==(const Iterator& other) const {
    if (list_ == other.list_ && index_ == other.index_) return true;
    // Positions past the end all count as equal, as does an iterator without a list: in a list of
    // 3, index 3 equals index 5. A loop therefore still ends when the list shrinks while it runs.
    bool this_end = !list_ || index_ >= list_->GetCount();
    bool other_end = !other.list_ || other.index_ >= other.list_->GetCount();
    return this_end && other_end;
}

// ---------------------------------------------------------------------------
// BencodedDict

BencMap* BencodedDict::Map() const {
    SOFT_ASSERT(type_ == BENC_DICT && payload_.dict);
    return type_ == BENC_DICT ? payload_.dict : nullptr;
}

BencodedDict::BencodedDict(const ByteVector& bytes) {
    SOFT_ASSERT(!bytes.empty());
    ParseBytes(bytes, this);
}

void BencodedDict::CopyFrom(const BencodedDict& source) {
    BencEntity::CopyFrom(source);
}

size_t BencodedDict::GetCount() const {
    BencMap* m = Map();
    return m ? m->size() : 0;
}

namespace {
// Iterating a value that is not a dictionary visits nothing.
BencMap* MapOrEmpty(BencMap* map) {
    // begin() and end() are separate calls and must return iterators of the same map, so one
    // shared map serves both. Nothing may be added to it, since it stands in for every value that
    // has no map.
    static BencMap empty;
    return map ? map : &empty;
}
}  // namespace

BencMap::iterator BencodedDict::begin() {
    return MapOrEmpty(Map())->begin();
}
BencMap::iterator BencodedDict::end() {
    return MapOrEmpty(Map())->end();
}
BencMap::const_iterator BencodedDict::begin() const {
    return MapOrEmpty(Map())->begin();
}
BencMap::const_iterator BencodedDict::end() const {
    return MapOrEmpty(Map())->end();
}

// The pointer leads into the map and ends with its entry, when that is erased or the dictionary is
// reset.
BencEntity* BencodedDict::Find(const char* key) {
    BencMap* m = Map();
    if (!m) return nullptr;
    auto it = m->find(KeyOrEmpty(key));
    return it == m->end() ? nullptr : &it->second;
}

const BencEntity* BencodedDict::Find(const char* key) const {
    return const_cast<BencodedDict*>(this)->Find(key);
}

// Each name before a dot must lead to a dictionary; the last may be of any type. For "a.b.c" it
// steps into "a", then "b", and returns the entry "c" there. A key that itself contains a dot
// cannot be reached this way, and "a." looks up the empty key in "a".
BencEntity* BencodedDict::FindPath(const char* path) {
    path = KeyOrEmpty(path);
    BencodedDict* dict = this;
    for (;;) {
        const char* dot = strchr(path, '.');
        if (!dot) return dict->Find(path);
        std::string component(path, static_cast<size_t>(dot - path));
        BencEntity* next = dict->Find(component.c_str());
        if (!next || !next->IsDict()) return nullptr;
        dict = next->AsDict();
        path = dot + 1;
    }
}

BencodedDict* BencodedDict::GetDict(const char* key) {
    BencEntity* e = Find(key);
    return e ? e->AsDict() : nullptr;
}
const BencodedDict* BencodedDict::GetDict(const char* key) const {
    const BencEntity* e = Find(key);
    return e ? e->AsDict() : nullptr;
}
BencodedList* BencodedDict::GetList(const char* key) {
    BencEntity* e = Find(key);
    return e ? e->AsList() : nullptr;
}
const BencodedList* BencodedDict::GetList(const char* key) const {
    const BencEntity* e = Find(key);
    return e ? e->AsList() : nullptr;
}

const char* BencodedDict::GetString(const char* key, uint64_t* len_out) const {
    const BencEntity* e = Find(key);
    // GetStringBytes writes a size_t, which is narrower than uint64_t on 32-bit builds, hence the
    // local length. Without a string, `len_out` keeps its old value.
    size_t len = 0;
    const char* bytes = e ? e->GetStringBytes(&len) : nullptr;
    if (bytes && len_out) *len_out = len;
    return bytes;
}

char* BencodedDict::GetStringDup(const char* key) const {
    const BencEntity* e = Find(key);
    const char* bytes = e ? e->GetStringBytes() : nullptr;
    // strdup copies up to the first NUL, so use GetString with its length for binary values. The
    // caller releases the copy with free().
    return bytes ? strdup(bytes) : nullptr;
}

std::string BencodedDict::GetText(const char* key, int encoding, size_t* len_out) const {
    const BencEntity* e = Find(key);
    return e ? e->GetText(encoding, len_out) : std::string();
}

ByteVector BencodedDict::GetByteVector(const char* key) const {
    uint64_t len = 0;
    const char* bytes = GetString(key, &len);
    return bytes ? ByteVector(bytes, len) : ByteVector();
}

BencEntity* BencodedDict::SetByteVector(const char* key, const ByteVector& bytes) {
    SOFT_ASSERT(!bytes.empty());
    return SetString(key, bytes.data(), bytes.size());
}

// The length must match exactly, so the caller can read `size` bytes from any non-null result:
// asking for 20 bytes of a 32-byte value gives null.
const uint8_t* BencodedDict::GetBinary(const char* key, size_t size) const {
    const BencEntity* e = Find(key);
    size_t len = 0;
    const char* bytes = e ? e->GetStringBytes(&len) : nullptr;
    return bytes && len == size ? reinterpret_cast<const uint8_t*>(bytes) : nullptr;
}

int32_t BencodedDict::GetInt(const char* key, int32_t def) const {
    const BencEntity* e = Find(key);
    return e ? e->GetInt(def) : def;
}

int64_t BencodedDict::GetInt64(const char* key, int64_t def) const {
    const BencEntity* e = Find(key);
    return e ? e->GetInt64(def) : def;
}

bool BencodedDict::GetIntAsBool(const char* key, bool def) const {
    const BencEntity* e = Find(key);
    if (!e || !e->IsInt()) return def;
    return e->GetInt() != 0;
}

bool BencodedDict::GetBool(const char* key, bool def) const {
    const BencEntity* e = Find(key);
    return e ? e->GetBool(def) : def;
}

// Does not replace. If the key is taken, `value` is freed and the old entry is returned, so
// SetInt("n", 2) after SetInt("n", 1) returns an entry that still holds 1. Erase the key first to
// store a new value. On each return `value` is empty.
BencEntity* BencodedDict::Insert(const char* key, BencEntity& value) {
    SOFT_ASSERT(key != nullptr);
    BencMap* m = Map();
    if (!m) {
        value.FreeMembers();
        return nullptr;
    }
    auto [it, inserted] = m->try_emplace(KeyOrEmpty(key));
    if (inserted) {
        // Steal needs an empty target, and try_emplace has just made one.
        it->second.Steal(value);
    } else {
        value.FreeMembers();
    }
    return &it->second;
}

BencEntity* BencodedDict::InsertCopy(const char* key, const BencEntity& value) {
    // Insert empties the value it is given, so it gets a deep copy and the caller's value stays
    // whole.
    BencEntity copy(value);
    return Insert(key, copy);
}

BencEntity* BencodedDict::SetString(const char* key, const void* data, size_t len) {
    BencEntity v;
    v.SetStringBytes(data ? data : "", data ? LengthOf(data, len) : 0);
    return Insert(key, v);
}

BencEntity* BencodedDict::SetText(const char* key, const char* text) {
    BencodedString v;
    v.SetText(text);
    return Insert(key, v);
}

BencEntity* BencodedDict::SetInt(const char* key, int32_t value) {
    BencEntity v;
    v.SetInt(value);
    return Insert(key, v);
}
BencEntity* BencodedDict::SetInt64(const char* key, int64_t value) {
    BencEntity v;
    v.SetInt64(value);
    return Insert(key, v);
}
BencEntity* BencodedDict::SetBool(const char* key, bool value) {
    BencEntity v;
    v.SetBool(value);
    return Insert(key, v);
}
// A taken key returns the existing entry whatever its type, so go through AsDict before using the
// result as a dictionary.
BencEntity* BencodedDict::AddDict(const char* key) {
    BencodedDict v;
    return Insert(key, v);
}
BencEntity* BencodedDict::AddList(const char* key) {
    BencodedList v;
    return Insert(key, v);
}

// With `multi`, strings under one key gather in a list. If "k" holds "a", the call turns the entry
// into ["a", ""] and returns the new empty string for the caller to fill; the next call appends a
// third. Without `multi`, a taken key returns the old entry.
BencEntity* BencodedDict::AddString(const char* key, bool multi) {
    BencEntity* existing = multi ? Find(key) : nullptr;
    if (!existing) {
        BencodedString v;
        return Insert(key, v);
    }
    if (existing->IsList()) return existing->AsList()->AppendString(nullptr, 0);
    // MakeList frees what the entry holds, so the old value is taken out first. The entry keeps
    // its place in the map, and `existing` stays usable.
    BencEntity old;
    old.Steal(*existing);
    existing->MakeList();
    BencodedList* list = existing->AsList();
    list->Append(old);
    return list->AppendString(nullptr, 0);
}

// A key that is not there is ignored. Otherwise the whole subtree under it goes, along with all
// pointers handed out into it.
void BencodedDict::Erase(const char* key) {
    SOFT_ASSERT(key != nullptr);
    BencMap* m = Map();
    if (!m) return;
    auto it = m->find(KeyOrEmpty(key));
    if (it != m->end()) m->erase(it);
}

void BencodedDict::ResetToEmpty() {
    SOFT_ASSERT(type_ == BENC_DICT);
    // Replaces the map instead of clearing it, so this also gives a usable dictionary when the
    // contents were moved out before.
    MakeDict();
}
