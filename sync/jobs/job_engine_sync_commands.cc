/*
 * Runs the commands that work through a sync folder: they choose a location for this machine, take
 * over or create the folder, listen to it and reply with its tree hash. Later checks come from
 * folder events and, for the timed commands, from a periodic tick. A folder that is not ready is
 * signalled by an exception, which the timed check takes as "not yet" and the one-time receive
 * check lets out as its answer. A command detaches from its folder before it replies, so later
 * events find no folder and do nothing.
 */
#include "sync/jobs/job_engine_sync_commands.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <exception>

#include "sync/core/core_message_thread.h"
#include "sync/core/scheduled_task.h"
#include "sync/fs/added_items_folder.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/service_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/path_macros.h"
#include "sync/util/strfmt.h"

namespace HalvernCpu {

namespace {

constexpr uint32_t kSyncCommandProgress = 0x20800000;
constexpr uint32_t kSyncCommandDetail = 0x10800000;
constexpr uint32_t kSyncCommandProblems = 0x80800000;
constexpr char kSyncListenerName[] = "halvernCpuTransfer";
constexpr uint32_t kEntryTypeFolder = 2;

std::string TraitOrUnknown(const char* text) {
    // Null and empty text both become "unknown", so the trait list keeps its four places.
    return text != nullptr && text[0] != '\0' ? std::string(text) : std::string("unknown");
}

std::string JoinTexts(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

// The once-a-second pass of the core message thread for one command.
class SyncCommandTicker : public BaseTask {
public:
    SyncCommandTicker(ZuveZoruzedOruruv& thread, TimedBasicSyncFunction* owner)
        : BaseTask(thread), owner_(owner) {}
    // The owner may go inside the call: nothing of this task is touched
    // after it.
    void RunIfDue() override { owner_->OnTimer(); }
    void RunIfRequested() override {}

private:
    // Not owned. The owner holds this ticker and destroys it when it stops its timer, so the
    // pointer stays good for the ticker's life.
    TimedBasicSyncFunction* owner_;
};

// Null when the folder has no files controller, or when that controller has no tree; callers must
// test for it.
SyncFileEntryTree* TreeOf(const SyncFolder& folder) {
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    return controller ? controller->GetTree() : nullptr;
}

uint64_t FolderIdOf(const BaseTransfer* folder) {
    return folder != nullptr ? folder->GetTransferId() : 0;
}

}  // namespace

const std::vector<std::string>& MachineTraits() {
    // Filled on the first call and kept for the life of the process. The order matters:
    // ChooseLocation tries the traits from first to last, so the system name wins over the machine
    // type, and that over the release and version.
    static const std::vector<std::string> traits = [] {
        struct utsname name = {};
        if (uname(&name) != 0)
            return std::vector<std::string>{"unknown", "unknown", "unknown", "unknown"};
        return std::vector<std::string>{TraitOrUnknown(name.sysname), TraitOrUnknown(name.machine),
                                        TraitOrUnknown(name.release), TraitOrUnknown(name.version)};
    }();
    return traits;
}

std::string ChooseLocation(const BencEntity* location, const std::vector<std::string>& traits) {
    if (location == nullptr) throw std::runtime_error("Location attribute is missing");
    if (location->IsString()) return location->GetText();
    if (!location->IsDict())
        throw std::runtime_error("Location should be either string or dictionary");
    const BencodedDict& choices = *location->AsDict();
    // Traits form the outer loop, so their order decides and not that of the keys. With {"x86_64":
    // "/a", "linux": "/b"} on an x86_64 Linux machine, "Linux" is tried first, matches "linux"
    // whatever the case, and "/b" is chosen.
    for (const std::string& trait : traits) {
        for (const auto& [key, value] : choices) {
            if (strcasecmp(key.c_str(), trait.c_str()) != 0) continue;
            // A key that matches but holds no text ends the search with an error; the remaining
            // traits are not tried.
            if (!value.IsString()) throw std::runtime_error("Location should be a string");
            return value.GetText();
        }
    }
    throw std::runtime_error("No suitable location found for traits of this machine, traits=" +
                             JoinTexts(traits));
}

std::string HashText(const ByteVector& hash) {
    // The conversion is given the address of the vector, not of its bytes.
    return Strfmt_String("%O", &hash);
}

bool HasActivePeers(const SyncFolder& folder) {
    for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers())
        if (peer && peer->exchanging()) return true;
    return false;
}

bool HasFilesToDownload(const SyncFolder& folder) {
    SyncFileEntryTree* tree = TreeOf(folder);
    const std::shared_ptr<TransferSettings> settings = folder.GetStateSettings();
    // Without a tree or settings there is nothing to judge by, and the folder counts as having
    // nothing to download.
    if (tree == nullptr || !settings) return false;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry != nullptr && entry->NeedsDownload(*settings)) return true;
    }
    return false;
}

