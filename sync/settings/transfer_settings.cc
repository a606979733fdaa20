/*
 * Implements layered settings: a value held in a lower layer hides the one above it, and the
 * root's own values double as the definitions of key, type, flags and default. A write looks up
 * the value that applies, refuses it when it is marked read-only, clones it as the old value, then
 * creates or reuses an object in this layer's slot and notifies. Bencoded input reaches a typed
 * value through the ParseEntity overload for its type and leaves through the matching StoreValue
 * overload. Changes travel down through raw child pointers, which the constructor and destructor
 * maintain under childLock_. The root has to be filled through Define before the layers are used.
 */
#include "sync/settings/transfer_settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/util_helpers.h"

namespace {

// The source name and lines that the settings assertions have always reported;
// log readers search for them.
constexpr const char* kAssertSource = "sync/core/TransferSettings";
constexpr int kAssertNoValue = 218;
constexpr int kAssertDefineOnChild = 260;
constexpr int kAssertWrongType = 324;

constexpr char kRefusedChange[] = "Settings: \"%s\" is RO, has not been changed";
constexpr char kRefusedReset[] = "Settings: \"%s\" is RO, has not been reset";

// ---- text forms ----

bool ParseBoolText(const std::string& text, bool* out) {
    // Only these exact spellings count: "TRUE" or " 1" matches neither list, so the result is
    // false and *out keeps its old content.
    if (text == "1" || text == "true" || text == "True") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "False") {
        *out = false;
        return true;
    }
    return false;
}

// The whole text as a strtoll number with base detection, clamped to
// -2147483648 .. 4294967295 and kept as its low 32 bits.
bool ParseInt32Text(const std::string& text, int* out) {
    int64_t value = 0;
    if (StrToInt64(text.c_str(), &value) != kStrToIntOk) return false;
    // Worked values: "4294967295" passes the clamp and its low 32 bits read as -1; "5000000000" is
    // clamped to 4294967295 and also gives -1; "-3000000000" becomes -2147483648.
    if (value < INT32_MIN) value = INT32_MIN;
    if (value > static_cast<int64_t>(UINT32_MAX)) value = UINT32_MAX;
    *out = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    return true;
}

// An unsigned decimal count over the whole text; no sign, no unit.
bool ParseMillisecondsText(const std::string& text, TransferSettings::Milliseconds* out) {
    const char* begin = text.c_str();
    while (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')) ++begin;
    // strtoull would accept a sign and wrap "-5" to a huge unsigned number, so the first character
    // after the blanks must be a digit.
    if (*begin < '0' || *begin > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // make a good number look out of range.
    errno = 0;
    unsigned long long value = strtoull(begin, &end, 10);
    // The INT64_MAX limit keeps the cast below from turning a large count negative. A unit such as
    // "10ms" fails because end stops at the "m".
    if (*end != '\0' || errno == ERANGE || value > static_cast<unsigned long long>(INT64_MAX))
        return false;
    *out = TransferSettings::Milliseconds(static_cast<int64_t>(value));
    return true;
}

bool IsIntEntity(const BencEntity& entity) {
    return entity.GetType() == BENC_INT || entity.GetType() == BENC_INT64;
}

// Assign picks among these overloads by the type of out, so each value type decides which entity
// types it accepts. For bool, the integer 2 is true but the text "2" is refused, because text goes
// through ParseBoolText.
bool ParseEntity(const BencEntity& entity, bool* out) {
    if (IsIntEntity(entity)) {
        *out = entity.GetInt(0) != 0;
        return true;
    }
    if (entity.GetType() == BENC_BOOL) {
        *out = entity.GetBool(false);
        return true;
    }
    return entity.IsString() && ParseBoolText(entity.GetText(), out);
}

// A BENC_BOOL entity is refused here, although the bool overload accepts integers.
bool ParseEntity(const BencEntity& entity, int* out) {
    if (IsIntEntity(entity)) {
        *out = entity.GetInt(0);
        return true;
    }
    return entity.IsString() && ParseInt32Text(entity.GetText(), out);
}

// Integer entities are refused: doubles are stored as text, and that is the only form read back.
bool ParseEntity(const BencEntity& entity, double* out) {
    if (!entity.IsString()) return false;
    // A leading number; trailing characters are ignored.
    bool ok = false;
    double value = StrToDouble(entity.GetText(), &ok);
    if (ok) *out = value;
    return ok;
}

bool ParseEntity(const BencEntity& entity, std::string* out) {
    if (!entity.IsString()) return false;
    size_t length = 0;
    const char* bytes = entity.GetStringBytes(&length);
    // The length is passed along so that zero bytes inside the string are kept.
    out->assign(bytes, length);
    return true;
}

bool ParseEntity(const BencEntity& entity, TransferSettings::StringList* out) {
    const BencodedList* list = entity.AsList();
    if (list == nullptr) return false;
    out->clear();
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* element = list->GetAt(i);
        // An element that is not a string becomes an empty string instead of being dropped, so
        // later elements keep their positions.
        out->push_back(element != nullptr && element->IsString() ? element->GetText()
                                                                 : std::string());
    }
    return true;
}

bool ParseEntity(const BencEntity& entity, TransferSettings::Milliseconds* out) {
    return entity.IsString() && ParseMillisecondsText(entity.GetText(), out);
}

// ---- stored forms ----

// The dictionary's setters keep a present key's value, so the key goes first.
BencodedDict& Without(BencodedDict& dict, const std::string& key) {
    dict.Erase(key.c_str());
    return dict;
}

void StoreValue(BencodedDict& dict, const std::string& key, bool value) {
    Without(dict, key).SetBool(key.c_str(), value);
}
void StoreValue(BencodedDict& dict, const std::string& key, int value) {
    Without(dict, key).SetInt(key.c_str(), value);
}
void StoreValue(BencodedDict& dict, const std::string& key, double value) {
    // The shortest text that reads back as the same value; "%f" would keep
    // six decimals and store 1e-7 as 0.
    char text[64];
    // 64 bytes are ample: the shortest round-trip form of a double takes at most 24 characters, so
    // the error code is not examined.
    std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);
    // to_chars writes no terminating zero, so the end of the text has to come from written.ptr.
    Without(dict, key).SetText(key, std::string(text, written.ptr).c_str());
}
void StoreValue(BencodedDict& dict, const std::string& key, const std::string& value) {
    Without(dict, key).SetString(key, value.data(), value.size());
}
void StoreValue(BencodedDict& dict, const std::string& key,
                const TransferSettings::StringList& value) {
    // The loop only appends, so the list must start empty. An empty value still leaves its key in
    // the dictionary, with an empty list.
    BencodedList* list = Without(dict, key).AddList(key.c_str())->AsList();
    for (const std::string& text : value) list->AppendString(text.data(), text.size());
}
void StoreValue(BencodedDict& dict, const std::string& key, TransferSettings::Milliseconds value) {
    Without(dict, key).SetText(key, std::to_string(value.count()));
}

