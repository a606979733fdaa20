/*
 * Gives problem reports what they need of the core: ids, paths, worker and core threads, device
 * facts, logs and dumps of the file trees. Each method that needs the manager loads the atomic
 * pointer once into a local and tests that copy, so a Detach in between cannot turn it null
 * halfway. Detach does not wait for a call that has already loaded the pointer, so the manager
 * must outlive such a call. After it, the methods fall back to empty, zero, false or process-wide
 * answers, while version, clock, server and log are answered without a manager.
 */
#include "sync/app/manager_feedback_host.h"

#include <sys/stat.h>

#include <ctime>

#include "sync/app/manager_notification_host.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/strfmt.h"
#include "sync/util/version.h"

std::shared_ptr<HttpClient> ManagerFeedbackHost::GetHttpClient() {
    SyncManager* manager = manager_.load();
    if (manager == nullptr || !manager->GetRunContext()) return nullptr;
    return manager->GetRunContext()->http_client;
}

uint64_t ManagerFeedbackHost::NewReportId() {
    SyncManager* manager = manager_.load();
    // Zero stands for no id: ManagerNotificationHost::GetActiveFeedback likewise passes over a
    // report whose id is 0.
    if (manager == nullptr) return 0;
    CoreLock lock;
    return static_cast<uint64_t>(manager->GenerateEventId());
}

std::string ManagerFeedbackHost::GetPeerIdHex() {
    SyncManager* manager = manager_.load();
    // Detached, the answer keeps its form as hex text, forty zero digits, instead of becoming
    // empty.
    return manager != nullptr ? manager->GetOwnPeerId().ToHex() : std::string(40, '0');
}

uint32_t ManagerFeedbackHost::GetPackedVersion() {
    return Version::GetCurrent().ToPacked();
}

std::string ManagerFeedbackHost::StorageFile(const std::string& name) {
    SyncManager* manager = manager_.load();
    const std::string folder = manager != nullptr ? manager->GetStorageFolder() : std::string();
    // A storage folder "/data" and the name "a.zip" give "/data/a.zip". With no folder known the
    // bare name is returned, which the system resolves against the working directory.
    return folder.empty() ? name : folder + "/" + name;
}

int64_t ManagerFeedbackHost::NowSeconds() {
    return static_cast<int64_t>(time(nullptr));
}

bool ManagerFeedbackHost::RunOnWorker(std::function<void()> work,
                                      std::function<void()> completion) {
    SyncManager* manager = manager_.load();
    if (manager == nullptr) return false;
    std::shared_ptr<DiskIO> disk = manager->GetDiskIO();
    // Both functions go to the disk thread's queue for the database drive together. Without a
    // manager or disk I/O neither is run, so on false the caller must not wait for the completion.
    return disk && disk->RunAsync(DiskIO::kDatabaseDrive, std::move(work), std::move(completion));
}

bool ManagerFeedbackHost::PostToCore(std::function<void()> task) {
    SyncManager* manager = manager_.load();
    return manager != nullptr && manager->GetMessageThread().Post(std::move(task));
}

std::shared_ptr<ThreadTimer> ManagerFeedbackHost::AddCoreTimer(std::shared_ptr<ThreadTimer> timer) {
    SyncManager* manager = manager_.load();
    if (manager == nullptr) return nullptr;
    return manager->GetMessageThread().GetTimers().Add(std::move(timer));
}

std::shared_ptr<NotificationHost> ManagerFeedbackHost::GetNotificationHost() {
    SyncManager* manager = manager_.load();
    // Unlike the other pointers given out here, this one is replaced by a null object when
    // detached, so the caller can use it without a test.
    if (manager == nullptr) return std::make_shared<NullNotificationHost>();
    return manager->GetNotificationHost();
}

bool ManagerFeedbackHost::AddNotification(const std::shared_ptr<EventNotification>& record) {
    SyncManager* manager = manager_.load();
    if (manager == nullptr) return false;
    CoreLock lock;
    return manager->GetNotifications().AddNotification(record);
}

