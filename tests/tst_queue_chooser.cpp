// The Printers card's choice of this computer's print queue for a printer:
// the chooser's listing, suggestion and click, and how the rows show it.
#include "app.h"
#include "fake_daemon.h"
#include "fake_print_queues.h"
#include "pending.h"
#include "runtime_harness.h"
#include "pairing/settings_store.h"
#include "printing/queue_printer_service.h"
#include "screens/console_screen.h"
#include "screens/qml_root.h"
#include "screens/queue_chooser.h"
#include "desktop/update_service.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

using namespace bridge;

namespace {

// The visible items under `item` whose text reads `text`.
QList<QQuickItem *> itemsReading(QQuickItem *item, const QString &text)
{
    // Collects in depth-first order, an item before its children.
    QList<QQuickItem *> found;
    // Leaves the whole branch out: in Qt Quick the children of an invisible item are invisible
    // too.
    if (!item->isVisible())
        return found;
    // An item without a `text` property gives an empty string here, so it does not match the
    // non-empty texts the tests look for.
    if (item->property("text").toString() == text)
        found.append(item);
    for (QQuickItem *child : item->childItems())
        found += itemsReading(child, text);
    return found;
}

// Every visible item of the window that reads `text`, its popups' too
// (drawn in the overlay, a child of the content item).
QList<QQuickItem *> shownReading(QQuickWindow &window, const QString &text)
{
    return itemsReading(window.contentItem(), text);
}

// The visible buttons of the window that read `text`.
QList<QQuickItem *> buttonsReading(QQuickWindow &window, const QString &text)
{
    QList<QQuickItem *> found = shownReading(window, text);
    // A button's label is an item of its own with the same text. Keeping only items that have a
    // clicked() signal leaves the button and drops its label, so one button counts as one.
    found.removeIf(
        [](QQuickItem *item) { return item->metaObject()->indexOfSignal("clicked()") < 0; });
    return found;
}

// Looks the row up by the printer's id, so a test doesn't depend on the order of the card. An
// unknown id gives an empty map.
QVariantMap rowOf(const ConsoleScreen &console, qint64 id)
{
    for (const QVariant &row : console.printers()) {
        if (row.toMap().value("id").toLongLong() == id)
            return row.toMap();
    }
    return {};
}

// Keeps the order of the entries, so comparing the result checks the sorting as well as the names.
QStringList namesOf(const QVariantList &entries)
{
    QStringList names;
    for (const QVariant &entry : entries)
        names << entry.toMap().value("name").toString();
    return names;
}

// An absent name gives an empty map, whose `selected` reads as false and whose `tags` are empty.
QVariantMap entryNamed(const QVariantList &entries, const QString &name)
{
    for (const QVariant &entry : entries) {
        if (entry.toMap().value("name") == name)
            return entry.toMap();
    }
    return {};
}

// Reads the assignments back from the settings store, printer id to queue name, so the tests check
// what was saved and not what the chooser shows.
QHash<qint64, QString> storedAssignments()
{
    return test::await(SettingsStore::queueAssignments());
}

} // namespace

// Most tests here drive ConsoleScreen and its QueueChooser directly, without a window. The usual
// path is chooseQueue() to open and list, select() and assign() or clear(), then settle() to let
// the work finish before the stored assignments and the rows are read. The last test takes the
// same path through the real QML screens.
class TestQueueChooser : public QObject
{
    Q_OBJECT

