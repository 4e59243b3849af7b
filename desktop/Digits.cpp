// The tray's digits: a channel's text drawn into an icon of any size, and the icons drawn lately.
#include "Tray.h"

#include <QFont>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace Tray {

namespace {

/// Icons drawn lately, for a tray that paints them itself: a temperature keeps
/// to a few values for hours, and drawing one costs more than the rest of a
/// readout. A few dozen small images at most.
class TDrawnIcons {
public:
    QImage Get(const QString& text, int channel, int size, TLook look) {
        for (const TEntry& e : entries_)
            if (e.size == size && e.channel == channel && e.look == look && e.text == text)
                return e.image;
        TEntry& e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        e = {text, channel, size, look, DrawIcon(text, channel, size, look)};
        return e.image;
    }

private:
    struct TEntry {
        QString text;
        int channel = -1;
        int size = 0;
        TLook look = TLook::Normal;
        QImage image;
    };
    std::array<TEntry, 32> entries_{};
    std::size_t next_ = 0; ///< the oldest entry, replaced next
};

TDrawnIcons& DrawnIcons() {
    static TDrawnIcons icons;
    return icons;
}

/// Draws a channel's digits at whatever size is asked, so that no host gets a scaled image.
class TDigitsEngine final : public QIconEngine {
public:
    TDigitsEngine(QString text, int channel, TLook look)
        : text_(std::move(text)), channel_(channel), look_(look) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        const int pixels = static_cast<int>(std::lround(side * ratio));
        // A tray repaints on every expose; the digits change far more rarely.
        QImage drawn = DrawnIcons().Get(text_, channel_, pixels, look_);
        drawn.setDevicePixelRatio(ratio);
        painter->drawImage(QPointF(rect.x() + (rect.width() - side) / 2.0,
                                   rect.y() + (rect.height() - side) / 2.0),
                           drawn);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return QPixmap::fromImage(
            DrawIcon(text_, channel_, std::min(size.width(), size.height()), look_));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int s : IconSizes)
            sizes.append(QSize(s, s));
        return sizes;
    }
    QIconEngine* clone() const override { return new TDigitsEngine(text_, channel_, look_); }
    QString key() const override { return QStringLiteral("pemla-digits"); }

private:
    QString text_;
    int channel_;
    TLook look_;
};
/// The digits' font, and the top and bottom of its digits together: the
/// same for every text, so that "---" and "25" stand on one baseline.
struct TFace {
    QFont font;
    qreal digitsTop = 0;
    qreal digitsBottom = 0;

    static const TFace& Get() {
        static const TFace face;
        return face;
    }

    /// The text's outlines, each character placed by its ink rather than its
    /// advance, gap apart: a "1" or a minus takes only the width it draws,
    /// so that three characters keep readable widths in a small icon.
    QPainterPath Glyphs(QStringView text, qreal gap) const {
        QPainterPath out;
        qreal x = 0;
        for (const QChar c : text) {
            QPainterPath glyph;
            glyph.addText(0, 0, font, QString(c));
            const QRectF ink = glyph.boundingRect();
            if (ink.isEmpty()) continue;
            if (!out.isEmpty()) x += gap;
            out.addPath(glyph.translated(x - ink.left(), 0));
            x += ink.width();
        }
        return out;
    }

private:
    TFace() : font(QStringLiteral("Liberation Sans Narrow")) {
        // The narrow cut keeps four digits tall (it comes with the regular
        // one in Debian's fonts-liberation). Outlines at a large size: the
        // path is scaled down to the icon.
        font.setPixelSize(100);
        font.setBold(true);
        QPainterPath digits;
        digits.addText(0, 0, font, QStringLiteral("0123456789"));
        const QRectF box = digits.boundingRect();
        digitsTop = box.top();
        digitsBottom = box.bottom();
    }
};

/// Relative luminance of a colour (sRGB), 0 for black to 1 for white.
double Luminance(const QColor& colour) {
    auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

/// Per pixel of image: 1 where it is clear (less than half opaque) and no
/// clear path leads from it to the image's edge.
std::vector<std::uint8_t> Enclosed(const QImage& image) {
    const int w = image.width(), h = image.height();
    std::vector<std::uint8_t> enclosed(static_cast<std::size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            enclosed[y * w + x] = qAlpha(image.pixel(x, y)) < 128;
    std::vector<int> todo;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x == 0 || y == 0 || x == w - 1 || y == h - 1) && enclosed[y * w + x]) {
                enclosed[y * w + x] = 0;
                todo.push_back(y * w + x);
            }
    while (!todo.empty()) {
        const int at = todo.back();
        todo.pop_back();
        const int x = at % w, y = at / w;
        for (const int n : {x > 0 ? at - 1 : -1, x + 1 < w ? at + 1 : -1, y > 0 ? at - w : -1,
                            y + 1 < h ? at + w : -1})
            if (n >= 0 && enclosed[n]) {
                enclosed[n] = 0;
                todo.push_back(n);
            }
    }
    return enclosed;
}

/// Closes the holes in the outline: where an opening of a glyph is narrower
/// than two outlines (the bowl of a "5" at small sizes), the outline from
/// both sides shuts it and leaves a speck of background inside, which reads
/// as a stray loop. The outline also fills the narrow counters of the bold
/// narrow face ("0", "8"), so a closed hole is never one of those.
void CloseOutlineHoles(QImage& outlineLayer, const QColor& colour) {
    const int w = outlineLayer.width(), h = outlineLayer.height();
    const std::vector<std::uint8_t> hole = Enclosed(outlineLayer);
    const QRgb solid = colour.rgba();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!hole[y * w + x]) continue;
            // The hole and the soft edge around it.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (x + dx >= 0 && y + dy >= 0 && x + dx < w && y + dy < h)
                        outlineLayer.setPixel(x + dx, y + dy, solid);
        }
}

} // namespace

