/*
 * Decides at start whether Qt Quick draws in software, and records a graphics backend that failed
 * so that later starts can avoid it. chooseRendering combines the environment switch with the
 * presence of a marker file and applies the result. fallBackToSoftwareRendering writes that marker
 * when the scene graph fails before a frame was shown. Nothing here deletes the marker, so
 * "hardware" overrides it only for runs where the switch is set.
 */
#include "platform/rendering.h"

#include "platform/debug_log.h"
#include "platform/json_file_store.h"

#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QSaveFile>

#include <memory>
#include <utility>

namespace bridge {

namespace {

// Only the existence of this file is tested; the error text written into it is not read back here.
const QString rememberedName = QStringLiteral("software-rendering");

} // namespace

// The switch outranks the memory: " Software " gives software either way, and "hardware" gives the
// default even when a failure is remembered. An unset or unknown value follows `remembered`.
RenderingChoice renderingChoice(const QByteArray &variable, bool remembered)
{
    const QByteArray asked = variable.trimmed().toLower();
    if (asked == "software")
        return {true, QStringLiteral("[bridge] drawing the screens in software, as %1 asks")
                          .arg(QLatin1String(renderingVariable))};
    if (asked == "hardware" || !remembered)
        return {};
    return {true, QStringLiteral("[bridge] drawing the screens in software: the graphics backend "
                                 "failed to start in an earlier run (%1=hardware tries it again)")
                      .arg(QLatin1String(renderingVariable))};
}

void applyRendering(const RenderingChoice &choice)
{
    // Otherwise no API is set and the choice stays with Qt.
    if (choice.software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

RenderingChoice chooseRendering(const QString &folder)
{
    const RenderingChoice choice = renderingChoice(
        qgetenv(renderingVariable), QFile::exists(QDir(folder).filePath(rememberedName)));
    applyRendering(choice);
    return choice;
}

QString defaultRenderingFolder()
{
    return JsonFileStore::defaultFolder();
}

void fallBackToSoftwareRendering(QQuickWindow &window, const QString &folder)
{
    struct Seen
    {
        // A backend that has drawn works on this machine: a later failure (a
        // driver update, a remote session) is no reason to give it up for good.
        bool drawn = false;
        bool said = false; // each show tries the backend again, and fails again
    };
    // Shared by both lambdas and freed with their connections. The window is the context of both,
    // so they run in its thread and need no lock even if a render thread emits the signal.
    auto seen = std::make_shared<Seen>();
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [seen] { seen->drawn = true; });
    QObject::connect(
        &window, &QQuickWindow::sceneGraphError, &window,
        [folder, seen](QQuickWindow::SceneGraphError, const QString &message) {
            // exchange returns the old value, so the first error passes and later ones stop here.
            if (std::exchange(seen->said, true))
                return;
            if (seen->drawn) {
                debugLog(QStringLiteral("[bridge] the graphics backend failed after drawing "
                                        "(%1); the next start tries it again")
                             .arg(message.trimmed()));
                return;
            }
            // The result is not checked: if the folder is missing, opening the file fails and the
            // second log text is chosen.
            QDir().mkpath(folder);
            QSaveFile file(QDir(folder).filePath(rememberedName));
            // QSaveFile puts the file in place only on commit, so a failed write leaves no new
            // marker. A failure at any of the three steps counts as not remembered.
            const bool remembered = file.open(QIODevice::WriteOnly) &&
                                    file.write(message.toUtf8() + '\n') >= 0 && file.commit();
            debugLog(remembered ? QStringLiteral("[bridge] the graphics backend failed to start "
                                                 "(%1): the screens are drawn in software from "
                                                 "the next start")
                                      .arg(message.trimmed())
                                : QStringLiteral("[bridge] the graphics backend failed to start "
                                                 "(%1), and %2=software cannot be remembered "
                                                 "in %3: set it to see the screens")
                                      .arg(message.trimmed(), QLatin1String(renderingVariable),
                                           QDir::toNativeSeparators(folder)));
        });
}

} // namespace bridge
