#include "gui/qt_dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quillor {

bool QtDispatcher::post(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    QCoreApplication* app = QCoreApplication::instance();
    if (m_stopped || app == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(
        app, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void QtDispatcher::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
    }
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    }
}

} // namespace quillor