    // The console on the engine's fakes, connected, with "Kitchen Printer"
    // (1, 10.0.0.11), "Bar" (2, 10.0.0.12) and "Till" (3, no address), and
    // this computer's queues Kitchen_Printer, Office (the default, paused)
    // and Receipts.
    struct Console
    {
        // The queues are added out of alphabetical order, so a sorted listing can't come about by
        // chance. Clock and print queues are handed to the console before startConnected(), so it
        // works on the fakes from the start.
        Console()
        {
            h.server.printers = {
                QJsonObject{{"id", 1}, {"name", "Kitchen Printer"}, {"ip", "10.0.0.11"}},
                QJsonObject{{"id", 2}, {"name", "Bar"}, {"ip", "10.0.0.12"}},
                QJsonObject{{"id", 3}, {"name", "Till"}}};
            h.printQueues.addQueue("Receipts");
            h.printQueues.addQueue("Office");
            h.printQueues.addQueue("Kitchen_Printer");
            // Fetched after the last addQueue(), because a QList that grows may move its elements
            // and leave an earlier pointer dangling.
            PrintQueue *office = h.printQueues.queue("Office");
            office->isDefault = true;
            office->paused = true;
            office->driver = "Generic PostScript";
            office->device = "ipp://127.0.0.1/office";
            console.setClock(h.clock);
            console.setPrintQueues(h.printQueues);
            h.startConnected();
        }
        QueueChooser &chooser() { return *console.queueChooser(); }

        // The console is built from the runtime, the update service and the daemon, so it is
        // declared after them and destroyed before them.
        test::RuntimeHarness h;
        UpdateService updates;
        test::FakeDaemon daemon;
        ConsoleScreen console{*h.runtime, updates, daemon, {}};
    };

private Q_SLOTS:
    // The style has to be chosen before the first Qt Quick Controls are loaded, so it is set once
    // ahead of all the tests.
    void initTestCase()
    {
        QQuickStyle::setStyle("Material");
#ifdef Q_OS_WIN
        // Wine's Direct3D 11 draws none of the scene; software draws all of it.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
    }

    // It says it looks while the print service answers, then lists every
    // queue with what the system says of it, suggests the one named as the
    // printer, and assigns nothing.
    void theChooserListsTheQueuesAndSuggestsWithoutAssigning()
    {
        Console c;
        // A delay on the fake clock keeps the listing unanswered until the test advances it, which
        // makes the "looking" state visible for the checks that follow.
        c.h.printQueues.answerAfter(c.h.clock, std::chrono::seconds(2));
        c.console.chooseQueue(1);
        QVERIFY(c.chooser().shown());
        QCOMPARE(c.chooser().title(), "Print Kitchen Printer through this computer's printer");
        QVERIFY(c.chooser().listing());
        QCOMPARE(c.chooser().note(), "Looking for this computer's printers…");
        QVERIFY(c.chooser().queueEntries().isEmpty());
        // Nothing is listed yet, so nothing is selected and there is nothing to assign.
        QVERIFY(!c.chooser().canAssign());

        c.h.clock.advance(std::chrono::seconds(2));
        QVERIFY(!c.chooser().listing());
        QCOMPARE(c.chooser().note(), QString());
        const QVariantList entries = c.chooser().queueEntries();
        // Sorted by name, although the fixture added them as Receipts, Office, Kitchen_Printer.
        QCOMPARE(namesOf(entries), QStringList({"Kitchen_Printer", "Office", "Receipts"}));
        // The queue "Kitchen_Printer" is taken as named after the printer "Kitchen Printer": the
        // underscore does not stand in the way of the match.
        const QVariantMap suggested = entryNamed(entries, "Kitchen_Printer");
        QCOMPARE(suggested.value("tags"), "Suggested");
        QVERIFY(suggested.value("selected").toBool());
        QCOMPARE(suggested.value("detail"), "Raw · usb://Test/Receipt");
        const QVariantMap office = entryNamed(entries, "Office");
        QCOMPARE(office.value("tags"), "Default");
        // The default queue is only tagged as such. The suggestion, not the default, is what gets
        // selected.
        QCOMPARE(office.value("detail"), "Paused · Generic PostScript · ipp://127.0.0.1/office");
        QVERIFY(!office.value("selected").toBool());
        // A selected suggestion is enough to allow assigning, while clearing needs a stored
        // choice, which this printer doesn't have.
        QVERIFY(c.chooser().canAssign());
        QVERIFY(!c.chooser().canClear());

        // Seen, not clicked: closing leaves the printer on its address.
        c.chooser().close();
        // Lets any work that closing might have started finish first; otherwise an empty store
        // could just mean that nothing had been written yet.
        c.h.settle();
        QVERIFY(!c.chooser().shown());
        QVERIFY(storedAssignments().isEmpty());
        QCOMPARE(c.h.runtime->printerRows()[0].queue, QString());
        QCOMPARE(rowOf(c.console, 1).value("detail"), "10.0.0.11 · Not printed yet");

        // A printer no queue is named after gets no suggestion, nothing selected.
        c.console.chooseQueue(2);
        // The 2 s delay still applies to this second listing, so the clock has to move before
        // there are entries to look at.
        c.h.clock.advance(std::chrono::seconds(2));
        for (const QVariant &entry : c.chooser().queueEntries()) {
            QVERIFY(!entry.toMap().value("tags").toString().contains("Suggested"));
            QVERIFY(!entry.toMap().value("selected").toBool());
        }
        QVERIFY(!c.chooser().canAssign());
        c.chooser().assign(); // nothing selected: nothing to assign
        c.h.settle();
        QVERIFY(storedAssignments().isEmpty());
    }

