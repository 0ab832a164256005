import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The root: a stack of screens that mirrors the shell's.
Item {
    id: root
    anchors.fill: parent

    // Follows the system; a gallery run may set it.
    property int theme: Material.System
    Material.theme: theme
    Material.primary: "#4CAF50"
    Material.accent: "#4CAF50"

    Rectangle {
        anchors.fill: parent
        color: root.Material.backgroundColor
    }

    Component {
        id: pairingPage
        PairingPage {}
    }

    Component {
        id: consolePage
        ConsolePage {}
    }

    function pageFor(kind) {
        return kind === "console" ? consolePage : pairingPage
    }

    StackView {
        id: stack
        anchors.fill: parent
    }

    Connections {
        target: bridgeApp
        function onPushed(screen, kind) {
            stack.push(root.pageFor(kind), { "screen": screen })
        }
        // Immediate: the shell drops the screens' controllers right after.
        function onReplacedAll(screen, kind) {
            stack.clear(StackView.Immediate)
            stack.push(root.pageFor(kind), { "screen": screen }, StackView.Immediate)
        }
        function onPopped() {
            stack.pop(StackView.Immediate)
        }
        function onQuitConfirmationRequested() {
            quitDialog.open()
        }
    }

    // The tray's Quit asks here, over whichever screen is shown.
    QuitDialog {
        id: quitDialog
        parent: Overlay.overlay
        pageWidth: root.width
        Material.theme: root.Material.theme
        Material.accent: "#2E7D32"
        Material.primary: "#2E7D32"
        onAccepted: bridgeApp.answerQuit(true)
        onRejected: bridgeApp.answerQuit(false)
    }
}
