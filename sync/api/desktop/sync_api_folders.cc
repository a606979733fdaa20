// The command-style folder commands: add, move, clean and remove folders,
// their secrets and share links.
#include "sync/api/desktop/sync_api.h"
#include "sync/core/add_folder_params.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/jobs/receiving_job.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/directory_root.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/files/path_queries.h"

// Once "dir" is present the command returns kOk even when the add fails. The outcome is in the
// reply: "error" with a "message" on failure, or "error" 0 with the new folder's "id".
int SyncApi::AddFolder(BencodedDict* params, std::string& out) {
    if (!Has(*params, "dir")) return kMissingParameter;
    AddFolderParams add;
    add.path = Text(*params, "dir");
    const bool has_link = Has(*params, "link");
    const bool has_secret = Has(*params, "secret");
    const std::string link = has_link ? Text(*params, "link") : std::string();
    const std::string secret = has_secret ? Text(*params, "secret") : std::string();
    // Absent and empty are kept apart: a missing "link" is passed as null, an empty one as a
    // pointer to an empty string.
    SetFolderSource(add, has_link ? &link : nullptr, has_secret ? &secret : nullptr,
                    LinkInSecret::kNever);
    add.kind = Integer(*params, "virtual", 0) != 0 ? 2 : 0;
    add.selective_sync = Integer(*params, "selective_sync", 0) != 0;
    add.force = Integer(*params, "force", 0) != 0;
    std::string refusal;
    // The parameters hold the address of this local, so it has to outlive the AddFolder call; its
    // text then goes into the error message.
    add.refusal = &refusal;
    SYNC_ERROR error = SE_NO_ERROR;
    BaseTransfer* folder = core_->folders().AddFolder(add, &error);
    BencodedDict reply;
    // A null folder without an error would take the success branch below and be dereferenced, so
    // it is turned into a failure here.
    if (folder == nullptr && error == SE_NO_ERROR) error = SE_UNKNOWN_ERROR;
    reply.SetInt64("error", static_cast<int64_t>(error));
    if (error != SE_NO_ERROR) {
        reply.SetText("message", SyncErrorToTextWithDetails(error, refusal));
    } else {
        reply.SetInt64("id", static_cast<int64_t>(TransferIdOf(*folder)));
        core_->folders().RequestSave();
    }
    out = ToJson(reply);
    return kOk;
}

// Adds one file to a folder whose controller is virtual; other folders are refused before the
// paths are read.
int SyncApi::AddFolderPath(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id") || !Has(*params, "path") || !Has(*params, "tree_path"))
        return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    if (!controller || !controller->IsVirtual()) return kInvalidParameter;
    // Normalized before the place is checked, and the same string goes to AddFile, so the path
    // that was checked is the path that is used.
    const std::string path = NormalizePath(Text(*params, "path"));
    const std::string tree_path = Text(*params, "tree_path");
    // The file joins what the folder offers its peers: only a file of a place
    // folders may be, and only inside the folder's tree.
    if (path.empty() || !IsTreePath(tree_path) || tree_path.empty() ||
        !core_->IsPathAllowed(path, DirectoryRoot::kBrowse)) {
        LogMessage(LOG_API, "APIv1: add_folder_path refused: place not allowed\n");
        return kInvalidParameter;
    }
    controller->AddFile(path, tree_path);
    out = ErrorReply(0);
    return kOk;
}

int SyncApi::RemoveFolder(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params)) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    // A hidden folder is found but not removable here, and gets a different result code from an
    // unknown one.
    if (IsHidden(*folder)) return kNotApplicable;
    // Removal from all is the default. Only the exact text "0" limits it; "false" or an empty
    // value leaves it on.
    bool from_all = true;
    if (Has(*params, "from_all")) {
        const std::string value = Text(*params, "from_all");
        if (value == "0") from_all = false;
    }
    // The user's files stay: only the folder's own data goes.
    const FolderRemoval removal = core_->folders().RemoveFolder(folder, from_all, false);
    out = ErrorReply(removal.removed ? 0 : 1);
    return kOk;
}

