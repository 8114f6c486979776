import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window

// The player screen at "/player". It lays out and binds; PlayerPageState decides.
Item {
    id: page
    required property QtObject pageState
    objectName: "playerPage"

    Material.theme: Material.Light
    Material.accent: Theme.seed
    Material.primary: Theme.seed
    Material.background: Theme.page
    Material.foreground: Theme.text

    // The arrangement follows the whole window's width, not the content's.
    readonly property var window: Window.window
    readonly property real contentMargin: Math.max(12, (width - 1240) / 2)
    Binding {
        target: page.pageState
        property: "windowWidth"
        value: page.window ? page.window.width : page.width
    }
    onWindowChanged: if (window) pageState.attachWindow(window)
    Component.onCompleted: if (window) pageState.attachWindow(window)

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    ConnectionBlockedView {
        anchors.fill: parent
        visible: page.pageState.view === "blocked"
        pageState: page.pageState
    }

    ColumnLayout {
        id: normal
        objectName: "normalView"
        anchors.fill: parent
        visible: page.pageState.view === "normal"
        spacing: 0

        // App bar: the branch and the version, and the change of branch.
        RowLayout {
            Layout.fillWidth: true
            // Lined up with the content below it.
            Layout.leftMargin: page.contentMargin + 8
            Layout.rightMargin: page.contentMargin - 4
            Layout.topMargin: 8
            Layout.bottomMargin: 4
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "pageTitle"
                    Layout.fillWidth: true
                    text: page.pageState.title
                    elide: Text.ElideRight
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    color: Theme.text
                }
                Label {
                    objectName: "versionLabel"
                    text: page.pageState.versionLabel
                    font.pixelSize: 12
                    color: Theme.muted
                }
            }
            ToolButton {
                objectName: "changeBranchButton"
                property string tooltip: page.pageState.texts.changeBranch
                implicitWidth: 48
                implicitHeight: 48
                contentItem: Icon { name: "swap_horiz" }
                ToolTip.text: tooltip
                ToolTip.visible: hovered
                onClicked: page.pageState.confirmChangeBranch()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            GridLayout {
                id: body
                objectName: "body"
                readonly property bool wide: page.pageState.wide
                width: parent.width - 2 * page.contentMargin
                height: parent.height - 12
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                columns: wide ? 2 : 1
                rowSpacing: 12
                columnSpacing: 12

                ColumnLayout {
                    objectName: "mainColumn"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 12

                    Panel {
                        objectName: "dayHeaderPanel"
                        Layout.fillWidth: true
                        DayHeader {
                            anchors.fill: parent
                            dayName: page.pageState.dayName
                            dateTime: page.pageState.dateTimeText
                        }
                    }
                    Panel {
                        objectName: "modeTogglePanel"
                        Layout.fillWidth: true
                        visible: page.pageState.showsModeToggle
                        ModeToggle {
                            anchors.fill: parent
                            pageState: page.pageState
                        }
                    }
                    Panel {
                        objectName: "trackListPanel"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        inset: 0
                        TrackList {
                            anchors.fill: parent
                            pageState: page.pageState
                        }
                    }
                }

                StatusPanel {
                    Layout.fillWidth: !body.wide
                    Layout.preferredWidth: body.wide ? 360 : -1
                    Layout.maximumWidth: body.wide ? 360 : Number.POSITIVE_INFINITY
                    Layout.fillHeight: body.wide
                    wide: body.wide
                    pageState: page.pageState
                }
            }
        }
    }

    ChangeBranchDialog {
        pageState: page.pageState
    }
}
