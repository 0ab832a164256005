import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The pairing screen: shows the controller's state and forwards edits.
Page {
    id: page
    required property var screen

    // Whether it is a first start or after unpairing, the code is what is left to type.
    StackView.onActivated: code.forceActiveFocus()

    header: ToolBar {
        Material.elevation: drawsShadows ? 4 : 0
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: page.screen.canGoBack
                text: "‹"
                font.pixelSize: 24
                onClicked: bridgeApp.goBack()
            }
            Label {
                text: "Connect this device"
                font.pixelSize: 20
                leftPadding: page.screen.canGoBack ? 0 : 16
                Layout.fillWidth: true
            }
        }
    }

    component ServerChoices: ColumnLayout {
        id: choices
        property string label
        property var servers: []
        spacing: 4
        Label {
            text: choices.label
            textFormat: Text.PlainText
            font.pixelSize: 12
            opacity: 0.7
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: choices.servers
                delegate: Button {
                    required property string modelData
                    text: page.screen.shortLabel(modelData)
                    checkable: true
                    checked: modelData === page.screen.currentServer
                    flat: !checked
                    // Typing the address does what a chip does: Tab goes from field to field.
                    focusPolicy: Qt.NoFocus
                    background.layer.enabled: drawsShadows && checked
                    font.capitalization: Font.MixedCase
                    onClicked: page.screen.useServer(modelData)
                }
            }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(parent.width - 48, 560)
            x: (parent.width - width) / 2
            spacing: 16

            Item { implicitHeight: 8 }

            Label {
                text: "In the web app, open Settings and choose Connect device. Enter the code it shows you."
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Label { text: "Server address" }
            TextField {
                id: server
                objectName: "serverField"
                Layout.fillWidth: true
                placeholderText: page.screen.defaultServer
                text: page.screen.serverText
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText
                onTextEdited: page.screen.serverText = text
                onAccepted: page.screen.connectDevice()
            }

            ServerChoices {
                Layout.fillWidth: true
                label: "Suggested"
                servers: page.screen.suggestedServers
            }

            ServerChoices {
                Layout.fillWidth: true
                visible: page.screen.recentServers.length > 0
                label: "Recently used"
                servers: page.screen.recentServers
            }

            Label { text: "Pairing code" }
            TextField {
                id: code
                objectName: "codeField"
                Layout.fillWidth: true
                text: page.screen.codeText
                font.family: "monospace"
                font.pixelSize: 28
                font.letterSpacing: 6
                inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                onTextEdited: page.screen.codeText = text
                onAccepted: page.screen.connectDevice()
            }

            Label { text: "Name this device (optional)" }
            TextField {
                objectName: "nameField"
                Layout.fillWidth: true
                placeholderText: "Kitchen tablet"
                text: page.screen.nameText
                onTextEdited: page.screen.nameText = text
                onAccepted: page.screen.connectDevice()
            }

            Label {
                visible: page.screen.hasError
                text: page.screen.error
                textFormat: Text.PlainText
                color: page.Material.color(Material.Red)
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Button {
                visible: page.screen.plainHttpAddress !== ""
                text: "Use " + page.screen.plainHttpAddress
                font.capitalization: Font.MixedCase
                onClicked: page.screen.usePlainHttp()
            }

            Button {
                objectName: "connectButton"
                Layout.fillWidth: true
                highlighted: true
                // Drawn through Material's shadow, which software does not draw.
                background.layer.enabled: drawsShadows && enabled
                text: page.screen.connectLabel
                enabled: page.screen.canConnect
                onClicked: page.screen.connectDevice()
            }

            Button {
                visible: page.screen.busy
                Layout.fillWidth: true
                text: "Cancel"
                flat: true
                onClicked: page.screen.cancelConnecting()
            }

            Label {
                visible: page.screen.connectHint !== ""
                text: page.screen.connectHint
                textFormat: Text.PlainText
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            Label {
                text: "The code expires after two minutes and works only once."
                font.pixelSize: 12
                opacity: 0.7
            }
        }
    }
}
