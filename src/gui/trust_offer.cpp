/*
 * Offers to add the program's CA certificate to the browsers' trusted ones and reports the
 * outcome. OfferIfDue checks whether an offer is due, records it and opens a question box; Yes
 * leads to StartTrust, which does the work on a worker thread. When the thread finishes,
 * ShowResult turns the collected changes or the error into a log entry and a message box. The
 * worker fills m_changes and m_error, and ShowResult reads them only after waiting for it.
 */
#include "gui/trust_offer.h"

#include "app/form_main.h"
#include "app/log.h"
#include "common/private_files.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "platform/loopback_tls.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// A missing or unreadable file gives an empty string. TrustOfferDue relies on this: without a
// certificate there is nothing to offer, and without a state file no offer was made yet.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A Chromium database without a variant stands for both browsers; with a variant X the name
// becomes "Chromium (X)".
std::string DatabaseName(const platform::TNssDatabase& database)
{
    std::string name = database.Browser == platform::bkChromium
        ? std::string(database.Variant.empty() ? "Chromium и Chrome" : "Chromium")
        : "Firefox, профиль «" + database.Name + "»";
    if (!database.Variant.empty()) {
        name += " (" + database.Variant + ")";
    }
    return name;
}

} // namespace

fs::path TrustOfferStateFile()
{
    return UserStateDir() / "trust-offered";
}

bool TrustOfferDue(const fs::path& caFile, const fs::path& stateFile)
{
    const std::string ca = ReadFile(caFile);
    if (ca.empty() || platform::LoopbackCaProblem(ca) || !ProgramOnPath("certutil")) {
        return false;
    }
    // Trim removes the newline written by RememberTrustOffer. The state holds the certificate's
    // fingerprint, so a renewed CA is offered again.
    return Trim(ReadFile(stateFile)) != platform::CertificateSha256(ca);
}

void RememberTrustOffer(const fs::path& caFile, const fs::path& stateFile)
{
    std::error_code ec;
    // Errors are ignored here: if the state cannot be stored, the offer is simply due again at the
    // next check.
    CreatePrivateFolders(stateFile.parent_path(), ec);
    std::ofstream(stateFile, std::ios::trunc)
        << platform::CertificateSha256(ReadFile(caFile)) << "\n";
}

std::string DescribeTrustResult(const std::vector<platform::TTrustChange>& changes)
{
    std::string text;
    bool firefox = false;
    for (const platform::TTrustChange& change : changes) {
        text += DatabaseName(change.Database) + ": ";
        switch (change.Outcome) {
        case platform::toAdded:
            text += "добавлен в доверенные";
            // Only a Firefox database that has just gained the certificate calls for the restart
            // advice; one that already trusted it does not.
            firefox = firefox || change.Database.Browser == platform::bkFirefox;
            break;
        case platform::toAlreadyTrusted:
            text += "уже был доверенным";
            break;
        case platform::toRemoved:
            text += "удалён из доверенных";
            break;
        case platform::toNotPresent:
            text += "не был доверенным";
            break;
        case platform::toSkipped:
            text += "пропущен: нет базы сертификатов (запустите Firefox один раз и выполните "
                    "quillor-keys trust)";
            break;
        case platform::toFailed:
            text += "ошибка: " + change.Detail;
            break;
        }
        text += "\n";
    }
    if (firefox) {
        text += "\nПерезапустите Firefox, если он открыт.\n";
    }
    return text;
}

// An empty home selects the user's own home folder.
TTrustOffer::TTrustOffer(fs::path stateFile, fs::path home)
    : m_stateFile(std::move(stateFile))
    , m_home(home.empty() ? UserHomeDir() : std::move(home))
{
}

TTrustOffer::~TTrustOffer()
{
    // The worker writes to members of this object, so destruction blocks until it has ended.
    if (m_worker != nullptr) {
        m_worker->wait();
        delete m_worker;
    }
    // The boxes delete themselves when closed; data() is then null and delete does nothing.
    delete m_question.data();
    delete m_result.data();
}

void TTrustOffer::OfferIfDue(const fs::path& caFile, int httpsPort)
{
    if (!TrustOfferDue(caFile, m_stateFile)) {
        return;
    }
    // Asked once, whatever the answer: quillor-keys trust does it later.
    RememberTrustOffer(caFile, m_stateFile);
    const std::string text
        = "Чтобы веб-страницы обращались к программе по защищённому соединению (https://127.0.0.1:"
        + std::to_string(httpsPort)
        + ") без предупреждений, сертификат её центра сертификации можно добавить в доверенные "
          "браузеров Chromium, Chrome и Firefox этого пользователя. Этот центр может подтверждать "
          "только адреса 127.0.0.1 и localhost.\n\nДобавить сертификат в доверенные? Позже это "
          "можно сделать командой quillor-keys trust.";
    m_question = new QMessageBox(QMessageBox::Question, QString::fromUtf8(kFormCaption),
        QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No);
    m_question->setAttribute(Qt::WA_DeleteOnClose);
    // The box is answered after this method has returned, so caFile is captured by copy.
    connect(m_question, &QMessageBox::buttonClicked, this, [this, caFile](QAbstractButton* button) {
        if (m_question && m_question->standardButton(button) == QMessageBox::Yes) {
            StartTrust(caFile);
        } else {
            WriteLog(lkInfo, "сертификат программы не добавлен в доверенные браузеров");
        }
    });
    m_question->open();
}

void TTrustOffer::StartTrust(const fs::path& caFile)
{
    // A run is already under way; ShowResult clears the pointer when it ends.
    if (m_worker != nullptr) {
        return;
    }
    // certutil runs several times: not on the thread that serves the windows and the log.
    m_worker = QThread::create([this, caFile] {
        try {
            m_changes = platform::TBrowserTrust(m_home).Trust(caFile);
        } catch (const std::exception& e) {
            // An exception must not leave the thread function, so its text is kept for ShowResult.
            m_error = e.what();
        }
    });
    // The receiver lives on the thread that created it, so the slot is queued there and may open
    // windows.
    connect(m_worker, &QThread::finished, this, &TTrustOffer::ShowResult);
    m_worker->start();
}

void TTrustOffer::ShowResult()
{
    // The finished signal comes slightly before the thread has really ended, and deleting a
    // running QThread aborts the program.
    m_worker->wait();
    delete m_worker;
    m_worker = nullptr;
    // One failed database is enough: added to Chromium but failed for Firefox gives a warning,
    // with both lines in the text. A skipped database does not count as a failure.
    bool failed = !m_error.empty();
    for (const auto& change : m_changes) {
        failed = failed || change.Outcome == platform::toFailed;
    }
    std::string text = m_error.empty() ? DescribeTrustResult(m_changes) : m_error;
    if (failed) {
        WriteLog(lkError, "не удалось добавить сертификат программы в доверенные браузеров");
        text += "\nПовторить можно командой quillor-keys trust.";
    } else {
        WriteLog(lkSuccess, "сертификат программы добавлен в доверенные браузеров");
    }
    m_result = new QMessageBox(failed ? QMessageBox::Warning : QMessageBox::Information,
        QString::fromUtf8(kFormCaption), QString::fromStdString(text), QMessageBox::Ok);
    m_result->setAttribute(Qt::WA_DeleteOnClose);
    m_result->open();
    if (OnResultShown) {
        OnResultShown();
    }
}

} // namespace quillor
