import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Where the log files are, when no file manager opened the folder.
Dialog {
    id: dialog
    required property string folder
    required property real pageWidth
    anchors.centerIn: parent
    width: Math.min(pageWidth - 64, 560)
    modal: true
    Material.elevation: drawsShadows ? 24 : 0
    title: "Log folder"
    standardButtons: Dialog.Ok
    ColumnLayout {
        width: dialog.width - dialog.leftPadding - dialog.rightPadding
        Label {
            text: "No file manager opened it. The log files are in this folder:"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        TextField {
            text: dialog.folder
            readOnly: true
            selectByMouse: true
            Layout.fillWidth: true
        }
    }
}
