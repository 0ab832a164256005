import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The console: lays out the controller's values and calls its actions.
Page {
    id: page
    required property var screen

    readonly property color good: "#2E7D32"
    readonly property color warn: "#EF6C00"
    readonly property color bad: Material.color(Material.Red)

    function levelColor(level, good) {
        return level === "good" ? good : level === "warning" ? page.warn : level === "down" ? page.bad : "grey"
    }

    header: ConsoleHeader {
        screen: page.screen
        tint: page.levelColor(page.screen.headerLevel, "#4CAF50")
    }

    component Heading: Label {
        font.pixelSize: 14
        font.bold: true
        topPadding: 12
    }

    component Card: Pane {
        width: body.width
        Material.elevation: drawsShadows ? 1 : 0
    }

    component Mark: Icon {
        property bool ok
        name: ok ? "check" : "cross"
        color: ok ? page.good : page.bad
        implicitWidth: 16
        implicitHeight: 16
    }

    // A row of "This device": an icon, a title and what it does.
    component Action: ItemDelegate {
        property string iconName
        property string title
        property string detail
        property color tint: page.Material.foreground
        contentItem: RowLayout {
            spacing: 12
            Icon { name: iconName; color: tint }
            Label {
                text: page.screen.actionText(title, detail)
                textFormat: Text.StyledText
                color: tint
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }

    Connections {
        target: page.screen
        function onQuitConfirmationRequested() {
            quitDialog.open()
        }
        function onUnpairConfirmationRequested() {
            unpairDialog.open()
        }
        function onLogFolderNotOpened() {
            logFolderDialog.open()
        }
    }

    // A popup does not take the page's colours.
    QuitDialog {
        id: quitDialog
        pageWidth: page.width
        Material.theme: page.Material.theme
        Material.accent: page.good
        Material.primary: page.good
        onAccepted: page.screen.answerQuit(true)
        onRejected: page.screen.answerQuit(false)
    }

    ConfirmDialog {
        id: unpairDialog
        pageWidth: page.width
        Material.theme: page.Material.theme
        Material.accent: page.good
        Material.primary: page.good
        title: "Unpair this device?"
        text: "This device stops printing for this account until it is paired again with a new code from the web app."
        acceptText: "Unpair"
        destructive: true
        onAccepted: page.screen.answerUnpair(true)
        onRejected: page.screen.answerUnpair(false)
    }

    QueueChooser {
        chooser: page.screen.queueChooser
        pageWidth: page.width
        Material.theme: page.Material.theme
        Material.accent: page.good
        Material.primary: page.good
    }

    LogFolderDialog {
        id: logFolderDialog
        folder: page.screen.logFolder
        pageWidth: page.width
        Material.theme: page.Material.theme
        Material.accent: page.good
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth

        // Pulling the list down past its top checks again, as the button does.
        Component.onCompleted: scroller.contentItem.boundsBehavior = Flickable.DragOverBounds
        Connections {
            target: scroller.contentItem
            function onDragEnded() {
                if (scroller.contentItem.contentY < -80)
                    page.screen.refresh()
            }
        }

        // Columns, not layouts, around repeated items: the health rows are
        // made anew on every change.
        Column {
            id: body
            width: Math.min(parent.width - 32, 760)
            x: (parent.width - width) / 2
            spacing: 8

            Item { width: 1; height: 8 }

            Card {
                RowLayout {
                    anchors.fill: parent
                    Rectangle {
                        implicitWidth: 36
                        implicitHeight: 36
                        radius: 18
                        color: page.levelColor(page.screen.deviceLevel, page.good)
                        Icon {
                            anchors.centerIn: parent
                            name: page.screen.deviceLevel === "good" ? "check" : "cross"
                            color: "white"
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            text: page.screen.headerTitle
                            textFormat: Text.PlainText
                            font.bold: true
                        }
                        Label {
                            text: page.screen.headerDetail
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                    Button {
                        text: "Unpair"
                        flat: true
                        Material.foreground: page.bad
                        onClicked: page.screen.requestUnpair()
                    }
                }
            }

            Card {
                visible: page.screen.batteryWarning.length > 0
                Material.background: Material.color(Material.Red, Material.Shade100)
                Label {
                    anchors.fill: parent
                    text: page.screen.batteryWarning
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                }
            }

            // What a shop checks first after the device's own state.
            Heading { text: "Printers" }
            PrintersCard {
                width: body.width
                printers: page.screen.printers
                tickets: page.screen.unprintedTickets
                note: page.screen.printersNote
                good: page.good
                warn: page.warn
                bad: page.bad
                onTestRequested: (printerId) => page.screen.printTest(printerId)
                onDismissRequested: (jobId) => page.screen.dismissUnprinted(jobId)
                onQueueRequested: (printerId) => page.screen.chooseQueue(printerId)
            }
            PrinterFinderCard {
                width: body.width
                finder: page.screen.finder
                good: page.good
                warn: page.warn
            }

            Heading { text: "Services" }
            Repeater {
                model: page.screen.health
                delegate: Card {
                    required property var modelData
                    RowLayout {
                        anchors.fill: parent
                        Icon {
                            name: modelData.level === "good" ? "check" : modelData.level === "warning" ? "warning" : modelData.level === "down" ? "cross" : "dash"
                            color: page.levelColor(modelData.level, page.good)
                            implicitWidth: 22
                            implicitHeight: 22
                            Layout.preferredWidth: 28
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label {
                                text: modelData.title
                                textFormat: Text.PlainText
                                font.bold: true
                            }
                            Label {
                                text: modelData.detail
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }

            Heading { text: "Activity" }
            Card {
                Column {
                    width: parent.width
                    spacing: 2
                    Label {
                        visible: page.screen.logLines.length === 0
                        text: "Nothing to report yet."
                        font.pixelSize: 12
                    }
                    Repeater {
                        model: page.screen.logLines
                        delegate: Label {
                            required property string modelData
                            text: modelData
                            textFormat: Text.PlainText
                            font.family: "monospace"
                            font.pixelSize: 12
                        }
                    }
                }
            }

            Heading { text: "What this device can do" }
            Card {
                Column {
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: page.screen.capabilities
                        delegate: RowLayout {
                            required property var modelData
                            Icon {
                                name: modelData.available ? "check" : "dash"
                                color: modelData.available ? page.good : "grey"
                                implicitWidth: 16
                                implicitHeight: 16
                                Layout.preferredWidth: 20
                            }
                            ColumnLayout {
                                Label { text: modelData.title; textFormat: Text.PlainText }
                                Label {
                                    text: modelData.description
                                    textFormat: Text.PlainText
                                    font.pixelSize: 12
                                    opacity: 0.7
                                }
                            }
                        }
                    }
                }
            }

            Heading { text: "Keeping it running" }
            Card {
                Column {
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: page.screen.guarantees
                        delegate: RowLayout {
                            required property var modelData
                            Mark { ok: modelData.ok; Layout.preferredWidth: 20 }
                            Label { text: modelData.label; textFormat: Text.PlainText }
                        }
                    }
                    Label {
                        text: page.screen.guaranteeNote
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12
                        opacity: 0.7
                        width: parent.width
                    }
                }
            }

            Heading { text: "This device" }
            Card {
                ColumnLayout {
                    anchors.fill: parent
                    Switch {
                        visible: page.screen.dockIconKnown
                        text: page.screen.dockIconLabel
                        checked: page.screen.dockIconVisible
                        onToggled: page.screen.flipDockIcon(checked)
                    }
                    Label {
                        visible: page.screen.dockIconKnown
                        text: "Turn this off to run as a background service only. The status icon stays, and opening it brings this window back."
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12
                        opacity: 0.7
                        Layout.fillWidth: true
                    }
                    Action {
                        Layout.fillWidth: true
                        iconName: page.screen.running ? "pause" : "play"
                        title: page.screen.running ? "Stop the bridge" : "Start the bridge"
                        detail: page.screen.running ? "Stops printing on this device. Jobs already claimed finish first." : "Resume receiving and printing jobs."
                        onClicked: page.screen.running ? page.screen.stop() : page.screen.start()
                    }
                    Action {
                        Layout.fillWidth: true
                        iconName: "power"
                        title: "Quit Quorvelin Bridge"
                        detail: "Closes the app and stops the background service."
                        tint: page.bad
                        onClicked: page.screen.requestQuit()
                    }
                }
            }

            Item { width: 1; height: 16 }
        }
    }
}
