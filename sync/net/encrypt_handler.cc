/*
 * Holds what encryption handlers share: a key that is never null, since an empty folder key stands
 * in for a missing one, and the last error recorded.
 */
#include "sync/net/encrypt_handler.h"

#include <utility>

#include "sync/net/folder_encryption_key.h"

EncryptHandler::EncryptHandler() : key_(std::make_shared<FolderEncryptionKey>()) {}

EncryptHandler::EncryptHandler(std::shared_ptr<EncryptionKey> key, const PeerID& peer)
    : key_(key ? std::move(key) : std::make_shared<FolderEncryptionKey>()), peer_(peer) {}

EncryptHandler::~EncryptHandler() = default;

int32_t EncryptHandler::GetKeyType() const {
    return key_->GetKeyType();
}

void EncryptHandler::RaiseError(int32_t code) {
    error_ = DataPipeError(code, "EncryptHandler", std::string());
}

void EncryptHandler::Fail(int32_t code, const char* source, EncryptHandlerReturnPipe* sink) {
    // Recorded before the sink is told, because the sink reads it back through GetError, as
    // EncryptionJob::RaiseError does.
    error_ = DataPipeError(code, source, std::string());
    if (sink != nullptr) sink->RaiseError();
}

void EncryptHandler::SetKey(std::shared_ptr<EncryptionKey> key) {
    key_ = key ? std::move(key) : std::make_shared<FolderEncryptionKey>();
}
