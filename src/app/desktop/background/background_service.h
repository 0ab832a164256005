#pragma once

#include "app_export.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <memory>

namespace bridge {

class BridgeTaskHandler;

// A background run of the bridge with a persistent notification, where a
// platform offers one. The desktop offers none: this in-process facility
// has the message port and the handler slot, and nothing starts a service.
class APP_EXPORT BackgroundService : public QObject
{
    Q_OBJECT
public:
    explicit BackgroundService(QObject *parent = nullptr);
    ~BackgroundService() override;

    // The message port towards the window; dropped when nobody listens.
    void sendToWindow(const QVariantMap &message) { Q_EMIT messageToWindow(message); }
    // False when no service runs, as here.
    virtual QCoro::Task<bool> updateNotification(QString title, QString body);
    virtual QCoro::Task<bool> stopService();

    void setTaskHandler(std::unique_ptr<BridgeTaskHandler> handler);
    [[nodiscard]] BridgeTaskHandler *taskHandler() const { return m_handler.get(); }
    [[nodiscard]] bool isRunning() const { return m_running; }

Q_SIGNALS:
    void messageToWindow(const QVariantMap &message);

protected:
    bool m_running = false;

private:
    std::unique_ptr<BridgeTaskHandler> m_handler;
};

} // namespace bridge
