#pragma once

#include "platform/clock.h"
#include "platform/push_socket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace bridge::test {

// An in-memory push socket: the test feeds frames and reads what was sent.
class FakePushSocket final : public PushSocket
{
    Q_OBJECT
public:
    explicit FakePushSocket(QUrl url) : url(std::move(url)) {}

    void send(const QString &text) override
    {
        sent.append(text);
        journal->append(text);
        if (answersPings && text.contains(QLatin1String("\"pusher:ping\""))) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    frame({{"event", "pusher:pong"}, {"data", "{}"}});
                },
                Qt::QueuedConnection);
        }
    }
    QCoro::Task<> close() override
    {
        auto log = journal; // the socket may be gone before a slow close ends
        log->append(QStringLiteral("close"));
        if (closeClock)
            co_await closeClock->sleep(closeDelay);
    }

    void frame(const QJsonObject &message)
    {
        Q_EMIT textFrame(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void established(const QString &socketId = QStringLiteral("123.456"))
    {
        frame({{"event", "pusher:connection_established"},
               {"data", QString::fromUtf8(QJsonDocument(QJsonObject{{"socket_id", socketId}})
                                              .toJson(QJsonDocument::Compact))}});
    }
    void confirm(const QString &channel)
    {
        frame({{"event", "pusher_internal:subscription_succeeded"},
               {"channel", channel},
               {"data", "{}"}});
    }
    void fail(const QString &error = QStringLiteral("Connection refused")) { Q_EMIT failed(error); }
    void end() { Q_EMIT ended(); }

    // The events of the frames sent, in order.
    [[nodiscard]] QStringList sentEvents() const
    {
        QStringList events;
        for (const QString &text : sent)
            events << QJsonDocument::fromJson(text.toUtf8()).object().value("event").toString();
        return events;
    }

    QUrl url;
    QStringList sent;
    bool answersPings = false; // as a live server does
    // When set, close() takes this long on that clock.
    Clock *closeClock = nullptr;
    std::chrono::milliseconds closeDelay{0};
    // What was sent and closed, kept by the factory after the socket is gone.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
};

// Makes FakePushSockets and keeps a pointer to each (valid while the push client holds it).
struct FakePushSocketFactory
{
    std::vector<QPointer<FakePushSocket>> sockets;
    std::vector<std::shared_ptr<QStringList>> journals; // one per socket, in order made
    QList<QUrl> urls;
    bool throwing = false;
    bool answeringPings = false;
    // Each new socket reports a refused connection on the next turn of the event loop.
    bool refusing = false;

    PushSocketFactory make()
    {
        return [this](const QUrl &url) -> std::unique_ptr<PushSocket> {
            urls.append(url);
            if (throwing)
                throw std::runtime_error("socket factory failed");
            auto socket = std::make_unique<FakePushSocket>(url);
            socket->answersPings = answeringPings;
            sockets.emplace_back(socket.get());
            journals.push_back(socket->journal);
            if (refusing) {
                QMetaObject::invokeMethod(
                    socket.get(), [s = socket.get()] { s->fail(); }, Qt::QueuedConnection);
            }
            return socket;
        };
    }

    [[nodiscard]] FakePushSocket *last() const
    {
        return sockets.empty() ? nullptr : sockets.back().data();
    }
};

} // namespace bridge::test
