/*
 * Draws made-up two-separation layer pictures, encodes them as PNG and packs them into a zip
 * archive with a JSON document that describes them. Both writeJob and writePair go from drawLayer
 * through encode and jobEntries to writeArchive, and jobEntries hands infoDocument the same file
 * names that it gives the entries, so the two agree. Pictures follow from two seeds: pictures with
 * the same shared seed have pads and traces in common, and the own seed adds the rest. writePair
 * depends on this to make a top job that matches a layer of its base job.
 */
#include "jobgenerator.h"

#include <zip.h>

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace {

// Layer 3, separation 1 gives layer_0003_sep1.png, with images/ in front when extras are on. Four
// digits is a minimum width, so layer 12345 keeps all five.
QString layerFile(int layer, int separation, bool extras)
{
    // With extras, the images sit in a folder and one has a non-ASCII name.
    const QString base
        = QStringLiteral("layer_%1_sep%2.png").arg(layer, 4, 10, QLatin1Char('0')).arg(separation);
    if (!extras)
        return base;
    if (layer == 0 && separation == 1)
        return QStringLiteral("images/Gr\u00fcn_%1").arg(base);
    return QStringLiteral("images/%1").arg(base);
}

QString number(double value)
{
    // Seventeen significant digits are enough to read back exactly the same double, at the price
    // of 0.1 appearing as 0.10000000000000001. QString::number() writes a decimal point in every
    // locale, as JSON needs.
    return QString::number(value, 'g', 17);
}

} // namespace

// Shift, rotation and scale go into the painter's transform and leave the random numbers alone, so
// the same seeds give the same features in moved places. Noise is a probability per pixel, from 0
// to 1.
QImage JobGenerator::drawLayer(int width, int height, std::uint32_t sharedSeed,
    std::uint32_t ownSeed, QPointF shift, double noise, double rotationDeg, double scalePpm)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    // Without smoothed edges a pixel is either black or white, which lets the noise step and
    // encode treat it as simply set or unset.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // A transform added later acts on the points earlier. Features are therefore turned and scaled
    // about the image centre first and then moved by the shift, whose direction the rotation does
    // not change.
    painter.translate(shift);
    if (rotationDeg != 0 || scalePpm != 0) {
        painter.translate(width / 2.0, height / 2.0);
        painter.rotate(rotationDeg);
        // At 100 ppm the factor is 1.0001, which moves the side edges of a picture 10000 pixels
        // wide by half a pixel each.
        painter.scale(1 + scalePpm * 1e-6, 1 + scalePpm * 1e-6);
        painter.translate(-width / 2.0, -height / 2.0);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // Feature size in pixels, as on a board (a pad some 0.5 mm across),
    // whatever the image size; small test images get smaller ones.
    const double unit = std::clamp(std::min(width, height) / 60.0, 4.0, 14.0);

    std::mt19937 shared(sharedSeed);
    std::uniform_real_distribution<double> ux(0, width), uy(0, height), u01(0, 1);
    // Fiducials near three corners.
    const double r = unit * 1.5;
    // In a 600 x 600 picture unit is 10, so the discs have a radius of 15 and centres 40 pixels
    // from the edges. isolateFiducials repeats these positions and sizes and has to change
    // together with them.
    painter.drawEllipse(QPointF(unit * 4, unit * 4), r, r);
    painter.drawEllipse(QPointF(width - unit * 4, unit * 4), r, r);
    painter.drawEllipse(QPointF(unit * 4, height - unit * 4), r, r);
    // Pads in rows, some missing.
    // Pads of many sizes, dense as on a real board.
    const int padCount = 40 + static_cast<int>(width * height / (unit * unit * 12));
    // A 600 x 600 picture gets 40 + 360000 / 1200 = 340 pads, and from that 42 shared traces, 21
    // own traces, 42 vias and 85 dots.
    for (int i = 0; i < padCount; ++i) {
        // One more or one fewer number taken from this generator changes every shared feature that
        // follows, in every picture.
        const double x = ux(shared), y = uy(shared);
        const double w = unit * (0.3 + 1.2 * u01(shared)), h = unit * (0.3 + 1.2 * u01(shared));
        painter.drawRect(QRectF(x, y, w, h));
    }
    // Shared traces: short runs that turn at right angles.
    QPen trace(Qt::white, unit * 0.35, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The sign of a run gives its direction, so a trace can go left or up as well as right or
    // down.
    std::uniform_real_distribution<double> run(-8 * unit, 8 * unit);
    for (int i = 0; i < padCount / 8; ++i) {
        QPainterPath path(QPointF(ux(shared), uy(shared)));
        for (int k = 0; k < 3; ++k)
            path.lineTo(path.currentPosition()
                + (u01(shared) < 0.5 ? QPointF(run(shared), 0) : QPointF(0, run(shared))));
        // strokePath uses the pen it is given and leaves the painter's own settings alone, so the
        // vias and dots below are still filled white without an outline.
        painter.strokePath(path, trace);
    }

    // A separate generator keeps the shared features independent of ownSeed. The noise further
    // down draws from it too.
    std::mt19937 own(ownSeed);
    // Own traces and vias.
    for (int i = 0; i < padCount / 16; ++i) {
        QPainterPath path(QPointF(ux(own), uy(own)));
        path.lineTo(path.currentPosition() + QPointF(run(own), run(own)));
        painter.strokePath(path, trace);
    }
    for (int i = 0; i < padCount / 8; ++i)
        painter.drawEllipse(QPointF(ux(own), uy(own)), unit * 0.4, unit * 0.4);
    // 2 x 2 dots: single drops.
    for (int i = 0; i < padCount / 4; ++i)
        painter.drawRect(QRectF(std::floor(ux(own)), std::floor(uy(own)), 2, 2));
    // The painter has to be finished with the image before the noise step writes to its pixels
    // directly.
    painter.end();

    if (noise > 0) {
        // Each pixel is inverted on its own with this probability: 0.01 changes about 3600 pixels
        // of a 600 x 600 picture. The test masks out the alpha byte, which is set in black pixels
        // too.
        std::bernoulli_distribution flip(noise);
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                if (flip(own))
                    line[x] = (line[x] & 0xFFFFFF) ? 0xFF000000u : 0xFFFFFFFFu;
        }
    }
    return image;
}

