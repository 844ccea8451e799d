#pragma once
// TFormMain: the main window's core. Owns the listener, the activity log, the request envelope and
// the components; runs the start-up sequence (FormCreate) and the shut-down.

#include "app/activity_log.h"
#include "app/commands.h"
#include "app/components.h"
#include "app/http_server.h"
#include "app/origin_gate.h"
#include "app/request_handler.h"
#include "app/settings.h"
#include "app/ui.h"
#include "common/datetime.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillor {

// The software identifier handed to the address loader and the update component.
constexpr const char* kSoftwareID = "{222FEEC5-36B2-48B4-9124-3E1F4ABEA7E0}";
constexpr const char* kFormCaption = "Клиент для создания ЭЦП - Zarvel";

// The TLS files: beside the executable when "hostcert.cer" is there, else all three from the
// user's data folder (Zarvel/Quillor), whether or not they exist.
TTlsFiles ResolveTlsFiles(
    const std::filesystem::path& exeDir, const std::filesystem::path& dataDir);

class TFormMain {
public:
    TFormMain(IShellUI& shell, TCommandLine commandLine);
    ~TFormMain();

    // The start-up sequence; false after a failure (already logged and shown).
    bool FormCreate();
    // Tray "Закрыть" (also SIGTERM, SIGINT): shut down without a question.
    void PopupItemCloseClick();
    // The desktop session ends.
    void ProcessMessageEndSession();
    // Tray "Забыть разрешения сайтов": every page the person allowed or denied is asked again.
    void ForgetOrigins();
    // After the message loop: stop the listener (open requests get a few seconds to finish),
    // detach the log view. False when requests were abandoned: their threads may still reach the
    // components, the log and the engine, so these must not be taken down (the process ends).
    bool Shutdown();

    IShellUI& Shell() { return m_shell; }
    const TCommandLine& CommandLine() const { return m_commandLine; }
    const TSettings& Settings() const { return m_settings; }
    const TTlsFiles& TlsFiles() const { return m_tlsFiles; }
    std::string Caption() const { return m_caption; }
    // The listener (null before FormCreate's step 7); the security-package check reloads its TLS
    // files through it.
    THttpServer* HTTPServer() { return m_server.get(); }
    TRequestHandler* RequestHandler() { return m_handler.get(); }

    std::atomic<bool> FbCanClose {false};
    bool FbDebugMode = false;
    bool FbCheckUpdate = true;

    // Components (created before FormCreate) and the command bodies.
    TAppComponents Components;
    TCommandBodies CommandBodies;
    // The clock of the update gate (tests replace it).
    std::function<TDateTime()> Clock = NowLocal;
    // Who is asked about pages of origins not listed in allowedorigins; null (headless): nobody,
    // and such pages are refused. Set before FormCreate.
    std::shared_ptr<IOriginPrompt> OriginPrompt;
    // The pages' gate (null before FormCreate).
    std::shared_ptr<TOriginGate> OriginGate() const { return m_origins; }

private:
    IShellUI& m_shell;
    TCommandLine m_commandLine;
    TSettings m_settings;
    TTlsFiles m_tlsFiles;
    std::string m_caption = kFormCaption;
    std::shared_ptr<TOriginGate> MakeOriginGate();
    std::string m_startupErrorTitle;
    std::unique_ptr<TActivityLog> m_log;
    std::shared_ptr<TOriginGate> m_origins;
    std::unique_ptr<TRequestHandler> m_handler;
    std::unique_ptr<THttpServer> m_server;
};

} // namespace quillor
