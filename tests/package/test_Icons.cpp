// The theme icons against the window's own 32x32 icon: sizes, transparency, and the same picture when enlarged.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <cstdlib>

namespace {

// The path comes from a compile-time macro, and its trailing slash lets Png append "pemla-N.png"
// directly.
const QString kIcons = QStringLiteral(PEMLA_PACKAGING_DIR "/icons/");

QImage Load(const QString& path) {
    QImage image(path);
    // Every image is converted to non-premultiplied ARGB32, so pixel() values from the XPM and the
    // PNGs compare directly. A null image is returned unconverted, so callers' isNull checks still
    // see a failed load.
    return image.isNull() ? image : image.convertToFormat(QImage::Format_ARGB32);
}

QImage Xpm() {
    return Load(QStringLiteral(PEMLA_SOURCE_DIR "/resources/pemla.xpm"));
}

QImage Png(int size) {
    return Load(kIcons + QStringLiteral("pemla-%1.png").arg(size));
}

/// Share of the picture that is covered, 0 to 1.
double Coverage(const QImage& image) {
    // Each pixel adds its alpha as a fraction, so an opaque pixel counts 1 and alpha 128 counts
    // about 0.5. A 32x32 image with 512 opaque pixels and the rest clear gives 0.5.
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y)) / 255.0;
    return sum / (image.width() * image.height());
}

/// Average colour of the covered part, weighted by coverage.
QColor MeanColour(const QImage& image) {
    double r = 0, g = 0, b = 0, a = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const double w = qAlpha(p) / 255.0;
            // Each channel is weighted by its pixel's alpha, so faint edge pixels pull the average
            // less. a collects the total weight for the division.
            r += qRed(p) * w, g += qGreen(p) * w, b += qBlue(p) * w, a += w;
        }
    // A fully transparent image returns an invalid QColor instead of dividing by zero.
    return a == 0 ? QColor() : QColor(int(r / a), int(g / a), int(b / a));
}

bool Near(QRgb a, QRgb b, int tolerance) {
    // Two fully transparent pixels count as equal whatever colour bits they carry.
    if (qAlpha(a) == 0 && qAlpha(b) == 0) return true;
    // Every channel, alpha included, must be within tolerance. With 40, red 200 against 245 fails.
    return std::abs(qAlpha(a) - qAlpha(b)) <= tolerance && std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

/// True when the pixel and its eight neighbours have one colour: its block must keep that colour when enlarged.
bool Uniform(const QImage& image, int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            // Neighbours off the image are skipped, so an edge or corner pixel is judged only by
            // the neighbours it has.
            if (nx < 0 || ny < 0 || nx >= image.width() || ny >= image.height()) continue;
            // The comparison is exact on the whole QRgb, alpha included.
            if (image.pixel(nx, ny) != image.pixel(x, y)) return false;
        }
    return true;
}

class IconSize : public testing::TestWithParam<int> {};

TEST_P(IconSize, IsSquareWithTransparentCorners) {
    const int size = GetParam();
    const QImage icon = Png(size);
    ASSERT_FALSE(icon.isNull()) << "pemla-" << size << ".png does not load";
    EXPECT_EQ(icon.width(), size);
    EXPECT_EQ(icon.height(), size);
    EXPECT_TRUE(icon.hasAlphaChannel());
    for (const QPoint corner : {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1), QPoint(size - 1, size - 1)})
        EXPECT_EQ(qAlpha(icon.pixel(corner)), 0) << "corner " << corner.x() << "," << corner.y();
}

TEST_P(IconSize, CoversAndColoursLikeTheWindowIcon) {
    const int size = GetParam();
    const QImage xpm = Xpm(), icon = Png(size);
    ASSERT_FALSE(xpm.isNull());
    ASSERT_FALSE(icon.isNull());
    const double want = Coverage(xpm), got = Coverage(icon);
    // The tolerance is relative: a window icon covering 0.5 lets the PNG cover 0.425 to 0.575.
    EXPECT_NEAR(got, want, 0.15 * want) << "pemla-" << size << ".png covers " << got << ", the window icon " << want;
    const QColor a = MeanColour(xpm), b = MeanColour(icon);
    EXPECT_NEAR(b.red(), a.red(), 24) << "size " << size;
    EXPECT_NEAR(b.green(), a.green(), 24) << "size " << size;
    EXPECT_NEAR(b.blue(), a.blue(), 24) << "size " << size;
}

INSTANTIATE_TEST_SUITE_P(Hicolor, IconSize, testing::Values(16, 22, 24, 32, 48, 64, 128, 256));

TEST(Icons, ThirtyTwoIsTheWindowIconItself) {
    const QImage xpm = Xpm(), icon = Png(32);
    ASSERT_EQ(xpm.size(), QSize(32, 32));
    ASSERT_EQ(icon.size(), QSize(32, 32));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QRgb want = xpm.pixel(x, y), got = icon.pixel(x, y);
            // Transparent pixels need only alpha 0 in the PNG, since the colour bits of invisible
            // pixels may differ.
            if (qAlpha(want) == 0)
                ASSERT_EQ(qAlpha(got), 0) << x << "," << y;
            else
                ASSERT_EQ(got, want) << x << "," << y;
        }
}

class Enlargement : public testing::TestWithParam<int> {};

// Where the window icon has a patch of one colour, the enlargement shows that colour at the patch's middle.
TEST_P(Enlargement, KeepsEveryPatchOfOneColour) {
    // The scale comes from integer division: 64 gives 2, 128 gives 4 and 256 gives 8.
    const int size = GetParam(), scale = size / 32;
    const QImage xpm = Xpm(), icon = Png(size);
    ASSERT_FALSE(icon.isNull());
    int checked = 0, matching = 0;
    QString misses;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            if (!Uniform(xpm, x, y)) continue;
            ++checked;
            // The sample is taken at the middle of the source pixel's block. At 128, x = 5 reads
            // column 5 * 4 + 2 = 22.
            const QRgb got = icon.pixel(x * scale + scale / 2, y * scale + scale / 2);
            if (Near(got, xpm.pixel(x, y), 40))
                ++matching;
            else
                misses += QStringLiteral(" %1,%2").arg(x).arg(y);
        }
    // More than 600 of the 1024 source pixels must be uniform, so the comparison covers most of
    // the picture.
    ASSERT_GT(checked, 600);
    // Up to three patches may differ before the test fails, and each miss is listed by its source
    // coordinates.
    EXPECT_GE(matching, checked - 3) << "of " << checked << " patches, these differ:" << misses.toStdString();
}

// Only sizes that are whole multiples of 32 are listed, so scale is exact for each of them.
INSTANTIATE_TEST_SUITE_P(Hicolor, Enlargement, testing::Values(64, 128, 256));

} // namespace
