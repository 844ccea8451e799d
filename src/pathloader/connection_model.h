#pragma once
// The state of the connection dialog without its widgets: the three modes, status texts, heights,
// advice, proxy import and the support report. The Qt dialog and the headless stand-in both drive
// it, so what the user sees is decided in one place.

#include "pathloader/pathloader.h"
#include "pathloader/sysproxy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillor {

struct TAdviceLine {
    std::string Text;
    int BoldChars = 0; // leading characters shown bold
};

struct TProxyImportItem {
    int Tag = 0;
    bool Visible = false;
    std::string Caption;
};

class TPathLoaderConnectionModel {
public:
    // Heights as designed: status plus buttons, advice panel, proxy panel.
    static constexpr int kAlwaysVisiblePartHeight = 64 + 49;
    static constexpr int kTipsHeight = 228;
    static constexpr int kProxyHeight = 127;
    static constexpr int kClientWidth = 420;

    void Init(const TPathLoaderConnectionArgs& args, const std::string& AProxy,
        const std::string& AProxyUserName, const std::string& AProxyPassword,
        const std::string& systemProxy, const std::string& defaultProxy, int browserCode);

    void SetShowMode(int mode);
    int ShowMode() const { return m_showMode; }
    bool InProcess() const { return m_inProcess; }
    const std::string& StatusMessage() const { return m_statusMessage; }
    int ErrorCode() const { return m_errorCode; }
    const std::string& ErrorMessage() const { return m_errorMessage; }
    const std::string& Caption() const { return m_args.Caption; }
    const std::vector<std::string>& PathLoaderURL() const { return m_pathLoaderURL; }
    const std::string& SystemProxy() const { return m_systemProxy; }
    const std::string& DefaultProxy() const { return m_defaultProxy; }
    bool AllowSetProxy() const { return m_args.AllowSetProxy; }

    bool ConnectingPictureVisible() const { return m_showMode == 0; }
    bool AbortedPictureVisible() const { return m_showMode == 1; }
    bool ErrorPictureVisible() const { return m_showMode == 2; }
    bool AbortButtonVisible() const { return m_showMode == 0; }
    bool RetryButtonVisible() const { return m_showMode != 0; }
    bool ProxyEnabled() const
    {
        return m_showMode != 0 && m_args.AllowSetProxy && m_errorCode != -1;
    }
    bool TipsVisible() const { return m_showMode == 2; }
    bool ProxyVisible() const { return m_showMode != 0 && m_args.AllowSetProxy; }
    int ClientHeight() const;
    const std::vector<TAdviceLine>& Advice() const { return m_advice; }

    // The delay before the first attempt, in milliseconds.
    int TimerIntervalMs() const;

    // The proxy fields as the user edits them.
    std::string ServerText;
    std::string UserText;
    std::string PasswordText;
    // The proxy handed to the loader: empty when the field shows the system proxy.
    std::string ProxyForLoader() const;

    std::vector<TProxyImportItem> ProxyImportItems() const;
    void ImportProxy(int tag);

    struct TAttempt {
        std::uint64_t Id = 0;
        TPathLoaderAttemptInput Input;
    };
    // Starts an attempt: clears the answer and the error; the id tells its reports from stale ones.
    TAttempt BeginAttempt();
    // True when the report belongs to the running attempt (the dialog then closes with OK, or
    // shows the error); false for a report of an abandoned attempt, which is dropped.
    bool OnAnswer(std::uint64_t id, const std::string& menuList, const std::string& pathList);
    bool OnFailure(std::uint64_t id, const std::string& message, int code);
    // "Прервать": the running attempt is abandoned, mode 1.
    void Abort();
    // The close button: the running attempt is abandoned, the mode stays.
    void Abandon();
    bool Answered() const { return m_answered; }

    // The dialog's outcome as ShowPathLoaderConnection returns it.
    bool Finish(bool modalOk, std::string& AProxy, std::string& AProxyUserName,
        std::string& AProxyPassword, std::string& menuList, std::string& pathList,
        std::string& AErrorMessage) const;

    // The link with the support report appended for a mailto link; other links unchanged.
    std::string LinkToOpen(
        const std::string& link, const std::string& nowText, const std::string& appName) const;

    // The new top edge that keeps the dialog's vertical centre after a height change, kept within
    // the work area.
    static int CentredTop(
        int currentTop, int oldHeight, int newHeight, int workTop, int workBottom);

private:
    void BuildAdvice();

    TPathLoaderConnectionArgs m_args;
    std::vector<std::string> m_pathLoaderURL;
    std::string m_systemProxy;
    std::string m_defaultProxy;
    int m_browserCode = bcOther;
    int m_showMode = 0;
    bool m_inProcess = false;
    bool m_answered = false;
    std::string m_statusMessage;
    int m_errorCode = 0;
    std::string m_errorMessage;
    std::string m_menuList;
    std::string m_pathList;
    std::uint64_t m_attemptId = 0;
    std::vector<TAdviceLine> m_advice;
};

// The choice dialog's geometry: client height for n captions and the i-th button's rectangle.
struct TChoiceGeometry {
    static constexpr int kDesignedClientWidth = 330;
    static constexpr int kDesignedClientHeight = 141;
    static constexpr int kButtonLeft = 16;
    static constexpr int kButtonTop = 24;
    static constexpr int kButtonWidth = 265;
    static constexpr int kButtonHeight = 25;
    static constexpr int kSpacing = 40;
    static int ClientHeight(int count) { return kDesignedClientHeight + kSpacing * (count - 2); }
    static int ButtonTopFor(int index) { return kButtonTop + index * kSpacing; }
};

} // namespace quillor
