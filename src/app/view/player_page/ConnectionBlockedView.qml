import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// In place of the whole screen while another device holds the branch.
Item {
    id: blocked
    required property QtObject pageState
    objectName: "blockedView"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 14
        Icon { name: "link_off"; size: 56; color: Theme.error; Layout.alignment: Qt.AlignHCenter }
        Label {
            objectName: "blockedMessage"
            Layout.fillWidth: true
            text: blocked.pageState.blockedMessage
            font.pixelSize: 18
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.text
        }
        PillButton {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            text: blocked.pageState.texts.retry
            iconName: "refresh"
            onClicked: blocked.pageState.retry()
        }
        PillButton {
            objectName: "blockedChangeBranchButton"
            Layout.alignment: Qt.AlignHCenter
            filled: false
            text: blocked.pageState.texts.changeBranch
            onClicked: blocked.pageState.confirmChangeBranch()
        }
    }
}
