#include "signer/signed.h"

#include "common/files.h"
#include "common/text.h"
#include "engine/simplesignverify.h"

#include <iterator>
#include <stdexcept>

namespace quillor {

namespace {

constexpr const char* kAbout = "Quillor: интерактивная подпись с выбором сертификата";

// The timer counts while a dialog is open.
class TDialogTime {
public:
    explicit TDialogTime(TTickTimer* timer)
        : m_timer(timer)
    {
        if (m_timer != nullptr) {
            m_timer->DialogOpened();
        }
    }
    ~TDialogTime()
    {
        if (m_timer != nullptr) {
            m_timer->DialogClosed();
        }
    }
    TDialogTime(const TDialogTime&) = delete;
    TDialogTime& operator=(const TDialogTime&) = delete;

private:
    TTickTimer* m_timer;
};

} // namespace

TTickTimer::TTickTimer(TClock clock)
    : m_clock(std::move(clock))
{
}

void TTickTimer::Stop()
{
    DialogClosed();
    m_enabled = false;
}

void TTickTimer::DialogOpened()
{
    if (m_enabled && !m_dialogOpen) {
        m_dialogOpen = true;
        m_openedAt = m_clock();
    }
}

void TTickTimer::DialogClosed()
{
    if (m_dialogOpen) {
        m_elapsed += m_clock() - m_openedAt;
        m_dialogOpen = false;
    }
}

std::int64_t TTickTimer::Ticks() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_elapsed).count();
}

TSignED::TSignED(std::string name)
    : Name(std::move(name))
    , m_about(kAbout)
    , m_containerInfo(std::make_unique<TContainerInfo>())
    , m_clock([] { return std::chrono::steady_clock::now(); })
{
}

TSignED::~TSignED() = default;

void TSignED::SetAbout(const std::string&)
{
    m_about = kAbout;
}

void TSignED::SetContainerNameAsContId(const std::string& value)
{
    if (m_containerInfo && m_containerNameAsContId != m_containerInfo->ContainerName()) {
        m_containerInfo.reset();
    }
    m_containerNameAsContId = value;
}

void TSignED::CheckSimpleSignVerify() const
{
    if (SimpleSignVerify == nullptr) {
        throw std::runtime_error(Name + ": Не заданно свойство SimpleSignVerify ");
    }
}

ISignerDialogs& TSignED::RequireDialogs() const
{
    if (Dialogs == nullptr) {
        throw std::runtime_error(Name + ": окна выбора сертификата и ввода пароля недоступны");
    }
    return *Dialogs;
}

bool TSignED::ChooseSigner()
{
    TContainerList list;
    SimpleSignVerify->GetContainerList(list, coListWithCert);
    if (list.Count() == 0) {
        throw std::runtime_error(
            "Нет ни одного подходящего сертификата.\r\nЕсли у вас есть носитель ключевой "
            "информации, вставьте его в USB-порт компьютера.\r\nЕсли носителя нет, убедитесь, что "
            "CryptoService запущен и повторите операцию");
    }
    std::size_t index = 0;
    if (list.Count() > 1) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < list.Count(); ++i) {
            const auto* info = list.Object(i);
            names.push_back(info->ProviderType() == CRYPTOSERVICE_PROVIDER_TYPE
                    ? info->ContainerName()
                    : info->CertData().CertName);
        }
        int selected = -1;
        bool chosen = false;
        {
            TDialogTime open(m_timer);
            chosen = RequireDialogs().ChooseSigner(names, selected);
        }
        if (!chosen) {
            return false;
        }
        if (selected < 0 || static_cast<std::size_t>(selected) >= list.Count()) {
            return false; // closed with OK but nothing chosen
        }
        index = static_cast<std::size_t>(selected);
    }
    // The taken container is stored without the setter's rule.
    m_containerNameAsContId = list.Object(index)->ContainerName();
    m_containerInfo = std::make_unique<TContainerInfo>(*list.Object(index));
    return true;
}

bool TSignED::AskPassword(const std::string& containerName)
{
    std::string typed;
    bool entered = false;
    {
        TDialogTime open(m_timer);
        entered = RequireDialogs().EnterPassword(
            "Введите пароль для доступа к контейнеру \"" + containerName + "\"", typed);
    }
    if (!entered) {
        return false;
    }
    // What the 8-bit code page holds of it.
    Password = AnsiToUtf8(Utf8ToAnsi(typed));
    return true;
}

bool TSignED::SignStream(const std::string& msText, std::string& msSignature,
    TCertInfo& CertificateInfo, TDateTime dtSigningTime)
{
    CheckSimpleSignVerify();
    TTickTimer timer(m_clock);
    if (dtSigningTime != 0) {
        timer.Start();
    }
    m_timer = &timer;
    struct TForgetTimer {
        TTickTimer*& Timer;
        ~TForgetTimer() { Timer = nullptr; }
    } forget {m_timer};
    if (!SilentMode) {
        if (!ChooseSigner()) {
            return false;
        }
        if (m_containerInfo->IsPasswordSet() && !AskPassword(m_containerInfo->ContainerName())) {
            return false;
        }
    }
    if (Trim(m_containerNameAsContId).empty()) {
        throw std::runtime_error("Не задано имя контейнера.");
    }
    if (!m_containerInfo) {
        m_containerInfo = std::make_unique<TContainerInfo>();
    }
    if (m_containerInfo->ProviderType() != CRYPTOSERVICE_PROVIDER_TYPE
        && m_containerNameAsContId != m_containerInfo->ContainerName()) {
        auto found = std::make_unique<TContainerInfo>();
        SimpleSignVerify->GetContainerInfo(
            m_containerNameAsContId, *found, m_containerInfo->ProviderType());
        m_containerInfo = std::move(found);
    }
    timer.Stop();
    const TDateTime signingTime
        = dtSigningTime != 0 ? dtSigningTime + static_cast<double>(timer.Ticks()) / 86400 : 0;
    SimpleSignVerify->SignByCont(
        m_containerInfo.get(), Password, msText, msSignature, &CertificateInfo, signingTime);
    return true;
}

bool TSignED::SignBuffer(const std::string& msText, std::string& msSignature,
    TCertInfo& CertificateInfo, TDateTime dtSigningTime)
{
    return SignStream(msText, msSignature, CertificateInfo, dtSigningTime);
}

bool TSignED::SignFile(const std::string& sFileName, std::string& msSignature,
    TCertInfo& CertificateInfo, TDateTime dtSigningTime)
{
    CheckSimpleSignVerify();
    auto read = ReadWholeFile(sFileName);
    if (!read) {
        throw std::runtime_error("Выполнение операции невозможно, т.к. файл " + sFileName
            + " используется другим процессом.");
    }
    std::string content = std::move(*read);
    return SignStream(content, msSignature, CertificateInfo, dtSigningTime);
}

} // namespace quillor
