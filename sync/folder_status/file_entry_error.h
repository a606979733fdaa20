// A per-file error aggregate: one kind of failure (a download that could not
// be finished or moved into place, stalled transfers, pieces that could not
// be written or failed their hash, a failed block check) that hit one or more
// files of a folder. The code that meets the failure makes one for its file;
// in the folder's state aggregates of one kind merge, so that the user reads
// one message that names the first file and counts the others. Each one can
// check itself again against the tree and drop the files that no longer fail.
//
// Aggregates are made with std::make_shared of their concrete class and held
// through shared pointers only.
//
// Threads: core message thread (under the core lock); a per-file transfer
// hands its aggregate over by posting it there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "sync/folder_status/folder_entry.h"

class TransferSettings;

// Whether the folder's per-file transfer of an entry is running. The torrent
// engine fills it; NullFileTransferActivity stands for a folder without
// transfers.
class FileTransferActivity {
public:
    enum State {
        kNoTransfer,
        // It has started and was active within its inactivity time-out.
        kActive,
        // It exists but has not started, or has been inactive too long.
        kInactive,
    };
    virtual ~FileTransferActivity() = default;
    virtual State GetTransferState(const FolderEntry& entry) const = 0;
};

class NullFileTransferActivity final : public FileTransferActivity {
public:
    State GetTransferState(const FolderEntry&) const override { return kNoTransfer; }
};

enum FileEntryErrorKind : int32_t {
    ERROR_NO_ERROR = 0,
    ERROR_PARENT_CHANGED = 1,
    ERROR_FILE_CHANGED = 2,
    ERROR_PARENT_REMOVED = 3,
    ERROR_FILE_REMOVED = 4,
    ERROR_BAD_FILE_HASH = 5,
    ERROR_FILE_LOCKED = 6,
    ERROR_FIX_SUFFIX_FILE = 7,
    // 8 to 10: transient failures of the whole-file direct transfer.
    ERROR_BAD_PIECE_HASH = 11,
    ERROR_INACTIVE_TIMEOUT = 12,
    ERROR_WRITE_TO_DISK = 13,
    ERROR_RECHECK = 14,
};

class BaseFileEntryError {
public:
    BaseFileEntryError(int32_t kind, int32_t code);
    virtual ~BaseFileEntryError() = default;
    BaseFileEntryError(const BaseFileEntryError&) = delete;
    BaseFileEntryError& operator=(const BaseFileEntryError&) = delete;

    // Both describe the same failure; false for null.
    virtual bool Equals(const std::shared_ptr<BaseFileEntryError>& other) const;
    // Drops the files that no longer fail; false when nothing stands.
    virtual bool Refresh();
    virtual std::string GetDescription() const = 0;
    // Takes the other's files in; false (and nothing changed) when it cannot.
    virtual bool Merge(const std::shared_ptr<BaseFileEntryError>& other);

    // Records the file the description names first. Settings (the files
    // controller's), when given, replace the recorded ones.
    void SetFile(const FileEntryLink& file, std::shared_ptr<TransferSettings> settings);
    // Kinds whose failures are passing and not told to the user.
    bool IsQuiet() const;
    static const char* GetErrorName(int32_t kind);

    int32_t GetKind() const { return kind_; }
    int32_t GetCode() const { return code_; }
    const std::string& GetCodeText() const { return code_text_; }
    const std::string& GetPath() const { return path_; }
    const FileEntryLink& GetFile() const { return file_; }
    const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }

protected:
    // The code written with "%d"; empty for 0.
    static std::string CodeText(int32_t code);
    // Resolves, is created with its folders, and is downloading or lacks
    // pieces. A folder or an empty file counts as complete.
    static bool IsIncomplete(const FileEntryLink& file);
    // Resolves, is created with its folders, and still has to be downloaded.
    static bool StillNeedsDownload(const FileEntryLink& file, const TransferSettings* settings,
                                   bool created_with_ancestors);

    int32_t kind_;
    std::string path_;
    std::shared_ptr<TransferSettings> settings_;
    FileEntryLink file_;
    std::string code_text_;
    int32_t code_;
};

