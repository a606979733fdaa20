// A folder's state: its errors, warnings and flags. Only the set-up error the
// manager reads after making a folder or job and the pause flags that the
// core sets at shutdown exist so far.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>

class FolderState {
public:
    // 0 while the folder or job has no error.
    int32_t GetErrorCode() const { return error_code_; }
    void SetErrorCode(int32_t code) { error_code_ = code; }
    void SetUploadPaused(bool paused) { upload_paused_ = paused; }
    void SetDownloadPaused(bool paused) { download_paused_ = paused; }
    bool IsUploadPaused() const { return upload_paused_; }
    bool IsDownloadPaused() const { return download_paused_; }

private:
    int32_t error_code_ = 0;
    bool upload_paused_ = false;
    bool download_paused_ = false;
};
