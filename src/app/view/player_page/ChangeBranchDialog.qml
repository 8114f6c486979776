import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The confirmation before the branch is changed; its answer goes back to the screen's state.
Dialog {
    id: dialog
    required property QtObject pageState
    objectName: "changeBranchDialog"
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 480, 480)
    padding: 24
    topPadding: 24

    // Which button closed it; a close without one (outside, Escape) has no result.
    property var answer: undefined

    background: Rectangle { color: "#F8F9FE"; radius: 28 }
    Overlay.modal: Rectangle { color: "#66000000" }

    header: Label {
        text: dialog.pageState.texts.changeBranch
        font.pixelSize: 22
        color: Theme.text
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
    }

    contentItem: Label {
        objectName: "changeBranchQuestion"
        text: dialog.pageState.texts.changeBranchQuestion
        wrapMode: Text.Wrap
        font.pixelSize: 14
        lineHeight: 1.2
        color: Theme.muted
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        PillButton {
            objectName: "cancelChangeButton"
            textOnly: true
            filled: false
            text: dialog.pageState.texts.cancel
            onClicked: { dialog.answer = false; dialog.close() }
        }
        PillButton {
            objectName: "confirmChangeButton"
            text: dialog.pageState.texts.confirmChange
            onClicked: { dialog.answer = true; dialog.close() }
        }
        Item { implicitWidth: 16 }
        Item { implicitHeight: 64 }
    }

    // Shown and gone at once: the answer counts from the moment the dialog starts to hide.
    enter: Transition {}
    exit: Transition {}

    onAboutToHide: {
        const given = answer
        answer = undefined
        dialog.pageState.closeChangeBranchDialog(given)
    }

    Connections {
        target: dialog.pageState
        function onDialogChanged() {
            if (dialog.pageState.changeBranchDialogOpen) dialog.open()
            else if (dialog.opened) dialog.close()
        }
    }
}
