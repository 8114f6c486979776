import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The screen of "/register": the branch code form beside (wide) or below (narrow) the
// information panel.
Item {
    id: page
    objectName: "registerPage"
    required property QtObject pageState

    Binding {
        target: page.pageState
        property: "windowWidth"
        value: page.width
    }

    function submit() {
        codeField.focus = false
        page.forceActiveFocus()
        page.pageState.submit(codeField.text)
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.primaryTint }
            GradientStop { position: 1.0; color: Theme.page }
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Rectangle {
            id: card
            objectName: "registerCard"
            width: Math.min(scroller.width - 48, page.pageState.cardMaxWidth)
            implicitHeight: content.implicitHeight + 48
            height: implicitHeight
            anchors.centerIn: parent
            radius: 24
            color: Theme.card

            GridLayout {
                id: content
                anchors.fill: parent
                anchors.margins: 24
                columns: page.pageState.wide ? 2 : 1
                columnSpacing: 24
                rowSpacing: 24

                Rectangle {
                    id: info
                    objectName: "infoPanel"
                    Layout.fillWidth: true
                    Layout.fillHeight: page.pageState.wide
                    Layout.preferredWidth: 1
                    implicitHeight: infoColumn.implicitHeight + 48
                    radius: 20
                    color: Theme.infoSurface

                    ColumnLayout {
                        id: infoColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 24
                        spacing: 12

                        EqualiserIcon {
                            size: 56
                            color: Theme.seed
                        }
                        Label {
                            text: "Tevano Client"
                            font.pixelSize: 26
                            font.bold: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "Müzik akışını başlatmak için şube kodunu girin."
                            wrapMode: Text.WordWrap
                            font.pixelSize: 16
                        }
                        Label {
                            objectName: "versionLabel"
                            text: page.pageState.versionLabel
                            font.pixelSize: 12
                            color: Theme.muted
                        }
                    }
                }

                ColumnLayout {
                    id: form
                    objectName: "registerForm"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 16

                    Label {
                        Layout.fillWidth: true
                        text: "Şube Kaydı"
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 24
                        font.bold: true
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Devam etmek için şube kodunuzu girin."
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        color: Theme.muted
                    }
                    OutlinedTextField {
                        id: codeField
                        objectName: "codeField"
                        Layout.fillWidth: true
                        label: "Şube kodu"
                        placeholderText: "Örn. ABC123"
                        enabled: page.pageState.fieldEnabled
                        inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                        EnterKey.type: Qt.EnterKeyDone
                        onAccepted: page.submit()
                        leading: QrCodeIcon {
                            size: 20
                            color: Theme.muted
                        }
                    }
                    TextEdit {
                        objectName: "errorText"
                        Layout.fillWidth: true
                        visible: page.pageState.hasError
                        text: page.pageState.errorMessage
                        color: Theme.error
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 14
                    }
                    FilledButton {
                        id: registerButton
                        objectName: "registerButton"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        enabled: page.pageState.buttonEnabled
                        busy: page.pageState.showSpinner
                        text: "Kayıt Ol"
                        onClicked: page.submit()
                    }
                }
            }
        }
    }
}
