#include "screens/qml_root.h"

#include "app.h"
#include "screens/line_icon.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml>

namespace bridge {

QQuickItem *loadScreens(QQuickWindow &window, QQmlEngine &engine, BridgeApp &app, QString *errors)
{
    static const int lineIcon = qmlRegisterType<LineIcon>("Quorvelin.Screens", 1, 0, "LineIcon");
    Q_UNUSED(lineIcon)
    engine.rootContext()->setContextProperty(QStringLiteral("bridgeApp"), &app);
    // Material draws its shadows with a shader effect, which software does not
    // draw: a bar or card with a shadow would not show at all.
    engine.rootContext()->setContextProperty(QStringLiteral("drawsShadows"),
                                             window.rendererInterface()->graphicsApi() !=
                                                 QSGRendererInterface::Software);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/App.qml")));
    QObject *object = component.beginCreate(engine.rootContext());
    auto *root = qobject_cast<QQuickItem *>(object);
    if (!root) {
        delete object;
        if (errors)
            *errors = component.errorString();
        return nullptr;
    }
    root->setParentItem(window.contentItem());
    root->setParent(window.contentItem());
    component.completeCreate();
    return root;
}

} // namespace bridge
