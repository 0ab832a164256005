import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The console's Printers card: the tickets that did not print, each until
// dismissed, then one row per printer with its state, the tickets waiting for
// it, when it last printed (or why it cannot print), the choice of this
// computer's printer for it and a test ticket with its result; the
// controller says every text.
Pane {
    id: card
    required property var printers
    required property var tickets
    required property string note
    required property color good
    required property color warn
    required property color bad
    signal testRequested(var printerId)
    signal dismissRequested(var jobId)
    signal queueRequested(var printerId)

    Material.elevation: drawsShadows ? 1 : 0

    function levelColor(level) {
        return level === "down" ? card.bad : level === "warning" ? card.warn : card.Material.foreground
    }

    Column {
        width: parent.width
        spacing: 4

        Label {
            visible: card.note.length > 0
            text: card.note
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            width: parent.width
            font.pixelSize: 12
        }

        Repeater {
            model: card.tickets
            delegate: RowLayout {
                required property var modelData
                width: parent.width
                spacing: 12

                Icon {
                    name: "warning"
                    color: card.bad
                    implicitWidth: 22
                    implicitHeight: 22
                    Layout.preferredWidth: 28
                }
                Label {
                    text: modelData.text
                    textFormat: Text.PlainText
                    font.bold: true
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    text: "Dismiss"
                    flat: true
                    onClicked: card.dismissRequested(modelData.jobId)
                }
            }
        }

        Repeater {
            model: card.printers
            delegate: RowLayout {
                required property var modelData
                width: parent.width
                spacing: 12

                Icon {
                    name: modelData.level === "good" ? "check" : "warning"
                    color: modelData.level === "good" ? card.good : card.levelColor(modelData.level)
                    implicitWidth: 22
                    implicitHeight: 22
                    Layout.preferredWidth: 28
                }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label {
                        text: modelData.name
                        textFormat: Text.PlainText
                        font.bold: true
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        text: modelData.detail
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        opacity: 0.7
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        visible: modelData.following.length > 0
                        text: modelData.following
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: card.warn
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        visible: modelData.hint.length > 0
                        text: modelData.hint
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: card.bad
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    // Under what it says of where it prints, so the row's
                    // state and test stay where they are on every row.
                    Button {
                        text: modelData.queueAction
                        flat: true
                        font.pixelSize: 12
                        topInset: 0
                        bottomInset: 0
                        leftPadding: 4
                        rightPadding: 4
                        implicitHeight: 28
                        Layout.leftMargin: -4
                        onClicked: card.queueRequested(modelData.id)
                    }
                    Label {
                        visible: modelData.test.length > 0
                        text: modelData.test
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: modelData.testLevel === "good" ? card.Material.foreground : card.bad
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 0
                    Label {
                        text: modelData.state
                        textFormat: Text.PlainText
                        font.bold: modelData.level !== "good"
                        color: card.levelColor(modelData.level)
                        Layout.alignment: Qt.AlignRight
                    }
                    Label {
                        visible: modelData.note.length > 0
                        text: modelData.note
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        opacity: 0.7
                        Layout.alignment: Qt.AlignRight
                    }
                    Label {
                        visible: modelData.waiting.length > 0
                        text: modelData.waiting
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: card.levelColor(modelData.level)
                        Layout.alignment: Qt.AlignRight
                    }
                }
                Button {
                    text: "Print test"
                    flat: true
                    enabled: !modelData.testing
                    onClicked: card.testRequested(modelData.id)
                }
            }
        }
    }
}
