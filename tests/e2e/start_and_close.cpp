// Starts a copy of corvane.exe, waits for its main window, closes it as a
// user would and passes the process's exit code on; 100 when no window came.
//   start_and_close PATH\TO\corvane.exe
#include <windows.h>

#include <cstdio>
#include <string>

#include "find_window.h"
#include "unique_handle.h"
#include "wait_until.h"

namespace {
constexpr int kNoWindow = 100;
constexpr char kCaption[] = "Corvane  ";
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: start_and_close corvane.exe\n");
        return 2;
    }
    std::string command = std::string("\"") + argv[1] + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        std::fprintf(stderr, "start_and_close: cannot start %s (error %lu)\n", argv[1], GetLastError());
        return kNoWindow;
    }
    const corvane::e2e::UniqueHandle process(info.hProcess), thread(info.hThread);
    HWND window = nullptr;
    corvane::e2e::WaitUntil([&] {
        window = corvane::e2e::FindProcessWindow(info.dwProcessId, [](HWND w) {
            char caption[32] = {};
            GetWindowTextA(w, caption, sizeof caption);
            return std::string(caption) == kCaption;
        });
        return window != nullptr;
    });
    if (!window) {
        std::fprintf(stderr, "start_and_close: %s showed no main window\n", argv[1]);
        TerminateProcess(process.get(), 1);
        return kNoWindow;
    }
    PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process.get(), 15000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "start_and_close: %s did not end after WM_CLOSE\n", argv[1]);
        TerminateProcess(process.get(), 1);
        return kNoWindow;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}
