#pragma once
// The question put to the person when a page of an unknown origin asks for the keys.

#include "app/ui.h"

#include <QString>
#include <memory>

class QMessageBox;
class QAbstractButton;

namespace quillor {

// "Сайт <origin> запрашивает доступ к ключам электронной подписи"
QString OriginQuestionText(const std::string& origin);

// The dialog with its two buttons, not yet shown (tests click them).
struct TOriginDialog {
    std::unique_ptr<QMessageBox> Box;
    QAbstractButton* Allow = nullptr;
    QAbstractButton* Deny = nullptr;
};
TOriginDialog MakeOriginDialog(const std::string& origin);

class TQtOriginPrompt final : public IOriginPrompt {
public:
    // Shows the dialog modally; closing it without a choice denies.
    bool AskOriginAccess(const std::string& origin) override;
};

} // namespace quillor
