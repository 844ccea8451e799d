#pragma once
// The log window: a header (logo and "ZARVEL") over a read-only view whose newest line is on top;
// the time-and-date part is bold, the message in the colour of its kind. Closing it only hides it.

#include <QColor>
#include <QWidget>

class QTextEdit;

namespace quillor {

// The colour of a log kind's message, or an invalid colour for the default text colour.
QColor LogKindColour(unsigned kind);

class TLogWindow : public QWidget {
    Q_OBJECT
public:
    explicit TLogWindow(QWidget* parent = nullptr);
    // Inserts the line at the top.
    void AddLine(const QString& stamp, const QString& message, unsigned kind);
    QTextEdit* View() const { return m_view; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QTextEdit* m_view;
    bool m_placed = false;
};

} // namespace quillor
