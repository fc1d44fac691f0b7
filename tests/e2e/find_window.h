// Finding another process's visible top-level window, as an outside observer,
// and the programs it is started from.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace corvane::e2e {

// The first visible top-level window of the process for which `matches` holds,
// or null.
inline HWND FindProcessWindow(DWORD process_id, const std::function<bool(HWND)>& matches) {
    struct Search {
        DWORD process_id;
        const std::function<bool(HWND)>& matches;
        HWND found = nullptr;
    } search{process_id, matches};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->process_id || !IsWindowVisible(window) || !s->matches(window)) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// True for a dialog box, such as the one MessageBoxA shows.
inline bool IsDialogBox(HWND window) {
    char cls[16] = {};
    GetClassNameA(window, cls, sizeof cls);
    return std::string(cls) == "#32770";
}

// The path of a program that lives beside this one.
inline std::string SiblingPath(const char* name) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self);
    path.resize(path.rfind('\\') + 1);
    return path.append(name);
}

}  // namespace corvane::e2e
