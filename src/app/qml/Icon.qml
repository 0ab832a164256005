import QtQuick

// A small line icon drawn here, so it shows on every platform whatever
// fonts it has: play, pause, power, refresh, more, check, cross, warning.
Canvas {
    id: icon
    property string name
    property color color: "black"
    implicitWidth: 20
    implicitHeight: 20

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        const s = Math.min(width, height)
        ctx.reset()
        ctx.translate((width - s) / 2, (height - s) / 2)
        ctx.scale(s / 20, s / 20)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        switch (icon.name) {
        case "play":
            ctx.moveTo(6, 4); ctx.lineTo(16, 10); ctx.lineTo(6, 16); ctx.closePath(); ctx.fill()
            return
        case "pause":
            ctx.fillRect(5, 4, 3.5, 12); ctx.fillRect(11.5, 4, 3.5, 12)
            return
        case "power":
            ctx.arc(10, 11, 6, -Math.PI * 0.3, Math.PI * 1.3, false)
            ctx.moveTo(10, 2.5); ctx.lineTo(10, 10)
            break
        case "refresh": {
            // A circle open at the upper right, its end an arrowhead turning clockwise.
            const end = Math.PI * 1.72
            ctx.arc(10, 10, 6, Math.PI * 0.05, end, false)
            ctx.stroke()
            const x = 10 + 6 * Math.cos(end), y = 10 + 6 * Math.sin(end)
            const tx = -Math.sin(end), ty = Math.cos(end) // the way it turns
            const nx = Math.cos(end), ny = Math.sin(end)  // outwards
            ctx.beginPath()
            ctx.moveTo(x + tx * 3.2, y + ty * 3.2)
            ctx.lineTo(x + nx * 2.8 - tx * 0.6, y + ny * 2.8 - ty * 0.6)
            ctx.lineTo(x - nx * 2.8 - tx * 0.6, y - ny * 2.8 - ty * 0.6)
            ctx.closePath()
            ctx.fill()
            return
        }
        case "more":
            for (const y of [4, 10, 16]) {
                ctx.moveTo(11.6, y); ctx.arc(10, y, 1.6, 0, Math.PI * 2, false)
            }
            ctx.fill()
            return
        case "check":
            ctx.moveTo(4, 10.5); ctx.lineTo(8, 14.5); ctx.lineTo(16, 5.5)
            break
        case "cross":
            ctx.moveTo(5, 5); ctx.lineTo(15, 15); ctx.moveTo(15, 5); ctx.lineTo(5, 15)
            break
        case "warning":
            ctx.moveTo(10, 4); ctx.lineTo(10, 11.5)
            ctx.moveTo(10, 15.5); ctx.lineTo(10, 15.6)
            ctx.lineWidth = 2.6
            break
        case "dash":
            ctx.moveTo(5, 10); ctx.lineTo(15, 10)
            break
        }
        ctx.stroke()
    }
}
