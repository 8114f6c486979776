import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The track-list panel's content: the spinner, the error, the empty text or the rows.
Item {
    id: list
    required property QtObject pageState
    implicitHeight: 200

    BusyIndicator {
        objectName: "listSpinner"
        anchors.centerIn: parent
        visible: list.pageState.listState === "loading"
        running: visible
    }

    ColumnLayout {
        objectName: "listError"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 520)
        visible: list.pageState.listState === "error"
        spacing: 8
        Icon { name: "error_outline"; color: Theme.error; size: 36; Layout.alignment: Qt.AlignHCenter }
        Label {
            objectName: "listErrorText"
            Layout.fillWidth: true
            text: list.pageState.listError
            color: Theme.error
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }

    ColumnLayout {
        objectName: "listEmpty"
        anchors.centerIn: parent
        visible: list.pageState.listState === "empty"
        spacing: 8
        Icon { name: "queue_music"; color: Theme.muted; size: 36; Layout.alignment: Qt.AlignHCenter }
        Label {
            objectName: "listEmptyText"
            text: list.pageState.texts.noTracks
            color: Theme.muted
            horizontalAlignment: Text.AlignHCenter
        }
    }

    ListView {
        id: view
        objectName: "trackList"
        anchors.fill: parent
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        visible: list.pageState.listState === "tracks"
        clip: true
        model: list.pageState.tracks
        boundsBehavior: Flickable.StopAtBounds
        interactive: dragFrom < 0
        ScrollBar.vertical: ScrollBar {}

        // The row being dragged and the gap it would drop into, counted before it is taken out.
        property int dragFrom: -1
        property int dropGap: -1

        function gapAt(yInContent) {
            const row = indexAt(width / 2, yInContent)
            if (row < 0) return yInContent < 0 ? 0 : count
            const item = itemAtIndex(row)
            return yInContent - item.y < item.height / 2 ? row : row + 1
        }

        delegate: TrackTile {
            id: row
            pageState: list.pageState
            lastRow: index === view.count - 1
            lifted: view.dragFrom === index
            onHandlePressed: (mouse, handle) => {
                view.dragFrom = index
                view.dropGap = index
            }
            onHandleMoved: (mouse, handle) => {
                if (view.dragFrom < 0) return
                view.dropGap = view.gapAt(handle.mapToItem(view.contentItem, mouse.x, mouse.y).y)
            }
            onHandleReleased: (mouse, handle) => {
                const from = view.dragFrom
                const to = view.gapAt(handle.mapToItem(view.contentItem, mouse.x, mouse.y).y)
                view.dragFrom = -1
                view.dropGap = -1
                if (from >= 0) list.pageState.moveManual(from, to)
            }
        }

        // Where the dragged row would land.
        Rectangle {
            parent: view.contentItem
            visible: view.dragFrom >= 0
            z: 10
            x: 12
            width: view.width - 24
            height: 3
            radius: 1.5
            color: Theme.seed
            y: {
                if (view.dropGap < 0 || view.count === 0) return 0
                const before = view.itemAtIndex(Math.min(view.dropGap, view.count - 1))
                if (!before) return 0
                return (view.dropGap < view.count ? before.y : before.y + before.height) - 1
            }
        }
    }
}
