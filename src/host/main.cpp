#include "main.h"

#include <QApplication>
#include <QQuickWindow>

int main(int argc, char *argv[])
{
    QApplication::setOrganizationName(QStringLiteral("Quorvelin"));
    QApplication::setApplicationName(QStringLiteral("Bridge"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvelin Bridge"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    QApplication application(argc, argv);

    QQuickWindow window;
    window.setTitle(QStringLiteral("Quorvelin Bridge"));
    window.setGeometry(10, 10, 1280, 720);
    window.setColor(QColor(0x1e, 0x1f, 0x22));
    window.show();

    if (!bridge::main(window))
        return 0; // another bridge of this user took over
    const int code = application.exec();
    return code == 0 ? 0 : 1;
}
