import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A filled or outlined button with a font icon (or a spinner in its place).
Button {
    id: button
    property bool filled: true
    property string iconName
    property bool spinning: false
    // Text only, in the primary colour, without a frame (a dialog's quiet choice).
    property bool textOnly: false
    implicitHeight: 40
    topInset: 0
    bottomInset: 0
    leftPadding: 20
    rightPadding: 20
    contentItem: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: button.spinning
            running: button.spinning
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            padding: 0
        }
        Icon {
            visible: !button.spinning && button.iconName !== ""
            name: button.iconName
            size: 20
            color: label.color
        }
        Label {
            id: label
            text: button.text
            font.pixelSize: 14
            font.weight: Font.Medium
            color: !button.enabled ? Theme.disabledText : (button.textOnly ? Theme.primaryText : (button.filled ? Theme.seedText : Theme.text))
            font.capitalization: Font.MixedCase
        }
        Item { Layout.fillWidth: true }
    }
    background: Rectangle {
        radius: height / 2
        color: button.textOnly ? (button.down ? Theme.seedTint : "transparent") : button.filled ? (button.enabled ? (button.down ? Qt.darker(Theme.seed, 1.08) : Theme.seed)
                                               : Theme.disabledFill)
                             : (button.down ? Theme.seedTint : "transparent")
        border.width: button.filled || button.textOnly ? 0 : 1
        border.color: button.enabled ? "#74777F" : Theme.outline
    }
}
