// The second yardstick for start-up: the platform calls Corvane's start-up
// makes and nothing of Corvane's own. Linked against the same DLLs, with the
// same manifest (version 6 of the common controls), it initialises COM, makes
// the executable's folder current, registers three window classes, creates a
// hidden window with nine controls of the same classes and styles (fonts,
// port items, stacking order), shows it and runs the loop. Texts are GBK.
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
#include <wininet.h>

#include <cstring>
#include <initializer_list>

namespace {

// Every child gets these bits through Child. Clip-siblings matters because the combo box's
// 160-pixel height overlaps the multiline edit below it, and the stacking order is set explicitly
// further down.
constexpr DWORD kChildStyle = WS_CHILD | WS_CLIPSIBLINGS;
constexpr UINT kClassStyle = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
// Created in WinMain before any control is shown and deleted after the loop. Labels only paint
// once shown, so the link label never selects it while it is still null.
HFONT g_link_font = nullptr;

// Register gives the classes no background brush, so this procedure paints the whole invalid area
// itself. Destroying the window posts the quit message that ends WinMain's loop.
LRESULT CALLBACK MainProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        FillRect(dc, &paint.rcPaint, GetSysColorBrush(COLOR_BTNFACE));
        EndPaint(window, &paint);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// Both label classes share this procedure. A control counts as a link only when it carries
// WS_EX_TRANSPARENT, which only the ninth control has: it skips the fill and draws blue, centred
// text in the link font. Plain labels draw black, left-aligned text in the stock GUI font.
LRESULT CALLBACK LabelProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        const bool link = (GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0;
        if (!link) FillRect(dc, &paint.rcPaint, GetSysColorBrush(COLOR_BTNFACE));
        char text[64];
        // Text past 63 bytes is cut. The count returned is what was copied, so DrawTextA gets the
        // exact length.
        const int length = GetWindowTextA(window, text, sizeof text);
        RECT client;
        GetClientRect(window, &client);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, link ? RGB(0, 0, 255) : RGB(0, 0, 0));
        HGDIOBJ old = SelectObject(dc, link ? g_link_font : GetStockObject(DEFAULT_GUI_FONT));
        DrawTextA(dc, text, length, &client, DT_SINGLELINE | DT_VCENTER | DT_NOCLIP | (link ? DT_CENTER : 0));
        // The original font goes back into the DC before EndPaint releases it.
        SelectObject(dc, old);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// All three classes share the style and the arrow cursor, and have no brush or icon, so painting
// is left to the procedures.
void Register(HINSTANCE instance, const char* name, WNDPROC procedure) {
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = kClassStyle;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = name;
    RegisterClassExA(&window_class);
}

// The style lacks WS_VISIBLE, so every control stays hidden until WinMain shows them all at once.
// The id travels in the menu-handle slot, as child windows require.
HWND Child(HWND parent, HINSTANCE instance, const char* cls, const char* text, DWORD style, DWORD ex_style, int x,
           int y, int w, int h, int id) {
    HWND child = CreateWindowExA(ex_style, cls, text, kChildStyle | style, x, y, w, h, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    // FALSE asks for no redraw; nothing is visible yet.
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return child;
}

void PrepareEdit(HWND edit) {
    // A limit of 0 raises the text limit to the edit control's maximum. The caret is then placed
    // at the start and scrolled into view.
    SendMessageA(edit, EM_LIMITTEXT, 0, 0);
    SendMessageA(edit, EM_SETSEL, 0, 0);
    SendMessageA(edit, EM_SCROLLCARET, 0, 0);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // The same imports as Corvane: the shell and WinInet are linked, not called.
    volatile auto shell = &ShellExecuteA;
    // Taking the addresses through volatile keeps the compiler from dropping the references, so
    // the imports stay.
    volatile auto internet = &InternetOpenA;
    (void)shell;
    (void)internet;

    OleInitialize(nullptr);
    char path[MAX_PATH];
    // A return of MAX_PATH means the path was cut and 0 means failure; both leave the current
    // folder alone. For example, "C:\bench\same.exe" becomes "C:\bench".
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        if (char* slash = std::strrchr(path, '\\')) *slash = '\0';
        SetCurrentDirectoryA(path);
    }

    Register(instance, "SameCallsMain", MainProcedure);
    Register(instance, "SameCallsLabel", LabelProcedure);
    Register(instance, "SameCallsLink", LabelProcedure);
    // Centred on the screen: on 1920×1080 the window sits at (770, 245). It stays hidden until
    // after its children are shown.
    HWND window = CreateWindowExA(0, "SameCallsMain", "same calls", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU |
                                  WS_MINIMIZEBOX | WS_CLIPCHILDREN, (GetSystemMetrics(SM_CXSCREEN) - 380) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - 590) / 2, 380, 590, nullptr, nullptr, instance,
                                  nullptr);
    for (const int metric : {SM_CXICON, SM_CXSMICON}) {
        const int size = GetSystemMetrics(metric);
        // LR_SHARED icons belong to the system and are never destroyed here.
        HANDLE icon = LoadImageA(nullptr, IDI_APPLICATION, IMAGE_ICON, size, size, LR_SHARED);
        SendMessageA(window, WM_SETICON, metric == SM_CXICON ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }

    // The nine controls in Corvane's order, places and styles.
    HWND controls[9];
    // Ids run from 1 to 9, one more than each array index.
    controls[0] = Child(window, instance, "SameCallsLabel", "IP:", 0, 0, 8, 8, 32, 24, 1);
    controls[1] = Child(window, instance, "EDIT", "", WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 40, 8,
                        144, 24, 2);
    controls[2] = Child(window, instance, "SameCallsLabel", "Key:", 0, 0, 8, 40, 40, 24, 3);
    controls[3] = Child(window, instance, "EDIT", "", WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 40, 40,
                        320, 24, 4);
    controls[4] = Child(window, instance, "EDIT", "",
                        WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL, 0, 8, 120, 360, 432, 5);
    controls[5] = Child(window, instance, "BUTTON", "\xb2\xe9\xd1\xaf",  // 查询
                        WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE, 0, 184, 72, 152, 40, 6);
    controls[6] = Child(window, instance, "SameCallsLabel", "\xb6\xcb\xbf\xda:", 0, 0, 7, 83, 40, 24, 7);  // 端口:
    // For a drop-down list the height covers the opened list, not just the closed field.
    controls[7] = Child(window, instance, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 55, 84, 100,
                        160, 8);
    controls[8] = Child(window, instance, "SameCallsLink", "\xbb\xf1\xc8\xa1Key", 0, WS_EX_TRANSPARENT, 184, 8, 176,
                        24, 9);  // 获取Key
    for (const int edit : {1, 3, 4}) PrepareEdit(controls[edit]);
    HWND combo = controls[7];
    // With wParam 0 this reads list-item height. A reported 15, for example, becomes 16.
    const LRESULT item_height = SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0);
    SendMessageA(combo, CB_SETITEMHEIGHT, 0, item_height + 1);
    for (const char* port : {"2100", "2200", "2300", "2400", "2500"}) {
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(port));
    }
    // Items are appended in order because there is no CBS_SORT, so index 0 selects "2100".
    SendMessageA(combo, CB_SETCURSEL, 0, 0);
    LOGFONTA link_font{};
    // A negative height asks for a character height of 15 units rather than a cell height.
    link_font.lfHeight = -15;
    link_font.lfWeight = FW_NORMAL;
    link_font.lfCharSet = DEFAULT_CHARSET;
    link_font.lfQuality = PROOF_QUALITY;
    std::strcpy(link_font.lfFaceName, "\xce\xa2\xc8\xed\xd1\xc5\xba\xda");  // 微软雅黑
    g_link_font = CreateFontIndirectA(&link_font);

    HWND above = HWND_TOP;
    // SetWindowPos puts each control just below the previous one, giving a top-to-bottom order of
    // 8, 7, …, 0.
    for (const int index : {8, 7, 6, 5, 4, 3, 2, 1, 0}) {
        SetWindowPos(controls[index], above, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        above = controls[index];
    }
    // SW_SHOWNA shows the controls without activating them, before the parent appears.
    for (HWND control : controls) ShowWindow(control, SW_SHOWNA);
    ShowWindow(window, SW_SHOW);
    SetFocus(controls[1]);

    MSG msg;
    // GetMessageA returns 0 for WM_QUIT and -1 on error; "> 0" ends the loop on both.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // The windows are already destroyed by now, so no label can still be using the font.
    DeleteObject(g_link_font);
    OleUninitialize();
    // Carries the 0 passed to PostQuitMessage.
    return static_cast<int>(msg.wParam);
}
