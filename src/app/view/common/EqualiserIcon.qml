import QtQuick

// Four bars of an equaliser.
Item {
    id: icon
    property real size: 24
    property color color: "black"
    width: size
    height: size
    Repeater {
        model: [0.55, 0.95, 0.7, 0.4]
        Rectangle {
            required property var modelData
            required property int index
            width: icon.size / 6
            radius: width / 2
            height: icon.size * modelData
            x: icon.size * (0.08 + index * 0.24)
            y: icon.size - height
            color: icon.color
        }
    }
}