// A value differs unless it compares equal; a NaN double always differs.
template <class T>
bool SameValue(const T& a, const T& b) {
    // Doubles are compared exactly, without a tolerance, and string lists are equal only with the
    // same elements in the same order.
    return a == b;
}

}  // namespace

// ---- TypedVal ----

template <class T>
bool TransferSettings::TypedVal<T>::Assign(const BencEntity& entity, uint32_t* change_mask) {
    T parsed{};
    if (!ParseEntity(entity, &parsed)) return false;
    // The return value tells whether the entity parsed, not whether anything changed. With 5
    // stored, "7" stores 7 and sets the mask bits, while "5" leaves both alone and still returns
    // true.
    if (!SameValue(Get(), parsed)) {
        if (change_mask != nullptr) *change_mask |= flags();
        Put(std::move(parsed));
    }
    return true;
}

template <class T>
void TransferSettings::TypedVal<T>::Store(BencodedDict& dict) const {
    StoreValue(dict, name(), Get());
}

template <class T>
std::unique_ptr<TransferSettings::BaseVal> TransferSettings::TypedVal<T>::Clone() const {
    auto copy = std::make_unique<TypedVal<T>>(id(), name(), flags(), Get());
    // The constructor starts each value as writable, so the mark has to be carried over
    // separately.
    copy->setReadOnly(readOnly());
    return copy;
}

template <class T>
bool TransferSettings::TypedVal<T>::Equals(const BaseVal& other) const {
    // Equal kinds mean the same T, which is what makes the static_cast below valid.
    if (other.kind() != kind()) return false;
    return SameValue(Get(), static_cast<const TypedVal<T>&>(other).Get());
}

template <class T>
void TransferSettings::TypedVal<T>::Accept(IVisitor& visitor) const {
    // *this has the concrete type TypedVal<T> here, so overload resolution selects the Visit for
    // that type; a new value type needs its own Visit.
    visitor.Visit(*this);
}

template <class T>
void TransferSettings::TypedVal<T>::CopyValueFrom(const BaseVal& other) {
    if (other.kind() != kind()) {
        SOFT_ASSERT(false);
        return;
    }
    // Only the value and the mark move across; id, name and flags are const and stay those of this
    // object.
    Put(static_cast<const TypedVal<T>&>(other).Get());
    setReadOnly(other.readOnly());
}

