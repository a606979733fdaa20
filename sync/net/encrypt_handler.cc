#include "sync/net/encrypt_handler.h"

void EncryptHandler::RaiseError(int32_t code) {
    error_ = DataPipeError(code, "EncryptHandler", std::string());
}
