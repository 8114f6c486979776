import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The screen of "/maintenance": a fixed notice. A back request leaves it in place.
Item {
    id: page
    objectName: "maintenancePage"
    focus: true
    Keys.onEscapePressed: (event) => event.accepted = true
    Keys.onBackPressed: (event) => event.accepted = true

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    Rectangle {
        id: card
        objectName: "maintenanceCard"
        anchors.centerIn: parent
        width: Math.min(page.width - 32, 420)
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

            MaintenanceIcon {
                Layout.alignment: Qt.AlignHCenter
                size: 44
                color: Theme.seed
            }
            Label {
                Layout.fillWidth: true
                text: "Bakım Çalışması"
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 20
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                text: "Tevano şu anda planlı bir bakım çalışması nedeniyle yeni şube kaydı kabul edemiyor. Kısa süre içinde tekrar deneyin."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.muted
            }
        }
    }
}
