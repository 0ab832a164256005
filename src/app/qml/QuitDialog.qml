import QtQuick
import QtQuick.Controls.Material

// The one question before quitting, from the console and from the tray alike.
ConfirmDialog {
    title: "Quit Quorvelin Bridge?"
    text: "Printing stops on this device until the app is opened again. Jobs already claimed finish first, and the device stays paired."
    acceptText: "Quit"
    destructive: true
}
