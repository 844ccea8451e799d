#include "gui/log_window.h"

#include "gui/icons.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quillor {

QColor LogKindColour(unsigned kind)
{
    switch (kind) {
    case 1:
        return QColor(0, 128, 0);
    case 2:
        return QColor(255, 0, 0);
    case 3:
        return QColor(255, 200, 34);
    default:
        return QColor();
    }
}

TLogWindow::TLogWindow(QWidget* parent)
    : QWidget(parent,
        Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint)
{
    QFont font("Tahoma");
    font.setPixelSize(12);
    setFont(font);
    setFixedSize(555, 292);

    auto* header = new QWidget(this);
    header->setObjectName("pnLogin");
    header->setFixedHeight(44);
    header->setAutoFillBackground(true);
    QPalette palette = header->palette();
    palette.setColor(QPalette::Window, QColor(222, 229, 237));
    header->setPalette(palette);

    auto* logo = new QLabel(header);
    logo->setObjectName("imLogo");
    logo->setFixedSize(53, 40);
    logo->setPixmap(MakeLogoPixmap(QSize(53, 40)));

    auto* label = new QLabel("ZARVEL", header);
    label->setObjectName("lblZarvel");
    QFont labelFont("Tahoma");
    labelFont.setPixelSize(18);
    labelFont.setBold(true);
    label->setFont(labelFont);

    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(2, 2, 2, 2);
    headerLayout->setSpacing(4);
    headerLayout->addWidget(logo);
    headerLayout->addWidget(label);
    headerLayout->addStretch(1);

    m_view = new QTextEdit(this);
    m_view->setObjectName("RichEditLog");
    m_view->setReadOnly(true);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_view->setLineWrapMode(QTextEdit::NoWrap);
    QFont viewFont("Tahoma");
    viewFont.setPixelSize(15);
    m_view->setFont(viewFont);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(m_view, 1);
}

void TLogWindow::AddLine(const QString& stamp, const QString& message, unsigned kind)
{
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::Start);
    const bool empty = m_view->document()->isEmpty();

    QTextCharFormat stampFormat;
    stampFormat.setFontWeight(QFont::Bold);
    QTextCharFormat messageFormat;
    messageFormat.setFontWeight(QFont::Normal);
    const QColor colour = LogKindColour(kind);
    if (colour.isValid()) {
        messageFormat.setForeground(colour);
    } else {
        messageFormat.setForeground(m_view->palette().color(QPalette::Text));
    }
    cursor.beginEditBlock();
    cursor.insertText(stamp, stampFormat);
    cursor.insertText(" " + message, messageFormat);
    if (!empty) {
        cursor.insertBlock();
    }
    cursor.endEditBlock();
    // The caret goes back to the start: the newest line stays in view.
    QTextCursor start(m_view->document());
    start.movePosition(QTextCursor::Start);
    m_view->setTextCursor(start);
}

void TLogWindow::showEvent(QShowEvent* event)
{
    // Centred on the screen the first time it appears; where the user moves it after that stays.
    if (!m_placed) {
        m_placed = true;
        if (const QScreen* screen = this->screen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
    }
    QWidget::showEvent(event);
}

void TLogWindow::closeEvent(QCloseEvent* event)
{
    // The close box only hides the window; the agent keeps running in the tray.
    event->ignore();
    hide();
}

} // namespace quillor