QByteArray JobGenerator::encode(const QImage &image, ImageFormat format)
{
    QImage out;
    switch (format) {
    case ImageFormat::Grey:
        out = image.convertToFormat(QImage::Format_Grayscale8);
        break;
    case ImageFormat::Colour: {
        // Set pixels in a colour of their own, unset ones black.
        out = image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < out.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x)
                if (line[x] & 0xFFFFFF)
                    line[x] = qRgb(40, 200, 255);
        }
        break;
    }
    case ImageFormat::Palette:
        // The given table fixes index 0 as black and index 1 as white. Threshold dithering picks
        // the nearer colour and adds no pattern.
        out = image.convertToFormat(QImage::Format_Indexed8,
            QVector<QRgb> { qRgb(0, 0, 0), qRgb(255, 255, 255) }, Qt::ThresholdDither);
        break;
    case ImageFormat::Mono:
        out = image.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
        break;
    // Mixed is drawn as Rgba here. writeJob replaces it with a format for each separation before
    // calling, whereas writePair passes it on, so both separations of a pair come out as Rgba.
    case ImageFormat::Rgba:
    case ImageFormat::Mixed: {
        out = image.convertToFormat(QImage::Format_ARGB32);
        // Unset pixels become fully transparent, so alpha as well as colour tells them from set
        // ones.
        for (int y = 0; y < out.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x)
                line[x] = (line[x] & 0xFFFFFF) ? qRgba(255, 170, 0, 255) : qRgba(0, 0, 0, 0);
        }
        break;
    }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format must be named, since a buffer has no file suffix to take it from.
    if (!out.save(&buffer, "PNG"))
        throw std::runtime_error("cannot encode an image as PNG");
    return bytes;
}

// The JSON is put together as text, and file names go in without escaping. That holds because
// layerFile makes names with no quotes or backslashes; a new naming scheme must keep to this.
QByteArray JobGenerator::infoDocument(
    const Options &o, const QStringList &files0, const QStringList &files1)
{
    QString text;
    text += QStringLiteral("{\n  \"JobName\": \"Generated job\",\n  \"Version\": 3,\n");
    // These members are valid JSON in less usual spellings, such as 1.50, 1E2 and an escaped
    // letter, which building the text by hand preserves exactly.
    if (o.oddNumbers)
        text += QStringLiteral("  \"Scale\": 1.50, \"Copies\": 1E2, \"Count\": 12,\n"
                               "  \"Machine\": {\"Name\": \"Gen \\u00e9/1\", \"Heads\": [1, 2, 3], "
                               "\"Calibrated\": true, \"Note\": null},\n");
    text += QStringLiteral(
        "  \"PositionInMM\": {\"Unit\": \"mm\", \"GroupAxis\": %1, \"PrintAxis\": %2},\n")
                .arg(number(o.groupAxis), number(o.printAxis));
    text += QStringLiteral("  \"Layers\": [");
    for (int i = 0; i < o.layers; ++i) {
        // The comma goes before each layer but the first, because JSON allows none after the last.
        if (i)
            text += QLatin1Char(',');
        text += QStringLiteral("\n    {\"Index\": %1, \"Separations\": [").arg(i);
        // arg() with two strings fills both places in one pass, so a percent sign in a file name
        // would not be taken for a placeholder.
        text += QStringLiteral("{\"File\": \"%1\", \"LayerThicknessUM\": %2, \"Ink\": \"CI\"}, ")
                    .arg(files0.value(i), QString::number(o.thicknessUM));
        text += QStringLiteral("{\"File\": \"%1\", \"LayerThicknessUM\": %2, \"Ink\": \"DI\"}]")
                    .arg(files1.value(i), QString::number(o.thicknessUM));
        // Layers are stacked without gaps: at a thickness of 30 the third layer, index 2, starts
        // at 60.
        text += QStringLiteral(", \"LayerStartPosZInUM\": %1}").arg(i * o.thicknessUM);
    }
    text += QStringLiteral("\n  ]\n}\n");
    return text.toUtf8();
}

