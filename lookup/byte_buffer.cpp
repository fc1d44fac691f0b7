#include "byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace corvane {

ByteBuffer::ByteBuffer(std::string_view bytes) {
    if (!Append(bytes.data(), bytes.size())) throw std::bad_alloc();
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

bool ByteBuffer::Append(const char* bytes, std::size_t count) noexcept {
    if (count == 0) return true;
    if (count > std::numeric_limits<std::size_t>::max() - size_) return false;
    if (size_ + count > capacity_ && !Grow(size_ + count)) return false;
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
}

// The first block is exactly what the first append needs (a short reply
// arrives in one piece); after that the capacity doubles, so a body arriving
// in many chunks is copied a logarithmic number of times. When the doubled
// block cannot be had, the exact size may still fit.
bool ByteBuffer::Grow(std::size_t needed) noexcept {
    const std::size_t doubled =
        capacity_ <= std::numeric_limits<std::size_t>::max() / 2 ? capacity_ * 2 : needed;
    for (const std::size_t capacity : {doubled < needed ? needed : doubled, needed}) {
        if (void* grown = std::realloc(data_, capacity)) {
            data_ = static_cast<char*>(grown);
            capacity_ = capacity;
            return true;
        }
    }
    return false;
}

}  // namespace corvane
