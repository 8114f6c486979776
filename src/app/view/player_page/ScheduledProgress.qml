import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: progress
    required property QtObject pageState
    spacing: 4
    Rectangle {
        objectName: "progressBar"
        Layout.fillWidth: true
        implicitHeight: 3
        radius: 3
        color: Theme.divider
        Rectangle {
            objectName: "progressFill"
            width: parent.width * progress.pageState.progressFraction
            height: parent.height
            radius: 3
            color: Theme.seed
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Label { objectName: "progressPosition"; text: progress.pageState.positionText; font.pixelSize: 12; color: Theme.muted }
        Item { Layout.fillWidth: true }
        Label { objectName: "progressDuration"; text: progress.pageState.durationText; font.pixelSize: 12; color: Theme.muted }
    }
}
