#include "gui/origin_prompt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace quillor {

QString OriginQuestionText(const std::string& origin)
{
    return QString::fromUtf8("Сайт ") + QString::fromStdString(origin)
        + QString::fromUtf8(" запрашивает доступ к ключам электронной подписи");
}

TOriginDialog MakeOriginDialog(const std::string& origin)
{
    TOriginDialog dialog;
    dialog.Box = std::make_unique<QMessageBox>();
    QMessageBox& box = *dialog.Box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QString::fromUtf8("Доступ к ключам"));
    box.setTextFormat(Qt::PlainText); // the origin comes from the page
    box.setText(OriginQuestionText(origin));
    dialog.Allow = box.addButton(QString::fromUtf8("Разрешить"), QMessageBox::AcceptRole);
    dialog.Deny = box.addButton(QString::fromUtf8("Запретить"), QMessageBox::RejectRole);
    box.setDefaultButton(static_cast<QPushButton*>(dialog.Deny));
    box.setEscapeButton(dialog.Deny);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return dialog;
}

bool TQtOriginPrompt::AskOriginAccess(const std::string& origin)
{
    TOriginDialog dialog = MakeOriginDialog(origin);
    dialog.Box->exec();
    return dialog.Box->clickedButton() == dialog.Allow;
}

} // namespace quillor