// Moves a folder or a receiving job. Bad requests come back as result codes, while a failed move
// returns kOk with the error in the reply. The save is requested only if the move reported no
// error.
int SyncApi::SetFolderPath(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params) || !Has(*params, "dir")) return kMissingParameter;
    BaseTransfer* target = FindFolderOrJob(*params);
    if (target == nullptr) return kInvalidParameter;
    const std::string dir = Text(*params, "dir");
    const bool force = Integer(*params, "force", 0) != 0;
    if (dir.empty() || dir.find('\0') != std::string::npos) return kInvalidParameter;
    const std::string normalized = NormalizePath(dir);
    // Of the jobs only a receiving one moves: it starts over at the new
    // destination.
    if (target->GetTransferKind() != 0) {
        auto* receiver = dynamic_cast<SlaveTransferJob*>(target);
        if (receiver == nullptr) return kInvalidParameter;
        const SYNC_ERROR moved = receiver->SetPath(dir, force);
        if (moved == SE_NO_ERROR) core_->folders().RequestSave();
        out = ErrorReply(static_cast<int64_t>(moved));
        return kOk;
    }
    auto* folder = dynamic_cast<SyncFolder*>(target);
    if (folder == nullptr) return kInvalidParameter;
    SYNC_ERROR error = SE_NO_ERROR;
    // The comparison uses the normalized form, so another spelling of the current path that
    // normalizes to it skips SetPath and answers with error 0.
    if (normalized != folder->GetPath()) error = folder->SetPath(normalized, force);
    if (error == SE_NO_ERROR) core_->folders().RequestSave();
    out = ErrorReply(static_cast<int64_t>(error));
    return kOk;
}

// Works only on a folder with selective sync on and a controller present.
int SyncApi::CleanFolder(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params)) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr || !folder->IsSelectiveSync()) return kInvalidParameter;
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    if (!controller) return kInvalidParameter;
    LogMessage(LOG_API, "Clearing folder contents for selective sync'd folder '%s'.",
               folder->GetFolderName().c_str());
    // The cleaning is only queued here, so the "{}" reply means the request was taken, not that
    // the files are gone.
    controller->GetUpkeep().QueueCleanDownloadedFiles();
    out = "{}";
    return kOk;
}

// Works on the secret text alone and looks up no folder. A given secret is expanded into the forms
// it can yield; without one a new secret is generated first, by GenerateD for type "encryption"
// and by GenerateA for any other type or none.
int SyncApi::GetSecrets(BencodedDict* params, std::string& out) {
    std::string text = Text(*params, "secret");
    if (text.empty())
        text = Text(*params, "type") == "encryption" ? SyncSecret::GenerateD()
                                                     : SyncSecret::GenerateA();
    const std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
    BencodedDict reply;
    // An invitation is refused as well, even if it is valid.
    if (!secret || !secret->IsValid() || secret->IsInvitation()) {
        reply.SetInt64("error", 3);
        reply.SetText("message", "Invalid secret.");
        out = ToJson(reply);
        return kOk;
    }
    // The key is the name of the secret's access type, so it varies between replies. The
    // "encryption" and "read_only" keys follow only when the secret can supply them.
    reply.SetText(GetAccessTypeName(secret->GetAccessType()), secret->GetSecretText());
    const std::string encrypted = secret->GetEncryptedSecretText();
    if (!encrypted.empty()) reply.SetText("encryption", encrypted);
    if (secret->IsReadWrite()) reply.SetText("read_only", secret->GetReadOnlySecretText());
    reply.SetText("share_id", Base32Encode(secret->GetShareId()));
    out = ToJson(reply);
    return kOk;
}

int SyncApi::GenerateLink(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params)) return kMissingParameter;
    // The cast of a null pointer gives null, so an unknown folder and a target that is not a
    // SyncFolder both end in the check below.
    auto* folder = dynamic_cast<SyncFolder*>(FindFolder(*params));
    if (folder == nullptr) return kInvalidParameter;
    // Used when the request leaves the keys out: access 4 and approval 0.
    const int64_t access = Integer(*params, "access", 4);
    const int64_t approval = Integer(*params, "approval", 0);
    const std::string link = folder->GenerateLink(static_cast<int32_t>(access), 0, 0,
                                                  static_cast<int32_t>(approval), 0, false, "");
    BencodedDict reply;
    reply.SetText("link", link);
    reply.SetInt64("error", 0);
    out = ToJson(reply);
    return kOk;
}
