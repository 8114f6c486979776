import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    property string dayName
    property string dateTime
    spacing: 10
    Icon { name: "calendar_today"; size: 22; color: Theme.muted }
    Label {
        objectName: "dayName"
        text: parent.dayName
        font.pixelSize: 22
        font.bold: true
        color: Theme.text
    }
    Item { Layout.fillWidth: true }
    // DejaVu Sans draws every digit at the same width, so the running clock does not jitter.
    Label {
        objectName: "dateTime"
        text: parent.dateTime
        font.pixelSize: 16
        color: Theme.muted
    }
}
