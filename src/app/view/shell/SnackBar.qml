import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A short message at the bottom of the window.
Rectangle {
    id: bar
    property alias text: label.text
    visible: false
    radius: 4
    color: "#323232"
    width: Math.min(label.implicitWidth + 48, parent ? parent.width - 32 : 600)
    height: 48

    function show(message, milliseconds) {
        label.text = message
        bar.visible = true
        hideTimer.interval = milliseconds
        hideTimer.restart()
    }

    Label {
        id: label
        objectName: "snackBarText"
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: "white"
    }

    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
