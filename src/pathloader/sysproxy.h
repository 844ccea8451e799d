#pragma once
// The proxy settings the machine already has, and the few environment helpers the connection
// dialog needs. Linux meaning: the "system proxy" is the desktop's proxy setting (GNOME, KDE) or
// the http_proxy environment variable; the default browser is the desktop's default web browser.
// None of these functions writes anything or shows anything; missing data gives an empty result.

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
// The user's "roaming" application data folder: $XDG_CONFIG_HOME, else ~/.config (not created).
std::string GetAppDataFolder();
// A unique, not yet existing file name in the temporary folder, prefix "TMP", ending in AExt.
std::string GetTempFileNameWithExt(const std::string& ext);
// The full path of the program the desktop opens the file with, or empty.
std::string FindAssociatedProgram(const std::string& AFileName);
// The desktop entry of the default web browser ("firefox.desktop"), as desktop programs ask for
// it: xdg-settings, else the handler of http links; empty when the desktop names none.
std::string GetDefaultBrowserDesktopId();
// The program of that entry (after an "env" and its settings), or empty.
std::string GetDefaultBrowserPath();
// The browser code for a browser program's path (first match in the table's order).
int BrowserCodeFromPath(const std::string& path);
// The code of the default browser's program, else of its entry's name (flatpak entries start
// another program).
int DetectDefaultBrowser();

// The desktop's own manual proxy (GNOME or KDE settings), or empty.
std::string GetDesktopProxy();
// The desktop's proxy, else the http_proxy variable, as host:port; empty when none.
std::string GetSystemProxy();
std::string GetOperaProxy();
// Firefox's manual proxy from the first profile; its profiles are in ~/.mozilla/firefox, or in the
// folders of a snap or flatpak install (the install the desktop opens is looked at first).
std::string GetFirefoxProxy();
std::string GetDefaultBrowserProxy();

// Firefox's manual HTTP proxy from the text of a prefs.js (exposed for tests).
std::string FirefoxProxyFromPrefs(const std::string& text);
// "http://user:pw@host:3128/" -> "host:3128".
std::string ProxyFromUrl(const std::string& url);

// Runs a program (searched in PATH) with an argument vector, no shell, and returns its standard
// output; empty when it cannot be started or fails.
std::string RunAndCapture(const std::vector<std::string>& args);

} // namespace quillor
