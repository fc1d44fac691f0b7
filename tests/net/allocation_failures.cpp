#include "allocation_failures.h"

#include <atomic>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_realloc(void* block, std::size_t size);

namespace corvane::testing {
namespace {

// Nothing here may allocate: it runs inside malloc.
unsigned long CurrentThread() {
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    return static_cast<unsigned long>(syscall(SYS_gettid));
#endif
}

std::atomic<bool> g_armed{false};
std::atomic<unsigned long> g_thread{0};
std::atomic<std::size_t> g_largest_allowed{0};
std::atomic<std::size_t> g_largest_request{0};
std::atomic<std::size_t> g_failures{0};

// True when this allocation is to fail.
bool Refuse(std::size_t size) {
    if (!g_armed.load() || g_thread.load() != CurrentThread()) return false;
    std::size_t largest = g_largest_request.load();
    while (size > largest && !g_largest_request.compare_exchange_weak(largest, size)) {
    }
    if (size <= g_largest_allowed.load()) return false;
    ++g_failures;
    return true;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t largest_allowed) {
    g_largest_allowed = largest_allowed;
    g_largest_request = 0;
    g_failures = 0;
    g_thread = CurrentThread();
    g_armed = true;
}

FailingAllocations::~FailingAllocations() { g_armed = false; }

std::size_t FailingAllocations::LargestRequest() const { return g_largest_request.load(); }

std::size_t FailingAllocations::Failures() const { return g_failures.load(); }

}  // namespace corvane::testing

extern "C" void* __wrap_malloc(std::size_t size) {
    return corvane::testing::Refuse(size) ? nullptr : __real_malloc(size);
}

extern "C" void* __wrap_realloc(void* block, std::size_t size) {
    return corvane::testing::Refuse(size) ? nullptr : __real_realloc(block, size);
}
