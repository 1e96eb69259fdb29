// Drop detection on a tray-sized composite against one pass over its bytes.
#include "benchutil.h"
#include "dropdetector.h"
#include "jobgenerator.h"
#include "layercomposer.h"

#include <QGuiApplication>

#include <cstdint>

// Times drop detection on a composite of two generated layers and reports it as a ratio to a plain
// loop that reads the same bytes, with 3.0 as the target. Both figures are medians of nine runs,
// and building the composite is not timed.
int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QImage a = JobGenerator::drawLayer(5674, 5556, 1, 2);
    const QImage b = JobGenerator::drawLayer(5674, 5556, 3, 4);
    const QImage composite = LayerComposer::compose(a, b);
    volatile std::uint64_t sink = 0;
    const double floor = medianMs(9, [&] {
        const auto *bytes = composite.constBits();
        const qsizetype size = composite.sizeInBytes();
        std::uint64_t sum = 0;
        for (qsizetype i = 0; i < size; ++i)
            sum += bytes[i];
        // The volatile write makes the sum observable; without it the compiler could drop the loop
        // and the floor would be close to zero.
        sink = sink + sum;
    });
    // 32 x 24 image pixels, which at zoom 25 fill 800 x 600.
    const DropDetector::Bounds visible { 2800, 2700, 2832, 2724 }; // a view at zoom 25
    std::int64_t found = 0;
    const double detect = medianMs(9, [&] {
        const auto c = DropDetector::findCandidates(composite, &visible);
        found = c.diTotal;
    });
    std::printf("image 5674 x 5556, %lld DI candidates in the whole image\n",
        static_cast<long long>(found));
    report("drop detection (masks and candidates)", detect, "sum every byte", floor, 3.0);
    return 0;
}
