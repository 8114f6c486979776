import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The mode selector: exactly one segment selected, the engine's mode.
RowLayout {
    id: modeToggle
    required property QtObject pageState
    spacing: 12
    Icon { name: "tune"; color: Theme.muted }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 40
        radius: 20
        color: "transparent"
        border.width: 1
        border.color: "#74777F"
        Rectangle {
            x: modeToggle.pageState.manual ? parent.width / 2 : 0
            width: parent.width / 2
            height: parent.height
            radius: 20
            color: Theme.seedTint
            border.width: 1
            border.color: "#74777F"
        }
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: [
                    { mode: "scheduled", icon: "schedule", label: modeToggle.pageState.texts.scheduledMode },
                    { mode: "manual", icon: "library_music", label: modeToggle.pageState.texts.manualMode }
                ]
                delegate: AbstractButton {
                    id: segment
                    required property var modelData
                    readonly property bool selected: (modelData.mode === "manual") === modeToggle.pageState.manual
                    objectName: "mode_" + modelData.mode
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    checked: selected
                    onClicked: if (!selected) modeToggle.pageState.setMode(modelData.mode)
                    contentItem: RowLayout {
                        spacing: 8
                        Item { Layout.fillWidth: true }
                        Icon { name: segment.selected ? "check" : segment.modelData.icon; size: 18 }
                        Label {
                            text: segment.modelData.label
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            color: Theme.text
                        }
                        Item { Layout.fillWidth: true }
                    }
                    background: Item {}
                }
            }
        }
    }
}