std::vector<std::string> GetPartiallyDownloadedFiles(const SyncFolder& folder) {
    std::vector<std::string> files;
    SyncFileEntryTree* tree = TreeOf(folder);
    if (tree == nullptr) return files;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        if (entry != nullptr && entry->IsPartiallyDownloaded())
            files.push_back(entry->GetFullPath());
    }
    // Sorted so that the reported list does not depend on the order in which the tree is walked.
    std::sort(files.begin(), files.end());
    return files;
}

ByteVector GetTreeHashIfIdle(HalvernCpuSyncFolder& folder) {
    const bool idle = !folder.IsTransferring() && !folder.IsIndexing();
    // The walk over the tree comes last: short-circuiting skips it when the folder's own state or
    // an active peer already says busy.
    if (!idle || HasActivePeers(folder) || HasFilesToDownload(folder))
        throw std::runtime_error("busy receiving data");
    SyncFileEntryTree* tree = TreeOf(folder);
    // A folder without a tree gives an empty hash rather than an error; CompleteOnNewHash takes an
    // empty hash as no news.
    const ByteVector hash = tree != nullptr ? tree->GetTreeHash() : ByteVector();
    // Recorded on the folder as well as returned, since Run takes a command's starting hash from
    // the folder.
    folder.SetTreeHash(hash);
    return hash;
}

// The counterpart of GetTreeHashIfIdle for sending: active peers and pending downloads do not
// matter here, only that the local files have been indexed.
ByteVector GetTreeHashIfIndexed(HalvernCpuSyncFolder& folder) {
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    // Indexed: its first pass since the start ran, and nothing is scanning
    // or indexing now.
    const bool indexed = tree != nullptr && controller->IsInitialized() &&
                         !controller->Policy().IsInitialPeriodic() &&
                         !controller->IsScanInProgress() && !folder.IsIndexing();
    if (!indexed) throw std::runtime_error("busy indexing folder");
    const ByteVector hash = tree->GetTreeHash();
    folder.SetTreeHash(hash);
    return hash;
}

// ---- BasicSyncFunction ----

BasicSyncFunction::BasicSyncFunction(const BencodedDict& request, ITaskCallback* callback,
                                     const char* secret_key)
    : AbstractRequest(request, callback) {
    const BencodedDict* opts = request.GetDict("opts");
    if (opts == nullptr) throw std::runtime_error("sync command is incorrectly formatted");
    // The caller names the key that holds the secret, so commands can read it from different
    // options, such as "ro_secret".
    const BencEntity* secret = opts->Find(secret_key);
    secret_ = secret != nullptr && secret->IsString() ? secret->GetText() : std::string();
    const std::string chosen = ChooseLocation(opts->Find("location"), MachineTraits());
    const std::string expanded = ExpandPathMacros(chosen, PathMacroMap());
    // Kept as it was before normalizing: SendFunction tests this form of the path for a link.
    named_location_ = expanded;
    location_ = expanded.empty() ? std::string() : NormalizePath(expanded);
    if (const BencodedList* files = opts->GetList("files")) {
        // files_ stays null when the request has no list, which is not the same as an empty list:
        // SameFiles tells them apart, and FillFolderPolicy sets the file options only for a list.
        files_ = std::make_shared<std::vector<std::string>>();
        for (size_t i = 0; i < files->GetCount(); ++i) {
            const BencEntity* item = files->GetAt(i);
            // An item that is not text is kept as an empty name, which
            // BasicSyncFunction::SelectFiles reports as unavailable.
            files_->push_back(item != nullptr && item->IsString() ? item->GetText()
                                                                  : std::string());
        }
    }
    if (const BencodedDict* options = opts->GetDict("options")) options_.CopyFrom(*options);
    retry_ = request.GetInt("retry", 0);
    if (secret_.empty() || location_.empty())
        throw std::runtime_error("sync command is incorrectly formatted");
}

