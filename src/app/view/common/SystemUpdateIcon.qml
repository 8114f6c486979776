import QtQuick

// A system update: an arrow down into a tray.
Canvas {
    id: icon
    property real size: 36
    property color color: "black"
    width: size
    height: size
    onColorChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        const s = size
        c.reset()
        c.strokeStyle = color
        c.lineWidth = s * 0.1
        c.lineCap = "round"
        c.lineJoin = "round"
        c.beginPath()
        c.moveTo(s * 0.5, s * 0.12)
        c.lineTo(s * 0.5, s * 0.62)
        c.moveTo(s * 0.3, s * 0.44)
        c.lineTo(s * 0.5, s * 0.64)
        c.lineTo(s * 0.7, s * 0.44)
        c.moveTo(s * 0.14, s * 0.7)
        c.lineTo(s * 0.14, s * 0.86)
        c.lineTo(s * 0.86, s * 0.86)
        c.lineTo(s * 0.86, s * 0.7)
        c.stroke()
    }
}
