#pragma once
// The desktop agent's first start offers, once, to make the browsers trust its loopback CA (what
// `quillor-keys trust` does). The answer is remembered per CA in the user's state folder, so the
// question comes again only when a new CA has been made.

#include "platform/browser_trust.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QThread;

namespace quillor {

// <state>/trust-offered: the SHA-256 of the CA last offered.
std::filesystem::path TrustOfferStateFile();

// Whether to ask: the CA file is limited to the loopback names, certutil is there, and this CA
// has not been offered before.
bool TrustOfferDue(const std::filesystem::path& caFile, const std::filesystem::path& stateFile);
void RememberTrustOffer(
    const std::filesystem::path& caFile, const std::filesystem::path& stateFile);

// The result box's text, in Russian.
std::string DescribeTrustResult(const std::vector<platform::TTrustChange>& changes);

class TTrustOffer final : public QObject {
    Q_OBJECT
public:
    explicit TTrustOffer(
        std::filesystem::path stateFile = TrustOfferStateFile(), std::filesystem::path home = {});
    // Waits for trusting still at work.
    ~TTrustOffer() override;

    // Asks (without blocking the event loop) when it is due; the HTTPS port is named in the text.
    void OfferIfDue(const std::filesystem::path& caFile, int httpsPort);

    // For tests: the question or result box on screen, if any.
    QMessageBox* QuestionBox() const { return m_question; }
    QMessageBox* ResultBox() const { return m_result; }
    // Runs when the result box has been shown (tests wait for it).
    std::function<void()> OnResultShown;

private:
    std::filesystem::path m_stateFile;
    std::filesystem::path m_home;
    QPointer<QMessageBox> m_question;
    QPointer<QMessageBox> m_result;
    QThread* m_worker = nullptr;
    std::vector<platform::TTrustChange> m_changes;
    std::string m_error;

    void StartTrust(const std::filesystem::path& caFile);
    void ShowResult();
};

} // namespace quillor
