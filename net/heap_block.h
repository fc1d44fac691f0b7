// A block of bytes from the C heap for one fetch (the read buffer, a long
// canonical URL). Like the collected body it does not come from operator new,
// so a failed allocation is reported to the fetch, which then returns what it
// has, instead of reaching the process's new handler.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace corvane::net {

struct FreeDeleter {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
};
using HeapBlock = std::unique_ptr<char[], FreeDeleter>;

// `size` bytes, or null when memory ran out.
inline HeapBlock AllocateHeapBlock(std::size_t size) noexcept {
    return HeapBlock(static_cast<char*>(std::malloc(size == 0 ? 1 : size)));
}

}  // namespace corvane::net
