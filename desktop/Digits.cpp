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
        return QColor(0xD8, 0x1B, 0x1B);
    case TLook::Lost:
        return QColor(0x6E, 0x6E, 0x6E);
    case TLook::Normal:
        break;
    }
    return {};
}

QImage DrawIcon(QStringView text, int channel, int size, TLook look) {
    QImage image(std::max(size, 1), std::max(size, 1), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (look != TLook::Normal) {
        // The alarm fills the icon: seen at a glance on any panel, the
        // digits keep their channel's colour on it.
        painter.setPen(Qt::NoPen);
        painter.setBrush(AlarmColour(look));
        const qreal radius = size / 6.0;
        painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
    }
    if (size < 8 || text.isEmpty()) return image;

    // The texts have four characters at most; more than eight are cut.
    const TFace& face = TFace::Get();
    QPainterPath glyphs;
    glyphs.addText(0, 0, face.font, text.left(8).toString());
    const QRectF ink = glyphs.boundingRect();
    const qreal top = std::min(ink.top(), face.digitsTop);
    const qreal bottom = std::max(ink.bottom(), face.digitsBottom);
    if (ink.width() <= 0 || bottom <= top) return image;

    // Strokes thickened by a round pen of the fill colour, then outlined in
    // dark for light panels; both lie outside the glyphs. Trays that put
    // icons edge to edge (MATE's) would run the numbers together: a clear
    // twelfth of the width on each side parts them.
    const qreal thicken = size / 24.0;
    const qreal outline = std::max(1.0, size / 24.0);
    const qreal margin = std::ceil(size / 12.0);
    const qreal room = size - 2 * (margin + outline + thicken / 2);
    // As tall as the room; narrowed down to 0.75 of their width to stay
    // tall, and only then made smaller.
    constexpr qreal narrowest = 0.75;
    qreal scaleY = room / (bottom - top);
    const qreal scaleX = std::min(scaleY, room / ink.width());
    if (scaleX < scaleY * narrowest) scaleY = scaleX / narrowest;
    QTransform place;
    place.translate(size / 2.0, size / 2.0);
    place.scale(scaleX, scaleY);
    place.translate(-ink.center().x(), -(top + bottom) / 2);
    const QPainterPath shape = place.map(glyphs);

    // The dark outline, then the channel's colour over it.
    const QColor dark(0x10, 0x10, 0x10);
    const QColor colour = ChannelColour(channel);
    for (const auto& [paint, grow] :
         {std::pair{dark, thicken / 2 + outline}, std::pair{colour, thicken / 2}}) {
        painter.fillPath(shape, paint);
        painter.strokePath(shape,
                           QPen(paint, 2 * grow, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    return image;
}

QIcon DigitsIcon(const QString& text, int channel, TLook look) {
    return QIcon(new TDigitsEngine(text, channel, look));
}

} // namespace Tray
