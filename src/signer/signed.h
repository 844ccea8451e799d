#pragma once
// TSignED: interactive signing. The user picks the signing certificate in a chooser and types
// the container password in a prompt, then the engine signs; in silent mode it signs with the
// container named in ContainerNameAsContId and the password in Password, without dialogs.
#include "common/datetime.h"
#include "engine/certinfo.h"
#include "engine/containerinfo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillor {

class TSimpleSignVerify;

// The two dialogs of TSignED. The Qt implementation shows modal windows on the main thread;
// tests answer them directly.
class ISignerDialogs {
public:
    virtual ~ISignerDialogs() = default;
    // The certificate chooser with the names in list order: true on OK with the chosen index.
    virtual bool ChooseSigner(const std::vector<std::string>& names, int& selectedIndex) = 0;
    // The password prompt with its caption: true on OK with the typed text (UTF-8).
    virtual bool EnterPassword(const std::string& caption, std::string& password) = 0;
};

// A one-second timer that counts its ticks while it runs and a dialog is open: the whole seconds
// spent in the dialogs between start and stop. The clock can be replaced (tests).
class TTickTimer {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    explicit TTickTimer(TClock clock);
    void Start() { m_enabled = true; }
    void Stop();
    void DialogOpened();
    void DialogClosed();
    std::int64_t Ticks() const;

private:
    TClock m_clock;
    bool m_enabled = false;
    bool m_dialogOpen = false;
    std::chrono::steady_clock::time_point m_openedAt;
    std::chrono::steady_clock::duration m_elapsed {};
};

class TSignED {
public:
    explicit TSignED(std::string name = "SignED");
    ~TSignED();
    TSignED(const TSignED&) = delete;
    TSignED& operator=(const TSignED&) = delete;

    std::string Name;

    const std::string& About() const { return m_about; }
    // Writing restores the fixed text.
    void SetAbout(const std::string& value);

    // The container password (text the 8-bit code page can hold).
    std::string Password;
    bool SilentMode = false;
    TSimpleSignVerify* SimpleSignVerify = nullptr;
    ISignerDialogs* Dialogs = nullptr;

    const std::string& ContainerNameAsContId() const { return m_containerNameAsContId; }
    // Drops the held container description when the previous name is not the held one's.
    void SetContainerNameAsContId(const std::string& value);
    // The held container description (null when none).
    const TContainerInfo* ContainerInfo() const { return m_containerInfo.get(); }

    // Signs the bytes of msText into msSignature. False when the user cancelled a dialog.
    // A non-zero signing time is advanced by the whole seconds spent in the dialogs.
    bool SignBuffer(const std::string& msText, std::string& msSignature, TCertInfo& CertificateInfo,
        TDateTime dtSigningTime);
    // Loads the file and signs its bytes.
    bool SignFile(const std::string& sFileName, std::string& msSignature,
        TCertInfo& CertificateInfo, TDateTime dtSigningTime);

    // The clock of the dialog timer (tests).
    void SetClock(TTickTimer::TClock clock) { m_clock = std::move(clock); }

private:
    void CheckSimpleSignVerify() const;
    bool ChooseSigner();
    bool AskPassword(const std::string& containerName);
    bool SignStream(const std::string& msText, std::string& msSignature, TCertInfo& CertificateInfo,
        TDateTime dtSigningTime);
    ISignerDialogs& RequireDialogs() const;

    std::string m_about;
    std::string m_containerNameAsContId;
    std::unique_ptr<TContainerInfo> m_containerInfo;
    TTickTimer::TClock m_clock;
    TTickTimer* m_timer = nullptr; // the running signing's timer
};

} // namespace quillor
