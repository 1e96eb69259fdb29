/*
 * Measures how far the top is off the base at nine places and explains those offsets by one
 * translation, rotation and scale. check() lays the windows over the overlap and correlates them
 * in parallel, then fitMotion() solves for the motion and drops outliers, and verdict() and
 * details() put the result into words. The windows are the shared state: the threads fill in the
 * offsets, and after the join the fit adds outlier marks and residuals. An overlap too small for
 * windows runs the same path and ends as not judged.
 */
#include "fitcheck.h"

#include "autoaligner.h"
#include "unittext.h"
#include "usablecores.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double pitchX = 35.25; // µm per pixel, horizontally
constexpr double pitchY = 36.0; // vertically

double micrometres(const QPointF &px)
{
    // The pitch differs by axis, so pixels are converted before the length is taken: 3 px across
    // and 4 px down are 105.75 and 144 µm, about 178.7 µm together.
    return std::hypot(px.x() * pitchX, px.y() * pitchY);
}

// Solves the 4 x 4 system a x = b (Gaussian elimination with pivoting);
// false when it is singular.
bool solve4(double a[4][4], double b[4], double x[4])
{
    // Works in place: the caller's a and b are overwritten, so they must be built anew for another
    // solve. Taking the largest remaining entry of the column as pivot keeps the factors at 1 or
    // less and rounding errors small.
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                pivot = r;
        if (std::abs(a[pivot][c]) < 1e-12)
            return false;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < 4; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 4; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    // The matrix is upper triangular now, so the unknowns come out from the last to the first,
    // each using those already found.
    for (int c = 3; c >= 0; --c) {
        double sum = b[c];
        for (int k = c + 1; k < 4; ++k)
            sum -= a[c][k] * x[k];
        x[c] = sum / a[c][c];
    }
    return true;
}

using UnitText::fixed;

} // namespace

FitCheck::Fit FitCheck::fitMotion(
    std::vector<Window> &windows, const QPointF &centre, double farRadius)
{
    // A least-squares fit, repeated from scratch after each window left out. It ends because a
    // repeat marks one more outlier and so uses one window fewer. Old marks are cleared first, so
    // fitting the same windows again starts from the same state.
    Fit fit;
    for (Window &w : windows)
        w.outlier = false;
    // The motion at p: d = t + [[k, -r], [r, k]] (p - centre), with k the
    // scale less 1 and r the rotation in radians (both small).
    double params[4] = { 0, 0, 0, 0 }; // tx, ty, k, r
    for (;;) {
        double a[4][4] = {}, b[4] = {};
        int used = 0;
        for (const Window &w : windows) {
            if (!w.reliable || w.outlier)
                continue;
            const double x = w.centre.x() - centre.x(), y = w.centre.y() - centre.y();
            // Each window gives two equations, dx = tx + k x - r y and dy = ty + r x + k y. With t
            // = 0, k = 0.001 and r = 0.002, a window 100 px right of the centre is off by 0.1 px
            // across and 0.2 px down.
            const double rows[2][4] = { { 1, 0, x, -y }, { 0, 1, y, x } };
            const double d[2] = { w.offset.x(), w.offset.y() };
            for (int e = 0; e < 2; ++e)
                for (int i = 0; i < 4; ++i) {
                    // Sums the normal equations, so any number of windows comes down to one 4 x 4
                    // system.
                    for (int j = 0; j < 4; ++j)
                        a[i][j] += rows[e][i] * rows[e][j];
                    b[i] += rows[e][i] * d[e];
                }
            ++used;
        }
        // Two windows would give four equations for four unknowns, an exact fit that nothing
        // contradicts, so at least three are asked for. On this way out judged stays false, and
        // used tells how many there were.
        if (used < 3 || !solve4(a, b, params)) {
            fit.used = used;
            return fit;
        }
        fit.used = used;
        // Residuals; the worst window is left out when it stands far off
        // the others and enough would remain.
        std::vector<double> sizes;
        Window *worst = nullptr;
        double worstSize = -1;
        for (Window &w : windows) {
            const double x = w.centre.x() - centre.x(), y = w.centre.y() - centre.y();
            const QPointF model(params[0] + params[2] * x - params[3] * y,
                params[1] + params[3] * x + params[2] * y);
            // Set before the skip below, so windows left out of the fit get a residual against it
            // too.
            w.residual = w.offset - model;
            if (!w.reliable || w.outlier)
                continue;
            const double size = std::hypot(w.residual.x(), w.residual.y());
            sizes.push_back(size);
            if (size > worstSize) {
                worstSize = size;
                worst = &w;
            }
        }
        std::sort(sizes.begin(), sizes.end());
        // At least three windows were used, so there is a middle element; for an even count it is
        // the upper of the two.
        const double median = sizes[sizes.size() / 2];
        // With a median of 0.1 px, a worst window of 0.6 px goes and one of 0.45 px stays. The
        // fixed 0.5 px keeps a very even fit, whose median is near 0, from shedding good windows,
        // and at least four windows remain after a removal.
        if (used > 4 && worst && worstSize > 0.5 && worstSize > 4 * median) {
            worst->outlier = true;
            continue;
        }
        break;
    }
    fit.judged = true;
    fit.translation = QPointF(params[0], params[1]);
    // The top's own rotation and scale are the opposite of the motion that
    // undoes them.
    fit.rotationDeg = -params[3] * 180 / pi;
    fit.scalePpm = -params[2] * 1e6;
    // For a small angle the shift is the angle in radians times the radius: 0.05° is about
    // 0.00087, which moves a corner 5600 px away by about 4.9 px.
    fit.rotationShiftPx = std::abs(params[3]) * farRadius;
    // The direction of the shift varies round the centre, so the mean pitch of 35.625 µm is used.
    fit.rotationShiftUM = fit.rotationShiftPx * (pitchX + pitchY) / 2;
    fit.scaleShiftPx = std::abs(params[2]) * farRadius;
    for (Window &w : windows)
        if (w.reliable && !w.outlier) {
            // Pixels and micrometres take their maxima apart, since with unequal pitches the two
            // can come from different windows.
            fit.worstResidualPx
                = std::max(fit.worstResidualPx, std::hypot(w.residual.x(), w.residual.y()));
            fit.worstResidualUM = std::max(fit.worstResidualUM, micrometres(w.residual));
        }
    return fit;
}

