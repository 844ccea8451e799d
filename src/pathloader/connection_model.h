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
    std::string text;
    int boldChars = 0; // leading characters shown bold
};

struct TProxyImportItem {
    int tag = 0;
    bool visible = false;
    std::string caption;
};

class TPathLoaderConnectionModel {
public:
    // Heights as designed: status plus buttons, advice panel, proxy panel.
    static constexpr int AlwaysVisiblePartHeight = 64 + 49;
    static constexpr int TipsHeight = 228;
    static constexpr int ProxyHeight = 127;
    static constexpr int ClientWidth = 420;

    void Init(const TPathLoaderConnectionArgs& AArgs, const std::string& AProxy,
        const std::string& AProxyUserName, const std::string& AProxyPassword,
        const std::string& ASystemProxy, const std::string& ADefaultProxy, int ABrowserCode);

    void SetShowMode(int AMode);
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
    void ImportProxy(int ATag);

    struct Attempt {
        std::uint64_t id = 0;
        TPathLoaderAttemptInput input;
    };
    // Starts an attempt: clears the answer and the error; the id tells its reports from stale ones.
    Attempt BeginAttempt();
    // True when the report belongs to the running attempt (the dialog then closes with OK, or
    // shows the error); false for a report of an abandoned attempt, which is dropped.
    bool OnAnswer(std::uint64_t AId, const std::string& AMenuList, const std::string& APathList);
    bool OnFailure(std::uint64_t AId, const std::string& AMessage, int ACode);
    // "Прервать": the running attempt is abandoned, mode 1.
    void Abort();
    // The close button: the running attempt is abandoned, the mode stays.
    void Abandon();
    bool Answered() const { return m_answered; }

    // The dialog's outcome as ShowPathLoaderConnection returns it.
    bool Finish(bool AModalOk, std::string& AProxy, std::string& AProxyUserName,
        std::string& AProxyPassword, std::string& AMenuList, std::string& APathList,
        std::string& AErrorMessage) const;

    // The link with the support report appended for a mailto link; other links unchanged.
    std::string LinkToOpen(
        const std::string& ALink, const std::string& ANowText, const std::string& AAppName) const;

    // The new top edge that keeps the dialog's vertical centre after a height change, kept within
    // the work area.
    static int CentredTop(int ATop, int AOldHeight, int ANewHeight, int AWorkTop, int AWorkBottom);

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
    static constexpr int DesignedClientWidth = 330;
    static constexpr int DesignedClientHeight = 141;
    static constexpr int ButtonLeft = 16;
    static constexpr int ButtonTop = 24;
    static constexpr int ButtonWidth = 265;
    static constexpr int ButtonHeight = 25;
    static constexpr int Spacing = 40;
    static int ClientHeight(int ACount) { return DesignedClientHeight + Spacing * (ACount - 2); }
    static int ButtonTopFor(int AIndex) { return ButtonTop + AIndex * Spacing; }
};

} // namespace quillor