BasicSyncFunction::~BasicSyncFunction() {
    // ReleaseFolder and not the virtual DetachFromFolder: during destruction a virtual call would
    // not reach a derived class. The timed commands stop their timer in their own destructor.
    ReleaseFolder();
}

void BasicSyncFunction::ReleaseFolder() {
    // Makes a second call harmless, as when a command that has already detached is destroyed.
    if (folder_ == nullptr) return;
    folder_->RemoveListener(this);
    folder_ = nullptr;
}

bool BasicSyncFunction::SameFiles(const std::shared_ptr<std::vector<std::string>>& a,
                                  const std::shared_ptr<std::vector<std::string>>& b) {
    if (!a || !b) return !a && !b;
    // Order counts: {a, b} and {b, a} are different lists. A null list equals only another null
    // one.
    return *a == *b;
}

AbstractRequest* BasicSyncFunction::ConflictsWith(const AbstractRequest& other) {
    const auto* command = dynamic_cast<const BasicSyncFunction*>(&other);
    if (command == nullptr || command->location_ != location_) return nullptr;
    // Two commands may share a location only with the same secret and the same files. The returned
    // pointer serves as a yes; a null means no conflict.
    if (command->secret_ != secret_ || !SameFiles(command->files_, files_)) return this;
    return nullptr;
}

AbstractRequest* BasicSyncFunction::SameTransferAs(const AbstractRequest& other) {
    const auto* command = dynamic_cast<const BasicSyncFunction*>(&other);
    if (command == nullptr) return nullptr;
    if (command->secret_ == secret_ && command->location_ == location_ &&
        SameFiles(command->files_, files_))
        return this;
    return nullptr;
}

BasicSyncFunction* BasicSyncFunction::FindSameTransfer(RunningRequests& running) {
    for (const std::shared_ptr<AbstractRequest>& request : running) {
        if (!request || request.get() == this) continue;
        // The running request is asked about this command, so its override decides. The conflict
        // test comes first: a different file list at the same location is an error even where
        // SameTransferAs would accept it.
        if (request->ConflictsWith(*this) != nullptr)
            throw std::runtime_error("Location " + location_ + " is being used for other transfer");
        if (request->SameTransferAs(*this) != nullptr)
            return dynamic_cast<BasicSyncFunction*>(request.get());
    }
    return nullptr;
}

void BasicSyncFunction::AttachToFolder(HalvernCpuSyncFolder* folder) {
    folder_ = folder;
    // Paired with RemoveListener in ReleaseFolder. The folder holds a plain pointer to this
    // command, so the pair must not be broken.
    folder_->AddListener(CoreListenerEntry(this, kSyncListenerName));
}

bool BasicSyncFunction::Run(RunningRequests& running) {
    BasicSyncFunction* same = FindSameTransfer(running);
    HalvernCpuSyncFolder* folder = nullptr;
    if (same != nullptr) {
        // Tested before the older command is touched, so a message that came too late leaves it
        // running. The error gives only the length of the secret, not its text.
        if (!IsNewerThan(*same))
            throw std::runtime_error("Vudi message for <" + std::to_string(secret_.size()) +
                                     " characters hidden> is expired, ignored");
        // Read before Cancel, which detaches the older command and clears its folder pointer.
        folder = same->GetFolder();
        // It leaves the running list without a reply; its folder stays.
        std::shared_ptr<AbstractRequest> keep = same->shared_from_this();
        // False keeps the folder in place for this command to take over.
        same->Cancel(false);
        DebugLog(kSyncCommandProgress, "Reusing existing folder id=%Lu from previous command",
                 static_cast<unsigned long long>(FolderIdOf(folder)));
    }
    if (folder == nullptr) folder = CreateFolder();
    // Taken before anything is selected. CompleteOnNewHash replies only for a hash that differs
    // from this one, so a reused folder that still has the hash it started with stays quiet.
    start_hash_ = folder->GetTreeHash();
    AttachToFolder(folder);
    // Must follow AttachToFolder, because the selection works on folder_.
    SelectFiles();
    // A true CheckCompletion means the reply has been sent, so Run reports that the command does
    // not stay running.
    return !CheckCompletion(folder);
}

