// Running out of memory on demand, for one thread: while a FailingAllocations
// is alive, every C-heap allocation of that thread above a size fails, as it
// would when memory has run out. Works through the linker's --wrap of malloc
// and realloc (link corvane_allocation_failures), so it sees everything linked
// statically: the fetch's own buffers and, in the Windows build, operator new
// (whose failure then goes to the new handler, as in the tool). Other threads,
// such as a fixture server's, allocate as usual.
#pragma once

#include <cstddef>
#include <limits>

namespace corvane::testing {

class FailingAllocations {
public:
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    // Allocations of more than `largest_allowed` bytes fail (0: all of them);
    // kNoLimit only watches.
    explicit FailingAllocations(std::size_t largest_allowed);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // The largest block asked for so far, whether it was given or not.
    std::size_t LargestRequest() const;
    // How many allocations failed so far.
    std::size_t Failures() const;
};

}  // namespace corvane::testing