bool FitCheck::fits(const Fit &fit)
{
    return fit.judged && std::hypot(fit.translation.x(), fit.translation.y()) < goodPx
        && std::max(fit.rotationShiftPx, fit.scaleShiftPx) < goodPx && fit.worstResidualPx < goodPx;
}

QString FitCheck::verdict(const Fit &fit)
{
    if (!fit.judged)
        return QStringLiteral("cannot judge the fit here: too few windows match");
    // Rotation and scale are judged by what they do at the corners, where their effect is largest,
    // so both compare with goodPx in pixels.
    const double far = std::max(fit.rotationShiftPx, fit.scaleShiftPx);
    if (fits(fit))
        return QStringLiteral("fits everywhere within %1 px")
            .arg(fixed(std::max({ goodPx, far, fit.worstResidualPx }), 1));
    // What a translation cannot fix, if anything.
    QString shape;
    // The larger of the two is named, rotation on a tie. Unevenness is named just when both are
    // small.
    if (far >= goodPx && fit.rotationShiftPx >= fit.scaleShiftPx)
        shape = QStringLiteral("the top is rotated %1° against the base: %2 px at the far "
                               "corners; a translation cannot fix that")
                    .arg(fixed(fit.rotationDeg, 3), fixed(fit.rotationShiftPx, 1));
    else if (far >= goodPx)
        shape = QStringLiteral("the top is scaled %1 ppm against the base: %2 px at the far "
                               "corners; a translation cannot fix that")
                    .arg(fixed(fit.scalePpm, 0), fixed(fit.scaleShiftPx, 1));
    else if (fit.worstResidualPx >= goodPx)
        shape = QStringLiteral("the fit is uneven: up to %1 px off in places, more than "
                               "rotation or scale explains")
                    .arg(fixed(fit.worstResidualPx, 1));
    // The fit failed and the translation is small, so rotation, scale or a residual was too large
    // and shape has text here.
    if (std::hypot(fit.translation.x(), fit.translation.y()) < goodPx)
        return shape;
    // The top lies where the translation still to make would take it from:
    // off by its opposite (scene y grows downwards).
    const QString off = QStringLiteral("off by %1, %2")
                            .arg(UnitText::directedPx(-fit.translation.x(), "right", "left"),
                                UnitText::directedPx(fit.translation.y(), "up", "down"));
    if (shape.isEmpty())
        return off + QStringLiteral(": a translation fixes it (A aligns)");
    return QStringLiteral("%1; besides, %2").arg(off, shape);
}