QColor ChannelColour(int channel) {
    // Bright enough for dark panels, and outlined in dark for light ones;
    // none of them is the blue, red or grey kept for alarms.
    static const QColor colours[4] = {QColor(0xFF, 0xC4, 0x00), QColor(0x00, 0xE6, 0x76),
                                      QColor(0x40, 0xC4, 0xFF), QColor(0xFF, 0x80, 0xC0)};
    return colours[channel & 3];
}

QColor AlarmColour(TLook look) {
    switch (look) {
    case TLook::Low:
        return QColor(0x16, 0x4C, 0xD6);
    case TLook::High:
        return QColor(0xB4, 0x14, 0x14);
    case TLook::Lost:
        return QColor(0x58, 0x58, 0x58);
    case TLook::Normal:
        break;
    }
    return {};
}

QColor DigitsColour(int channel, TLook look) {
    if (look == TLook::Normal) return ChannelColour(channel);
    // White or black, whichever stands out more from the tile: the tile's
    // colour tells the alarm, and the channel's colour on it (green on red)
    // would be the pair red-green colour blindness cannot tell apart.
    const double tile = Luminance(AlarmColour(look));
    const double onWhite = 1.05 / (tile + 0.05), onBlack = (tile + 0.05) / 0.05;
    return onWhite >= onBlack ? QColor(Qt::white) : QColor(Qt::black);
}

QImage DrawIcon(QStringView text, int channel, int size, TLook look) {
    QImage image(std::max(size, 1), std::max(size, 1), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Trays that put icons edge to edge (MATE's, Xfce's at the panel's size)
    // would run the numbers together: a clear twelfth of the width on each
    // side parts them, and half of it parts two alarm tiles.
    const qreal margin = std::ceil(size / 12.0);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (look != TLook::Normal) {
        // The alarm's tile behind the digits: seen at a glance on any panel.
        painter.setPen(Qt::NoPen);
        painter.setBrush(AlarmColour(look));
        const qreal inset = std::max(1.0, std::floor(margin / 2));
        const QRectF tile(inset, inset, size - 2 * inset, size - 2 * inset);
        const qreal radius = tile.width() / 6.0;
        painter.drawRoundedRect(tile, radius, radius);
    }
    if (size < 8 || text.isEmpty()) return image;

    // Strokes thickened by a round pen of the fill colour, then outlined for
    // the panel behind; both lie outside the glyphs.
    const qreal thicken = size / 24.0;
    const qreal outline = std::max(1.0, size / 24.0);
    const qreal room = size - 2 * (margin + outline + thicken / 2);

    // The texts have four characters at most; more than eight are cut. The
    // characters stand apart by one outline between their colours; that gap
    // is in pixels, so the layout is made again with the scale it gave.
    const TFace& face = TFace::Get();
    const QStringView shown = text.left(8);
    qreal scaleX = 0, scaleY = 0;
    QPainterPath glyphs;
    QRectF ink;
    qreal top = 0, bottom = 0;
    for (int pass = 0; pass < 3; ++pass) {
        glyphs = face.Glyphs(shown, pass == 0 ? 0.0 : (outline + thicken) / scaleX);
        ink = glyphs.boundingRect();
        top = std::min(ink.top(), face.digitsTop);
        bottom = std::max(ink.bottom(), face.digitsBottom);
        if (ink.width() <= 0 || bottom <= top) return image;
        // As tall as the room; narrowed down to 0.75 of their width to stay
        // tall, and only then made smaller.
        constexpr qreal narrowest = 0.75;
        scaleY = room / (bottom - top);
        scaleX = std::min(scaleY, room / ink.width());
        if (scaleX < scaleY * narrowest) scaleY = scaleX / narrowest;
    }
    QTransform place;
    place.translate(size / 2.0, size / 2.0);
    place.scale(scaleX, scaleY);
    place.translate(-ink.center().x(), -(top + bottom) / 2);
    const QPainterPath shape = place.map(glyphs);

    // The outline, then the digits' colour over it, on a layer of their own
    // so that small holes in the outline can be closed before the colour.
    const QColor fill = DigitsColour(channel, look);
    const QColor dark =
        Luminance(fill) > 0.18 ? QColor(0x10, 0x10, 0x10) : QColor(0xF0, 0xF0, 0xF0);
    auto layer = [&](const QColor& colour, qreal grow) {
        QImage drawn(image.size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        QPainter on(&drawn);
        on.setRenderHint(QPainter::Antialiasing);
        on.fillPath(shape, colour);
        on.strokePath(shape, QPen(colour, 2 * grow, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        return drawn;
    };
    QImage outlined = layer(dark, thicken / 2 + outline);
    const QImage digits = layer(fill, thicken / 2);
    CloseOutlineHoles(outlined, dark);
    painter.drawImage(0, 0, outlined);
    painter.drawImage(0, 0, digits);
    return image;
}

QIcon DigitsIcon(const QString& text, int channel, TLook look) {
    return QIcon(new TDigitsEngine(text, channel, look));
}

} // namespace Tray