// Adds the entries in the order given. libzip reads their data only when the archive is closed, so
// the vector must stay alive and unchanged until then.
void JobGenerator::writeArchive(
    const QString &path, const std::vector<Entry> &entries, bool deflate)
{
    int code = 0;
    // An existing file at this path is replaced, not added to.
    zip_t *archive
        = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        throw std::runtime_error("cannot create " + path.toStdString());
    for (const Entry &entry : entries) {
        const zip_flags_t encoding = entry.utf8Flag ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
        zip_int64_t index;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.constData(), encoding);
        } else {
            // The source borrows the entry's bytes without copying them, and the final 0 tells
            // libzip not to free them.
            zip_source_t *source = zip_source_buffer(
                archive, entry.data.constData(), static_cast<zip_uint64_t>(entry.data.size()), 0);
            index = zip_file_add(archive, entry.name.constData(), source, encoding);
            if (index >= 0)
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                    deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        }
        if (index < 0) {
            // The message belongs to the archive, so it is copied before zip_discard frees both.
            const std::string error = zip_strerror(archive);
            zip_discard(archive);
            throw std::runtime_error("cannot add an entry: " + error);
        }
    }
    // The file is really written here, so a full disk, for example, shows up now. A failed close
    // leaves the archive open, and it still has to be discarded.
    if (zip_close(archive) != 0) {
        const std::string error = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + error);
    }
}

namespace {

// Sets the order of the archive. Images are reused in turn when there are fewer than layers: with
// 5 layers and 2 images, layers 0, 2 and 4 get the first. Both image lists need at least one
// element, as their sizes are divisors.
std::vector<JobGenerator::Entry> jobEntries(const JobGenerator::Options &o,
    const std::vector<QByteArray> &images0, const std::vector<QByteArray> &images1)
{
    QStringList files0, files1;
    for (int i = 0; i < o.layers; ++i) {
        files0 << layerFile(i, 0, o.extras);
        files1 << layerFile(i, 1, o.extras);
    }
    std::vector<JobGenerator::Entry> entries;
    // The document needs only the file names, so it can be built before the images are added,
    // wherever it ends up in the archive.
    JobGenerator::Entry info { "pcbj.info", JobGenerator::infoDocument(o, files0, files1) };
    if (o.infoFirst)
        entries.push_back(info);
    if (o.extras) {
        entries.push_back({ "images/", QByteArray(), true });
        entries.push_back({ "README.txt", QByteArray("Generated job archive.\n") });
    }
    for (int i = 0; i < o.layers; ++i) {
        entries.push_back(
            { files0[i].toUtf8(), images0[static_cast<std::size_t>(i) % images0.size()] });
        entries.push_back(
            { files1[i].toUtf8(), images1[static_cast<std::size_t>(i) % images1.size()] });
    }
    // Like README.txt, this is an entry that the info document does not mention.
    if (o.extras)
        entries.push_back({ "thumbnail.bin", QByteArray(1000, '\x5a') });
    if (!o.infoFirst)
        entries.push_back(info);
    return entries;
}

} // namespace

