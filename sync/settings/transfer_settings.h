// Per-folder ("transfer") settings: a chain of layers over a root that holds
// one typed definition per TransferSettingId. A layer holds its own values for
// some ids and inherits the others from its parent; a reader gets the value of
// the first layer, walking up, that holds the id.
//
// Threads: layers are built, changed and notified on the core message thread
// or under the core lock (CoreLock). Any thread may call Get<T>: it takes no
// lock for bool, int, double and milliseconds and never allocates for them,
// and a value object is never freed while its layer lives, so a reader that
// races with Reset or ClearValue reads a valid (old or new) value.
//
// Lock order: a layer's child-list lock is taken before its children's; while
// listeners run, the notifying thread holds the child-list read holds of the
// layers above, so a listener must not create or destroy a child of those.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "sync/settings/transfer_setting_id.h"
#include "sync/util/locks/spin_rw_lock.h"

class BencEntity;
class BencodedDict;

class TransferSettings : public std::enable_shared_from_this<TransferSettings> {
public:
    using StringList = std::vector<std::string>;
    using Milliseconds = std::chrono::milliseconds;

    // Bits of a value's flags word. kPresent is on every value, so a change
    // mask that received any change is never zero.
    enum : uint32_t {
        kFlagPresent = 0x01,
        kFlagNetworkSetup = 0x02,  // the network side must be set up again
        kFlagJobGroup = 0x40,
        kFlagAdvanced = 0x80,  // listed among the advanced folder settings
    };

    enum class ValueKind : uint8_t { kBool, kInt, kDouble, kString, kStringList, kMilliseconds };

    template <class T>
    static constexpr ValueKind KindOf() {
        if constexpr (std::is_same_v<T, bool>)
            return ValueKind::kBool;
        else if constexpr (std::is_same_v<T, int>)
            return ValueKind::kInt;
        else if constexpr (std::is_same_v<T, double>)
            return ValueKind::kDouble;
        else if constexpr (std::is_same_v<T, std::string>)
            return ValueKind::kString;
        else if constexpr (std::is_same_v<T, StringList>)
            return ValueKind::kStringList;
        else {
            static_assert(std::is_same_v<T, Milliseconds>, "not a settings value type");
            return ValueKind::kMilliseconds;
        }
    }

    // The type GetType answers for an id beyond the definitions.
    struct UnknownKeyType {};

    class IVisitor;
    template <class T>
    class TypedVal;

    class BaseVal {
    public:
        virtual ~BaseVal() = default;
        BaseVal(const BaseVal&) = delete;
        BaseVal& operator=(const BaseVal&) = delete;

        // Parses the entity as this value's type. On failure returns false and
        // leaves the value alone; on success stores it, ORs flags() into
        // *change_mask (when given) if the value differed, and returns true.
        virtual bool Assign(const BencEntity& entity, uint32_t* change_mask) = 0;
        // Sets key name() of the dictionary to the stored form of the value.
        virtual void Store(BencodedDict& dict) const = 0;
        virtual std::unique_ptr<BaseVal> Clone() const = 0;
        virtual const std::type_info& Type() const = 0;
        // Same value type and an equal value (a double NaN equals nothing).
        virtual bool Equals(const BaseVal& other) const = 0;
        virtual void Accept(IVisitor& visitor) const = 0;
        // Takes over the value and the read-only mark of a value of the same type.
        virtual void CopyValueFrom(const BaseVal& other) = 0;

        uint64_t id() const { return id_; }
        const std::string& name() const { return name_; }
        uint32_t flags() const { return flags_; }
        ValueKind kind() const { return kind_; }
        bool readOnly() const { return readOnly_.load(std::memory_order_relaxed); }
        void setReadOnly(bool read_only) { readOnly_.store(read_only, std::memory_order_relaxed); }

