/*
 * Starts the program at login through a value in the user's Run key. setup() only stores the name
 * and command; the other calls act on the registry under that name, so it must come first.
 */
#include "platform/launch_at_login.h"

#include "platform/win32/run_key.h"

#include <QDir>

#include <stdexcept>

namespace bridge {

namespace {

// The per-user Run key, under the display name.
class RunKeyEntry final : public LaunchAtLogin
{
public:
    void setup(const QString &name, const QString &executablePath, const QString &) override
    {
        m_name = name.toStdWString();
        // Quoted because Windows would otherwise split a path with spaces at the first one.
        m_command = (u'"' + QDir::toNativeSeparators(executablePath) + u'"').toStdWString();
    }
    // Tells whether an entry of that name exists, not whether its command is the current one.
    bool isEnabled() override { return win32::runEntry(m_name).has_value(); }
    void enable() override
    {
        if (!win32::setRunEntry(m_name, m_command))
            throw std::runtime_error("the Run key cannot be written");
    }
    void disable() override
    {
        if (!win32::removeRunEntry(m_name))
            throw std::runtime_error("the Run key entry cannot be removed");
    }

private:
    std::wstring m_name;
    std::wstring m_command;
};

} // namespace

std::unique_ptr<LaunchAtLogin> LaunchAtLogin::create()
{
    return std::make_unique<RunKeyEntry>();
}

} // namespace bridge