    // A click assigns the selected queue: stored, on the engine's row, and
    // shown in place of the address; clearing goes back to the address.
    void aClickAssignsAndClearingUndoesIt()
    {
        // Follows one printer through both directions, with three places checked each time: the
        // settings store, the engine's row and the text on the card.
        Console c;
        c.console.chooseQueue(1);
        c.h.settle();
        c.chooser().select("Receipts");
        // A name that isn't in the list must leave the earlier selection alone, which the next
        // check shows by still finding Receipts selected.
        c.chooser().select("Not a queue"); // ignored
        QVERIFY(entryNamed(c.chooser().queueEntries(), "Receipts").value("selected").toBool());
        c.chooser().assign();
        // The chooser closes at once on the click; saving the assignment is only waited for
        // afterwards.
        QVERIFY(!c.chooser().shown());
        c.h.settle();
        QCOMPARE(storedAssignments(), (QHash<qint64, QString>{{1, "Receipts"}}));
        QCOMPARE(c.h.runtime->printerRows()[0].queue, "Receipts");
        // The queue takes the address's place in the detail, and the row's button now offers a
        // change instead of a first choice.
        QVariantMap row = rowOf(c.console, 1);
        QCOMPARE(row.value("detail"), "Receipts on this computer · Not printed yet");
        QCOMPARE(row.value("queueAction"), "Change this computer's printer…");
        QCOMPARE(row.value("hint"), QString());

        // Opened again, its queue is the one in use and selected, and can be cleared.
        c.console.chooseQueue(1);
        c.h.settle();
        // The queue in use wins the selection over the suggestion. "Kitchen_Printer" keeps its
        // "Suggested" tag but is no longer the one selected.
        const QVariantMap inUse = entryNamed(c.chooser().queueEntries(), "Receipts");
        QCOMPARE(inUse.value("tags"), "In use");
        QVERIFY(inUse.value("selected").toBool());
        QCOMPARE(entryNamed(c.chooser().queueEntries(), "Kitchen_Printer").value("tags"),
                 "Suggested");
        QVERIFY(!c.chooser().canAssign()); // already its queue
        QVERIFY(c.chooser().canClear());
        // This printer has an address to go back to, and the button says so. A printer without one
        // reads "Clear the choice" instead, as aPrinterWithoutAnAddressShowsTheHint checks.
        QCOMPARE(c.chooser().clearText(), "Use its network address");
        c.chooser().clear();
        c.h.settle();
        QVERIFY(storedAssignments().isEmpty());
        // Clearing empties the queue on the engine's row, and with it the detail and the button's
        // text return to what they were before the choice.
        QCOMPARE(c.h.runtime->printerRows()[0].queue, QString());
        row = rowOf(c.console, 1);
        QCOMPARE(row.value("detail"), "10.0.0.11 · Not printed yet");
        QCOMPARE(row.value("queueAction"), "Print through this computer's printer…");
        QVERIFY(c.h.logged("Kitchen Printer prints through its network address again."));
    }

