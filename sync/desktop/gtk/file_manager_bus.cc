/*
 * Joins the file-manager link to the session bus. Post broadcasts a signal that is only its member
 * name; signals of the link's interface come in through OnBusSignal to Deliver, which drops the
 * program's own and hands the rest to the handler. Connect makes the object, as the constructor
 * needs a live connection.
 */
#include "sync/desktop/gtk/file_manager_bus.h"

#include <gio/gio.h>

#include <cstring>

#include "sync/logging/pnlog.h"

namespace fml = file_manager_link;

namespace {

void OnBusSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                 const gchar* member, GVariant*, gpointer data) {
    static_cast<FileManagerBus*>(data)->Deliver(sender, member);
}

}  // namespace

std::unique_ptr<FileManagerBus> FileManagerBus::Connect(SignalHandler on_signal) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        LogAlways("File manager link: no session bus (%s)", error ? error->message : "");
        g_clear_error(&error);
        return nullptr;
    }
    return std::unique_ptr<FileManagerBus>(new FileManagerBus(connection, std::move(on_signal)));
}

FileManagerBus::FileManagerBus(GDBusConnection* connection, SignalHandler on_signal)
    : connection_(connection), on_signal_(std::move(on_signal)) {
    // Only the interface is matched: sender, member, path and first argument are left open. `this`
    // goes in as a bare pointer, so the subscription must end before the object does.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, fml::kInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &OnBusSignal, this, nullptr);
}

FileManagerBus::~FileManagerBus() {
    // Unsubscribing uses the connection, so it comes before our reference is dropped.
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
}

void FileManagerBus::Post(const std::string& member) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, nullptr, fml::kObjectPath, fml::kInterface,
                                       member.c_str(), nullptr, &error)) {
        LogAlways("File manager link: cannot post %s (%s)", member.c_str(),
                  error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    // Emitting only queues the message; the flush blocks until it is written out.
    g_dbus_connection_flush(connection_, nullptr, nullptr, nullptr);
}

void FileManagerBus::Deliver(const char* sender, const char* member) {
    // The bus hands a sender its own signals too.
    const char* own = g_dbus_connection_get_unique_name(connection_);
    if (sender != nullptr && own != nullptr && strcmp(sender, own) == 0) return;
    if (member != nullptr && on_signal_) on_signal_(member);
}
