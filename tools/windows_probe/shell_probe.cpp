// Probe: the tray icon and the log window without Qt. Adds a notification-area icon
// (Shell_NotifyIconW, with the callback message the tray menu would use), creates a read-only
// rich-edit log window (Msftedit.dll, class RichEdit50W), appends coloured lines the way the
// activity log would, reads the text back and removes the icon.
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -mwindows shell_probe.cpp \
//       -o shell_probe.exe -lshell32 -luser32 -lgdi32
//   WINEPREFIX=... WINEDEBUG=-all xvfb-run -a wine64 shell_probe.exe   (writes probe.txt; windows
//   need a display under Wine, xvfb-run gives one)

#include <cstdio>
#include <string>
#include <windows.h>

#include <richedit.h>
#include <shellapi.h>

namespace {

constexpr UINT kTrayMessage = WM_APP + 100;
FILE* g_out = nullptr;

void Report(bool ok, const char* what)
{
    std::fprintf(g_out, "%-40s %s\n", what, ok ? "ok" : "FAILED");
}

void AppendLine(HWND edit, const std::wstring& text, COLORREF colour)
{
    const int end = GetWindowTextLengthW(edit);
    SendMessageW(edit, EM_SETSEL, end, end);
    CHARFORMAT2W format {};
    format.cbSize = sizeof format;
    format.dwMask = CFM_COLOR;
    format.crTextColor = colour;
    SendMessageW(edit, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    const std::wstring line = text + L"\r\n";
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    g_out = std::fopen("probe.txt", "w");
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"QuillorProbeMain";
    RegisterClassW(&windowClass);
    HWND main = CreateWindowExW(0, L"QuillorProbeMain", L"Quillor", WS_OVERLAPPEDWINDOW, 0, 0, 600,
        400, nullptr, nullptr, instance, nullptr);
    Report(main != nullptr, "main window");

    NOTIFYICONDATAW icon {};
    icon.cbSize = sizeof icon;
    icon.hWnd = main;
    icon.uID = 1;
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = kTrayMessage;
    icon.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wcscpy_s(icon.szTip, L"Quillor");
    Report(Shell_NotifyIconW(NIM_ADD, &icon), "Shell_NotifyIcon(NIM_ADD)");
    Report(RegisterWindowMessageW(L"TaskbarCreated") != 0, "RegisterWindowMessage(TaskbarCreated)");

    Report(LoadLibraryW(L"Msftedit.dll") != nullptr, "LoadLibrary(Msftedit.dll)");
    HWND edit = CreateWindowExW(0, MSFTEDIT_CLASS, L"",
        WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0, 600,
        400, main, nullptr, instance, nullptr);
    Report(edit != nullptr, "RichEdit50W log window");
    if (edit != nullptr) {
        SendMessageW(edit, EM_EXLIMITTEXT, 0, 16 * 1024 * 1024);
        AppendLine(edit, L"12:00:00 [1] GETCERTS: сертификаты прочитаны", RGB(0, 0, 0));
        AppendLine(edit, L"12:00:01 [2] SIGNSTRING: ошибка подписи", RGB(255, 0, 0));
        wchar_t text[512] = {};
        GETTEXTEX get {sizeof text, GT_DEFAULT, 1200, nullptr, nullptr};
        SendMessageW(
            edit, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get), reinterpret_cast<LPARAM>(text));
        Report(std::wstring(text).find(L"ошибка подписи") != std::wstring::npos, "lines read back");
        // The second line's colour.
        const int start = static_cast<int>(std::wstring(text).find(L"12:00:01"));
        SendMessageW(edit, EM_SETSEL, start + 1, start + 2);
        CHARFORMAT2W format {};
        format.cbSize = sizeof format;
        SendMessageW(edit, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
        Report(format.crTextColor == RGB(255, 0, 0), "error line red");
    }
    Report(Shell_NotifyIconW(NIM_DELETE, &icon), "Shell_NotifyIcon(NIM_DELETE)");
    DestroyWindow(main);
    std::fclose(g_out);
    return 0;
}
