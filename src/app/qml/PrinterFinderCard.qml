import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Find printers on this network": the search with its progress and
// cancel, then each printer that answered with whose it is and a button
// that copies its address; the finder says every text.
Pane {
    id: card
    required property var finder
    required property color good
    required property color warn

    Material.elevation: drawsShadows ? 1 : 0

    Column {
        width: parent.width
        spacing: 4

        RowLayout {
            width: parent.width
            spacing: 12
            Label {
                text: card.finder.running ? card.finder.progress : card.finder.outcome
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Button {
                text: card.finder.running ? "Cancel" : "Find printers on this network"
                flat: card.finder.running
                onClicked: card.finder.running ? card.finder.cancel() : card.finder.start()
            }
        }

        ProgressBar {
            visible: card.finder.running
            value: card.finder.progressValue
            width: parent.width
        }

        Repeater {
            model: card.finder.results
            delegate: RowLayout {
                required property var modelData
                width: parent.width
                spacing: 12

                Icon {
                    name: modelData.known ? "check" : "warning"
                    color: modelData.known ? card.good : card.warn
                    implicitWidth: 22
                    implicitHeight: 22
                    Layout.preferredWidth: 28
                }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label {
                        text: modelData.address
                        textFormat: Text.PlainText
                        font.bold: true
                        Layout.fillWidth: true
                    }
                    Label {
                        text: modelData.who + " · " + modelData.match
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        opacity: 0.7
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Button {
                    text: "Copy address"
                    flat: true
                    onClicked: card.finder.copyAddress(modelData.address)
                }
            }
        }

        Label {
            visible: card.finder.copied.length > 0
            text: card.finder.copied
            textFormat: Text.PlainText
            font.pixelSize: 12
            wrapMode: Text.WordWrap
            width: parent.width
        }
    }
}
