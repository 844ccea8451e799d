/*
 * Builds the certificate chooser and the password prompt and shows each one modally for the
 * signing code. TQtSignerDialogs creates a form on the stack, fills it, runs exec and copies the
 * answer out only when the form was accepted. In the chooser, the confirm button follows the combo
 * box, so accepting requires a selected entry with a non-empty name.
 */
#include "gui/signer/signer_dialogs.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace quillor::gui {

namespace {

// The size is in pixels, like the form sizes below, so the text keeps its proportion to them
// whatever the screen's DPI.
QFont DialogFont()
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    return font;
}

// The length comes from the string itself, so a zero byte inside does not cut the text short.
QString FromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The classic dialog frame (title bar and borders) around the client area: the password prompt is
// 133 px high outside and 102 px inside. Outer height limits become limits of the client area.
constexpr int kFrameHeight = 133 - 102;

} // namespace

// The hints leave a title bar without a close button, unlike the password prompt, which asks for
// one.
TChooseSignerForm::TChooseSignerForm(QWidget* owner)
    : QDialog(owner,
        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
            | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("ChooseSignerForm"));
    setWindowTitle(QStringLiteral("Выберите сертификат для подписи:"));
    setFont(DialogFont());
    resize(428, 119);
    // The frame takes 133 - 102 = 31 px, so the client height may run from 102 to 174 - 31 = 143
    // px; the initial 119 lies between.
    setMinimumHeight(133 - kFrameHeight);
    setMaximumHeight(174 - kFrameHeight);

    lblCertName = new QLabel(QStringLiteral("Владелец:"), this);
    lblCertName->setObjectName(QStringLiteral("lblCertName"));
    edtCertName = new QComboBox(this);
    edtCertName->setObjectName(QStringLiteral("edtCertName"));
    edtCertName->setEditable(false);
    // The width hint comes from the 20 characters set below and not from the longest entry, so a
    // long owner name does not widen the dialog.
    edtCertName->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    edtCertName->setMinimumContentsLength(20);
    lblCertName->setBuddy(edtCertName);
    btnChoose = new QPushButton(QStringLiteral("Выбрать"), this);
    btnChoose->setObjectName(QStringLiteral("btnChoose"));
    btnChoose->setDefault(true);
    // Enabled by EdtCertNameChange once a name is selected.
    btnChoose->setEnabled(false);
    btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblCertName);
    layout->addWidget(edtCertName);
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnChoose);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);

    connect(btnChoose, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(
        edtCertName, &QComboBox::currentIndexChanged, this, [this](int) { EdtCertNameChange(); });
}

void TChooseSignerForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    edtCertName->setFocus();
}

// Runs on every index change. Index -1 gives an empty text, which disables the button and clears
// the tooltip.
void TChooseSignerForm::EdtCertNameChange()
{
    const QString text = edtCertName->currentText();
    btnChoose->setEnabled(!text.isEmpty());
    // Long names are read in the tooltip.
    edtCertName->setToolTip(text);
}

TEnterPasswordForm::TEnterPasswordForm(QWidget* owner)
    : QDialog(owner,
        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("EnterPasswordForm"));
    setWindowTitle(QStringLiteral("Введите пароль для доступа к личному ключу"));
    setFont(DialogFont());
    // The client area is 133 - 31 = 102 px high, and the size is fixed in both directions.
    setFixedSize(418, 133 - kFrameHeight);

    lblPassword = new QLabel(QStringLiteral("Пароль:"), this);
    lblPassword->setObjectName(QStringLiteral("lblPassword"));
    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName(QStringLiteral("edtPassword"));
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // "*"
    lblPassword->setBuddy(edtPassword);
    btnOk = new QPushButton(QStringLiteral("Ввод"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblPassword);
    layout->addWidget(edtPassword);
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);

    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TEnterPasswordForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    edtPassword->setFocus();
}

// Returns false and leaves selectedIndex untouched when the user cancels. With no names the index
// stays at -1, so cancelling is the only way out.
bool TQtSignerDialogs::ChooseSigner(const std::vector<std::string>& names, int& selectedIndex)
{
    TChooseSignerForm form(m_owner);
    for (const auto& name : names) {
        form.edtCertName->addItem(FromUtf8(name));
    }
    // Adding the first item to an empty combo box selects it. With two names the index is 0 and
    // the button enabled after the loop; going back to -1 disables it, so the user has to choose
    // deliberately.
    form.edtCertName->setCurrentIndex(-1);
    if (form.exec() != QDialog::Accepted) {
        return false;
    }
    // Items were added in the order of names and are not sorted, so the index is valid for that
    // vector.
    selectedIndex = form.edtCertName->currentIndex();
    return true;
}

// The caption replaces the form's default title. An empty password can be confirmed too, so true
// does not mean that something was typed; on cancel the password argument keeps its value.
bool TQtSignerDialogs::EnterPassword(const std::string& caption, std::string& password)
{
    TEnterPasswordForm form(m_owner);
    form.setWindowTitle(FromUtf8(caption));
    if (form.exec() != QDialog::Accepted) {
        return false;
    }
    password = form.edtPassword->text().toStdString();
    return true;
}

} // namespace quillor::gui