QString FitCheck::details(const Fit &fit)
{
    if (!fit.judged)
        return QStringLiteral("windows that match: %1 (a fit needs 3 that agree)").arg(fit.used);
    QStringList lines;
    lines << QStringLiteral("translation still to make: %1, %2 px; rotation %3° (%4 µm at the far "
                            "edge); scale %5 ppm")
                 .arg(UnitText::px(fit.translation.x()), UnitText::px(fit.translation.y()),
                     fixed(fit.rotationDeg, 4), UnitText::um(fit.rotationShiftUM),
                     fixed(fit.scalePpm, 0));
    lines << QStringLiteral("worst window off the fit: %1 px, %2 µm (%3 windows used)")
                 .arg(UnitText::px(fit.worstResidualPx), UnitText::um(fit.worstResidualUM))
                 .arg(fit.used);
    return lines.join(QLatin1Char('\n'));
}

FitCheck::Report FitCheck::check(const QImage &base, const QImage &top, const QPointF &topPosition)
{
    Report report;
    const QRectF baseRect(QPointF(0, 0), QSizeF(base.size()));
    const QRectF topRect(topPosition, QSizeF(top.size()));
    report.overlap = baseRect.intersected(topRect);
    const QRectF &o = report.overlap;
    // A third of the shorter side at most, so the three windows of a row or column do not overlap:
    // 1500 x 3000 px gives 500. Without an overlap the side is 0 and no window is laid.
    const int side
        = static_cast<int>(std::min<double>(windowSide, std::min(o.width(), o.height()) / 3));
    if (side >= 64) {
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                // For an overlap 3000 px wide from 0 and a side of 768, the centres lie at 384,
                // 1500 and 2616.
                Window w;
                // Windows at the overlap's edges and centre, inset by half a side.
                w.centre = QPointF(o.left() + side / 2.0 + i * (o.width() - side) / 2.0,
                    o.top() + side / 2.0 + j * (o.height() - side) / 2.0);
                report.windows.push_back(w);
            }
        // Converted once before the threads start, which then just read the two images.
        const QImage baseImage = base.convertToFormat(QImage::Format_RGB32);
        const QImage topImage = top.convertToFormat(QImage::Format_RGB32);
        const auto measureWindow = [&baseImage, &topImage, topPosition, side](Window &w) {
            // The top's pixels under the window, whole pixels of its own.
            const QPoint origin(
                static_cast<int>(std::floor(w.centre.x() - side / 2.0 - topPosition.x())),
                static_cast<int>(std::floor(w.centre.y() - side / 2.0 - topPosition.y())));
            const QImage crop = topImage.copy(QRect(origin, QSize(side, side)));
            // Adding the whole-pixel origin back keeps the fraction of the top's position. With
            // the top at 10.4 and a window from 100, the origin is 89 and the crop starts at 99.4,
            // not 100, so the measured move is free of the rounding.
            const QPointF start = topPosition + QPointF(origin);
            const AutoAligner::Result r = AutoAligner::align(baseImage, crop, start, windowRadius);
            w.reliable = r.reliable();
            w.confidence = r.confidence;
            w.offset = r.move;
        };
        // As many threads as the process has cores, taking windows in turn;
        // where no thread can be started (a process limit), here.
        std::atomic<std::size_t> next { 0 };
        // The atomic counter hands out each index once, so no two threads write the same window
        // and no lock is needed. The vector must not grow while they run.
        const auto work = [&] {
            for (std::size_t i; (i = next++) < report.windows.size();)
                measureWindow(report.windows[i]);
        };
        std::vector<std::thread> threads;
        // One less because this thread works too: nine windows on four cores start three threads.
        const std::size_t wanted
            = std::min<std::size_t>(report.windows.size(), UsableCores::count()) - 1;
        for (std::size_t t = 0; t < wanted; ++t) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error &) {
                break;
            }
        }
        work();
        // The fit below reads the windows, so all must be measured by then; a thread destroyed
        // before its join would also end the program.
        for (std::thread &t : threads)
            t.join();
    }
    // From the centre to a corner, half the diagonal: 2500 px for an overlap of 3000 x 4000.
    double farRadius = 0;
    const QPointF centre = o.center();
    for (const QPointF &corner : { o.topLeft(), o.topRight(), o.bottomLeft(), o.bottomRight() })
        farRadius
            = std::max(farRadius, std::hypot(corner.x() - centre.x(), corner.y() - centre.y()));
    report.fit = fitMotion(report.windows, centre, farRadius);
    report.verdict = verdict(report.fit);
    report.details = details(report.fit);
    return report;
}
