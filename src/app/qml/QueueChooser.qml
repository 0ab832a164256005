import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Chooses one of this computer's print queues for a printer of the Printers
// card: the controller lists them, suggests one and assigns only on a click.
Dialog {
    id: dialog
    required property var chooser
    // The page's width: the layout follows it, not the dialog's own.
    property real pageWidth
    readonly property real bodyWidth: Math.min(pageWidth - 64, 560) - leftPadding - rightPadding

    anchors.centerIn: parent
    width: Math.min(pageWidth - 64, 560)
    modal: true
    Material.elevation: drawsShadows ? 24 : 0
    title: dialog.chooser.title
    onClosed: dialog.chooser.close()

    Connections {
        target: dialog.chooser
        // Opening an open popup changes nothing, and one still closing
        // opens again.
        function onChanged() {
            if (dialog.chooser.shown)
                dialog.open()
            else
                dialog.close()
        }
    }

    ColumnLayout {
        width: dialog.bodyWidth
        spacing: 8

        RowLayout {
            visible: dialog.chooser.note.length > 0
            spacing: 12
            Layout.fillWidth: true
            BusyIndicator {
                visible: dialog.chooser.listing
                running: visible
                implicitWidth: 32
                implicitHeight: 32
            }
            Label {
                text: dialog.chooser.note
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }

        ListView {
            id: list
            visible: count > 0
            model: dialog.chooser.queues
            clip: true
            implicitHeight: Math.min(contentHeight, 320)
            Layout.fillWidth: true
            ScrollBar.vertical: ScrollBar {}
            delegate: RadioDelegate {
                id: row
                required property var modelData
                width: list.width
                // Read out, and puts the mark at the end; the content shows
                // it, clear of the mark.
                text: modelData.name
                checked: modelData.selected
                onClicked: dialog.chooser.select(modelData.name)
                contentItem: ColumnLayout {
                    spacing: 0
                    RowLayout {
                        spacing: 8
                        Layout.fillWidth: true
                        Layout.rightMargin: row.indicator.width + row.spacing
                        Label {
                            text: modelData.name
                            textFormat: Text.PlainText
                            font.bold: true
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Label {
                            visible: modelData.tags.length > 0
                            text: modelData.tags
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: dialog.Material.accent
                        }
                    }
                    Label {
                        visible: modelData.detail.length > 0
                        text: modelData.detail
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        opacity: 0.7
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Layout.rightMargin: row.indicator.width + row.spacing
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            visible: dialog.chooser.canRetry
            text: "Try again"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.chooser.retry()
        }
        Button {
            visible: dialog.chooser.canClear
            text: dialog.chooser.clearText
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.ResetRole
            onClicked: dialog.chooser.clear()
        }
        Button {
            text: "Cancel"
            flat: true
            // The button box would draw it in the accent colour, as if it were the choice to make.
            Material.foreground: dialog.Material.foreground
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            text: "Use this printer"
            flat: true
            enabled: dialog.chooser.canAssign
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.chooser.assign()
        }
    }
}
