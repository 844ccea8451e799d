#pragma once
// The proxy settings the machine already has, and the few environment helpers the connection
// dialog needs. On Linux the "system proxy" is the desktop's proxy setting (GNOME, KDE), the
// default browser the desktop's default web browser; on Windows they are the user's Internet
// settings and the handler of http links. Either way the http_proxy environment variable comes
// after. None of these functions writes anything or shows anything; missing data gives an empty
// result. Shared parts in sysproxy.cpp, the platform's in sysproxy_linux.cpp and
// sysproxy_windows.cpp.

#include <string>
#include <vector>

namespace quillor {

// Browser codes; they equal the tags of the dialog's proxy import menu.
enum TBrowserCode {
    bcInternetExplorer = 0,
    bcFirefox = 1,
    bcOpera = 2,
    bcChrome = 3,
    bcSafari = 4,
    bcOther = 5
};

// The program's module path; with FullPath false its file name without extension.
std::string GetAppModuleName(bool FullPath);
// The user's "roaming" application data folder: $XDG_CONFIG_HOME, else ~/.config; on Windows
// the RoamingAppData folder (not created).
std::string GetAppDataFolder();
// The user's documents folder: xdg-user-dir's DOCUMENTS, else ~/Documents; on Windows the
// Documents known folder.
std::string GetUserDocumentsFolder();
// A unique, not yet existing file name in the temporary folder, prefix "TMP", ending in AExt.
std::string GetTempFileNameWithExt(const std::string& ext);
// The full path of the program the desktop opens the file with, or empty.
std::string FindAssociatedProgram(const std::string& AFileName);
// The desktop entry of the default web browser ("firefox.desktop"), as desktop programs ask for
// it: xdg-settings, else the handler of http links; empty when the desktop names none. On
// Windows the programmatic identifier of the http handler ("FirefoxURL-...", "ChromeHTML").
std::string GetDefaultBrowserDesktopId();
// The program of that entry (after an "env" and its settings), or empty.
std::string GetDefaultBrowserPath();
// The browser code for a browser program's path (first match in the table's order).
int BrowserCodeFromPath(const std::string& path);
// The code of the default browser's program, else of its entry's name (flatpak entries start
// another program).
int DetectDefaultBrowser();

// The desktop's own manual proxy (GNOME or KDE settings; on Windows the user's Internet
// settings), or empty.
std::string GetDesktopProxy();
// The desktop's proxy, else the http_proxy variable, as host:port; empty when none.
std::string GetSystemProxy();
std::string GetOperaProxy();
// Firefox's manual proxy from the first profile; its profiles are in ~/.mozilla/firefox, or in the
// folders of a snap or flatpak install (the install the desktop opens is looked at first); on
// Windows in RoamingAppData's Mozilla\Firefox.
std::string GetFirefoxProxy();
std::string GetDefaultBrowserProxy();

// Firefox's manual HTTP proxy from the text of a prefs.js (exposed for tests).
std::string FirefoxProxyFromPrefs(const std::string& text);
// The HTTP proxy of a Windows proxy list ("host:3128", "http=host:3128;https=other:443"): the
// entry for http, else the first entry that names no scheme; empty when there is neither.
std::string ProxyFromProxyList(const std::string& list);
// "http://user:pw@host:3128/" -> "host:3128".
std::string ProxyFromUrl(const std::string& url);

// Runs a program (searched in PATH) with an argument vector, no shell, and returns its standard
// output; empty when it cannot be started or fails.
std::string RunAndCapture(const std::vector<std::string>& args);

} // namespace quillor
