// Helper for the fetch memory test: one fetch inside the tool's own set-up,
// whose new handler ends the process with the fatal error box, while every
// operator new fails and C-heap blocks are given only up to a size. Exits
// with the number of bytes fetched.
//   fetch_memory_child URL LARGEST_C_HEAP_BLOCK
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "allocation_failures.h"
#include "fatal_error.h"
#include "page_fetch.h"

namespace {
std::atomic<bool> g_operator_new_fails{false};
}  // namespace

// As the library's operator new, but failing on demand: a failure goes to the
// new handler, and only without one throws.
void* operator new(std::size_t size) {
    for (;;) {
        if (!g_operator_new_fails) {
            if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

int main(int argc, char** argv) {
    if (argc != 3) return -2;
    const std::string_view url = argv[1];
    const std::size_t largest_block = std::strtoull(argv[2], nullptr, 10);
    corvane::app::InstallOutOfMemoryHandler();

    std::size_t fetched = 0;
    {
        const corvane::testing::FailingAllocations out_of_memory(largest_block);
        g_operator_new_fails = true;
        fetched = corvane::PageFetch(url).size();
        g_operator_new_fails = false;
    }
    return static_cast<int>(fetched);
}