    // A printer whose queue went from this computer is told so in the
    // chooser, which offers the rest and clearing.
    void aQueueGoneFromTheComputerIsSaid()
    {
        Console c;
        // Assigned straight through the engine, since here the chooser is only under test for what
        // it shows afterwards.
        test::await(c.h.runtime->assignQueue(1, "Receipts"));
        // Taken away after the assignment, so the stored choice now names a queue that the print
        // service no longer lists.
        c.h.printQueues.listed.removeIf([](const PrintQueue &q) { return q.name == "Receipts"; });
        c.console.chooseQueue(1);
        c.h.settle();
        // The missing queue's name can only come from the stored choice, as the listing no longer
        // has it.
        QCOMPARE(c.chooser().note(),
                 "Receipts, the printer it used, is not on this computer any more. Choose "
                 "another one.");
        QCOMPARE(namesOf(c.chooser().queueEntries()), QStringList({"Kitchen_Printer", "Office"}));
        // The suggestion is selected, still only on a click assigned.
        QVERIFY(
            entryNamed(c.chooser().queueEntries(), "Kitchen_Printer").value("selected").toBool());
        // Clearing depends on there being a stored choice, not on its queue still being listed.
        // Assigning is possible because the suggestion is selected in place of the missing queue.
        QVERIFY(c.chooser().canClear());
        QVERIFY(c.chooser().canAssign());
        c.h.settle();
        // Opening the chooser and seeing another queue selected must not replace the stored name.
        QCOMPARE(storedAssignments(), (QHash<qint64, QString>{{1, "Receipts"}}));
    }

    // A printer without an address says why it cannot print until it is
    // given a queue; then it shows the queue instead.
    void aPrinterWithoutAnAddressShowsTheHint()
    {
        // The third printer of the fixture comes without an "ip", which is what puts it in this
        // state.
        Console c;
        QVariantMap row = rowOf(c.console, 3);
        QCOMPARE(row.value("hint"), "No network address — choose this computer's printer for it");
        QCOMPARE(row.value("state"), "Cannot print");
        QCOMPARE(row.value("level"), "down");
        QCOMPARE(row.value("detail"), "Not printed yet");
        // For contrast, a printer with an address has no hint.
        QCOMPARE(rowOf(c.console, 1).value("hint"), QString());

        c.console.chooseQueue(3);
        c.h.settle();
        // Without an address there is nothing to go back to, so the button speaks only of the
        // choice.
        QCOMPARE(c.chooser().clearText(), "Clear the choice");
        c.chooser().select("Receipts");
        c.chooser().assign();
        c.h.settle();
        row = rowOf(c.console, 3);
        // The queue alone makes the printer usable: the hint goes and the level changes from
        // "down" to "good", though there is still no address.
        QCOMPARE(row.value("hint"), QString());
        QCOMPARE(row.value("level"), "good");
        QCOMPARE(row.value("detail"), "Receipts on this computer · Not printed yet");
    }

