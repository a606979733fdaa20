// The desktop front end's status source over the program's core: what the
// status snapshot reads of the running manager, and its pause, resume and
// debug-logging calls. Every call is made with the core lock held.
#pragma once

#include <memory>

#include "sync/desktop/core_controller.h"

class CoreSlot;

class ManagerStatusSource final : public CoreStatusSource {
public:
    // `core`: where the running manager is found.
    explicit ManagerStatusSource(std::shared_ptr<const CoreSlot> core) : core_(std::move(core)) {}
    bool HasCore() override;
    bool IsStateLoaded() override;
    bool IsDebugLoggingEnabled() override;
    void SetDebugLogging(bool enabled) override;
    bool CanPauseFromUI() override;
    int64_t NotificationsCount() override;
    bool IsPaused(int32_t source) override;
    void Pause(int32_t source) override;
    void Resume(int32_t source) override;
    Transfers GetTransfers() override;
    std::vector<CoreErrorRecord> GetErrors() override;
    int64_t Now() override;

private:
    std::shared_ptr<const CoreSlot> core_;
};
