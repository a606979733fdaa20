// A folder's state: its errors, warnings and flags. Only the pause flags that
// the core sets at shutdown exist so far.
//
// Threads: core message thread (under the core lock).
#pragma once

class FolderState {
public:
    void SetUploadPaused(bool paused) { upload_paused_ = paused; }
    void SetDownloadPaused(bool paused) { download_paused_ = paused; }
    bool IsUploadPaused() const { return upload_paused_; }
    bool IsDownloadPaused() const { return download_paused_; }

private:
    bool upload_paused_ = false;
    bool download_paused_ = false;
};
