// The automatic alignment on a tray-sized pair against one FFT of the
// searched window's size.
#include "autoaligner.h"
#include "benchutil.h"
#include "jobgenerator.h"
#include "layercomposer.h"

#include <QGuiApplication>

#include <fftw3.h>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QPointF truth(37.25, -21.5);
    const QImage base = LayerComposer::compose(
        JobGenerator::drawLayer(5674, 5556, 9, 10), JobGenerator::drawLayer(5674, 5556, 19, 20));
    const QImage top
        = LayerComposer::compose(JobGenerator::drawLayer(5674, 5556, 9, 11, -truth, 0.01),
            JobGenerator::drawLayer(5674, 5556, 19, 21, -truth, 0.01));
    AutoAligner::Result result;
    const double search
        = medianMs(7, [&] { result = AutoAligner::align(base, top, QPointF(10, 5)); });

    const int n = AutoAligner::windowSide + 2 * AutoAligner::searchRadius;
    float *in = fftwf_alloc_real(std::size_t(n) * n);
    fftwf_complex *out = fftwf_alloc_complex(std::size_t(n / 2 + 1) * n);
    std::fill(in, in + std::size_t(n) * n, 0.5f);
    const double fft = medianMs(7, [&] {
        fftwf_plan plan = fftwf_plan_dft_r2c_2d(n, n, in, out, FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
    });
    fftwf_free(in);
    fftwf_free(out);
    std::printf("tray-sized pair, truth (%.2f, %.2f), found (%.3f, %.3f), confidence %.2f\n",
        truth.x(), truth.y(), result.position.x(), result.position.y(), result.confidence);
    char floorName[64];
    std::snprintf(floorName, sizeof floorName, "one %d x %d FFT", n, n);
    std::printf("%-44s %9.1f ms | floor (%s) %9.1f ms | ratio %5.2f %s\n", "automatic alignment",
        search, floorName, fft, search / fft,
        search <= 300 ? "(target <= 300 ms: ok)" : "(target <= 300 ms: MISSED)");
    return 0;
}
