import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal dialog on a white rounded card, centred over the window.
Dialog {
    modal: true
    anchors.centerIn: parent
    width: Math.min(parent.width - 48, 420)
    padding: 24
    Material.elevation: 0
    background: Rectangle {
        radius: 28
        color: Theme.card
    }
}
