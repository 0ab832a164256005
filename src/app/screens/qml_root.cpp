#include "screens/qml_root.h"

#include "app.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace bridge {

QQuickItem *loadScreens(QQuickWindow &window, QQmlEngine &engine, BridgeApp &app, QString *errors)
{
    engine.rootContext()->setContextProperty(QStringLiteral("bridgeApp"), &app);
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
