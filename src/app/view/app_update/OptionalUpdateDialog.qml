import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The optional update: the barrier, Escape and back close it without storing anything.
DialogFrame {
    id: dialog
    objectName: "optionalUpdateDialog"
    required property QtObject dialogState

    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onClosed: dialogState.dialogClosed()

    Connections {
        target: dialog.dialogState
        function onCloseRequested() { dialog.close() }
    }

    contentItem: ColumnLayout {
        spacing: 16
        NewReleaseIcon {
            Layout.alignment: Qt.AlignHCenter
            size: 36
            color: Theme.seed
        }
        Label {
            Layout.fillWidth: true
            text: "Yeni Sürüm Mevcut"
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 22
        }
        Label {
            objectName: "optionalUpdateBody"
            Layout.fillWidth: true
            text: dialog.dialogState.bodyText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Theme.muted
        }
        CheckBox {
            objectName: "dontShowAgainBox"
            Layout.topMargin: -8
            text: "Bir daha gösterme"
            checked: dialog.dialogState.dontShowAgain
            onToggled: dialog.dialogState.dontShowAgain = checked
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Button {
                objectName: "notNowButton"
                flat: true
                text: "Şimdi Değil"
                font.capitalization: Font.MixedCase
                Material.foreground: Theme.seedDark
                onClicked: dialog.dialogState.notNow()
            }
            FilledButton {
                objectName: "updateButton"
                text: "Güncelle"
                onClicked: dialog.dialogState.update()
            }
        }
    }
}