void JobGenerator::writeJob(const QString &path, const Options &o)
{
    std::vector<QByteArray> images0, images1;
    // Keeps the count between 1 and the number of layers: with 4 layers, 0 becomes 1 and 10
    // becomes 4. At least one image is needed for jobEntries to repeat.
    const int distinct = std::max(1, std::min(o.distinctImages, o.layers));
    for (int i = 0; i < distinct; ++i) {
        const bool mixed = o.format == ImageFormat::Mixed;
        // With seed 1, image 1 of this separation has shared seed 7920 and own seed 33, and that
        // of the other has 104730 and 20. Large seeds wrap round as unsigned numbers.
        images0.push_back(
            encode(drawLayer(o.width, o.height, o.seed * 7919u + i, o.seed * 31u + i * 2),
                mixed ? ImageFormat::Palette : o.format));
        images1.push_back(
            encode(drawLayer(o.width, o.height, o.seed * 104729u + i, o.seed * 17u + i * 2 + 1),
                mixed ? ImageFormat::Rgba : o.format));
    }
    writeArchive(path, jobEntries(o, images0, images1), o.deflate);
}

namespace {

// The fiducials of a layer drawn with the given shift, each in a black ring
// of its own: a feature that nothing else touches.
QImage isolateFiducials(QImage image, QPointF shift)
{
    // The image is a copy, so the caller's picture stays as it is. Unit, radius and centres must
    // be worked out just as in drawLayer, or the discs would miss the fiducials already there.
    const int width = image.width(), height = image.height();
    const double unit = std::clamp(std::min(width, height) / 60.0, 4.0, 14.0);
    const double r = unit * 1.5;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.translate(shift);
    painter.setPen(Qt::NoPen);
    for (const QPointF centre : { QPointF(unit * 4, unit * 4), QPointF(width - unit * 4, unit * 4),
             QPointF(unit * 4, height - unit * 4) }) {
        // The black disc wipes out whatever touched the fiducial, noise included, and the white
        // one puts it back. With a radius of 15 the disc reaches 33, leaving a ring 18 pixels
        // wide.
        painter.setBrush(Qt::black);
        painter.drawEllipse(centre, r * 2.2, r * 2.2);
        painter.setBrush(Qt::white);
        painter.drawEllipse(centre, r, r);
    }
    return image;
}

} // namespace

void JobGenerator::writePair(
    const QString &basePath, const QString &topPath, const Options &o, QPointF offset, double noise)
{
    // The last layer but one, or the only one: 5 layers give index 3, and both 2 layers and 1
    // layer give index 0.
    const int shown = o.layers == 1 ? 0 : o.layers - 2;
    std::vector<QByteArray> base0, base1;
    for (int i = 0; i < o.layers; ++i) {
        // Seed 2 and layer 3 give 2003. The top's seed is formed in the same way further down, and
        // the two must stay in step for the pictures to match.
        const std::uint32_t s = o.seed * 1000u + static_cast<std::uint32_t>(i);
        QImage layer0 = drawLayer(o.width, o.height, s, s + 500);
        QImage layer1 = drawLayer(o.width, o.height, s + 77, s + 900);
        if (o.unlike) {
            layer0 = isolateFiducials(layer0, {});
            layer1 = isolateFiducials(layer1, {});
        }
        base0.push_back(encode(layer0, o.format));
        base1.push_back(encode(layer1, o.format));
    }
    Options baseOptions = o;
    baseOptions.distinctImages = o.layers;
    writeArchive(basePath, jobEntries(baseOptions, base0, base1), o.deflate);

    // The top's first layer: the base's shown layer, moved by -offset, with
    // its own extra features and noise.
    // Another design altogether: other shared seeds.
    const std::uint32_t s = o.seed * 1000u + static_cast<std::uint32_t>(shown)
        + (o.unlike ? 7777777u : 0u);
    // The shared seeds, s and s + 77, are formed as for the base, while the own seeds differ. A
    // feature at (100, 100) in the base lands at (97, 102) here for an offset of (3, -2), if there
    // is no rotation or scaling.
    QImage layer0
        = drawLayer(o.width, o.height, s, s + 12345, -offset, noise, o.topRotationDeg, o.topScalePpm);
    QImage layer1 = drawLayer(
        o.width, o.height, s + 77, s + 54321, -offset, noise, o.topRotationDeg, o.topScalePpm);
    if (o.unlike) {
        // The shift has to be the one given to drawLayer, or the discs would be drawn beside the
        // moved fiducials.
        layer0 = isolateFiducials(layer0, -offset);
        layer1 = isolateFiducials(layer1, -offset);
    }
    // One image per separation is enough: the top has as many layers as the base, and jobEntries
    // repeats this image for each of them.
    std::vector<QByteArray> top0 { encode(layer0, o.format) };
    std::vector<QByteArray> top1 { encode(layer1, o.format) };
    Options topOptions = o;
    // The top's document gives its position as zero on both axes, while the base keeps the values
    // from the options.
    topOptions.groupAxis = 0;
    topOptions.printAxis = 0;
    topOptions.distinctImages = 1;
    writeArchive(topPath, jobEntries(topOptions, top0, top1), o.deflate);
}
