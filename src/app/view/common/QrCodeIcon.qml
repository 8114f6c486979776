import QtQuick

// Three finder squares and a dot: a QR code.
Item {
    id: icon
    property real size: 24
    property color color: "black"
    width: size
    height: size
    Repeater {
        model: [[0, 0], [0.58, 0], [0, 0.58]]
        Rectangle {
            required property var modelData
            x: icon.size * modelData[0]
            y: icon.size * modelData[1]
            width: icon.size * 0.42
            height: width
            color: "transparent"
            border.width: Math.max(1.5, icon.size / 10)
            border.color: icon.color
            Rectangle {
                anchors.centerIn: parent
                width: parent.width * 0.34
                height: width
                color: icon.color
            }
        }
    }
    Rectangle {
        x: icon.size * 0.66
        y: icon.size * 0.66
        width: icon.size * 0.3
        height: width
        color: icon.color
    }
}