// The member templates are defined in this source file, so each value type must be instantiated
// here for other sources to link. A new type also needs a ValueKind, a KindOf branch, ParseEntity
// and StoreValue overloads, and Define and Set instantiations.
template class TransferSettings::TypedVal<bool>;
template class TransferSettings::TypedVal<int>;
template class TransferSettings::TypedVal<double>;
template class TransferSettings::TypedVal<std::string>;
template class TransferSettings::TypedVal<TransferSettings::StringList>;
template class TransferSettings::TypedVal<TransferSettings::Milliseconds>;

// ---- the chain ----

TransferSettings::TransferSettings(std::shared_ptr<TransferSettings> parent)
    : parent_(std::move(parent)) {
    // The child owns its parent through parent_, while the parent keeps only a raw pointer back. A
    // parent therefore outlives its children, and each child must take itself off the list.
    if (parent_) {
        SpinWriteHold hold(parent_->childLock_);
        parent_->children_.push_back(this);
    }
}

TransferSettings::~TransferSettings() {
    if (parent_) {
        // The write hold waits for walks over the children in ClearChildren and NotifyChanged, so
        // neither is left using a destroyed child.
        SpinWriteHold hold(parent_->childLock_);
        auto& siblings = parent_->children_;
        std::erase(siblings, this);
    }
}

void TransferSettings::WalkPastRoot() {
    // This call must not return: the function is declared noreturn, and Get dereferences the null
    // value right after it.
    LogHardAssertFailed(kAssertSource, kAssertNoValue);
}

void TransferSettings::WrongType() {
    // Execution continues after this one, and Get then answers a default value, for example 0 for
    // Get<int> on a bool setting.
    LogAssertFailed(kAssertSource, kAssertWrongType);
}

const TransferSettings* TransferSettings::RootLayer() const {
    const TransferSettings* layer = this;
    while (layer->parent_) layer = layer->parent_.get();
    return layer;
}

const TransferSettings::BaseVal* TransferSettings::Definition(uint64_t id) const {
    if (id >= kTransferSettingCount) return nullptr;
    // Own values in lower layers are ignored here. A Set on the root changes the definition object
    // itself, so values created below afterwards start from the changed value.
    return RootLayer()->slots_[id].live.load(std::memory_order_acquire);
}

void TransferSettings::PutDefinition(uint64_t id, std::unique_ptr<BaseVal> value) {
    if (id >= kTransferSettingCount) {
        LogAssertFailed(kAssertSource, kAssertNoValue);
        return;
    }
    if (parent_) LogAssertFailed(kAssertSource, kAssertDefineOnChild);
    // Definitions are made before any reader exists, so the old object can go.
    SpinWriteHold hold(childLock_);
    Slot& slot = slots_[id];
    // live is switched before storage is assigned, because that assignment frees the previous
    // object and live must not point to it by then.
    slot.live.store(value.get(), std::memory_order_release);
    slot.storage = std::move(value);
}

template <class T>
void TransferSettings::Define(uint64_t id, const std::string& name, T default_value, int flags) {
    // kFlagPresent is added to whatever the caller passes: 0x80 is kept as 0x81.
    PutDefinition(
        id, std::make_unique<TypedVal<T>>(id, name, static_cast<uint32_t>(flags) | kFlagPresent,
                                          std::move(default_value)));
}

template void TransferSettings::Define<bool>(uint64_t, const std::string&, bool, int);
template void TransferSettings::Define<int>(uint64_t, const std::string&, int, int);
template void TransferSettings::Define<double>(uint64_t, const std::string&, double, int);
template void TransferSettings::Define<std::string>(uint64_t, const std::string&, std::string, int);
template void TransferSettings::Define<TransferSettings::StringList>(uint64_t, const std::string&,
                                                                     StringList, int);
template void TransferSettings::Define<TransferSettings::Milliseconds>(uint64_t, const std::string&,
                                                                       Milliseconds, int);

const TransferSettings::BaseVal* TransferSettings::FindValue(uint64_t id) const {
    const BaseVal* value = Lookup(id);
    if (value == nullptr) LogAssertFailed(kAssertSource, kAssertNoValue);
    return value;
}

const std::string& TransferSettings::GetName(uint64_t id) const {
    // A static object, because the function returns a reference that must outlive the call.
    static const std::string kEmpty;
    const BaseVal* definition = Definition(id);
    return definition != nullptr ? definition->name() : kEmpty;
}

