// Values shared by the layers of a connection. Only the error record lives
// here for now; the pipe layers themselves come with the transport code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The error a connection layer reports upward. `code` is a SYNC_ERROR value,
// 0 while nothing went wrong. Plain value: copies copy all three members.
struct DataPipeError {
    int32_t code = 0;
    std::string source;
    std::string message;

    DataPipeError() = default;
    DataPipeError(int32_t error_code, std::string error_source, std::string error_message)
        : code(error_code), source(std::move(error_source)), message(std::move(error_message)) {}

    bool IsError() const { return code != 0; }
};
