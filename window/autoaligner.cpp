#include "autoaligner.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// FFTW's planner is not thread-safe; execution is.
std::mutex plannerMutex;

struct FftwFree
{
    void operator()(void *p) const { fftwf_free(p); }
};
template <typename T> using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T> FftwBuffer<T> allocate(std::size_t n)
{
    return FftwBuffer<T>(static_cast<T *>(fftwf_malloc(sizeof(T) * n)));
}

// 1 where the pixel is set, 0 elsewhere (also outside the image).
float maskAt(const QImage &image, int x, int y)
{
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height())
        return 0;
    return (reinterpret_cast<const QRgb *>(image.constScanLine(y))[x] & 0x00FFFFFFu) ? 1.f : 0.f;
}

} // namespace

AutoAligner::Result AutoAligner::align(
    const QImage &baseImage, const QImage &topImage, const QPointF &start, int radius)
{
    Result result;
    const QImage base = baseImage.convertToFormat(QImage::Format_RGB32);
    const QImage top = topImage.convertToFormat(QImage::Format_RGB32);
    if (base.isNull() || top.isNull() || radius < 1)
        return result;

    // The compared part of the top image, in its own pixels.
    const int w = std::min(windowSide, top.width());
    const int h = std::min(windowSide, top.height());
    const int u0 = (top.width() - w) / 2;
    const int v0 = (top.height() - h) / 2;
    // The whole-pixel start: shifts are searched from it, and the result
    // is absolute, fraction included.
    const int sx = static_cast<int>(std::floor(start.x()));
    const int sy = static_cast<int>(std::floor(start.y()));
    // The base window: where the part lies now, widened by the radius.
    const int bx0 = u0 + sx - radius;
    const int by0 = v0 + sy - radius;
    const int W = w + 2 * radius;
    const int H = h + 2 * radius;
    const int Wc = W / 2 + 1;

    auto baseData = allocate<float>(std::size_t(W) * H);
    auto topData = allocate<float>(std::size_t(W) * H);
    auto baseSpectrum = allocate<fftwf_complex>(std::size_t(Wc) * H);
    auto topSpectrum = allocate<fftwf_complex>(std::size_t(Wc) * H);
    auto phaseData = allocate<float>(std::size_t(W) * H);
    fftwf_plan forwardBase, forwardTop, backward, backwardPhase;
    {
        std::lock_guard<std::mutex> lock(plannerMutex);
        forwardBase
            = fftwf_plan_dft_r2c_2d(H, W, baseData.get(), baseSpectrum.get(), FFTW_ESTIMATE);
        forwardTop = fftwf_plan_dft_r2c_2d(H, W, topData.get(), topSpectrum.get(), FFTW_ESTIMATE);
        backward = fftwf_plan_dft_c2r_2d(H, W, baseSpectrum.get(), baseData.get(), FFTW_ESTIMATE);
        backwardPhase
            = fftwf_plan_dft_c2r_2d(H, W, topSpectrum.get(), phaseData.get(), FFTW_ESTIMATE);
    }

    // Zero-mean masks: the top part at the window's origin, zero-padded; the
    // base window as it is.
    double topSum = 0, topSquares = 0;
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u)
            topSum += maskAt(top, u0 + u, v0 + v);
    const double topMean = topSum / (double(w) * h);
    std::fill(topData.get(), topData.get() + std::size_t(W) * H, 0.f);
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            const float value = maskAt(top, u0 + u, v0 + v) - static_cast<float>(topMean);
            topData[std::size_t(v) * W + u] = value;
            topSquares += double(value) * value;
        }
    double baseSum = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float value = maskAt(base, bx0 + x, by0 + y);
            baseData[std::size_t(y) * W + x] = value;
            baseSum += value;
        }
    // Prefix sums of the base mask and its square (the same, 0/1) give the
    // base's mean and spread under the part at every shift.
    std::vector<double> integral(std::size_t(W + 1) * (H + 1), 0.0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            integral[std::size_t(y + 1) * (W + 1) + x + 1] = baseData[std::size_t(y) * W + x]
                + integral[std::size_t(y) * (W + 1) + x + 1]
                + integral[std::size_t(y + 1) * (W + 1) + x]
                - integral[std::size_t(y) * (W + 1) + x];
    Q_UNUSED(baseSum);

    const auto destroyPlans = [&] {
        std::lock_guard<std::mutex> lock(plannerMutex);
        fftwf_destroy_plan(forwardBase);
        fftwf_destroy_plan(forwardTop);
        fftwf_destroy_plan(backward);
        fftwf_destroy_plan(backwardPhase);
    };
    if (topSquares <= 0) {
        destroyPlans();
        return result; // nothing set, or everything: no feature to match
    }

    fftwf_execute(forwardBase);
    fftwf_execute(forwardTop);
    // Correlation: base spectrum times the conjugate of the top's. Its
    // phase alone (phase correlation) gives a sharp peak that long traces do
    // not smear, for finding the match and judging it; the plain
    // correlation gives the smooth hill the sub-pixel fit needs.
    //
    // The plain correlation is smoothed with a Gaussian of blurSigma pixels:
    // binary shapes give a hill with a kink at each feature's own best
    // shift, whose top sits on whole or half pixels; smoothed, its top is the
    // features' mean shift, which a parabola then finds.
    constexpr double blurSigma = 1.0;
    for (int ky = 0; ky < H; ++ky) {
        const double fy = double(ky < (H + 1) / 2 ? ky : ky - H) / H;
        for (int kx = 0; kx < Wc; ++kx) {
            const std::size_t i = std::size_t(ky) * Wc + kx;
            const double fx = double(kx) / W;
            const float blur = static_cast<float>(
                std::exp(-2 * M_PI * M_PI * blurSigma * blurSigma * (fx * fx + fy * fy)));
            const std::complex<float> b(baseSpectrum[i][0], baseSpectrum[i][1]);
            const std::complex<float> t(topSpectrum[i][0], topSpectrum[i][1]);
            const std::complex<float> c = b * std::conj(t);
            baseSpectrum[i][0] = c.real() * blur;
            baseSpectrum[i][1] = c.imag() * blur;
            const float magnitude = std::abs(c);
            const std::complex<float> phase
                = magnitude > 1e-12f ? c / magnitude : std::complex<float>();
            topSpectrum[i][0] = phase.real();
            topSpectrum[i][1] = phase.imag();
        }
    }
    fftwf_execute(backward);
    fftwf_execute(backwardPhase);
    destroyPlans();

    // Normalised correlation at every shift (dx, dy) in [0, 2 radius]: the
    // part's top-left on base window pixel (dx, dy).
    const int side = 2 * radius + 1;
    std::vector<double> ncc(std::size_t(side) * side, 0.0);
    const double scale = 1.0 / (double(W) * H); // FFTW's unnormalised inverse
    const double area = double(w) * h;
    for (int dy = 0; dy < side; ++dy)
        for (int dx = 0; dx < side; ++dx) {
            const auto rect = [&](int x, int y) { return integral[std::size_t(y) * (W + 1) + x]; };
            const double sum
                = rect(dx + w, dy + h) - rect(dx, dy + h) - rect(dx + w, dy) + rect(dx, dy);
            const double variance = sum - sum * sum / area; // sum of squares equals sum for 0/1
            const double c = baseData[std::size_t(dy) * W + dx] * scale;
            ncc[std::size_t(dy) * side + dx]
                = variance > 0 ? c / std::sqrt(variance * topSquares) : 0;
        }

    // The phase-correlation peak among the searched shifts, and the
    // runner-up away from it.
    const auto phaseAt
        = [&](int dx, int dy) { return double(phaseData[std::size_t(dy) * W + dx]); };
    int px = 0, py = 0;
    for (int dy = 0; dy < side; ++dy)
        for (int dx = 0; dx < side; ++dx)
            if (phaseAt(dx, dy) > phaseAt(px, py)) {
                px = dx;
                py = dy;
            }
    const double phasePeak = phaseAt(px, py);
    const int exclusion = 3;
    double second = 0;
    for (int dy = 0; dy < side; ++dy)
        for (int dx = 0; dx < side; ++dx)
            if (std::abs(dx - px) > exclusion || std::abs(dy - py) > exclusion)
                second = std::max(second, phaseAt(dx, dy));
    const double peak = ncc[std::size_t(py) * side + px];

    // Sub-pixel, each axis: a parabola through the smoothed correlation's
    // top and its two neighbours (through their logarithms where it can).
    const auto refine = [](double left, double centre, double right) {
        // On the logarithms where all three are positive: the smoothed hill
        // is close to a Gaussian, whose log is a parabola.
        if (left > 0 && centre > 0 && right > 0) {
            left = std::log(left);
            centre = std::log(centre);
            right = std::log(right);
        }
        const double denominator = left - 2 * centre + right;
        if (denominator >= 0)
            return 0.0;
        return std::clamp(0.5 * (left - right) / denominator, -0.5, 0.5);
    };
    // The smoothed hill's top may lie a pixel off the phase peak; climb to it.
    int hx = px, hy = py;
    const auto nccAt = [&](int x, int y) { return ncc[std::size_t(y) * side + x]; };
    for (int step = 0; step < 4; ++step) {
        int bx = hx, by = hy;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = hx + dx, y = hy + dy;
                if (x >= 0 && y >= 0 && x < side && y < side && nccAt(x, y) > nccAt(bx, by)) {
                    bx = x;
                    by = y;
                }
            }
        if (bx == hx && by == hy)
            break;
        hx = bx;
        hy = by;
    }
    const double ox
        = hx > 0 && hx < side - 1 ? refine(nccAt(hx - 1, hy), nccAt(hx, hy), nccAt(hx + 1, hy)) : 0;
    const double oy
        = hy > 0 && hy < side - 1 ? refine(nccAt(hx, hy - 1), nccAt(hx, hy), nccAt(hx, hy + 1)) : 0;

    result.found = px > 0 && px < side - 1 && py > 0 && py < side - 1;
    result.correlation = peak;
    // A weak peak is no match however alone it stands.
    result.confidence
        = peak > 0.15 && phasePeak > 0 ? std::clamp((phasePeak - second) / phasePeak, 0.0, 1.0) : 0;
    // The part's top-left at base window pixel (px, py) means the top image's
    // corner at bx0 + px - u0 = sx - radius + px.
    result.position = QPointF(sx - radius + hx + ox, sy - radius + hy + oy);
    result.move = result.position - start;
    return result;
}
