import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filled button in the app's green with white text. Flat: the software scene graph draws no
// elevation shadows.
Button {
    id: button
    property bool busy: false
    implicitHeight: 48
    topInset: 0
    bottomInset: 0
    Material.elevation: 0
    font.capitalization: Font.MixedCase
    font.pixelSize: 15
    font.weight: Font.Medium

    background: Rectangle {
        implicitWidth: 96
        implicitHeight: 40
        radius: height / 2
        color: button.enabled ? Theme.seed : Theme.disabledFill
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "black"
            opacity: button.down ? 0.12 : button.hovered ? 0.06 : 0
        }
    }
    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Label {
            id: label
            anchors.centerIn: parent
            visible: !button.busy
            text: button.text
            font: button.font
            color: button.enabled ? "white" : Theme.muted
        }
        BusyIndicator {
            objectName: button.objectName + "Spinner"
            anchors.centerIn: parent
            visible: button.busy
            running: visible
            width: 22
            height: 22
            padding: 0
            Material.accent: Theme.seedDark
        }
    }
}