    // How a row shows its queue, its queue's trouble, or the lack of both.
    void aRowWithAQueue_data()
    {
        // The first four columns are the printer's input, the other four what its row must show.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("queue");
        QTest::addColumn<QString>("trouble");
        // The condition travels as an int and is cast back to PrinterCondition in the test.
        QTest::addColumn<int>("condition");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("detail");
        using C = PrinterCondition;
        // Serves as input and as expected hint in the same row, which checks that the queue's
        // trouble is shown word for word.
        const QString paused =
            "The print queue TM20 is paused. Resume it in this computer's printer settings.";
        QTest::newRow("a queue that takes jobs") << ""
                                                 << "TM20"
                                                 << "" << int(C::ready) << "Ready"
                                                 << "good"
                                                 << ""
                                                 << "TM20 on this computer · Not printed yet";
        // With both an address and a queue the detail names only the queue.
        QTest::newRow("a queue shows in place of the address")
            << "10.0.0.11"
            << "TM20"
            << "" << int(C::ready) << "Ready"
            << "good"
            << ""
            << "TM20 on this computer · Not printed yet";
        // The printer's own condition is ready, so the trouble of its queue alone has to turn the
        // state into "Not printing" and the level into "down".
        QTest::newRow("a paused queue stops it printing")
            << ""
            << "TM20" << paused << int(C::ready) << "Not printing"
            << "down" << paused << "TM20 on this computer · Not printed yet";
        // Here the condition already says what is wrong, so it keeps the state, and the queue's
        // trouble is added only as the hint.
        QTest::newRow("a queue out of paper keeps the printer's own state")
            << ""
            << "TM20"
            << "The printer of queue TM20 is out of paper." << int(C::paperOut) << "Out of paper"
            << "down"
            << "The printer of queue TM20 is out of paper."
            << "TM20 on this computer · Not printed yet";
        // Nothing to print through: even a ready condition is shown as "Cannot print".
        QTest::newRow("no address and no queue")
            << ""
            << ""
            << "" << int(C::ready) << "Cannot print"
            << "down"
            << "No network address — choose this computer's printer for it"
            << "Not printed yet";
        QTest::newRow("an address and no queue") << "10.0.0.11"
                                                 << ""
                                                 << "" << int(C::ready) << "Ready"
                                                 << "good"
                                                 << ""
                                                 << "10.0.0.11 · Not printed yet";
    }