const std::type_info& TransferSettings::GetType(uint64_t id) const {
    const BaseVal* definition = Definition(id);
    return definition != nullptr ? definition->Type() : typeid(UnknownKeyType);
}

// A linear scan by id, so if two definitions shared a name the lower id would be found. Ids
// without a definition are skipped.
int64_t TransferSettings::FindId(const std::string& name) const {
    const TransferSettings* root = RootLayer();
    for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
        const BaseVal* definition = root->slots_[id].live.load(std::memory_order_acquire);
        if (definition != nullptr && definition->name() == name) return static_cast<int64_t>(id);
    }
    return -1;
}

TransferSettings::BaseVal* TransferSettings::GetOrCreateValue(uint64_t id) {
    const BaseVal* definition = Definition(id);
    if (definition == nullptr) {
        LogAssertFailed(kAssertSource, kAssertNoValue);
        return nullptr;
    }
    // An empty live does not mean an empty storage: Reset and ClearValue leave the object behind.
    // Reusing it overwrites the leftover value and mark with those of the definition. With 10 at
    // the root and 20 in the parent, a new own value starts at 10, and the setters then overwrite
    // it.
    Slot& slot = slots_[id];
    if (BaseVal* own = slot.live.load(std::memory_order_acquire)) return own;
    // A new own value starts from the definition, not from the parent's value.
    if (slot.storage && slot.storage->kind() == definition->kind())
        slot.storage->CopyValueFrom(*definition);
    else
        slot.storage = definition->Clone();
    slot.live.store(slot.storage.get(), std::memory_order_release);
    return slot.storage.get();
}

const TransferSettings::BaseVal* TransferSettings::WritableValue(uint64_t id) const {
    // Lookup walks up the chain, so a read-only value in an ancestor blocks writes in each layer
    // that inherits it.
    const BaseVal* current = Lookup(id);
    if (current == nullptr) {
        // An id outside the catalogue: refused rather than fatal, since ids can
        // come from outside through FindId's callers.
        LogAssertFailed(kAssertSource, kAssertNoValue);
        return nullptr;
    }
    if (current->readOnly()) {
        DebugLog(LOG_CORE, kRefusedChange, current->name().c_str());
        return nullptr;
    }
    return current;
}

void TransferSettings::ClearChildren(uint64_t id) {
    // The hold stays in place while the recursion takes the locks of lower layers, which follows
    // the parent-before-child lock order. Nothing is notified here; that is left to the caller.
    SpinReadHold hold(childLock_);
    for (TransferSettings* child : children_) child->ClearValue(id, true);
}

template <class T>
bool TransferSettings::Set(uint64_t id, T value, bool read_only) {
    const BaseVal* current = WritableValue(id);
    if (current == nullptr) return false;
    // Checked before anything changes, so a wrong-type call stores nothing.
    if (current->kind() != KindOf<T>()) {
        LogAssertFailed(kAssertSource, kAssertWrongType);
        return false;
    }
    // current may be the very object that Put overwrites below, so the old value has to be copied
    // beforehand.
    std::unique_ptr<BaseVal> old = current->Clone();
    // Clearing has to precede NotifyChanged, which skips children that still hold an own value;
    // the cleared ones are then told about the new value.
    if (read_only) ClearChildren(id);
    auto* own = static_cast<TypedVal<T>*>(GetOrCreateValue(id));
    own->Put(std::move(value));
    own->setReadOnly(read_only);
    // No comparison is made, so listeners are called even when the new value equals the old one.
    NotifyChanged(id, old.get());
    return true;
}

template bool TransferSettings::Set<bool>(uint64_t, bool, bool);
template bool TransferSettings::Set<int>(uint64_t, int, bool);
template bool TransferSettings::Set<double>(uint64_t, double, bool);
template bool TransferSettings::Set<std::string>(uint64_t, std::string, bool);
template bool TransferSettings::Set<TransferSettings::StringList>(uint64_t, StringList, bool);
template bool TransferSettings::Set<TransferSettings::Milliseconds>(uint64_t, Milliseconds, bool);

bool TransferSettings::SetValue(uint64_t id, const BencEntity& entity, uint32_t* change_mask) {
    const BaseVal* current = WritableValue(id);
    if (current == nullptr) return false;
    std::unique_ptr<BaseVal> old = current->Clone();
    // Parse into a copy of the value that applies first: a value that does not
    // parse must not leave the definition's default in this layer in place of
    // the inherited value. The copy also measures the change against what
    // applied, not against the default that a new own value starts from.
    std::unique_ptr<BaseVal> probe = current->Clone();
    // Example with 10 as the definition and 20 inherited: the text "10" sets the mask bits, as 10
    // differs from 20. The text "20" leaves the mask alone, yet still creates an own value of 20
    // and notifies.
    if (!probe->Assign(entity, change_mask)) return false;
    // The mask was already filled by the probe. Passing it again would compare against the
    // definition's default and could add bits for a value that did not change.
    GetOrCreateValue(id)->Assign(entity, nullptr);
    NotifyChanged(id, old.get());
    return true;
}

