/*
 * Tray, window and login fakes write their requests to a common journal, so a test can check the
 * order across all three. An entry is a name, or a name and its arguments after a colon.
 * FakeDesktop builds the fakes, hands them to a DesktopIntegration and keeps raw pointers to the
 * tray and window, which are valid only as long as the integration keeps those objects. Exit codes
 * given to its callback collect in exits.
 */
#pragma once

#include "platform/launch_at_login.h"
#include "platform/tray_facility.h"
#include "platform/window_facility.h"
#include "desktop/desktop_integration.h"

#include <QSet>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace bridge::test {

// The desktop's facilities in memory. Each records what it was asked, in
// one shared journal, and throws for the operations named in `failing`.
struct DesktopJournal
{
    QStringList calls;
    QSet<QString> failing;

    void note(const QString &call)
    {
        // Recorded before the throw, so a failed request still shows in the journal. Only the part
        // up to the first colon is matched: "window.preventClose:1" fails when `failing` holds
        // "window.preventClose".
        calls << call;
        const QString name = call.section(u':', 0, 0);
        if (failing.contains(name))
            throw std::runtime_error(QStringLiteral("%1 broke").arg(name).toStdString());
    }
};

class FakeTray final : public TrayFacility
{
    Q_OBJECT
public:
    explicit FakeTray(std::shared_ptr<DesktopJournal> journal) : journal(std::move(journal)) {}

    bool isAvailable() const override { return available; }
    void setIcon(bool warning) override
    {
        // Two separate names, so failing "tray.icon" leaves the warning icon working.
        journal->note(warning ? "tray.icon.warning" : "tray.icon");
    }
    void setToolTip(const QString &text) override
    {
        // The journal comes first here and in the other setters: when it throws, the text, menu or
        // flag is not stored.
        journal->note("tray.tooltip");
        toolTips << text;
    }
    void showMessage(const QString &title, const QString &text) override
    {
        journal->note("tray.message");
        messages << title + QStringLiteral(" | ") + text;
    }
    // Ids start at 1 and leave no journal entry.
    int newItemId() override { return ++lastId; }
    void setContextMenu(const QList<TrayMenuItem> &items) override
    {
        journal->note("tray.menu");
        menus << items;
    }
    void popUpContextMenu() override { journal->note("tray.popup"); }
    void destroy() override { journal->note("tray.destroy"); }

    std::shared_ptr<DesktopJournal> journal;
    bool available = true;
    int lastId = 0;
    QStringList toolTips;
    QStringList messages; // "title | text"
    QList<QList<TrayMenuItem>> menus;
};

class FakeWindow final : public WindowFacility
{
    Q_OBJECT
public:
    explicit FakeWindow(std::shared_ptr<DesktopJournal> journal) : journal(std::move(journal)) {}

    void ensureInitialized() override { journal->note("window.init"); }
    void waitUntilReadyToShow() override { journal->note("window.ready"); }
    void setPreventClose(bool prevent) override
    {
        // The flag is written as 1 or 0.
        journal->note(QStringLiteral("window.preventClose:%1").arg(prevent));
    }
    void show() override { journal->note("window.show"); }
    void focus() override { journal->note("window.focus"); }
    void hide() override { journal->note("window.hide"); }
    void minimize() override { journal->note("window.minimize"); }
    void setSkipTaskbar(bool skip) override
    {
        journal->note(QStringLiteral("window.skipTaskbar:%1").arg(skip));
    }
    void destroy() override { journal->note("window.destroy"); }

    std::shared_ptr<DesktopJournal> journal;
};

class FakeLaunchAtLogin final : public LaunchAtLogin
{
public:
    explicit FakeLaunchAtLogin(std::shared_ptr<DesktopJournal> journal)
        : journal(std::move(journal))
    {
    }

    void setup(const QString &name, const QString &path, const QString &package) override
    {
        // The three values are filled in with one arg call, so a "%2" inside a name or path is not
        // substituted again. A colon in a path such as C:\Apps does no harm to the failure lookup,
        // which stops at the first one.
        journal->note(QStringLiteral("login.setup:%1|%2|%3").arg(name, path, package));
    }
    bool isEnabled() override
    {
        journal->note("login.isEnabled");
        return *enabled;
    }
    void enable() override
    {
        journal->note("login.enable");
        *enabled = true;
    }
    void disable() override
    {
        journal->note("login.disable");
        *enabled = false;
    }

    std::shared_ptr<DesktopJournal> journal;
    // Shared, so the state can still be read and set from outside once the object has been moved
    // into the integration.
    std::shared_ptr<bool> enabled = std::make_shared<bool>(false);
};

// A DesktopIntegration on the fakes above, sharing one journal.
struct FakeDesktop
{
    explicit FakeDesktop(QString executablePath = QStringLiteral("C:\\Apps\\bridge.exe"))
    {
        auto fakeTray = std::make_unique<FakeTray>(journal);
        auto fakeWindow = std::make_unique<FakeWindow>(journal);
        auto login = std::make_unique<FakeLaunchAtLogin>(journal);
        // The pointers and the login flag must be taken before the moves below, which leave the
        // local owners empty.
        tray = fakeTray.get();
        window = fakeWindow.get();
        loginEnabled = login->enabled;
        // The exit callback captures this, so a FakeDesktop must stay at the address where it was
        // built.
        integration = std::make_unique<DesktopIntegration>(
            std::move(fakeTray), std::move(fakeWindow), std::move(login),
            DesktopIntegration::PackageInfo{"Quorvelin Bridge", "quorvelin-bridge",
                                            std::move(executablePath)},
            [this](int code) { exits << code; });
    }

    // The menu set last. At least one must have been set, as last() may not be called on an empty
    // list.
    [[nodiscard]] const QList<TrayMenuItem> &menu() const { return tray->menus.last(); }
    [[nodiscard]] TrayMenuItem item(const QString &key) const
    {
        for (const TrayMenuItem &i : menu()) {
            if (i.key == key)
                return i;
        }
        // An unknown key gives a default item rather than an error, so check the key of the result
        // where that matters.
        return {};
    }

    std::shared_ptr<DesktopJournal> journal = std::make_shared<DesktopJournal>();
    FakeTray *tray = nullptr;
    FakeWindow *window = nullptr;
    std::shared_ptr<bool> loginEnabled;
    QList<int> exits;
    // Declared last and so destroyed first, while the journal and exits it refers to still exist.
    std::unique_ptr<DesktopIntegration> integration;
};

} // namespace bridge::test
