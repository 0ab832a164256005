/*
 * Starts the program at login through a desktop file in the autostart folder. setup() fixes the
 * file's path and touches nothing on disk; after that the file's presence is the whole state, made
 * by enable() and deleted by disable().
 */
#include "platform/launch_at_login.h"

#include "platform/desktop_entry.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <stdexcept>

namespace bridge {

namespace {

// An XDG autostart entry in the user's configuration folder.
class XdgAutostart final : public LaunchAtLogin
{
public:
    void setup(const QString &name, const QString &executablePath,
               const QString &packageName) override
    {
        m_name = name;
        m_executablePath = executablePath;
        // The package name picks the file, so a changed display name still finds the same entry.
        m_file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                 QStringLiteral("/autostart/") + packageName + QStringLiteral(".desktop");
    }

    bool isEnabled() override { return !m_file.isEmpty() && QFile::exists(m_file); }

    void enable() override
    {
        if (m_file.isEmpty())
            throw std::runtime_error("not set up");
        // Replaces an existing entry, which brings in a new program path. Both values go in
        // through one arg() call, so a %2 inside the name stays plain text.
        writeTextFile(m_file, QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\n"
                                             "Exec=%2\nX-GNOME-Autostart-enabled=true\n"
                                             "Terminal=false\n")
                                  .arg(m_name, desktopEntryQuoted(m_executablePath)));
    }

    void disable() override
    {
        // An absent file counts as disabled, so repeated calls succeed.
        if (QFile::exists(m_file) && !QFile::remove(m_file))
            throw std::runtime_error("the autostart entry cannot be removed");
    }

private:
    QString m_name;
    QString m_executablePath;
    QString m_file;
};

} // namespace

std::unique_ptr<LaunchAtLogin> LaunchAtLogin::create()
{
    return std::make_unique<XdgAutostart>();
}

} // namespace bridge