    protected:
        BaseVal(uint64_t id, std::string name, uint32_t flags, ValueKind kind)
            : id_(id), name_(std::move(name)), flags_(flags), kind_(kind) {}

    private:
        const uint64_t id_;
        const std::string name_;
        const uint32_t flags_;
        const ValueKind kind_;
        std::atomic<bool> readOnly_{false};
    };

    template <class T>
    class TypedVal final : public BaseVal {
    public:
        TypedVal(uint64_t id, std::string name, uint32_t flags, T value)
            : BaseVal(id, std::move(name), flags, KindOf<T>()), value_(std::move(value)) {}

        // A copy of the value: a relaxed load for single words, else a copy
        // under the value's read hold.
        T Get() const {
            if constexpr (kAtomic) {
                return value_.load(std::memory_order_relaxed);
            } else {
                SpinReadHold hold(lock_);
                return value_;
            }
        }
        // Stores without comparing.
        void Put(T value) {
            if constexpr (kAtomic) {
                value_.store(value, std::memory_order_relaxed);
            } else {
                SpinWriteHold hold(lock_);
                value_ = std::move(value);
            }
        }

        bool Assign(const BencEntity& entity, uint32_t* change_mask) override;
        void Store(BencodedDict& dict) const override;
        std::unique_ptr<BaseVal> Clone() const override;
        const std::type_info& Type() const override { return typeid(T); }
        bool Equals(const BaseVal& other) const override;
        void Accept(IVisitor& visitor) const override;
        void CopyValueFrom(const BaseVal& other) override;

    private:
        static constexpr bool kAtomic = std::is_trivially_copyable_v<T>;
        std::conditional_t<kAtomic, std::atomic<T>, T> value_;
        mutable SpinRWLock lock_;  // guards value_ when it is not a single word
    };

    class IVisitor {
    public:
        virtual ~IVisitor() = default;
        virtual void Visit(const TypedVal<std::string>& value) = 0;
        virtual void Visit(const TypedVal<bool>& value) = 0;
        virtual void Visit(const TypedVal<int>& value) = 0;
        virtual void Visit(const TypedVal<double>& value) = 0;
        virtual void Visit(const TypedVal<StringList>& value) = 0;
        virtual void Visit(const TypedVal<Milliseconds>& value) = 0;
    };

    class CallbackListener {
    public:
        virtual ~CallbackListener() = default;
        // value: what now applies in the notifying layer; old_value: a copy of
        // what applied before (null in AddListener's replay). Both are valid
        // only during the call.
        virtual void OnSettingChanged(uint64_t id, const BaseVal* value,
                                      const BaseVal* old_value) = 0;
    };

    // Layers are always owned by shared pointers (make them with make_shared):
    // the root hands out strong references to itself.
    explicit TransferSettings(std::shared_ptr<TransferSettings> parent = nullptr);
    ~TransferSettings();
    TransferSettings(const TransferSettings&) = delete;
    TransferSettings& operator=(const TransferSettings&) = delete;

    // Fills a fresh root with every per-folder setting.
    static void InitDefinitions(const std::shared_ptr<TransferSettings>& root);
    // Root only; a definition on a layer with a parent is logged and made anyway.
    template <class T>
    void Define(uint64_t id, const std::string& name, T default_value, int flags);

    // ---- reading ----
    // The value of the first layer, from this one up, that holds the id. An id
    // that no layer holds is a programming error and stops the process.
    template <class T>
    T Get(uint64_t id) const {
        const BaseVal* value = Lookup(id);
        if (value == nullptr) WalkPastRoot();
        if (value->kind() != KindOf<T>()) {
            WrongType();
            return T();
        }
        return static_cast<const TypedVal<T>*>(value)->Get();
    }
    bool HasLocalValue(uint64_t id) const {
        return id < kTransferSettingCount &&
               slots_[id].live.load(std::memory_order_acquire) != nullptr;
    }
    // The value that applies for the id, for visiting; null (after a logged
    // assertion) when no layer holds it.
    const BaseVal* FindValue(uint64_t id) const;
    // Key of an id; an empty text beyond the definitions.
    const std::string& GetName(uint64_t id) const;
    // Value type of an id; UnknownKeyType beyond the definitions.
    const std::type_info& GetType(uint64_t id) const;
    // Id of a key (exact byte comparison, searched at the root), or -1.
    int64_t FindId(const std::string& name) const;

