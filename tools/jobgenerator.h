#ifndef KORVATH_JOBGENERATOR_H
#define KORVATH_JOBGENERATOR_H

#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// Writes job archives that look like real ones: PCB-like separation images
// (fiducials, pads, traces, vias, 2 x 2 dots) and an info document with the
// members the tool reads plus members it does not know.
class JobGenerator
{
public:
    // Mixed: separation 0 palette, separation 1 RGBA (set pixels coloured
    // and opaque, the rest transparent black), as real jobs often are.
    enum class ImageFormat { Grey, Colour, Palette, Mono, Rgba, Mixed };

    struct Options
    {
        int layers = 3;
        int width = 400;
        int height = 300;
        ImageFormat format = ImageFormat::Grey;
        bool deflate = true;
        // Images actually drawn; the other layers reuse their bytes under
        // their own entry names (fast for big jobs).
        int distinctImages = 4;
        // Extra entries, a directory entry, a non-ASCII name.
        bool extras = false;
        // Numbers written as 1.50 and 1E2, unknown members.
        bool oddNumbers = false;
        // "pcbj.info" first (true) or last.
        bool infoFirst = true;
        double groupAxis = 7.25;
        double printAxis = 12.5;
        // writePair: the top's content turned (degrees, clockwise on screen)
        // and scaled (ppm) against the base's, about the image's centre.
        double topRotationDeg = 0;
        double topScalePpm = 0;
        // writePair: the top's layer another design that shares only the
        // fiducials with the base's, each kept clear of other ink.
        bool unlike = false;
        int thicknessUM = 10;
        std::uint32_t seed = 1;
    };

    // A layer image with features; shift moves all content by (dx, dy)
    // pixels (content at (x, y) appears at (x + dx, y + dy)); shared
    // features depend on sharedSeed, the rest on ownSeed.
    // rotationDeg (clockwise on screen) and scalePpm turn and scale the
    // content about the image's centre before the shift, as a film or board
    // that is slightly off would.
    static QImage drawLayer(int width, int height, std::uint32_t sharedSeed, std::uint32_t ownSeed,
        QPointF shift = QPointF(), double noise = 0, double rotationDeg = 0, double scalePpm = 0);

    static QByteArray encode(const QImage &image, ImageFormat format);

    // Throws std::runtime_error on failure.
    static void writeJob(const QString &path, const Options &options);

    // A base job and a top job whose first layer shows the base's shown
    // layer (n - 2) with its content moved by -offset: laid at offset on the
    // base, the top matches it.
    static void writePair(const QString &basePath, const QString &topPath, const Options &options,
        QPointF offset, double noise = 0);

    // Low-level: an archive of the given entries, in order.
    struct Entry
    {
        QByteArray name; // raw bytes
        QByteArray data;
        bool directory = false;
        bool utf8Flag = true;
    };
    static void writeArchive(const QString &path, const std::vector<Entry> &entries, bool deflate);

    static QByteArray infoDocument(
        const Options &options, const QStringList &files0, const QStringList &files1);
};

#endif
