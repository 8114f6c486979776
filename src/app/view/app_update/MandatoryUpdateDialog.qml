import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The mandatory update: nothing closes it; the app stays covered.
DialogFrame {
    id: dialog
    objectName: "mandatoryUpdateDialog"
    required property QtObject dialogState

    closePolicy: Popup.NoAutoClose

    contentItem: ColumnLayout {
        spacing: 16
        SystemUpdateIcon {
            Layout.alignment: Qt.AlignHCenter
            size: 36
            color: Theme.mandatoryRed
        }
        Label {
            Layout.fillWidth: true
            text: "Güncelleme Gerekli"
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 22
        }
        Label {
            objectName: "mandatoryUpdateBody"
            Layout.fillWidth: true
            text: dialog.dialogState.bodyText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.muted
        }
        FilledButton {
            objectName: "mandatoryUpdateButton"
            Layout.fillWidth: true
            text: "Şimdi Güncelle"
            onClicked: dialog.dialogState.update()
        }
    }
}
