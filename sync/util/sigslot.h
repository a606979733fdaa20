// Signals and slots: a signal holds the slots attached to it; emitting it calls
// each of them with the emission's arguments. Used where one producer tells an
// open set of listeners about an event (core errors changing, management and
// job events, speed-test progress).
//
// Threads: every operation is safe from any thread. A signal guards its slot
// list with its own mutex, held only to change or copy the list, never while a
// slot runs, so a slot may attach, detach, block or emit freely. Slots run on
// the emitting thread. A slot detached while another thread is emitting may
// still be finishing that one call; an object whose member is attached should
// detach on the thread that emits (the core message thread for core signals).
//
// Lifetime: connect answers a scoped_connection that detaches the slot when it
// is destroyed. A connection may outlive its signal and a signal its
// connections; whichever goes first, nothing dangles.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sigslot {

namespace detail {

struct slot_state {
    std::atomic<bool> attached{true};
    std::atomic<bool> blocked{false};
    virtual ~slot_state() = default;
};

struct signal_core_base {
    virtual ~signal_core_base() = default;
    virtual void detach(const slot_state* slot) = 0;
};

}  // namespace detail

// A handle on one attached slot. Copyable; does not detach by itself.
class connection {
public:
    connection() = default;
    connection(std::weak_ptr<detail::signal_core_base> core, std::weak_ptr<detail::slot_state> slot)
        : core_(std::move(core)), slot_(std::move(slot)) {}

    bool connected() const {
        auto slot = slot_.lock();
        return slot && slot->attached.load();
    }
    // Detaches the slot; it is not called by any emission that starts later.
    void disconnect() {
        auto slot = slot_.lock();
        if (!slot) return;
        slot->attached.store(false);
        if (auto core = core_.lock()) core->detach(slot.get());
        slot_.reset();
        core_.reset();
    }
    // A blocked slot stays attached but is skipped by emissions.
    void block(bool on = true) {
        if (auto slot = slot_.lock()) slot->blocked.store(on);
    }
    void unblock() { block(false); }
    bool blocked() const {
        auto slot = slot_.lock();
        return slot && slot->blocked.load();
    }

private:
    std::weak_ptr<detail::signal_core_base> core_;
    std::weak_ptr<detail::slot_state> slot_;
};

// Detaches its slot when destroyed or assigned over. Movable, not copyable.
class scoped_connection : public connection {
public:
    scoped_connection() = default;
    explicit scoped_connection(connection c) : connection(std::move(c)) {}
    scoped_connection(scoped_connection&& other) noexcept : connection(other.release()) {}
    scoped_connection& operator=(scoped_connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            connection::operator=(other.release());
        }
        return *this;
    }
    scoped_connection(const scoped_connection&) = delete;
    scoped_connection& operator=(const scoped_connection&) = delete;
    ~scoped_connection() { disconnect(); }

    // Gives up the scope: the slot stays attached until detached by hand or
    // until the signal goes.
    connection release() {
        connection plain = *this;
        connection::operator=(connection());
        return plain;
    }
};

template <class... Args>
class signal {
public:
    using slot_function = std::function<void(Args...)>;

    signal() : core_(std::make_shared<core>()) {}
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;
    // Detaches every slot, so their connections report disconnected.
    ~signal() { disconnect_all(); }

    // An empty function attaches nothing (the connection is not connected).
    [[nodiscard]] scoped_connection connect(slot_function fn) {
        if (!fn) return scoped_connection();
        auto slot = std::make_shared<typed_slot>(std::move(fn));
        {
            std::lock_guard<std::mutex> hold(core_->mutex);
            core_->slots.push_back(slot);
        }
        return scoped_connection(connection(core_, slot));
    }

    template <class T>
    [[nodiscard]] scoped_connection connect(T* object, void (T::*method)(Args...)) {
        return connect([object, method](Args... args) { (object->*method)(args...); });
    }

    // Calls the slots attached when the emission starts, in attach order,
    // skipping any that was detached or blocked since.
    void emit(Args... args) const {
        if (blocked_.load()) return;
        std::vector<std::shared_ptr<typed_slot>> copy;
        {
            std::lock_guard<std::mutex> hold(core_->mutex);
            copy = core_->slots;
        }
        for (const auto& slot : copy) {
            if (!slot->attached.load() || slot->blocked.load()) continue;
            slot->fn(args...);
        }
    }
    void operator()(Args... args) const { emit(args...); }

    // A blocked signal calls nothing.
    void block(bool on = true) { blocked_.store(on); }
    void unblock() { block(false); }
    bool blocked() const { return blocked_.load(); }

    size_t slot_count() const {
        std::lock_guard<std::mutex> hold(core_->mutex);
        return core_->slots.size();
    }

    void disconnect_all() {
        std::vector<std::shared_ptr<typed_slot>> gone;
        {
            std::lock_guard<std::mutex> hold(core_->mutex);
            gone.swap(core_->slots);
        }
        for (const auto& slot : gone) slot->attached.store(false);
    }

private:
    struct typed_slot : detail::slot_state {
        explicit typed_slot(slot_function f) : fn(std::move(f)) {}
        slot_function fn;
    };

    struct core : detail::signal_core_base {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<typed_slot>> slots;

        void detach(const detail::slot_state* slot) override {
            std::shared_ptr<typed_slot> keep;  // destroyed outside the mutex
            std::lock_guard<std::mutex> hold(mutex);
            for (auto it = slots.begin(); it != slots.end(); ++it) {
                if (it->get() == slot) {
                    keep = std::move(*it);
                    slots.erase(it);
                    break;
                }
            }
        }
    };

    std::shared_ptr<core> core_;
    std::atomic<bool> blocked_{false};
};

}  // namespace sigslot