HalvernCpuSyncFolder* BasicSyncFunction::CreateFolder() {
    BaseTransfer* found = GetCallback()->GetOrCreateFolder(
        secret_, location_, [this](BencodedDict& transfer) { FillFolderPolicy(transfer); },
        nullptr);
    auto* folder = dynamic_cast<HalvernCpuSyncFolder*>(found);
    // A folder of the user's own at the place: the commands end by removing
    // their folder, so they never take one that is not the engine's.
    if (folder == nullptr)
        throw std::runtime_error("Location " + location_ +
                                 " holds a folder that is not a job folder");
    if (files_) {
        const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
        if (AddedItemsFolder* items = controller ? controller->AddedItems() : nullptr)
            items->SetPathForDiskIO(location_);
    }
    DebugLog(kSyncCommandProgress, "Added new folder key=<%u characters hidden> location=%s id=%Lu",
             static_cast<unsigned>(secret_.size()), location_.c_str(),
             static_cast<unsigned long long>(folder->GetTransferId()));
    return folder;
}

void BasicSyncFunction::FillFolderPolicy(BencodedDict& transfer) {
    transfer.Erase("path");
    transfer.SetText("path", location_);
    transfer.Erase("secret");
    transfer.SetText("secret", secret_);
    BencEntity* prefs_value = transfer.Find("preferences");
    // A "preferences" entry of another type is replaced by an empty dictionary, and the pointer is
    // looked up again because the old one no longer refers to an entry.
    if (prefs_value == nullptr || !prefs_value->IsDict()) {
        transfer.Erase("preferences");
        transfer.AddDict("preferences");
        prefs_value = transfer.Find("preferences");
    }
    BencodedDict* prefs = prefs_value->AsDict();
    for (const auto& [name, value] : options_) {
        prefs->Erase(name.c_str());
        prefs->InsertCopy(name.c_str(), value);
    }
    if (files_) {
        // Written after the request's own options, so for a file list these two values win over
        // options of the same name.
        prefs->Erase("sync_level");
        prefs->SetInt("sync_level", 1);
        prefs->Erase("enable_placeholders");
        prefs->SetInt("enable_placeholders", 0);
    }
}

void BasicSyncFunction::SelectFiles() {
    if (!files_ || folder_ == nullptr) return;
    const std::shared_ptr<SyncFilesController> controller = folder_->GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    // Not an error: the file list from the peers is absent or still being added.
    // OnRemoteFilesApplied calls SelectFiles again later.
    if (tree == nullptr || tree->GetTreeHash().empty() ||
        controller->GetReceivedBatches().IsAdding()) {
        DebugLog(kSyncCommandProgress,
                 "Folder id=%Lu waits for tree hash in order to start selecting files",
                 static_cast<unsigned long long>(folder_->GetTransferId()));
        return;
    }
    std::vector<std::string> missing;
    const std::vector<std::string> names = *files_;
    for (const std::string& name : names) {
        SyncNode* node = tree->Find(name);
        SyncFileEntry* entry = node != nullptr ? node->GetEntry() : nullptr;
        if (entry == nullptr || name.empty()) {
            // Missing names are collected over the whole list, so the error names them together,
            // and the files that do exist have been selected by the time it is thrown.
            missing.push_back(name);
            continue;
        }
        // Makes repeated calls harmless: what an earlier pass selected is left alone.
        if (entry->IsSelectedForDownload()) continue;
        const std::string destination = JoinPath(location_, name);
        DebugLog(kSyncCommandProgress, "Folder id=%Lu: selected file=%s to be downloaded to %s",
                 static_cast<unsigned long long>(folder_->GetTransferId()), name.c_str(),
                 destination.c_str());
        if (static_cast<uint32_t>(entry->GetType()) == kEntryTypeFolder)
            entry->SetSelectChildrenForDownload(true);
        controller->SelectFileForDownload(entry, destination);
    }
    if (!missing.empty())
        throw std::runtime_error("Files are unavailable on remote peer: " + JoinTexts(missing));
}

void BasicSyncFunction::DetachFromFolder() {
    ReleaseFolder();
}

