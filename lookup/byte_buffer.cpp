#include "byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>

#include <cstdint>
#endif

namespace corvane {
namespace {

#ifdef __linux__
constexpr std::size_t kHugePagesWorthwhile = 8u << 20;
constexpr std::uintptr_t kPageSize = 4096;

// Filling fresh memory costs mostly page faults; in huge pages a large body
// faults in 2 MB at a time (a 50 MB body: ~10 ms instead of ~50 ms). A hint
// only, where the kernel gives huge pages on request.
void PreferHugePages(char* block, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kPageSize - 1) & ~(kPageSize - 1);
    const std::uintptr_t last = (start + size) & ~(kPageSize - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
#endif

}  // namespace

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
#ifdef __linux__
            if (capacity_ >= kHugePagesWorthwhile) PreferHugePages(data_ + size_, capacity_ - size_);
#endif
            return true;
        }
    }
    return false;
}

}  // namespace corvane