bool TransferSettings::SetFromText(uint64_t id, const std::string& text) {
    BencEntity entity(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return SetValue(id, entity, nullptr);
}

void TransferSettings::SetFromBencoding(const BencodedDict* dict) {
    if (dict == nullptr) return;
    for (const auto& [key, entity] : *dict) {
        int64_t id = FindId(key);
        // The result is ignored, so an entry that is refused or does not parse does not stop the
        // rest. Listeners run after each stored key and can see the dictionary partly applied.
        if (id >= 0) SetValue(static_cast<uint64_t>(id), entity, nullptr);
    }
}

void TransferSettings::Reset(uint64_t id) {
    // The root's values are the definitions: nothing lies above them.
    if (!parent_ || !HasLocalValue(id)) return;
    Slot& slot = slots_[id];
    BaseVal* own = slot.live.load(std::memory_order_acquire);
    if (own->readOnly()) {
        DebugLog(LOG_CORE, kRefusedReset, own->name().c_str());
        return;
    }
    // A copy is needed although storage keeps the object: a listener that sets the id again would
    // reuse that object and overwrite the old value.
    std::unique_ptr<BaseVal> old = own->Clone();
    slot.live.store(nullptr, std::memory_order_release);
    // The lookup in NotifyChanged now finds the inherited value: dropping an own 7 above which 5
    // applies reports 5 as the value and 7 as the old one.
    NotifyChanged(id, old.get());
}

void TransferSettings::ClearValue(uint64_t id, bool recursive) {
    // A root value is never dropped here, since it is the definition, but the recursion below
    // still runs from the root.
    if (parent_ && HasLocalValue(id)) {
        Slot& slot = slots_[id];
        if (!slot.live.load(std::memory_order_acquire)->readOnly())
            slot.live.store(nullptr, std::memory_order_release);
    }
    // The descent continues even below a layer whose read-only value was kept.
    if (recursive) ClearChildren(id);
}

void TransferSettings::SaveLocalValues(BencodedDict& dict) const {
    // Inherited values are not written, so a child layer yields just its overrides, while the root
    // yields its definitions.
    for (const Slot& slot : slots_) {
        if (const BaseVal* own = slot.live.load(std::memory_order_acquire)) own->Store(dict);
    }
}

void TransferSettings::SaveChangedValues(BencodedDict& dict,
                                         const std::shared_ptr<TransferSettings>& reference) const {
    for (const Slot& slot : slots_) {
        const BaseVal* own = slot.live.load(std::memory_order_acquire);
        if (own == nullptr) continue;
        // Without a reference each own value is stored. With one, an own 5 is skipped where the
        // reference chain also applies 5 and stored where it applies 6. Ids without an own value
        // are passed over even if the inherited value differs.
        const BaseVal* other = reference ? reference->FindValue(own->id()) : nullptr;
        if (other == nullptr || !other->Equals(*own)) own->Store(dict);
    }
}

void TransferSettings::AddListener(CallbackListener* listener) {
    // The list holds plain pointers, so a listener must be removed before it is destroyed. Being
    // appended before the replay, it also hears of changes made during the replay.
    listeners_.push_back(listener);
    for (uint64_t id = 0; id < kTransferSettingCount; ++id)
        listener->OnSettingChanged(id, FindValue(id), nullptr);
}

void TransferSettings::RemoveListener(CallbackListener* listener) {
    // Removes every entry for this pointer, so one call undoes repeated AddListener calls.
    std::erase(listeners_, listener);
}

void TransferSettings::NotifyChanged(uint64_t id, const BaseVal* old_value) {
    const BaseVal* value = FindValue(id);
    // One pass over the list as it stands now; listeners added meanwhile wait
    // for the next change.
    const std::vector<CallbackListener*> listeners = listeners_;
    // The pass runs over a copy, so a listener removed by another one during it is still called
    // and must stay alive until the pass ends.
    for (CallbackListener* listener : listeners) listener->OnSettingChanged(id, value, old_value);
    SpinReadHold hold(childLock_);
    for (TransferSettings* child : children_) {
        // A child with an own value is skipped together with its whole subtree, because the layers
        // below it inherit from that child and not from here.
        if (!child->HasLocalValue(id)) child->NotifyChanged(id, old_value);
    }
}
