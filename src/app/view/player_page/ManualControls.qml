import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tevano.PlayerPage 1.0

// The manual transport; its state (the drag value) lives while these controls are shown.
ColumnLayout {
    id: manual
    required property QtObject pageState
    property alias controls: state
    objectName: "manualControls"
    spacing: 10

    ManualControlsState {
        id: state
        page: manual.pageState
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Icon {
            objectName: "manualIcon"
            name: state.isPlaying ? "equalizer" : "music_note"
            color: state.isPlaying ? Theme.seed : Theme.muted
        }
        Label {
            objectName: "manualTitle"
            Layout.fillWidth: true
            text: state.title
            elide: Text.ElideRight
            font.pixelSize: 16
            font.weight: Font.Medium
            color: Theme.text
        }
    }
    Label {
        objectName: "manualError"
        Layout.fillWidth: true
        visible: state.hasError
        text: state.errorText
        color: Theme.error
        wrapMode: Text.Wrap
    }
    Slider {
        id: slider
        objectName: "seekSlider"
        Layout.fillWidth: true
        from: 0
        to: state.sliderMax
        value: state.sliderValue
        enabled: state.hasTrack
        live: true
        onMoved: state.drag(value)
        onPressedChanged: if (!pressed) state.release(value)
        background: Rectangle {
            x: slider.leftPadding
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            width: slider.availableWidth
            height: 3
            radius: 1.5
            color: Theme.divider
            Rectangle {
                width: slider.visualPosition * parent.width
                height: parent.height
                radius: 1.5
                color: slider.enabled ? Theme.seed : Theme.outline
            }
        }
        handle: Rectangle {
            x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            width: 12
            height: 12
            radius: 6
            color: slider.enabled ? Theme.seed : Theme.outline
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Label { objectName: "manualPosition"; text: state.positionText; font.pixelSize: 12; color: Theme.muted }
        Item { Layout.fillWidth: true }
        Label { objectName: "manualDuration"; text: state.durationText; font.pixelSize: 12; color: Theme.muted }
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 16
        RoundButton {
            objectName: "previousButton"
            property string tooltip: manual.pageState.texts.previous
            flat: true
            enabled: state.hasTrack
            implicitWidth: 56
            implicitHeight: 56
            contentItem: Icon { name: "skip_previous"; size: 32; color: parent.enabled ? Theme.text : Theme.disabledText }
            ToolTip.text: tooltip
            ToolTip.visible: hovered
            onClicked: state.previous()
        }
        RoundButton {
            id: playPause
            objectName: "playPauseButton"
            property string tooltip: state.isPlaying ? manual.pageState.texts.pause : manual.pageState.texts.play
            enabled: state.hasTrack
            implicitWidth: 68
            implicitHeight: 68
            contentItem: Icon {
                name: state.isPlaying ? "pause" : "play_arrow"
                size: 36
                color: playPause.enabled ? Theme.seedText : Theme.disabledText
            }
            background: Rectangle {
                radius: width / 2
                color: playPause.enabled ? (playPause.down ? Qt.darker(Theme.seed, 1.08) : Theme.seed) : Theme.disabledFill
            }
            ToolTip.text: tooltip
            ToolTip.visible: hovered
            onClicked: state.playPause()
        }
        RoundButton {
            objectName: "nextButton"
            property string tooltip: manual.pageState.texts.next
            flat: true
            enabled: state.hasTrack
            implicitWidth: 56
            implicitHeight: 56
            contentItem: Icon { name: "skip_next"; size: 32; color: parent.enabled ? Theme.text : Theme.disabledText }
            ToolTip.text: tooltip
            ToolTip.visible: hovered
            onClicked: state.next()
        }
    }
    Item {
        Layout.fillHeight: true
    }
}
