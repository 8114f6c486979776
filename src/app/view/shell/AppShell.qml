import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "qrc:/tevano/player_page" as Player

// The root of the screens: the app's look, the page the router names, and the snack bar.
Item {
    id: root
    objectName: "appShell"

    Material.theme: Material.Light
    Material.primary: Theme.seed
    Material.accent: Theme.seed
    Material.background: Theme.page
    Material.foreground: Theme.text

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    Loader {
        id: page
        objectName: "pageLoader"
        anchors.fill: parent
        focus: true
        sourceComponent: {
            switch (shell.page) {
            case "register": return registerPage
            case "maintenance": return maintenancePage
            case "player": return playerPage
            default: return notFoundPage
            }
        }
    }

    Component {
        id: registerPage
        RegisterPage { pageState: shell.registerPage }
    }
    Component {
        id: maintenancePage
        MaintenancePage {}
    }
    Component {
        id: playerPage
        Player.PlayerPage { pageState: shell.playerPage }
    }
    Component {
        id: notFoundPage
        // The router's own screen for a location no route names.
        Item {
            objectName: "notFoundPage"
            Label {
                objectName: "notFoundText"
                anchors.centerIn: parent
                text: "Sayfa bulunamadı\n" + shell.location
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    SnackBar {
        id: snackBar
        objectName: "snackBar"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        z: 10000
    }

    Connections {
        target: shell
        function onSnackBarRequested(text, milliseconds) { snackBar.show(text, milliseconds) }
    }
}
