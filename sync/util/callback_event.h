// Callbacks that travel through the main loop as an application command:
// Post stores a value and hands the event to the loop as command 0x8026 with
// the event as its argument; the receiver of that command calls Invoke.
//
// Threads: Post from any thread. The event must stay alive until the receiver
// has handled it; Invoke runs on the receiver's thread.
#pragma once

#include <cstdint>

class CallbackEvent {
public:
    using Callback = intptr_t (*)(void* user_data, intptr_t value, void* argument);
    // Posts one application command; the core installs the main loop's.
    using CommandPoster = void (*)(uint32_t command, void* argument);

    static constexpr uint32_t kAppCommand = 0x8026;

    // The foundation cannot reach the main loop itself, so the core hands its
    // poster down at start and takes it back (null) at shutdown. Without one,
    // a post is logged and dropped.
    static void SetCommandPoster(CommandPoster poster);

    CallbackEvent(void* user_data, Callback callback)
        : user_data_(user_data), callback_(callback) {}
    CallbackEvent(const CallbackEvent&) = delete;
    CallbackEvent& operator=(const CallbackEvent&) = delete;
    virtual ~CallbackEvent() = default;

    void Post(intptr_t value);
    // Calls the callback with the user data, the stored value and the
    // argument; 0 when there is no callback.
    virtual intptr_t Invoke(void* argument);

    intptr_t GetValue() const { return value_; }

protected:
    void* user_data_;
    intptr_t value_ = 0;

private:
    Callback callback_;
};

// The same for a member function of an object: Invoke calls
// object->method(value, argument).
template <typename T>
class MemberCallbackEvent : public CallbackEvent {
public:
    using Method = intptr_t (T::*)(intptr_t value, void* argument);

    MemberCallbackEvent(T* object, Method method)
        : CallbackEvent(object, nullptr), method_(method) {}

    intptr_t Invoke(void* argument) override {
        if (user_data_ == nullptr || method_ == nullptr) return 0;
        return (static_cast<T*>(user_data_)->*method_)(value_, argument);
    }

private:
    Method method_;
};
