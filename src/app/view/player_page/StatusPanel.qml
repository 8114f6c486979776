import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Scheduled playback's status and buttons, or the manual transport.
Panel {
    id: panel
    required property QtObject pageState
    property bool wide: true
    objectName: "statusPanel"
    inset: 12

    Loader {
        anchors.fill: parent
        sourceComponent: panel.pageState.manual ? manualComponent : scheduledComponent
    }

    Component {
        id: manualComponent
        ManualControls { pageState: panel.pageState }
    }

    Component {
        id: scheduledComponent
        ColumnLayout {
            objectName: "scheduledStatus"
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Icon {
                    objectName: "statusIcon"
                    name: panel.pageState.isRunning ? "equalizer" : "pause_circle"
                    color: panel.pageState.isRunning ? Theme.seed : Theme.muted
                }
                Label {
                    objectName: "statusText"
                    Layout.fillWidth: true
                    text: panel.pageState.statusText
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    color: Theme.text
                }
            }
            ScheduledProgress {
                objectName: "scheduledProgress"
                Layout.fillWidth: true
                visible: panel.pageState.hasNowPlaying
                pageState: panel.pageState
            }
            Label {
                objectName: "playerError"
                Layout.fillWidth: true
                visible: panel.pageState.hasPlayerError
                text: panel.pageState.playerError
                color: Theme.error
                wrapMode: Text.Wrap
            }
            GridLayout {
                Layout.fillWidth: true
                columns: panel.wide ? 1 : 2
                rowSpacing: 8
                columnSpacing: 8
                PillButton {
                    objectName: "startButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: panel.pageState.texts.start
                    iconName: "play_arrow"
                    spinning: panel.pageState.isBusy
                    enabled: panel.pageState.startEnabled
                    onClicked: panel.pageState.start()
                }
                PillButton {
                    objectName: "stopButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    filled: false
                    text: panel.pageState.texts.stop
                    iconName: "stop"
                    enabled: panel.pageState.stopEnabled
                    onClicked: panel.pageState.stop()
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
