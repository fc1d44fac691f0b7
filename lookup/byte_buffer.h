// The bytes of a reply: a counted sequence with no terminator, empty when
// nothing arrived. Its memory comes straight from the C heap, not from
// operator new: running out of it is reported to the code that grows the
// buffer, which can keep what it has, instead of reaching the process's
// new handler (which, in the tool, ends the process).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>

namespace corvane {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    // A buffer holding a copy of `bytes`; throws std::bad_alloc when memory
    // runs out, like any other value being made.
    explicit ByteBuffer(std::string_view bytes);
    template <std::contiguous_iterator Iterator>
    ByteBuffer(Iterator first, Iterator last)
        : ByteBuffer(std::string_view(std::to_address(first), static_cast<std::size_t>(last - first))) {}
    ByteBuffer(std::initializer_list<char> bytes) : ByteBuffer(std::string_view(bytes.begin(), bytes.size())) {}

    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    // Appends `count` bytes, growing the capacity geometrically from what is
    // held. False when memory ran out: the buffer then holds exactly what it
    // held before.
    [[nodiscard]] bool Append(const char* bytes, std::size_t count) noexcept;

    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    const char* begin() const noexcept { return data_; }
    const char* end() const noexcept { return data_ + size_; }
    std::string_view View() const noexcept { return {data_, size_}; }

private:
    bool Grow(std::size_t needed) noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace corvane
