#pragma once
// The two dialogs of the signer chooser component in Qt: the certificate chooser and the
// password prompt, and the ISignerDialogs implementation that shows them modally.
#include "signer/signed.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillor::gui {

class TChooseSignerForm : public QDialog {
    Q_OBJECT
public:
    explicit TChooseSignerForm(QWidget* owner = nullptr);

    QLabel* lblCertName;
    QComboBox* edtCertName;
    QPushButton* btnChoose;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void EdtCertNameChange();
};

class TEnterPasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TEnterPasswordForm(QWidget* owner = nullptr);

    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QPushButton* btnOk;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* event) override;
};

// Shows the dialogs modally over the owner (the main window, or none).
class TQtSignerDialogs final : public ISignerDialogs {
public:
    explicit TQtSignerDialogs(QWidget* owner = nullptr)
        : m_owner(owner)
    {
    }
    bool ChooseSigner(const std::vector<std::string>& names, int& selectedIndex) override;
    bool EnterPassword(const std::string& caption, std::string& password) override;

private:
    QWidget* m_owner;
};

} // namespace quillor::gui
