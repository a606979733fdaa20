// The file-manager link's signals on the session bus: the program posts its
// own with no arguments and hears the extension's, from any other sender, on
// the main context. What a signal carries is in the link's shared file, so
// the arguments of a signal are never read: a signal with arguments of any
// type or size is only its name.
//
// Threads: made, used and freed on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sync/desktop/file_manager_link.h"

typedef struct _GDBusConnection GDBusConnection;

class FileManagerBus final : public LinkSignalPoster {
public:
    using SignalHandler = std::function<void(const std::string& member)>;
    // Null when the session has no bus.
    static std::unique_ptr<FileManagerBus> Connect(SignalHandler on_signal);
    ~FileManagerBus() override;
    FileManagerBus(const FileManagerBus&) = delete;
    FileManagerBus& operator=(const FileManagerBus&) = delete;

    void Post(const std::string& member) override;
    // A signal of the interface came from `sender`.
    void Deliver(const char* sender, const char* member);

private:
    FileManagerBus(GDBusConnection* connection, SignalHandler on_signal);

    GDBusConnection* connection_;
    SignalHandler on_signal_;
    unsigned subscription_ = 0;
};
