// quillor_icon_export FOLDER: writes the logo as FOLDER/<N>x<N>/apps/quillor.png for the hicolor
// sizes, drawn by the same code as the tray icon, so that the menu and the tray show one picture.

#include "gui/icons.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: quillor_icon_export FOLDER\n";
        return 2;
    }
    QGuiApplication application(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QString("%1/%2x%2/apps").arg(root).arg(side);
        const QString file = folder + "/quillor.png";
        if (!QDir().mkpath(folder) || !quillor::MakeLogoPixmap(QSize(side, side)).save(file)) {
            std::cerr << "quillor_icon_export: cannot write " << file.toStdString() << "\n";
            return 1;
        }
    }
    return 0;
}