class FileEntryError final : public BaseFileEntryError {
public:
    FileEntryError(int32_t kind, int32_t code) : BaseFileEntryError(kind, code) {}
    // A failure told by its system error code alone.
    explicit FileEntryError(int32_t code) : BaseFileEntryError(ERROR_NO_ERROR, code) {}

    bool Equals(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Refresh() override;
    std::string GetDescription() const override;
    bool Merge(const std::shared_ptr<BaseFileEntryError>& other) override;

    // The files merged in from other aggregates, with their code texts.
    const std::map<FileEntryLink, std::set<std::string>>& GetFiles() const { return files_; }

private:
    std::map<FileEntryLink, std::set<std::string>> files_;
};

class TimeoutTorrentError final : public BaseFileEntryError {
public:
    // The file of the stalled transfer; `transfers` tells whether a transfer
    // of a file runs again (null: none does).
    TimeoutTorrentError(const FileEntryLink& file,
                        std::shared_ptr<const FileTransferActivity> transfers);

    bool Equals(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Refresh() override;
    std::string GetDescription() const override;
    bool Merge(const std::shared_ptr<BaseFileEntryError>& other) override;

    const std::set<FileEntryLink>& GetFiles() const { return files_; }

private:
    bool StillStalled(const FileEntryLink& file) const;

    std::set<FileEntryLink> files_;
    std::shared_ptr<const FileTransferActivity> transfers_;
};

class PieceFileEntryError : public BaseFileEntryError {
public:
    // A piece and its code text, ordered by piece, then text.
    using PieceRecord = std::pair<uint64_t, std::string>;

    bool Equals(const std::shared_ptr<BaseFileEntryError>& other) const override;
    bool Refresh() override;
    bool Merge(const std::shared_ptr<BaseFileEntryError>& other) override;

    void AddPiece(const FileEntryLink& file, uint64_t piece, int32_t code);
    // Drops what newly arrived pieces of the entry mended.
    void RemoveHavePieces(const FolderEntry& entry);

    const std::map<FileEntryLink, std::set<PieceRecord>>& GetPieces() const { return pieces_; }

protected:
    // `folder_settings` are the files controller's.
    PieceFileEntryError(int32_t kind, std::shared_ptr<TransferSettings> folder_settings,
                        const FileEntryLink& file, uint64_t piece, int32_t code);
    std::string DescribePieces(const char* prefix) const;

private:
    std::shared_ptr<TransferSettings> folder_settings_;
    std::map<FileEntryLink, std::set<PieceRecord>> pieces_;
};

class WritePieceFileEntryError final : public PieceFileEntryError {
public:
    WritePieceFileEntryError(std::shared_ptr<TransferSettings> folder_settings,
                             const FileEntryLink& file, uint64_t piece, int32_t code)
        : PieceFileEntryError(ERROR_WRITE_TO_DISK, std::move(folder_settings), file, piece, code) {}
    std::string GetDescription() const override { return DescribePieces("Can't write"); }
};

class BadPieceFileEntryError final : public PieceFileEntryError {
public:
    BadPieceFileEntryError(std::shared_ptr<TransferSettings> folder_settings,
                           const FileEntryLink& file, uint64_t piece, int32_t code)
        : PieceFileEntryError(ERROR_BAD_PIECE_HASH, std::move(folder_settings), file, piece, code) {
    }
    std::string GetDescription() const override { return DescribePieces("Bad pieces in"); }
};

// Block-check failures never merge: each one is its own message.
class RecheckFileEntryError final : public BaseFileEntryError {
public:
    // With `use_path` the recorded path decides whether there is a message,
    // else whether the file still resolves.
    RecheckFileEntryError(int32_t code, bool use_path)
        : BaseFileEntryError(ERROR_RECHECK, code), use_path_(use_path) {}

    std::string GetDescription() const override;
    bool Merge(const std::shared_ptr<BaseFileEntryError>&) override { return false; }

private:
    bool use_path_;
};
