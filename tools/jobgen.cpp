// korvath-jobgen: writes generated job archives.
//
//   korvath-jobgen OUT.zorud [--layers N] [--size WxH] [--format
//   grey|colour|palette|mono|rgba|mixed]
//                  [--store] [--distinct K] [--extras] [--odd-numbers] [--info-last]
//                  [--group MM] [--print MM] [--thickness UM] [--seed S]
//   korvath-jobgen --pair BASE.zorud TOP.zorud --offset DX,DY [--noise P] [--rotate DEG]
//                  [--scale-ppm PPM] [--unlike] [options as above]
//   (--unlike: the top's layer another design, sharing only the fiducials)

#include "jobgenerator.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <exception>

// Turns the command line into one JobGenerator::Options and a list of output paths, then makes a
// single call to writeJob or writePair. The loop only collects values, so options and paths may
// come in any order, and the checks on sizes and on the number of paths wait until it has ended.
// Bad arguments give exit status 2, an exception from the generator gives 1, and success gives 0.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // The first argument is the program's own name; left in, it would be counted as an output
    // path.
    args.removeFirst();
    JobGenerator::Options options;
    QStringList outputs;
    bool pair = false;
    QPointF offset;
    double noise = 0;
    // Returns the exit status, so that a caller can print the text and leave main in one
    // statement.
    const auto usage = [] {
        std::fputs("usage: korvath-jobgen OUT.zorud [options] | --pair BASE TOP --offset DX,DY "
                   "[options]\n",
            stderr);
        return 2;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        const auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == QLatin1String("--layers"))
            options.layers = next().toInt();
        else if (a == QLatin1String("--size")) {
            // "640x480" splits into two parts, 640 and 480, while "640" gives one and "1x2x3"
            // three, and both are refused.
            const QStringList wh = next().split(QLatin1Char('x'));
            if (wh.size() != 2)
                return usage();
            options.width = wh[0].toInt();
            options.height = wh[1].toInt();
        } else if (a == QLatin1String("--format")) {
            const QString f = next();
            if (f == QLatin1String("grey"))
                options.format = JobGenerator::ImageFormat::Grey;
            else if (f == QLatin1String("colour"))
                options.format = JobGenerator::ImageFormat::Colour;
            else if (f == QLatin1String("palette"))
                options.format = JobGenerator::ImageFormat::Palette;
            else if (f == QLatin1String("mono"))
                options.format = JobGenerator::ImageFormat::Mono;
            else if (f == QLatin1String("rgba"))
                options.format = JobGenerator::ImageFormat::Rgba;
            else if (f == QLatin1String("mixed"))
                options.format = JobGenerator::ImageFormat::Mixed;
            else
                return usage();
        } else if (a == QLatin1String("--store"))
            options.deflate = false;
        else if (a == QLatin1String("--distinct"))
            options.distinctImages = next().toInt();
        else if (a == QLatin1String("--extras"))
            options.extras = true;
        else if (a == QLatin1String("--odd-numbers"))
            options.oddNumbers = true;
        else if (a == QLatin1String("--info-last"))
            options.infoFirst = false;
        else if (a == QLatin1String("--group"))
            options.groupAxis = next().toDouble();
        else if (a == QLatin1String("--print"))
            options.printAxis = next().toDouble();
        else if (a == QLatin1String("--thickness"))
            options.thicknessUM = next().toInt();
        else if (a == QLatin1String("--seed"))
            options.seed = next().toUInt();
        else if (a == QLatin1String("--pair"))
            pair = true;
        else if (a == QLatin1String("--unlike"))
            options.unlike = true;
        else if (a == QLatin1String("--noise"))
            noise = next().toDouble();
        else if (a == QLatin1String("--rotate"))
            options.topRotationDeg = next().toDouble();
        else if (a == QLatin1String("--scale-ppm"))
            options.topScalePpm = next().toDouble();
        else if (a == QLatin1String("--offset")) {
            const QStringList xy = next().split(QLatin1Char(','));
            if (xy.size() != 2)
                return usage();
            offset = QPointF(xy[0].toDouble(), xy[1].toDouble());
        } else if (a.startsWith(QLatin1String("--")))
            return usage();
        else
            outputs << a;
    }
    // Text that is not a number has become 0 by now, so "--layers abc" is stopped here as well as
    // "--layers 0".
    if (options.layers < 1 || options.width < 1 || options.height < 1)
        return usage();
    try {
        if (pair) {
            if (outputs.size() != 2)
                return usage();
            // Offset and noise reach the generator only on this path, and rotation, scale and
            // unlike are read only by writePair; a single job takes no notice of them.
            JobGenerator::writePair(outputs[0], outputs[1], options, offset, noise);
        } else {
            if (outputs.size() != 1)
                return usage();
            JobGenerator::writeJob(outputs[0], options);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "korvath-jobgen: %s\n", error.what());
        return 1;
    }
    return 0;
}
