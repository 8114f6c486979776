import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filled white text field with a 1-pixel outline of radius 4 in every state, its label on
// the outline and an optional icon in front.
TextField {
    id: field
    property string label
    property Item leading: null

    leftPadding: leading ? 44 : 12
    rightPadding: 12
    topPadding: 14
    bottomPadding: 14
    font.pixelSize: 16
    color: enabled ? Theme.text : Theme.muted
    Material.accent: Theme.seed

    onLeadingChanged: if (leading) leading.parent = field

    background: Rectangle {
        implicitHeight: 52
        radius: 4
        color: "white"
        border.width: 1
        border.color: field.activeFocus ? Theme.seed : Theme.outline
        opacity: field.enabled ? 1 : 0.6

        Rectangle {
            x: 8
            y: -height / 2
            width: floating.implicitWidth + 8
            height: floating.implicitHeight
            color: "white"
            visible: field.label.length > 0
            Label {
                id: floating
                anchors.centerIn: parent
                text: field.label
                font.pixelSize: 12
                color: field.activeFocus ? Theme.seed : Theme.muted
            }
        }
    }

    Binding {
        target: field.leading
        property: "x"
        value: 14
        when: field.leading !== null
    }
    Binding {
        target: field.leading
        property: "y"
        value: (field.height - (field.leading ? field.leading.height : 0)) / 2
        when: field.leading !== null
    }
}