void BasicSyncFunction::Cancel(bool remove_folder) {
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    // Copied first, because detaching clears folder_. Detaching must come before RemoveFolder, or
    // this command would hear of the removal through OnTransferRemoved and ask to be dropped there
    // as well.
    HalvernCpuSyncFolder* folder = folder_;
    DetachFromFolder();
    if (remove_folder && folder != nullptr) GetCallback()->RemoveFolder(folder);
    GetCallback()->RemoveRequest(self);
}

bool BasicSyncFunction::CompleteOnNewHash(HalvernCpuSyncFolder* folder) {
    const ByteVector hash = GetFolderHash(folder);
    // With a starting hash A, a result of A or an empty one keeps the command waiting, while B
    // ends it with B as the reply.
    if (hash.empty() || hash == start_hash_) {
        DebugLog(kSyncCommandDetail, "Folder id=%Lu hash remains=%O, keep quiet",
                 static_cast<unsigned long long>(FolderIdOf(folder)), &hash);
        return false;
    }
    start_hash_ = hash;
    // Detached before the reply, since the callback may drop the request while it handles it.
    DetachFromFolder();
    Complete(HashText(hash));
    return true;
}

void BasicSyncFunction::OnPeersStatChanged(BaseTransfer* transfer) {
    // Filters out other transfers, and events that come after the command has detached.
    if (folder_ == nullptr || transfer != folder_) return;
    // CheckCompletion may reply and so lose the last other owner; this share keeps the object
    // alive until the handler returns.
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    CheckCompletion(folder_);
}

void BasicSyncFunction::OnDataTransferFinished(BaseTransfer* transfer) {
    // The event is only a prompt to look again; the folder's state and hash decide. The handlers
    // below that forward in the same way work alike.
    OnPeersStatChanged(transfer);
}

void BasicSyncFunction::OnTransferIndexingChanged(BaseTransfer* transfer) {
    OnPeersStatChanged(transfer);
}

void BasicSyncFunction::OnTransferSpeedChanged(BaseTransfer* transfer) {
    OnPeersStatChanged(transfer);
}

void BasicSyncFunction::OnIndexingFinished(BaseTransfer* transfer, bool) {
    OnPeersStatChanged(transfer);
}

void BasicSyncFunction::OnFileDownloaded(const SyncFileEntry*, BaseTransfer* transfer, bool) {
    OnPeersStatChanged(transfer);
}

void BasicSyncFunction::OnRemoteFilesApplied(BaseTransfer* transfer) {
    if (folder_ == nullptr || transfer != folder_) return;
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    try {
        SelectFiles();
    } catch (const std::exception& error) {
        DetachFromFolder();
        // Run has already returned, so an exception from the selection has no caller to turn it
        // into an answer; it is sent as the error reply from here.
        CompleteWithError(error.what());
    }
}

void BasicSyncFunction::OnTransferRemoved(BaseTransfer* transfer, bool) {
    if (folder_ == nullptr || transfer != folder_) return;
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    // The folder is going away from outside this command, so there is no hash to report: the
    // command leaves without a reply and does not ask for the folder's removal.
    DetachFromFolder();
    GetCallback()->RemoveRequest(self);
}

// ---- TimedBasicSyncFunction ----

TimedBasicSyncFunction::TimedBasicSyncFunction(const BencodedDict& request, ITaskCallback* callback,
                                               const char* secret_key)
    : BasicSyncFunction(request, callback, secret_key) {}

TimedBasicSyncFunction::~TimedBasicSyncFunction() {
    StopTimer();
}

void TimedBasicSyncFunction::StopTimer() {
    // This may destroy the ticker from within its own call: OnTimer, CheckCompletion,
    // CompleteOnNewHash and DetachFromFolder lead here.
    task_.reset();
}

bool TimedBasicSyncFunction::Run(RunningRequests& running) {
    running_ = BasicSyncFunction::Run(running);
    // No ticker when the command finished inside Run. Without a core thread instance there is none
    // either, and only folder events drive the checks.
    if (running_ && !task_ && ZuveZoruzedOruruv::HasInstance())
        task_ = std::make_unique<SyncCommandTicker>(ZuveZoruzedOruruv::GetInstance(), this);
    return running_;
}

