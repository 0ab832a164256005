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

    // One ring for every screen, on whatever holds keyboard focus, shown
    // only when Tab or Backtab put it there: a click needs no ring.
    Component {
        id: focusRing
        Rectangle {
            objectName: "focusRing"
            // No parent for a moment while its item is destroyed.
            readonly property bool byKeyboard: !!parent && (parent.focusReason === Qt.TabFocusReason
                                               || parent.focusReason === Qt.BacktabFocusReason)
            visible: byKeyboard && parent.activeFocus
            anchors.fill: parent
            anchors.margins: -5
            z: 100
            radius: 4
            color: "transparent"
            border.width: 2
            border.color: root.Material.accent
        }
    }
    property Item ring: null
    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: {
        if (ring)
            ring.destroy()
        ring = null
        // Controls and fields know why they got focus; other items take none by Tab.
        if (focusedItem && focusedItem.focusReason !== undefined)
            ring = focusRing.createObject(focusedItem)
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
