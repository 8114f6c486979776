import QtQuick
import QtQuick.Controls

// The card of every panel on the player screen.
Pane {
    property real inset: 12
    padding: inset
    background: Rectangle {
        color: Theme.card
        radius: 18
    }
}