bool TimedBasicSyncFunction::CheckCompletion(HalvernCpuSyncFolder* folder) {
    // Set before the check, so one that fails also starts a new waiting interval, whether an event
    // or the tick asked for it.
    last_check_ = Now();
    try {
        return CompleteOnNewHash(folder);
    } catch (const std::exception&) {
        // A throw, such as "busy receiving data", means not yet: the command stays attached and a
        // later event or tick tries again.
        return false;
    }
}

void TimedBasicSyncFunction::DetachFromFolder() {
    // The timer stops before the folder pointer is cleared. Cancel and the completion paths come
    // through this override, so they need not know of the timer.
    StopTimer();
    BasicSyncFunction::DetachFromFolder();
}

void TimedBasicSyncFunction::OnFileDownloaded(const SyncFileEntry*, BaseTransfer* transfer, bool) {
    // Replaces the immediate check of the base class: it only clears the waiting time, so the next
    // tick looks again. A burst of finished files then costs one check, not one per file.
    if (transfer == GetFolder()) last_check_ = 0;
}

void TimedBasicSyncFunction::OnTimer() {
    // The comparison is strict: at exactly kCheckSeconds after the last check the command still
    // waits.
    if (!running_ || GetFolder() == nullptr || Now() - last_check_ <= kCheckSeconds) return;
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    CheckCompletion(GetFolder());
}

// ---- the commands ----

bool RecvFunction::IsNewerThan(const BasicSyncFunction& running) const {
    // An equal retry number is not newer: with 2 running, another 2 is refused as expired and 3
    // takes over.
    return running.GetRetry() < GetRetry();
}

ByteVector RecvFunction::GetFolderHash(HalvernCpuSyncFolder* folder) {
    return GetTreeHashIfIdle(*folder);
}

CheckRecvFunction::CheckRecvFunction(const BencodedDict& request, ITaskCallback* callback)
    : TimedBasicSyncFunction(request, callback, "ro_secret") {
    const BencodedDict* opts = request.GetDict("opts");
    const BencodedDict* response = opts != nullptr ? opts->GetDict("response") : nullptr;
    // Without a "response" dictionary the report holds the hash alone.
    if (response == nullptr) return;
    if (response->GetBool("location", false)) parts_.push_back(kReportLocation);
    if (response->GetBool("missingFiles", false)) parts_.push_back(kReportMissingFiles);
}

bool CheckRecvFunction::IsNewerThan(const BasicSyncFunction& running) const {
    // An equal number is enough here: with 2 running, another 2 takes over and only 1 or less is
    // refused.
    return running.GetRetry() <= GetRetry();
}

ByteVector CheckRecvFunction::GetFolderHash(HalvernCpuSyncFolder* folder) {
    return GetTreeHashIfIdle(*folder);
}

bool CheckRecvFunction::CheckCompletion(HalvernCpuSyncFolder* folder) {
    // Busy: the error leaves Run and becomes the reply; the folder stays.
    const ByteVector hash = GetTreeHashIfIdle(*folder);
    DebugLog(kSyncCommandDetail, "Check recv found folder id=%Lu is idle, removing and completing",
             static_cast<unsigned long long>(folder->GetTransferId()));
    // Reached only with a hash in hand. Unlike the waiting commands this one does not compare it
    // with start_hash_, so an unchanged folder is reported too.
    folder->Stop(false);
    BencodedDict report;
    report.SetText("hash", HashText(hash));
    const auto asked = [this](uint32_t part) {
        return std::find(parts_.begin(), parts_.end(), part) != parts_.end();
    };
    if (asked(kReportLocation)) report.SetText("location", GetLocation());
    // The list is present whenever it was asked for, even when it is empty, and is read from the
    // tree while the folder still exists.
    if (asked(kReportMissingFiles)) {
        report.AddList("missingFiles");
        BencodedList* list = report.GetList("missingFiles");
        for (const std::string& path : GetPartiallyDownloadedFiles(*folder))
            list->AppendText(path.c_str());
    }
    // Detached before RemoveFolder, so the removal does not come back to this command through
    // OnTransferRemoved and drop it without its reply.
    DetachFromFolder();
    GetCallback()->RemoveFolder(folder);
    Complete(static_cast<const BencEntity&>(report));
    return true;
}

