import QtQuick

// A wrench in a circle.
Canvas {
    id: icon
    property real size: 44
    property color color: "black"
    width: size
    height: size
    onColorChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        const s = size
        c.reset()
        c.strokeStyle = color
        c.fillStyle = color
        c.lineWidth = s * 0.08
        c.beginPath()
        c.arc(s / 2, s / 2, s / 2 - c.lineWidth, 0, 2 * Math.PI)
        c.stroke()
        // the handle
        c.lineCap = "round"
        c.lineWidth = s * 0.12
        c.beginPath()
        c.moveTo(s * 0.34, s * 0.66)
        c.lineTo(s * 0.56, s * 0.44)
        c.stroke()
        // the open jaw
        c.lineWidth = s * 0.1
        c.beginPath()
        // the jaw opens away from the handle
        c.arc(s * 0.62, s * 0.38, s * 0.12, -Math.PI / 4 + 0.5, -Math.PI / 4 - 0.5 + 2 * Math.PI)
        c.stroke()
    }
}
