#include "gui/qt_dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quillor {

bool QtDispatcher::post(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (m_stopped || app == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(
        app, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

} // namespace quillor
