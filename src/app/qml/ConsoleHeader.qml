import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The console's header: its title, Check again, and the menu.
ToolBar {
    id: bar
    required property var screen
    // Coloured by the state, as the tray's icon is.
    required property color tint

    Material.primary: bar.tint
    Material.elevation: drawsShadows ? 4 : 0
    RowLayout {
        anchors.fill: parent
        Label {
            text: bar.screen.title
            textFormat: Text.PlainText
            font.pixelSize: 20
            leftPadding: 16
            Layout.fillWidth: true
            // Several printers in trouble make a long title; the buttons stay.
            elide: Text.ElideRight
        }
        // The spinner takes the button's place, over nothing else.
        BusyIndicator {
            visible: bar.screen.refreshing
            running: visible
            implicitWidth: 40
            implicitHeight: 40
        }
        ToolButton {
            visible: !bar.screen.refreshing
            contentItem: Icon { name: "refresh"; color: bar.Material.foreground }
            ToolTip.text: "Check again"
            ToolTip.visible: hovered
            onClicked: bar.screen.refresh()
        }
        ToolButton {
            contentItem: Icon { name: "more"; color: bar.Material.foreground }
            ToolTip.text: "More"
            ToolTip.visible: hovered
            onClicked: menu.open()
            Menu {
                id: menu
                y: parent.height
                Material.elevation: drawsShadows ? 8 : 0
                MenuItem {
                    text: "Start the bridge"
                    enabled: !bar.screen.running
                    onTriggered: bar.screen.chooseMenu("start")
                }
                MenuItem {
                    text: "Stop the bridge"
                    enabled: bar.screen.running
                    onTriggered: bar.screen.chooseMenu("stop")
                }
                MenuItem {
                    text: "Open log folder"
                    onTriggered: bar.screen.chooseMenu("logs")
                }
                MenuItem {
                    text: "Copy diagnostics"
                    onTriggered: bar.screen.chooseMenu("diagnostics")
                }
                MenuSeparator {}
                MenuItem {
                    text: "Quit"
                    onTriggered: bar.screen.chooseMenu("quit")
                }
            }
        }
    }
}
