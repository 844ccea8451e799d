#include "app/form_main.h"

#include "app/log.h"
#include "app/password_throttle.h"
#include "app/peer_gate.h"
#include "app/settings_file.h"
#include "app/tls_setup.h"
#include "common/file_trust.h"
#include "common/folders.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "common/version.h"

#include <stdexcept>

namespace quillor {

TTlsFiles ResolveTlsFiles(const std::filesystem::path& exeDir, const std::filesystem::path& dataDir)
{
    std::error_code ec;
    const std::filesystem::path folder
        = std::filesystem::exists(exeDir / "hostcert.cer", ec) ? exeDir : dataDir;
    return {folder / "hostcert.cer", folder / "hostcertinter.cer", folder / "hostkey.pem"};
}

TFormMain::TFormMain(IShellUI& shell, TCommandLine commandLine)
    : m_shell(shell)
    , m_commandLine(std::move(commandLine))
    , m_log(std::make_unique<TActivityLog>(&shell, DailyLogFolder()))
{
    SetLogSink(m_log.get());
    // Settings, providers files and libraries that are not used, and why, are errors in the log.
    SetUntrustedFileReporter([](const std::string& reason) { WriteLog(lkError, reason); });
    m_shell.SetCaption(m_caption, kFormCaption);
}

TFormMain::~TFormMain()
{
    Shutdown();
    SetUntrustedFileReporter(nullptr);
    SetLogSink(nullptr);
}

bool TFormMain::FormCreate()
{
    m_startupErrorTitle = "Ошибка инициализации";
    try {
        // Settings: opened by the bare file name, relative to the working directory; without one
        // there, the user's own file in the config folder.
        m_settings = ReadSettings(SettingsFilePath());
        FbDebugMode = m_settings.DebugMode;
        FbCheckUpdate = m_settings.CheckUpdate;
        SetDebugMode(FbDebugMode);
        Utf8ToAnsi("?", m_settings.CodePage); // an unknown code page fails here, not on a request
        SetAnsiCodePage(m_settings.CodePage);

        WriteDebugLog(lkInfo, "получение версии клиента");
        std::string version;
        if (GetVersionInfoValue("FileVersion", version)) {
            m_caption = std::string(kFormCaption) + " (версия " + version + ")";
        }
        m_shell.SetCaption(m_caption, kFormCaption);

        // The program's own formats (decimal comma, dd.mm.yyyy, h:mm:ss) are fixed patterns of the
        // log file writer and the TIMESTAMP parser.
        WriteDebugLog(lkInfo, "получение локальных настроек форматирования");

        WriteDebugLog(lkInfo, "конфигурирование подсистемы проверки обновлений");

        WriteDebugLog(lkInfo, "подготовка к работе через SSL");
        m_tlsFiles = ResolveTlsFiles(ExecutableDir(), UserDataDir());
        PrepareLoopbackTlsFiles(m_tlsFiles.Certificate, UserDataDir());

        WriteDebugLog(lkInfo, "установка настроек слушателя");
        TServerOptions options;
        options.Ports = {m_commandLine.HttpPort, m_commandLine.HttpsPort};
        options.DefaultPort = m_commandLine.HttpsPort;
        options.KeepAlive = true;
        options.ServerSoftware = "Quillor v." + version;
        options.ReadTimeout = m_commandLine.ReadTimeout;
        options.IdleTimeout = m_commandLine.IdleTimeout;
        options.BodyLimit = m_settings.MaxBodyMb * 1024 * 1024;
        options.MaxConnections = m_settings.MaxConnections;
        options.BodyMemory = m_settings.MaxBodyMemoryMb * 1024 * 1024;
        options.AllowedHosts = m_settings.AllowedHosts;
        m_origins = MakeOriginGate();
        options.Origins = m_origins;
        options.OnRefused = [](const std::string& reason) { WriteLog(lkWarning, reason); };
        options.OnAcceptError = [](const std::string& reason) { WriteLog(lkError, reason); };
        options.AdmitPeer
            = OwnUserOnly([](const std::string& reason) { WriteLog(lkWarning, reason); });
        options.DigestedParameter = DigestedParameterOf;

        TRequestEnvironment environment;
        environment.CanClose = &FbCanClose;
        environment.Quit = [this] { m_shell.Quit(); };
        environment.CheckUpdate = FbCheckUpdate;
        environment.DefaultPort = options.DefaultPort;
        environment.UpdateChecks = Components.UpdateChecks.get();
        environment.CertificateSource = Components.CertificateSource.get();
        environment.Bodies = &CommandBodies;
        environment.Clock = Clock;
        m_handler = std::make_unique<TRequestHandler>(std::move(environment));
        m_server = std::make_unique<THttpServer>(
            options, [handler = m_handler.get()](THttpRequest&& request, THttpResponse& response) {
                return handler->Start(std::move(request), response);
            });

        WriteDebugLog(lkInfo, "запуск слушателя");
        try {
            m_server->Start(m_tlsFiles);
        } catch (const std::exception& e) {
            m_shell.HideTrayIcon();
            m_startupErrorTitle = "Не удалось открыть порт " + std::to_string(options.DefaultPort);
            throw std::runtime_error(m_startupErrorTitle + " (" + e.what() + ")");
        }
        WriteLog(lkSuccess, "порт успешно открыт");
        return true;
    } catch (const std::exception& e) {
        WriteLog(lkError, e.what());
        m_shell.ShowStartupError(ExecutableName() + ": " + ToLowerUtf8(m_startupErrorTitle),
            m_startupErrorTitle + ". " + e.what());
        return false;
    }
}

// The person's answers live beside the agent's other files of this user (user-only rights). The
// question goes to the main thread without waiting; a loop thread never waits for it.
std::shared_ptr<TOriginGate> TFormMain::MakeOriginGate()
{
    TOriginGate::TAsk ask;
    if (OriginPrompt) {
        ask = [prompt = OriginPrompt](const std::string& origin, TOriginGate::TAnswer answer) {
            auto shared = std::make_shared<TOriginGate::TAnswer>(std::move(answer));
            const bool posted = TMainThread::TryPost([prompt, origin, shared] {
                bool allowed = false;
                try {
                    allowed = prompt->AskOriginAccess(origin);
                } catch (const std::exception& e) {
                    WriteLog(
                        lkError, "не удалось спросить о доступе сайта " + origin + ": " + e.what());
                    (*shared)(std::nullopt);
                    return;
                }
                WriteLog(lkInfo,
                    "сайт " + origin + (allowed ? ": доступ разрешён" : ": доступ запрещён"));
                (*shared)(allowed);
            });
            if (!posted) {
                (*shared)(std::nullopt); // the program ends
            }
        };
    }
    auto gate = std::make_shared<TOriginGate>(
        m_settings.AllowedOrigins, UserDataDir() / "origins.txt", std::move(ask));
    if (const std::string error = gate->StoreError(); !error.empty()) {
        WriteLog(lkWarning, "разрешения сайтов: " + error);
    }
    return gate;
}

void TFormMain::ForgetOrigins()
{
    if (!m_origins) {
        return;
    }
    m_origins->Forget();
    if (const std::string error = m_origins->StoreError(); !error.empty()) {
        WriteLog(lkError, "разрешения сайтов: " + error);
    } else {
        WriteLog(lkInfo, "разрешения сайтов забыты: каждый сайт будет спрошен снова");
    }
}

void TFormMain::PopupItemCloseClick()
{
    FbCanClose = true;
    m_shell.Quit();
}

void TFormMain::ProcessMessageEndSession()
{
    FbCanClose = true;
    m_shell.Quit();
}

bool TFormMain::Shutdown()
{
    FbCanClose = true;
    if (Components.PasswordThrottle) {
        Components.PasswordThrottle->Stop(); // requests waiting after a wrong password give up
    }
    if (!m_server) {
        return true;
    }
    // The loop has ended: requests still in flight log without the view from here on, and work
    // for the main thread is refused to them.
    TMainThread::end();
    m_log->DetachView();
    return m_server->Stop();
}

} // namespace quillor
