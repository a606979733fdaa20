// Inputs of the targets that take several values at once (rows of a table,
// a record with its metadata): each value is a 16-bit little-endian length
// and that many bytes; a length past the end takes what is left. The seed
// generator writes inputs with the same framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_input {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string Value() {
        const size_t length = size_t{Byte()} | size_t{Byte()} << 8;
        const size_t take = length < size_ - at_ ? length : size_ - at_;
        std::string value(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return value;
    }
    std::string Rest() {
        std::string rest(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
        at_ = size_;
        return rest;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

class Writer {
public:
    Writer& Byte(uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    // A value longer than 0xFFFF bytes is cut to that length.
    Writer& Value(const std::string& value) {
        const size_t length = value.size() < 0xFFFF ? value.size() : 0xFFFF;
        Byte(static_cast<uint8_t>(length & 0xFF));
        Byte(static_cast<uint8_t>(length >> 8));
        bytes_.append(value, 0, length);
        return *this;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace fuzz_input
