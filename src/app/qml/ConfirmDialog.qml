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
    // The confirming button in the theme's error colour, for an action that
    // stops printing or undoes a pairing; Cancel stays neutral.
    property bool destructive: false
    readonly property color acceptColor: !destructive ? Material.accent
        : Material.theme === Material.Dark ? Material.color(Material.Red, Material.Shade300)
        : Material.color(Material.Red)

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
            objectName: "cancelButton"
            text: "Cancel"
            flat: true
            // The button box would draw it in the accent colour, as if it were the choice to make.
            Material.foreground: dialog.Material.foreground
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "acceptButton"
            text: dialog.acceptText
            flat: true
            Material.foreground: dialog.acceptColor
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
