// The one bounded reader over the opened file's bytes.
//
// Every structure walk reads through a ByteReader. A read that would touch a
// byte outside [0, size) is never performed: the `Try*` forms report it with
// an empty optional, the plain forms throw OutsideFile, which the handler
// frame turns into the fixed "structure runs past the end of the file" reply.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pe/errors.h"

namespace tarnwick {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    uint64_t size() const { return size_; }

    // True when [offset, offset + length) lies inside the file (no overflow).
    bool Contains(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    bool Contains(int64_t offset, uint64_t length) const {
        return offset >= 0 && Contains(static_cast<uint64_t>(offset), length);
    }

    // Little-endian integers and trivially copyable records.
    template <typename T>
    std::optional<T> Try(uint64_t offset) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!Contains(offset, sizeof(T))) return std::nullopt;
        T value;
        std::memcpy(&value, data_ + offset, sizeof(T));
        return value;
    }

    template <typename T>
    T Read(uint64_t offset, const char* what) const {
        if (auto value = Try<T>(offset)) return *value;
        throw OutsideFile(what, offset, sizeof(T), size_);
    }

    uint8_t U8(uint64_t offset, const char* what) const { return Read<uint8_t>(offset, what); }
    uint16_t U16(uint64_t offset, const char* what) const { return Read<uint16_t>(offset, what); }
    uint32_t U32(uint64_t offset, const char* what) const { return Read<uint32_t>(offset, what); }
    uint64_t U64(uint64_t offset, const char* what) const { return Read<uint64_t>(offset, what); }

    // `count` records of type T from `offset` on, all inside the file: the
    // whole extent is checked once (count * sizeof(T), overflow included) and
    // each element is then read without a further check. TryArray gives
    // nothing and Array throws OutsideFile(what, offset, extent) otherwise; an
    // extent that does not fit in 64 bits is reported as UINT64_MAX bytes.
    template <typename T>
    class ArrayView {
    public:
        ArrayView() = default;
        ArrayView(const uint8_t* first, uint64_t count) : first_(first), count_(count) {}
        uint64_t size() const { return count_; }
        T operator[](uint64_t index) const {
            T value;
            std::memcpy(&value, first_ + index * sizeof(T), sizeof(T));
            return value;
        }

    private:
        const uint8_t* first_ = nullptr;
        uint64_t count_ = 0;
    };

    template <typename T>
    static std::optional<uint64_t> ArrayExtent(uint64_t count) {
        if (count > UINT64_MAX / sizeof(T)) return std::nullopt;
        return count * sizeof(T);
    }

    template <typename T>
    std::optional<ArrayView<T>> TryArray(uint64_t offset, uint64_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto extent = ArrayExtent<T>(count);
        if (!extent || !Contains(offset, *extent)) return std::nullopt;
        return ArrayView<T>(data_ + offset, count);
    }

    template <typename T>
    ArrayView<T> Array(uint64_t offset, uint64_t count, const char* what) const {
        if (auto view = TryArray<T>(offset, count)) return *view;
        throw OutsideFile(what, offset, ArrayExtent<T>(count).value_or(UINT64_MAX), size_);
    }

    // A view of [offset, offset + length), or nothing when it leaves the file.
    std::optional<std::string_view> TryBytes(uint64_t offset, uint64_t length) const {
        if (!Contains(offset, length)) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(data_ + offset), static_cast<size_t>(length));
    }
    std::string_view Bytes(uint64_t offset, uint64_t length, const char* what) const {
        if (auto bytes = TryBytes(offset, length)) return *bytes;
        throw OutsideFile(what, offset, length, size_);
    }

    // A zero-terminated string starting at `offset`, at most `max_length`
    // bytes (not counting the terminator). When no terminator is found within
    // the bound the string is cut at the bound. The string must start inside
    // the file; when the file ends before a terminator or the bound, the
    // string is cut at the end of the file and `*hit_end` (if given) is set.
    std::optional<std::string_view> TryCString(uint64_t offset, uint64_t max_length, bool* hit_end = nullptr) const {
        if (hit_end) *hit_end = false;
        if (offset >= size_) return std::nullopt;
        const uint64_t available = size_ - offset;
        const uint64_t scan = available < max_length ? available : max_length;
        const void* zero = std::memchr(data_ + offset, 0, static_cast<size_t>(scan));
        const uint64_t length = zero ? static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - (data_ + offset)) : scan;
        if (!zero && available < max_length && hit_end) *hit_end = true;
        return std::string_view(reinterpret_cast<const char*>(data_ + offset), static_cast<size_t>(length));
    }
    // As TryCString, but a string that starts outside the file, or whose
    // terminator would lie past the end of the file, throws OutsideFile.
    std::string_view CString(uint64_t offset, uint64_t max_length, const char* what) const {
        bool hit_end = false;
        auto text = TryCString(offset, max_length, &hit_end);
        if (!text || hit_end) throw OutsideFile(what, offset, (text ? text->size() : 0) + 1, size_);
        return *text;
    }

    // Address of a byte of the image in our own memory (for reports that
    // show where the file's bytes lie in the server's memory).
    uint64_t AddressOf(uint64_t offset) const { return reinterpret_cast<uintptr_t>(data_) + offset; }

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace tarnwick
