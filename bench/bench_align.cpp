// The automatic alignment on a tray-sized pair against one FFT of the
// searched window's size; the fit check's time on tray-sized pairs, and its
// accuracy over generated pairs of known rotation and scale.
//
// Usage: bench_align [PAIRS] (50 by default)
#include "autoaligner.h"
#include "benchutil.h"
#include "fitcheck.h"
#include "jobgenerator.h"
#include "layercomposer.h"

#include <QGuiApplication>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// The floor: planning and running one n x n real FFT, median of 7, in ms.
double fftFloorMs(int n)
{
    float *in = fftwf_alloc_real(std::size_t(n) * n);
    // A real input's spectrum is symmetric, so FFTW writes only n / 2 + 1 complex values per row:
    // for n = 1024, 513 x 1024. Widening to size_t before multiplying keeps the product out of int
    // arithmetic.
    fftwf_complex *out = fftwf_alloc_complex(std::size_t(n / 2 + 1) * n);
    std::fill(in, in + std::size_t(n) * n, 0.5f);
    // The plan is made and destroyed inside the timed body, so the floor includes planning.
    // FFTW_ESTIMATE plans without touching the arrays, which is why one fill before the runs is
    // enough.
    const double ms = medianMs(7, [&] {
        fftwf_plan plan = fftwf_plan_dft_r2c_2d(n, n, in, out, FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
    });
    fftwf_free(in);
    fftwf_free(out);
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    // This must come before the application object, whose constructor picks the platform plugin. A
    // value already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QPointF truth(37.25, -21.5);
    const QImage base = LayerComposer::compose(
        JobGenerator::drawLayer(5674, 5556, 9, 10), JobGenerator::drawLayer(5674, 5556, 19, 20));
    // The top shares the base's first seeds (9 and 19) but not its second ones. It is drawn
    // shifted by -truth, (-37.25, 21.5), so the position to be found is +truth.
    const QImage top
        = LayerComposer::compose(JobGenerator::drawLayer(5674, 5556, 9, 11, -truth, 0.01),
            JobGenerator::drawLayer(5674, 5556, 19, 21, -truth, 0.01));
    AutoAligner::Result result;
    // The position passed in is deliberately not the true one, so the answer is not handed over.
    // The last run's result stays in the captured variable for the printout.
    const double search
        = medianMs(7, [&] { result = AutoAligner::align(base, top, QPointF(10, 5)); });

    const int n = AutoAligner::windowSide + 2 * AutoAligner::searchRadius;
    const double fft = fftFloorMs(n);
    std::printf("tray-sized pair, truth (%.2f, %.2f), found (%.3f, %.3f), confidence %.2f\n",
        truth.x(), truth.y(), result.position.x(), result.position.y(), result.confidence);
    char floorName[64];
    std::snprintf(floorName, sizeof floorName, "one %d x %d FFT", n, n);
    std::printf("%-44s %9.1f ms | floor (%s) %9.1f ms | ratio %5.2f %s\n", "automatic alignment",
        search, floorName, fft, search / fft,
        search <= 300 ? "(target <= 300 ms: ok)" : "(target <= 300 ms: MISSED)");

    // The fit check: its time on this pair against the FFT floor of one
    // window's search.
    FitCheck::Report report;
    // The check gets the true position, not the one found above, so an alignment error cannot
    // affect its time.
    const double check = medianMs(7, [&] { report = FitCheck::check(base, top, truth); });
    const int nw = FitCheck::windowSide + 2 * FitCheck::windowRadius;
    const double windowFft = fftFloorMs(nw);
    std::snprintf(floorName, sizeof floorName, "one %d x %d FFT", nw, nw);
    std::printf("%-44s %9.1f ms | floor (%s) %9.1f ms | ratio %5.2f %s\n",
        "fit check, tray-sized, 9 windows", check, floorName, windowFft, check / windowFft,
        check <= 1000 ? "(target <= 1000 ms: ok)" : "(target <= 1000 ms: MISSED)");

    // Accuracy over generated tray-sized pairs: the top made from the base's
    // content with a known translation, rotation (0.01 to 0.2 degrees
    // either way), scale (-1000 to +1000 ppm) and noise; then pairs with
    // translation only, and unrelated ones.
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    // A fixed seed makes a build draw the same pairs on each run. Adding or reordering draws
    // changes every later pair.
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> angle(0.01, 0.2), ppm(-1000, 1000), shift(-40, 40);
    double worstRotation = 0, worstScale = 0, worstTranslation = 0,
           worstTranslationOnlyRotation = 0;
    int missed = 0, translationOnlyWrong = 0, unrelatedWrong = 0;
    for (int i = 0; i < pairs; ++i) {
        // Size and sign are drawn apart, which keeps rotations at least about 0.01 degrees away
        // from zero.
        const double rotation = angle(random) * (random() % 2 ? 1 : -1);
        const double scale = ppm(random);
        const QPointF at(shift(random), shift(random));
        // Each pair uses three consecutive seeds, hence the step of 3: 100 to 102, then 103 to
        // 105.
        const auto seed = static_cast<std::uint32_t>(100 + 3 * i);
        const QImage b = JobGenerator::drawLayer(5674, 5556, seed, seed + 1);
        const QImage t
            = JobGenerator::drawLayer(5674, 5556, seed, seed + 2, -at, 0.01, rotation, scale);
        const FitCheck::Fit fit = FitCheck::check(b, t, at).fit;
        const double er = std::abs(fit.rotationDeg - rotation);
        const double es = std::abs(fit.scalePpm - scale);
        // The check is given the exact position, so whatever translation it still reports is
        // error.
        const double et = std::hypot(fit.translation.x(), fit.translation.y());
        // The tolerance is the larger of a fixed and a relative limit: 0.003 degrees up to a
        // rotation of 0.03, then 10%, so 0.02 at 0.2. Scale switches at 200 ppm. A pair left
        // unjudged counts as missed.
        if (!fit.judged || er > std::max(0.003, 0.1 * std::abs(rotation))
            || es > std::max(20.0, 0.1 * std::abs(scale)) || et > 0.1)
            ++missed;
        // The worst figures take in every pair, missed and unjudged ones too.
        worstRotation = std::max(worstRotation, er);
        worstScale = std::max(worstScale, es);
        worstTranslation = std::max(worstTranslation, et);
    }
    // A fifth of the pairs, but at least one: 50 gives 10, and 3 gives 1 rather than 0.
    const int plain = std::max(1, pairs / 5);
    for (int i = 0; i < plain; ++i) {
        const QPointF at(shift(random), shift(random));
        const auto seed = static_cast<std::uint32_t>(900 + 3 * i);
        const FitCheck::Report r
            = FitCheck::check(JobGenerator::drawLayer(5674, 5556, seed, seed + 1),
                JobGenerator::drawLayer(5674, 5556, seed, seed + 2, -at, 0.01), at);
        // Verdicts are matched by their opening words, so rewording them in the fit check would
        // make every pair here count as wrong.
        translationOnlyWrong += !r.verdict.startsWith(QLatin1String("fits everywhere"));
        worstTranslationOnlyRotation
            = std::max(worstTranslationOnlyRotation, std::abs(r.fit.rotationDeg));
        // The top's first seed is 50 away from the base's, so the two share no first seed as the
        // pairs above do.
        const FitCheck::Report u
            = FitCheck::check(JobGenerator::drawLayer(5674, 5556, seed, seed + 1),
                JobGenerator::drawLayer(5674, 5556, seed + 50, seed + 2), QPointF());
        unrelatedWrong += !u.verdict.startsWith(QLatin1String("cannot judge"));
    }
    std::printf(
        "fit check accuracy over %d rotated and scaled pairs: worst rotation error %.4f deg, "
        "worst scale error %.1f ppm, worst translation at the centre %.3f px; %d outside "
        "the targets (10%% or 0.003 deg, 10%% or 20 ppm, 0.1 px)\n",
        pairs, worstRotation, worstScale, worstTranslation, missed);
    std::printf("fit check on %d translation-only pairs: %d not \"fits everywhere\", largest "
                "rotation reported %.4f deg (target <= 0.003); %d unrelated pairs: %d not "
                "\"cannot judge\"\n",
        plain, translationOnlyWrong, worstTranslationOnlyRotation, plain, unrelatedWrong);
    // Missed targets appear only in the printed text; the exit status is 0 either way.
    return 0;
}
