import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// What shows when start-up failed and there is no root app: a fixed notice, so the window
// still appears and says why nothing else does.
Item {
    id: page
    objectName: "startUpFailure"

    Material.theme: Material.Light
    Material.accent: Theme.seed

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(page.width - 32, 460)
        height: column.implicitHeight + 48
        radius: 12
        color: Theme.card

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 24
            spacing: 12

            Label {
                objectName: "startUpFailureTitle"
                Layout.fillWidth: true
                text: startUpFailure.title
                font.pixelSize: 20
                font.bold: true
                color: Theme.error
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "startUpFailureText"
                Layout.fillWidth: true
                text: startUpFailure.text
                color: Theme.muted
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
        }
    }
}
