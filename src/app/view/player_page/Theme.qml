pragma Singleton
import QtQuick

// Colours of the screen: the seed green and the light surfaces around it.
QtObject {
    readonly property color seed: "#1ED960"
    readonly property color seedText: "#00210C"
    readonly property color seedTint: Qt.rgba(0x1E / 255, 0xD9 / 255, 0x60 / 255, 0.14)
    readonly property color primaryText: "#006D36"
    readonly property color page: "#F4F6FA"
    readonly property color card: "#FFFFFF"
    readonly property color text: "#1B1C1E"
    readonly property color muted: "#5D5F66"
    readonly property color outline: "#C4C6CF"
    readonly property color divider: "#E8EAEF"
    readonly property color error: "#BA1A1A"
    readonly property color disabledFill: "#1F1B1C1E"
    readonly property color disabledText: "#611B1C1E"
}
