// Measures, inside one Wine session, how long GUI programs take from
// CreateProcess until their first top-level window is visible and their thread
// has finished starting (it answers a message). The programs take turns, run
// after run, so that a machine whose load changes meanwhile weighs on each of
// them alike. Optionally makes one query through Corvane's window (the last
// program) and reports its working set.
//
//   startup_probe <runs> <program.exe>... [--query ADDRESS KEY]
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "find_window.h"
#include "unique_handle.h"

namespace {

// Corvane's control identifiers: 编辑框1, 编辑框2, 按钮1.
constexpr int kAddressBox = 0x16010003;
constexpr int kKeyBox = 0x16010005;
constexpr int kQueryButton = 0x16010008;

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::size_t WorkingSetKiB(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(process, &counters, sizeof counters);
    return counters.WorkingSetSize / 1024;
}

// One start: the time to a visible, responsive window; -1 when none appeared.
double StartOnce(const std::string& program, const char* address, const char* key) {
    std::string command = "\"" + program + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    LARGE_INTEGER start, shown;
    QueryPerformanceCounter(&start);
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return -1;
    }
    const corvane::e2e::UniqueHandle process(info.hProcess), thread(info.hThread);
    HWND window = nullptr;
    for (int i = 0; i < 30000 && !window; ++i) {
        window = corvane::e2e::FindProcessWindow(info.dwProcessId, [](HWND) { return true; });
        if (!window) Sleep(1);
    }
    DWORD_PTR ignored = 0;
    if (window) SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &ignored);
    QueryPerformanceCounter(&shown);

    if (window && address) {
        std::printf("  working set after start: %zu KiB\n", WorkingSetKiB(info.hProcess));
        SendMessageA(GetDlgItem(window, kAddressBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(address));
        SendMessageA(GetDlgItem(window, kKeyBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(key));
        // Returns once the query has written its result.
        SendMessageA(GetDlgItem(window, kQueryButton), BM_CLICK, 0, 0);
        std::printf("  working set after a query: %zu KiB\n", WorkingSetKiB(info.hProcess));
    }
    if (window) PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
    return window ? Milliseconds(start, shown) : -1;
}

struct Program {
    std::string path;
    std::vector<double> times;
    std::string Name() const { return path.substr(path.find_last_of("\\/") + 1); }
    double Median() const { return times[times.size() / 2]; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_probe runs program.exe... [--query ADDRESS KEY]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<Program> programs;
    const char* address = nullptr;
    const char* key = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--query" && i + 2 < argc) {
            address = argv[i + 1];
            key = argv[i + 2];
            break;
        }
        programs.push_back({argv[i], {}});
    }
    if (programs.empty()) return 2;

    for (const Program& program : programs) StartOnce(program.path, nullptr, nullptr);  // warm-up: caches, Wine's DLLs
    for (int run = 0; run < runs; ++run) {
        for (Program& program : programs) {
            const bool query = run == runs - 1 && &program == &programs.back() && address;
            const double ms = StartOnce(program.path, query ? address : nullptr, query ? key : nullptr);
            if (ms < 0) {
                std::fprintf(stderr, "startup_probe: %s showed no window\n", program.path.c_str());
                return 1;
            }
            program.times.push_back(ms);
        }
    }
    for (Program& program : programs) {
        std::sort(program.times.begin(), program.times.end());
        std::printf("  %-24s median %4.0f ms, min %4.0f ms, max %4.0f ms (%d runs)\n", program.Name().c_str(),
                    program.Median(), program.times.front(), program.times.back(), runs);
    }
    const Program& last = programs.back();
    for (std::size_t i = 0; i + 1 < programs.size(); ++i) {
        std::printf("  %s against %s: %.2fx (medians), %.2fx (fastest runs)\n", last.Name().c_str(),
                    programs[i].Name().c_str(),
                    last.Median() / programs[i].Median(), last.times.front() / programs[i].times.front());
    }
    return 0;
}
