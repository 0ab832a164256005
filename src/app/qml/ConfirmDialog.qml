import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks before an action that stops printing, saying what it does.
Dialog {
    id: dialog
    // The page's width: the layout follows it, not the dialog's own, so no
    // binding loops back.
    property real pageWidth
    property string text
    property string acceptText

    anchors.centerIn: parent
    width: Math.min(pageWidth - 64, 480)
    modal: true
    Material.elevation: drawsShadows ? 24 : 0
    Label {
        width: Math.min(dialog.pageWidth - 64, 480) - dialog.leftPadding - dialog.rightPadding
        wrapMode: Text.WordWrap
        text: dialog.text
    }
    footer: DialogButtonBox {
        Button {
            text: "Cancel"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            text: dialog.acceptText
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