    // ---- writing (each returns after every listener has been called) ----
    // For the six value types. Refused (false) for a read-only value and for a
    // T that is not the setting's type; read_only marks the new value so that
    // no layer that sees it can change it, and clears the own values of every
    // descendant first.
    template <class T>
    bool Set(uint64_t id, T value, bool read_only = false);
    // Parses the entity as the setting's type and stores it in this layer. A
    // value that does not parse stores nothing, notifies nobody and answers
    // false. change_mask (may be null) receives the flags of a changed value.
    bool SetValue(uint64_t id, const BencEntity& entity, uint32_t* change_mask);
    bool SetFromText(uint64_t id, const std::string& text);
    // SetValue for every key of the dictionary that names a setting; other keys
    // are skipped. A null dictionary does nothing.
    void SetFromBencoding(const BencodedDict* dict);
    // Drops this layer's own value so that the inherited value applies.
    void Reset(uint64_t id);
    // Drops this layer's own value (unless read-only) without notification;
    // with recursive, in every descendant as well.
    void ClearValue(uint64_t id, bool recursive);
    // This layer's own value, made from the root's definition when missing.
    BaseVal* GetOrCreateValue(uint64_t id);

    // ---- writing out ----
    void SaveLocalValues(BencodedDict& dict) const;
    // Stores each own value that differs from the value applying in the
    // reference chain.
    void SaveChangedValues(BencodedDict& dict,
                           const std::shared_ptr<TransferSettings>& reference) const;

    // ---- notification ----
    // Appends the listener, then calls it once for every id in order with the
    // value that applies and a null old_value.
    void AddListener(CallbackListener* listener);
    void RemoveListener(CallbackListener* listener);
    // Tells this layer's listeners, then depth first every child that does not
    // override the id, that the value applying for the id may have changed.
    void NotifyChanged(uint64_t id, const BaseVal* old_value);

    const std::shared_ptr<TransferSettings>& parent() const { return parent_; }

private:
    struct Slot {
        // The own value, or null. Published with release so that readers on
        // other threads see a fully built object.
        std::atomic<BaseVal*> live{nullptr};
        // Owns the object behind live. Kept when live is cleared and reused
        // when the id is set again, so a concurrent reader never meets a freed
        // object; freed with the layer.
        std::unique_ptr<BaseVal> storage;
    };

    const BaseVal* Lookup(uint64_t id) const {
        if (id >= kTransferSettingCount) return nullptr;
        for (const TransferSettings* layer = this; layer != nullptr; layer = layer->parent_.get()) {
            const BaseVal* value = layer->slots_[id].live.load(std::memory_order_acquire);
            if (value != nullptr) return value;
        }
        return nullptr;
    }
    const TransferSettings* RootLayer() const;
    const BaseVal* Definition(uint64_t id) const;
    void PutDefinition(uint64_t id, std::unique_ptr<BaseVal> value);
    // Shared start of Set<T> and SetValue: the value applying now, or null
    // (with the reason logged) when it may not be changed.
    const BaseVal* WritableValue(uint64_t id) const;
    void ClearChildren(uint64_t id);
    [[noreturn]] static void WalkPastRoot();
    static void WrongType();

    std::array<Slot, kTransferSettingCount> slots_;
    std::vector<CallbackListener*> listeners_;
    mutable SpinRWLock childLock_;
    std::vector<TransferSettings*> children_;  // guarded by childLock_
    std::shared_ptr<TransferSettings> parent_;
};
