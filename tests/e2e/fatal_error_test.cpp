// The fatal error path: a modal box without an owner, with an OK button, then
// the end of the process with exit code -1.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "corvane_app.h"
#include "find_window.h"
#include "wait_until.h"

namespace corvane::app {
namespace {

using e2e::UniqueHandle;
using e2e::WaitUntil;

TEST(FatalError, ShowsAnOwnerlessBoxThenEndsWithMinusOne) {
    // The executable's path is quoted so CreateProcessA reads it as one token even if it contains
    // spaces.
    std::string command = "\"";
    command.append(e2e::SiblingPath("fatal_error_child.exe")).append("\"");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info)) << command;
    UniqueHandle process(info.hProcess), thread(info.hThread);

    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        box = e2e::FindProcessWindow(info.dwProcessId, e2e::IsDialogBox);
        return box != nullptr;
    })) << "no message box appeared";
    EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
    const HWND ok = GetDlgItem(box, IDOK);
    ASSERT_NE(ok, nullptr) << "the box has no OK button";
    EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
    // A zero timeout only polls; WAIT_TIMEOUT shows the child is still blocked in the box.
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the process ended before the box was answered";

    // Posts the same WM_COMMAND a real OK press sends, with the button's handle as lParam, so the
    // box closes as if answered.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    // Allows the child up to 15 seconds to exit after the click.
    ASSERT_EQ(WaitForSingleObject(process.get(), 15000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // GetExitCodeProcess gives a DWORD; the cast reads 0xFFFFFFFF as -1.
    EXPECT_EQ(static_cast<int>(code), -1);
}

}  // namespace
}  // namespace corvane::app