bool SendFunction::Run(RunningRequests& running) {
    const std::string expanded = NormalizePath(ExpandPathMacros(GetLocation(), PathMacroMap()));
    // The location alone decides between a folder and one file, and a list given in the request is
    // replaced. This must come before the base Run, which compares the files, fills the policy and
    // selects from them. A path that does not exist takes the file branch.
    if ((GetFileAccess(expanded) & kAccessDirectory) != 0) {
        SetFiles(nullptr);
    } else {
        // One file is sent as it is: a link there would send what it points
        // to, which the server never named.
        struct stat named;
        // lstat looks at the link itself where stat would follow it. A path it cannot read is not
        // taken for a link and goes on.
        if (lstat(GetNamedLocation().c_str(), &named) == 0 && S_ISLNK(named.st_mode))
            throw std::runtime_error("Location " + GetNamedLocation() + " is a link");
        SetFiles(std::make_shared<std::vector<std::string>>(1, expanded));
    }
    return TimedBasicSyncFunction::Run(running);
}

AbstractRequest* SendFunction::SameTransferAs(const AbstractRequest& other) {
    const auto* command = dynamic_cast<const BasicSyncFunction*>(&other);
    if (command == nullptr) return nullptr;
    // The files are left out of the comparison, so a command with the same secret and location
    // matches whatever list it carries.
    return command->GetSecret() == GetSecret() && command->GetLocation() == GetLocation() ? this
                                                                                          : nullptr;
}

ByteVector SendFunction::GetFolderHash(HalvernCpuSyncFolder* folder) {
    return GetTreeHashIfIndexed(*folder);
}

bool SendFunction::CheckCompletion(HalvernCpuSyncFolder* folder) {
    // Returns before last_check_ is set, so waiting for the indexing does not use up a new
    // interval.
    if (folder->IsIndexing()) return false;
    return TimedBasicSyncFunction::CheckCompletion(folder);
}

void SendFunction::FillFolderPolicy(BencodedDict& transfer) {
    // The base goes first, so "virtual" is set after the common entries are in place. Only a
    // single file asks for it; a directory leaves files_ null.
    BasicSyncFunction::FillFolderPolicy(transfer);
    if (GetFiles()) {
        transfer.Erase("virtual");
        transfer.SetInt("virtual", 1);
    }
}

// Sending has nothing to pick from a remote peer, so this override adds the local file to the
// folder instead.
void SendFunction::SelectFiles() {
    HalvernCpuSyncFolder* folder = GetFolder();
    if (!GetFiles() || folder == nullptr) return;
    const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
    if (!controller) return;
    if (!controller->IsVirtual())
        LogMessage(kSyncCommandProblems,
                   "HCPU: a single file is sent from a folder that is not virtual");
    for (const std::string& path : *GetFiles()) {
        const size_t slash = path.rfind('/');
        // The file is listed under its last path part: in "/data/a.txt" the last slash is at index
        // 5, and the rest from 6 is "a.txt". A path without a slash is its own name.
        controller->AddFile(path, slash == std::string::npos ? path : path.substr(slash + 1));
    }
}

void SendFunction::OnIndexingFinished(BaseTransfer* transfer, bool) {
    if (GetFolder() == nullptr || transfer != GetFolder()) return;
    DebugLog(kSyncCommandProgress, "SendFunction::OnTransferPeriodicScanCompleted");
    std::shared_ptr<AbstractRequest> self = shared_from_this();
    CheckCompletion(GetFolder());
}

bool StopSendFunction::Run(RunningRequests& running) {
    // Cancel takes the request out of the running list, so the loop walks a copy.
    const RunningRequests snapshot = running;
    for (const std::shared_ptr<AbstractRequest>& request : snapshot) {
        // The running request decides whether it matches, by its own SameTransferAs. This Run
        // replaces the base one entirely, so no folder is looked up or created.
        if (!request || request->SameTransferAs(*this) == nullptr) continue;
        BencEntity stopped;
        stopped.CopyFrom(request->GetRequestId().GetId());
        // True removes the folder along with the send.
        request->Cancel(true);
        BencodedDict value;
        value.InsertCopy("stoppedSend", stopped);
        Complete(static_cast<const BencEntity&>(value));
        // Only the first match is stopped; its id goes back in the reply so the server can tell
        // which request ended.
        return false;
    }
    CompleteWithError("no send operation in progress");
    return false;
}

}  // namespace HalvernCpu
