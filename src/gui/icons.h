#pragma once
// The images of the shell, drawn in code: the operator logo, the tray icon and the two menu icons.

#include <QIcon>
#include <QPixmap>

namespace quillor {

QPixmap MakeLogoPixmap(const QSize& size);
QIcon MakeTrayIcon();
QIcon MakeShowLogIcon();
QIcon MakeCloseIcon();

} // namespace quillor
