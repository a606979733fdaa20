/*
 * Presents a store's object as a file whose large writes go out in parts, and keeps track of the
 * upload in between. Open connects, BeginUpload fixes the sizes and either adopts a recorded
 * upload or starts a new one, WriteAt checks and sends one part, and Flush joins the parts once
 * enough are stored. A non-empty upload_id_ marks an upload in progress, which parts_, part_size_
 * and desired_size_ describe. The requests themselves go through the store's hooks, which set the
 * error code of their own failures.
 */
#include "sync/cloud/cloud_upload_handle.h"

#include <cerrno>
#include <utility>

#include "sync/logging/pnlog.h"

#define UPLOAD_LOG(format, ...)                                                                 \
    DebugLog(LOG_FS, "%s[%p][%s]: " format, log_name_, static_cast<void*>(this), path_.c_str(), \
             ##__VA_ARGS__)

// The two names are kept as pointers, not copied, so their text must outlive the handle, as string
// literals do.
CloudUploadHandle::CloudUploadHandle(const std::string& path, CloudServices services,
                                     const char* log_name, const char* store_name)
    : CloudHandle(path),
      services_(std::move(services)),
      log_name_(log_name),
      store_name_(store_name) {}

std::string CloudUploadHandle::PendingUpload() const {
    return services_.credentials ? services_.credentials->GetPendingUpload(path_) : std::string();
}

void CloudUploadHandle::RecordUpload(const std::string& upload_id) {
    upload_id_ = upload_id;
    if (services_.credentials) services_.credentials->SetPendingUpload(path_, upload_id);
}

// The table entry goes first: callers pass upload_id_ itself, so the argument is empty once the
// member is cleared.
void CloudUploadHandle::ForgetUpload(const std::string& upload_id) {
    if (services_.credentials) services_.credentials->RemovePendingUpload(upload_id);
    upload_id_.clear();
    parts_.clear();
}

bool CloudUploadHandle::Seek(uint64_t offset) {
    position_ = offset;
    return true;
}

bool CloudUploadHandle::SetSize(uint64_t size, int32_t* error) {
    UPLOAD_LOG("truncate to %Lu", size);
    desired_size_ = size;
    return Report(0, error);
}

bool CloudUploadHandle::SetValidDataLength(uint64_t length, int32_t* error) {
    return CloudUploadHandle::SetSize(length, error);
}

int64_t CloudUploadHandle::GetModificationTime(IoStatus* status) {
    // Times come from the item's record; the store's bridge says the handle
    // keeps none.
    Report(ENOTSUP, status ? &status->error : nullptr);
    return -1;
}

bool CloudUploadHandle::SetFileTimes(int64_t, int64_t, int32_t* error) {
    return Report(ENOTSUP, error);
}

bool CloudUploadHandle::Open(int32_t mode, bool transfer, int32_t, int32_t, bool) {
    open_mode_ = mode;
    transfer_ = transfer;
    last_error_ = 0;
    Connect();
    return true;
}

void CloudUploadHandle::Close() {
    SyncHandle::Close();
    last_error_ = 0;
    if (!upload_id_.empty()) {
        UPLOAD_LOG(
            "closing incomplete upload, have_parts = %Lu, part_size = %Lu, "
            "desired_size = %Lu",
            static_cast<uint64_t>(parts_.size()), part_size_, desired_size_);
    }
    // The sizes must return to 0, or a BeginUpload after reopening would be refused for differing
    // from the old ones.
    parts_.clear();
    part_size_ = 0;
    desired_size_ = 0;
    upload_id_.clear();
    Disconnect();
}

uint64_t CloudUploadHandle::GetSize(IoStatus* status) {
    int32_t* error = status ? &status->error : nullptr;
    if (!upload_id_.empty()) {
        Report(0, error);
        if (parts_.empty()) return 0;
        // Map order makes the last entry the highest number. With a part size of 10 and part 3
        // holding 5 bytes, the result is (3 - 1) * 10 + 5 = 25, even if part 2 is not stored yet.
        const auto& [number, last] = *parts_.rbegin();
        return (number - 1) * part_size_ + last.size;
    }
    if (!Connected()) {
        Report(EBADF, error);
        return 0;
    }
    uint64_t size = 0;
    if (!FetchSize(&size, error)) return 0;
    Report(0, error);
    return size;
}

// The position moves by the count returned, so a failed read leaves it in place. No status is
// passed, so the cause is found only in the handle's last error.
uint32_t CloudUploadHandle::Read(void* buffer, uint32_t length) {
    const uint32_t count = ReadAt(buffer, length, position_, nullptr);
    position_ += count;
    return count;
}

uint32_t CloudUploadHandle::ReadAt(void* buffer, uint32_t length, uint64_t offset,
                                   IoStatus* status) {
    if (!MayReadRange(Connected(), length, status)) return 0;
    int32_t* error = status ? &status->error : nullptr;
    ByteVector body;
    if (!FetchRange(offset, length, &body, error)) return 0;
    return TakeRange(body, buffer, length, offset, status);
}

uint32_t CloudUploadHandle::Write(const void* data, uint32_t length) {
    const uint32_t count = WriteAt(data, length, position_, nullptr);
    position_ += count;
    return count;
}

int32_t CloudUploadHandle::CheckPart(uint64_t length, uint64_t offset) {
    if (desired_size_ == 0 || upload_id_.empty()) return EINVAL;
    // Without an announced part size, the first part's length sets it. It must not be 0, because
    // the checks below divide by it.
    if (part_size_ == 0) {
        if (length < MinPartSize() || length == 0) return EINVAL;
        part_size_ = length;
    }
    // Offsets come from a peer's entry: the end must not wrap.
    if (offset > desired_size_ || length > desired_size_ - offset) return EINVAL;
    // With desired_size_ 25 and part_size_ 10, 5 bytes at 20 end at 25 and pass as the final part.
    // 5 bytes at 10 end at 15 and are refused for their length; 10 bytes at 15 reach 25 but are
    // refused because 15 % 10 is not 0.
    const uint64_t end = offset + length;
    // Only the final part may be shorter.
    if (end != desired_size_ && length != part_size_) return EINVAL;
    if (length > part_size_ || offset % part_size_ != 0) return EINVAL;
    if (offset / part_size_ + 1 > MaxPartCount()) return EINVAL;
    return 0;
}

uint32_t CloudUploadHandle::WriteAt(const void* data, uint32_t length, uint64_t offset,
                                    IoStatus* status) {
    // A write through a handle opened for reading is the caller's fault.
    SOFT_ASSERT(IsWriteMode());
    if (!MayWriteRange(Connected(), status)) return 0;
    int32_t* error = status ? &status->error : nullptr;
    if (offset == 0 && IsWholeObjectWrite(length)) {
        if (!upload_id_.empty() && !AbandonUpload(error)) return 0;
        if (!PutWhole(data, length, error)) return 0;
        Report(0, error);
        if (status) status->count = length;
        return length;
    }
    if (const int32_t refused = CheckPart(length, offset); refused != 0) {
        UPLOAD_LOG(
            "refusing part of %u bytes at %Lu: part_size = %Lu, desired_size = %Lu, "
            "upload %s",
            length, offset, part_size_, desired_size_,
            upload_id_.empty() ? "none" : upload_id_.c_str());
        Report(refused, error);
        return 0;
    }
    const uint64_t number = offset / part_size_ + 1;
    CloudUploadPart stored;
    // The hook leaves its code in last_error_, which is tested below because error may be null.
    // The ESTALE report comes last so that it replaces the ENOENT.
    if (!PutPart(number, data, length, &stored, error)) {
        // A part refused as not found: the store no longer knows the upload
        // (it expired, or was abandoned elsewhere), so no later handle can
        // resume it and its record goes. A missing file is what the transfer
        // waits to see come back; a stale upload makes it start the file
        // afresh.
        if (last_error_ == ENOENT) {
            UPLOAD_LOG("upload %s is no longer known to the store, dropping it",
                       upload_id_.c_str());
            ForgetUpload(upload_id_);
            Report(ESTALE, error);
        }
        return 0;
    }
    stored.number = number;
    stored.size = length;
    // Recorded only after the store took the part, so Flush does not count a failed one. The
    // number is the key, so a part sent twice replaces its entry.
    parts_[number] = std::move(stored);
    Report(0, error);
    if (status) status->count = length;
    return length;
}

bool CloudUploadHandle::BeginUpload(uint64_t desired_size, uint64_t part_size, bool resume,
                                    const std::string& temp_path, int32_t* error) {
    const bool sizes_differ = (desired_size_ != 0 && desired_size_ != desired_size) ||
                              (part_size_ != 0 && part_size_ != part_size);
    // A part below the least is allowed only as the whole file.
    const bool part_too_small = part_size < MinPartSize() && part_size <= desired_size;
    // Rounds up without adding the sizes, which could wrap: 25 bytes in parts of 10 give 25 / 10 =
    // 2, plus 1 for the remainder. The test for 0 guards the division, since a zero part size is
    // refused only further down.
    const bool too_many_parts =
        part_size != 0 &&
        desired_size / part_size + (desired_size % part_size != 0 ? 1 : 0) > MaxPartCount();
    if (sizes_differ || part_size == 0 || part_too_small || too_many_parts || !upload_id_.empty()) {
        UPLOAD_LOG("refusing multipart upload: desired_size = %Lu, part_size = %Lu, upload %s",
                   desired_size, part_size, upload_id_.empty() ? "none" : upload_id_.c_str());
        return Report(EINVAL, error);
    }
    if (!Connected()) return Report(EBADF, error);
    UPLOAD_LOG("init multipart upload: desired_size = %Lu, part_size = %Lu, continue_upload = %d",
               desired_size, part_size, resume ? 1 : 0);
    desired_size_ = desired_size;
    part_size_ = part_size;
    temp_path_ = temp_path;
    upload_id_ = PendingUpload();
    if (resume && upload_id_.empty()) {
        UPLOAD_LOG("expected existing multipart upload was not found in storage");
        return Report(ENOENT, error);
    }
    if (!upload_id_.empty()) {
        parts_.clear();
        // Without resume, an upload that is gone or does not fit is dropped and control falls
        // through to StartUpload. With resume, either case is ENOENT and the table entry stays.
        // kStartOver leads to a new upload in both modes, and an upload that fits is continued as
        // it is.
        const Stored stored = ListStoredParts(error);
        if (stored == Stored::kFailed) return false;
        if (stored == Stored::kStartOver) {
            ForgetUpload(upload_id_);
        } else if (stored == Stored::kGone && !resume) {
            UPLOAD_LOG(
                "expected existing multipart upload was not found on %s, remove it from "
                "storage",
                store_name_);
            ForgetUpload(upload_id_);
        } else if (stored == Stored::kGone) {
            parts_.clear();
            return Report(ENOENT, error);
        } else if (StoredPartsFit(resume)) {
            return Report(0, error);
        } else if (resume) {
            parts_.clear();
            return Report(ENOENT, error);
        } else {
            UPLOAD_LOG("aborting inconsistent upload %s", upload_id_.c_str());
            if (!AbandonUpload(error)) return false;
        }
    }
    if (!StartUpload(error)) return false;
    UPLOAD_LOG("initiated upload %s, desred_size = %Lu, part_size = %z", upload_id_.c_str(),
               desired_size_, static_cast<size_t>(part_size_));
    return Report(0, error);
}

bool CloudUploadHandle::StoredPartsFit(bool resume) {
    // Resuming needs at least one stored part and not resuming needs none, so a recorded upload
    // that is still empty is reused rather than replaced.
    if (resume == parts_.empty()) {
        UPLOAD_LOG("unexpected part count %z for contunue_upload = %d", parts_.size(),
                   resume ? 1 : 0);
        return false;
    }
    for (const auto& [number, part] : parts_) {
        // The final part of the file may be shorter: it was stored last
        // before the stop as often as any other.
        const uint64_t start = (number - 1) * part_size_;
        // For number 0 the start wraps, which does no harm because that number is refused below.
        // With sizes 25 and 10, part 3 of 5 bytes runs from 20 to 25 and is accepted; part 2 of 5
        // bytes ends at 15 and is not.
        const bool final_part = start < desired_size_ && start + part.size == desired_size_;
        if (number == 0 || number > MaxPartCount() || start >= desired_size_ ||
            (part.size != part_size_ && !final_part)) {
            UPLOAD_LOG("unexpected part size %Lu != %Lu (part %d)", part.size, part_size_,
                       static_cast<int32_t>(number));
            return false;
        }
    }
    return true;
}

bool CloudUploadHandle::Flush(int32_t* error) {
    // For 25 bytes in parts of 10, two parts count as 20 and wait, while three count as 30 and go
    // on to the join.
    if (upload_id_.empty() || parts_.size() * part_size_ < desired_size_) return Report(0, error);
    if (!Connected()) return Report(EBADF, error);
    UPLOAD_LOG("completing upload %s, have all parts", upload_id_.c_str());
    std::vector<CloudUploadPart> parts;
    parts.reserve(parts_.size());
    for (const auto& [number, part] : parts_) parts.push_back(part);
    // A failed join returns before ForgetUpload, so the table entry is not dropped here and a
    // later Flush can try again.
    if (!CompleteUpload(parts, error)) return false;
    ForgetUpload(upload_id_);
    part_size_ = 0;
    desired_size_ = 0;
    return Report(0, error);
}
