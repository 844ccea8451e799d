#pragma once
// The images of the shell, drawn in code: the operator logo, the tray icon and the two menu icons.

#include <QIcon>
#include <QPixmap>

namespace quillor {

QPixmap makeLogoPixmap(const QSize& size);
QIcon makeTrayIcon();
QIcon makeShowLogIcon();
QIcon makeCloseIcon();

} // namespace quillor
