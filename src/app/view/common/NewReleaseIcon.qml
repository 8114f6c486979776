import QtQuick

// A new-release badge: a scalloped seal with a tick.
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
        const points = 12
        c.reset()
        c.fillStyle = color
        c.beginPath()
        for (let i = 0; i <= points * 2; ++i) {
            const r = (i % 2 === 0 ? 0.5 : 0.4) * s
            const a = Math.PI * i / points
            c.lineTo(s / 2 + r * Math.cos(a), s / 2 + r * Math.sin(a))
        }
        c.fill()
        c.strokeStyle = "white"
        c.lineWidth = s * 0.09
        c.lineCap = "round"
        c.beginPath()
        c.moveTo(s * 0.32, s * 0.52)
        c.lineTo(s * 0.45, s * 0.64)
        c.lineTo(s * 0.68, s * 0.38)
        c.stroke()
    }
}
