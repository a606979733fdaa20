// A folder's error handler that writes down what the folder databases report:
// "add <scope> <code>" and "remove <scope>".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/transfer_error.h"

class FakeErrorHandler final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        auto* record = dynamic_cast<TransferError*>(error.get());
        ASSERT_NE(record, nullptr);
        calls.push_back("add " + std::to_string(record->GetScope()) + " " +
                        std::to_string(record->GetCode()));
    }
    void RemoveError(ErrorScope, SYNC_ERROR) override {}
    void RemoveErrors(ErrorScope scope) override {
        calls.push_back("remove " + std::to_string(scope));
    }
    std::vector<std::string> calls;
};
