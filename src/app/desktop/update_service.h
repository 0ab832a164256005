#pragma once

#include "app_export.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace bridge {

enum class UpdateState { unknown, upToDate, available, downloading, readyToInstall };

// "UpdateState.{name}".
[[nodiscard]] APP_EXPORT QString toString(UpdateState state);

// Where an update of the bridge stands. This build is updated by its
// installer, so the state never leaves `unknown` and nothing is installed.
class APP_EXPORT UpdateService : public QObject
{
    Q_OBJECT
public:
    static UpdateService &instance();

    [[nodiscard]] UpdateState state() const { return m_state; }
    [[nodiscard]] const std::optional<QString> &availableVersion() const
    {
        return m_availableVersion;
    }

    QCoro::Task<> checkForUpdates();
    QCoro::Task<> installWhenIdle(std::function<bool()> isIdle);
    QCoro::Task<> install();

Q_SIGNALS:
    void changed();

private:
    UpdateState m_state = UpdateState::unknown;
    std::optional<QString> m_availableVersion;
};

} // namespace bridge
