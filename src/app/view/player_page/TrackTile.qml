import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the track list; every rule it shows comes from the row's model roles.
ItemDelegate {
    id: tile
    required property int index
    required property string title
    required property string subtitle
    required property bool isAnnouncement
    required property bool isActive
    required property bool isCurrent
    required property bool isManual
    required property bool rowEnabled
    required property bool dimmed
    required property bool showsCheckbox
    required property bool showsEqualiser
    required property QtObject pageState
    property bool lastRow: false
    // Set by the list while this row is being dragged.
    property bool lifted: false
    signal handlePressed(var mouse, Item handle)
    signal handleMoved(var mouse, Item handle)
    signal handleReleased(var mouse, Item handle)

    objectName: "trackRow_" + index
    width: ListView.view ? ListView.view.width : implicitWidth
    implicitHeight: 64
    enabled: rowEnabled
    opacity: dimmed ? 0.5 : (lifted ? 0.6 : 1)
    padding: 0
    onClicked: pageState.tapTrack(index)

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            anchors.topMargin: 3
            anchors.bottomMargin: 3
            radius: 14
            color: tile.isCurrent ? Theme.seedTint : (tile.down ? "#0F1B1C1E" : (tile.hovered ? "#081B1C1E" : "transparent"))
            Rectangle {
                visible: tile.isCurrent
                width: 3
                radius: 1.5
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                color: Theme.seed
            }
        }
        Rectangle {
            visible: !tile.isManual && !tile.lastRow
            height: 1
            color: Theme.divider
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
        }
    }

    contentItem: RowLayout {
        spacing: 14
        Item { implicitWidth: 6 }
        Icon {
            objectName: "leadingIcon"
            name: tile.showsEqualiser ? "equalizer" : (tile.isAnnouncement ? "campaign" : "music_note")
            color: tile.isCurrent ? Theme.seed : Theme.muted
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "title"
                Layout.fillWidth: true
                text: tile.title
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: tile.isCurrent ? Font.DemiBold : Font.Normal
                color: Theme.text
            }
            Label {
                objectName: "subtitle"
                Layout.fillWidth: true
                text: tile.subtitle
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Theme.muted
            }
        }
        Icon {
            objectName: "trailingEqualiser"
            visible: tile.showsEqualiser
            name: "equalizer"
            color: Theme.seed
        }
        CheckBox {
            objectName: "checkBox"
            visible: tile.showsCheckbox
            checkable: false
            checked: tile.isActive
            onClicked: tile.pageState.toggleTrack(tile.index)
        }
        Icon {
            id: handle
            objectName: "dragHandle"
            visible: tile.isManual
            name: "drag_indicator"
            color: Theme.muted
            Layout.preferredWidth: 40
            Layout.fillHeight: true
            MouseArea {
                anchors.fill: parent
                enabled: tile.isManual
                preventStealing: true
                cursorShape: Qt.SizeVerCursor
                onPressed: (mouse) => tile.handlePressed(mouse, handle)
                onPositionChanged: (mouse) => tile.handleMoved(mouse, handle)
                onReleased: (mouse) => tile.handleReleased(mouse, handle)
            }
        }
        Item { implicitWidth: 4 }
    }
}
