import QtQuick

// The player route's screen; its panels come with the player screen.
Item {
    objectName: "playerPage"
}
