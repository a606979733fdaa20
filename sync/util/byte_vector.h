// The system's byte buffer (packets, hashes, keys, file contents). It prints as
// upper-case hexadecimal with "%O". Resizing leaves new bytes uninitialised, so
// sizing a buffer before reading into it costs no zero-fill.
// A plain value type: external synchronisation, like std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/string_serializable.h"

// Default-initialises (i.e. leaves alone) elements created without a value.
template <typename T, typename Base = std::allocator<T>>
class default_init_allocator : public Base {
    using Traits = std::allocator_traits<Base>;

public:
    template <typename U>
    struct rebind {
        using other = default_init_allocator<U, typename Traits::template rebind_alloc<U>>;
    };

    using Base::Base;
    default_init_allocator() = default;
    template <typename U, typename B>
    default_init_allocator(const default_init_allocator<U, B>& other) noexcept
        : Base(static_cast<const B&>(other)) {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

class ByteVector : public std::vector<unsigned char, default_init_allocator<unsigned char>>,
                   public StringSerializable {
public:
    using Base = std::vector<unsigned char, default_init_allocator<unsigned char>>;
    using Base::Base;
    ByteVector() = default;
    // Copies go in one block: the allocator's per-element construct would
    // otherwise copy byte by byte, which for a file part costs more than
    // hashing it.
    ByteVector(const void* bytes, size_t length) { AssignBytes(bytes, length); }
    ByteVector(const ByteVector& other) : Base(), StringSerializable(other) {
        AssignBytes(other.data(), other.size());
    }
    ByteVector& operator=(const ByteVector& other) {
        if (this != &other) AssignBytes(other.data(), other.size());
        return *this;
    }
    ByteVector(ByteVector&&) noexcept = default;
    ByteVector& operator=(ByteVector&&) noexcept = default;
    ~ByteVector() override = default;

    std::string ToTString() const override;
    std::string ToString() const override;

    // Two upper-case hexadecimal digits per byte, most significant half first.
    template <typename String>
    String to_hex_string() const {
        static const char kHex[] = "0123456789ABCDEF";
        String text;
        text.resize(size() * 2);
        for (size_t i = 0; i < size(); ++i) {
            text[2 * i] = kHex[(*this)[i] >> 4];
            text[2 * i + 1] = kHex[(*this)[i] & 15];
        }
        return text;
    }

private:
    // Clearing first keeps a growing buffer from moving its old bytes one by
    // one into the new block; the new bytes are left uninitialised.
    void AssignBytes(const void* bytes, size_t length) {
        Base::clear();
        Base::resize(length);
        if (length != 0) std::memcpy(Base::data(), bytes, length);
    }
};