std::string ManagerFeedbackHost::GetUpdateServerUrl() {
    // The leading :: picks the free function; without it the method would call itself without end.
    // Trailing slashes are then cut, so "a/b//" becomes "a/b" and a path that starts with a slash
    // can be appended without doubling it.
    std::string url = ::GetUpdateServerUrl();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

FeedbackDeviceFacts ManagerFeedbackHost::GetDeviceFacts() {
    FeedbackDeviceFacts facts;
    const Version version = Version::GetCurrent();
    facts.major = version.major;
    facts.minor = version.minor;
    facts.build = version.build;
    const OSInfo os;
    facts.system_name = os.GetSystemName();
    facts.release = os.GetRelease();
    facts.version = os.GetVersion();
    facts.machine = os.GetMachine();
    SyncManager* manager = manager_.load();
    // Both the manager and its run context may be missing; either way the platform stays null and
    // the facts below are filled only as far as the system call results reach.
    std::shared_ptr<PlatformServices> platform = manager != nullptr && manager->GetRunContext()
                                                     ? manager->GetRunContext()->platform
                                                     : nullptr;
    // The names of the machine come from the core's platform services: a
    // core of none (the null services) names none.
    if (platform) {
        facts.os_name = platform->GetOSName();
        facts.ui_version = platform->GetVersionString();
        facts.computer_name = platform->GetComputerName();
    }
    // The one platform fact with a substitute: without platform services the system's release
    // string stands in for the OS version.
    facts.os_version = platform ? platform->GetOSVersion() : facts.release;
    return facts;
}

std::vector<FeedbackTreeReport> ManagerFeedbackHost::CollectTreeReports() {
    std::vector<FeedbackTreeReport> reports;
    SyncManager* manager = manager_.load();
    if (manager == nullptr) return reports;
    // Held over the whole walk, because the transfers, trees and entries are raw pointers that the
    // core owns. The records are serialized copies, so the reports can be used after the lock is
    // released.
    CoreLock lock;
    // Read once, before the loop, so that all reports of one collection carry the same time in
    // their names. Transfer 7 at second 5000 gives "7.5000.report" in the storage folder.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
        // A transfer without a files controller gets no report at all, whereas one whose tree is
        // missing or empty gets a report with no records.
        if (transfer == nullptr || !transfer->GetFilesController()) continue;
        SyncFileEntryTree* tree = transfer->GetFilesController()->GetTree();
        FeedbackTreeReport report;
        report.path = StorageFile(
            Strfmt_String("%Lu.%u.report", static_cast<uint64_t>(transfer->GetTransferId()), now));
        if (tree != nullptr && tree->GetRoot() != nullptr && tree->begin() != nullptr) {
            // From the root: the walk visits the root's first child first.
            for (SyncNode::_d_iterator it(tree->GetRoot()); !it.AtEnd(); ++it) {
                const SyncFileEntry* entry = (*it)->GetEntry();
                // A node may carry no entry; it adds no record, but the walk goes on past it.
                if (entry == nullptr) continue;
                ByteVector record;
                entry->Serialize(record);
                report.records.push_back(std::move(record));
            }
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

bool ManagerFeedbackHost::HasLogFile() {
    LogClass& log = GetProcessLog();
    const std::string name = log.GetFileName();
    return log.IsOpen() && !name.empty() && name != "_";
}

std::vector<std::string> ManagerFeedbackHost::RotateAndListLogs() {
    LogClass& log = GetProcessLog();
    // Rotation comes before the listing, so that an archive it makes is already there to be
    // listed.
    log.Rotate(false);
    return log.ListArchives();
}

bool ManagerFeedbackHost::SendsStatistics() {
    SyncManager* manager = manager_.load();
    const GeneralSettings& general =
        manager != nullptr ? manager->GetGeneralSettings() : *ProcessGeneralSettings();
    return general.send_statistics.load();
}

std::map<std::string, std::string> ManagerFeedbackHost::GetCommonParameters() {
    SyncManager* manager = manager_.load();
    if (manager == nullptr) return {};
    return manager->GetRunContext()->stat->GetCommonParameters();
}