    // printerEntry() is static and takes all it needs as arguments, so the row can be checked
    // without a console or an engine.
    void aRowWithAQueue()
    {
        QFETCH(QString, address);
        QFETCH(QString, queue);
        QFETCH(QString, trouble);
        QFETCH(int, condition);
        PrinterRow printer;
        printer.id = 7;
        printer.name = "Kitchen";
        printer.address = address;
        printer.condition = PrinterCondition(condition);
        printer.queue = queue;
        printer.queueTrouble = trouble;
        // The time is passed in as a fixed value, so the result doesn't depend on when the test
        // runs.
        const QVariantMap row =
            ConsoleScreen::printerEntry(printer, QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
        // QTEST compares with the data column of the given name, here the expected values of the
        // current row.
        QTEST(row.value("state").toString(), "state");
        QTEST(row.value("level").toString(), "level");
        QTEST(row.value("hint").toString(), "hint");
        QTEST(row.value("detail").toString(), "detail");
    }

    // A print service that fails, hangs or lists nothing says so, and the
    // chooser can ask again.
    void aPrintServiceThatCannotListSaysSo_data()
    {
        // A failure and a hang look the same to the user: same note, same offer to try again. An
        // empty list is a proper answer, so it gets its own note and no retry.
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("canRetry");
        const QString noAnswer =
            "This computer's print service did not answer. Check that it runs, then try again.";
        QTest::newRow("it fails") << "fails" << noAnswer << true;
        QTest::newRow("it hangs") << "hangs" << noAnswer << true;
        QTest::newRow("it has no queues") << "none"
                                          << "This computer has no printers installed." << false;
    }

    void aPrintServiceThatCannotListSaysSo()
    {
        // A word that picks how the fake print service is broken below.
        QFETCH(QString, trouble);
        Console c;
        // A copy, because one of the rows empties the list and the recovery at the end needs it
        // back.
        const QList<PrintQueue> listed = c.h.printQueues.listed;
        // An answer due in an hour stands for a hang, as it comes long after the call limit.
        if (trouble == "fails")
            c.h.printQueues.unreachable = true;
        else if (trouble == "hangs")
            c.h.printQueues.answerAfter(c.h.clock, std::chrono::hours(1));
        else
            c.h.printQueues.listed.clear();
        c.console.chooseQueue(1);
        // Moves just as far as the limit for one call. The hanging row gives up at this point,
        // while the other two rows need no more time than that either.
        c.h.clock.advance(QueuePrinterService::callLimit);
        QVERIFY(!c.chooser().listing());
        QTEST(c.chooser().note(), "note");
        QTEST(c.chooser().canRetry(), "canRetry");
        QVERIFY(c.chooser().queueEntries().isEmpty());
        QVERIFY(!c.chooser().canAssign());

        // Undoes all three kinds of trouble, whichever the row used, so the second listing
        // succeeds in each case.
        c.h.printQueues.unreachable = false;
        c.h.printQueues.answerAfter(c.h.clock, std::chrono::milliseconds(0));
        c.h.printQueues.listed = listed;
        // Called directly on the chooser, so it also asks again in the row where canRetry() is
        // false.
        c.chooser().retry();
        c.h.settle();
        QCOMPARE(c.chooser().note(), QString());
        // The fixture's three queues are back, and the note of the failed attempt is gone.
        QCOMPARE(c.chooser().queueEntries().size(), 3);
    }

    // An answer for an opening that ended changes nothing of a later one.
    void aLateListingIsIgnored()
    {
        // Two listings overlap on the clock. The first opens at 0 s and is due at 2 s; it is
        // closed at 1 s, when the second opens, due at 3 s.
        Console c;
        c.h.printQueues.answerAfter(c.h.clock, std::chrono::seconds(2));
        c.console.chooseQueue(1);
        c.h.clock.advance(std::chrono::seconds(1));
        c.chooser().close();
        c.console.chooseQueue(2);
        c.h.clock.advance(std::chrono::seconds(1)); // the first opening's answer
        // At 2 s the first answer has come. If it were taken for the second opening, the listing
        // would end here and show entries a second too early.
        QVERIFY(c.chooser().listing());
        QVERIFY(c.chooser().queueEntries().isEmpty());
        // At 3 s the second opening gets its own answer, and the title is that of the printer it
        // was opened for.
        c.h.clock.advance(std::chrono::seconds(1));
        QVERIFY(!c.chooser().listing());
        QCOMPARE(c.chooser().title(), "Print Bar through this computer's printer");
    }

    // A printer the server no longer lists takes its open chooser with it.
    void aPrinterThatGoesClosesItsChooser()
    {
        Console c;
        c.console.chooseQueue(2);
        c.h.settle();
        QVERIFY(c.chooser().shown());
        // The server's list now lacks printer 2, whose chooser is open; refresh() brings that to
        // the engine and the screen.
        c.h.server.printers = {
            QJsonObject{{"id", 1}, {"name", "Kitchen Printer"}, {"ip", "10.0.0.11"}}};
        test::await(c.h.runtime->refresh());
        c.h.settle();
        QVERIFY(!c.chooser().shown());
        // Even when asked directly, a chooser that was closed this way must not store anything for
        // a printer that is gone.
        c.chooser().assign();
        c.h.settle();
        QVERIFY(storedAssignments().isEmpty());
    }

    // On the card: the row's button opens the chooser with the queues, its
    // "Use this printer" assigns, and the row shows the queue.
    void theCardsButtonsOpenAndAssign()
    {
        // Built by hand and not from the Console fixture, because here the app makes its own
        // ConsoleScreen and the QML shows that one.
        test::RuntimeHarness h;
        // No address, so the row starts with its hint, and the queue of the same name will be the
        // suggestion.
        h.server.printers = {QJsonObject{{"id", 1}, {"name", "Till"}}};
        h.printQueues.addQueue("Till");
        h.printQueues.addQueue("Office");
        UpdateService updates;
        test::FakeDaemon daemon;
        BridgeApp app(true, {*h.runtime, updates, daemon, nullptr, [] {}, [] {}, [] {}});
        QQmlEngine engine;
        QQuickWindow window;
        window.resize(1280, 720);
        QString errors;
        // On failure the loader's error text is printed as the reason.
        QVERIFY2(loadScreens(window, engine, app, &errors), qPrintable(errors));
        app.showLanding();
        // The landing screen is a ConsoleScreen in this setup. The cast gives null for any other
        // screen, and the check after it stops the test before the pointer is used.
        auto *console = qobject_cast<ConsoleScreen *>(app.top());
        QVERIFY(console);
        // As in the fixture, the fakes go in before the runtime connects.
        console->setClock(h.clock);
        console->setPrintQueues(h.printQueues);
        h.startConnected();
        window.show();
        QCoreApplication::processEvents();

        QCOMPARE(shownReading(window, "No network address — choose this computer's printer for it")
                     .size(),
                 1);
        const QList<QQuickItem *> choose =
            buttonsReading(window, "Print through this computer's printer…");
        QCOMPARE(choose.size(), 1);
        // Emits the button's signal without a mouse event, so the test depends neither on
        // positions nor on focus. It would also work on a disabled button, which is why
        // isEnabled() is checked separately further down.
        QVERIFY(QMetaObject::invokeMethod(choose[0], "clicked"));
        h.settle();
        // The popup and its entries appear over several turns of the event loop, so the check is
        // repeated until it holds or times out.
        QTRY_COMPARE(buttonsReading(window, "Office").size(), 1);
        QCOMPARE(shownReading(window, "Suggested").size(), 1);
        // The suggestion is on screen, yet nothing has been saved before the click.
        QCOMPARE(storedAssignments(), (QHash<qint64, QString>{}));

        const QList<QQuickItem *> use = buttonsReading(window, "Use this printer");
        QCOMPARE(use.size(), 1);
        QVERIFY(use[0]->isEnabled());
        // Assigns the suggested queue "Till", which was selected without any click on a list
        // entry.
        QVERIFY(QMetaObject::invokeMethod(use[0], "clicked"));
        h.settle();
        QCOMPARE(storedAssignments(), (QHash<qint64, QString>{{1, "Till"}}));
        QTRY_COMPARE(shownReading(window, "Till on this computer · Not printed yet").size(), 1);
        // The same hint that was counted once at the start must have left the row.
        QCOMPARE(shownReading(window, "No network address — choose this computer's printer for it")
                     .size(),
                 0);

        // Opened again from the row, its clear button undoes the choice.
        const QList<QQuickItem *> change =
            buttonsReading(window, "Change this computer's printer…");
        QCOMPARE(change.size(), 1);
        QVERIFY(QMetaObject::invokeMethod(change[0], "clicked"));
        h.settle();
        // Waits for the button to be visible before it is looked up for the click below; indexing
        // an empty list would fail.
        QTRY_COMPARE(buttonsReading(window, "Clear the choice").size(), 1);
        QTRY_COMPARE(buttonsReading(window, "Office").size(), 1);
        QVERIFY(
            QMetaObject::invokeMethod(buttonsReading(window, "Clear the choice")[0], "clicked"));
        h.settle();
        // The stored choice is gone again, so the printer is back where the test began.
        QCOMPARE(storedAssignments(), (QHash<qint64, QString>{}));
        QTRY_COMPARE(buttonsReading(window, "Office").size(), 0); // the chooser closed
        // The row needs a few turns to follow as well, and ends with the hint it started with.
        QTRY_COMPARE(
            shownReading(window, "No network address — choose this computer's printer for it")
                .size(),
            1);
    }
};

// Windows and QML items need a GUI application, so this main creates more than the
// QCoreApplication that the push tests run on.
QTEST_MAIN(TestQueueChooser)
#include "tst_queue_chooser.moc"
