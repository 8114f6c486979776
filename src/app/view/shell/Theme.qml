pragma Singleton
import QtQuick

// The app's colours: everything derives from the seed colour.
QtObject {
    readonly property color seed: "#1ED960"
    readonly property color seedDark: "#0B8A3A"
    readonly property color page: "#F4F6FA"
    readonly property color card: "#FFFFFF"
    readonly property color text: "#1B1C1E"
    readonly property color muted: "#6B7280"
    readonly property color outline: "#9AA0A6"
    readonly property color error: "#BA1A1A"
    readonly property color primaryTint: "#DDF8E6"
    readonly property color infoSurface: "#EEF1F5"
    readonly property color mandatoryRed: "#D32F2F"
    readonly property color disabledFill: "#E3E5E8"
}
