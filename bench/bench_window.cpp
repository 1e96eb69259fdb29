// The main window's own work against the library's: "Update SP" through the
// window (checks, saves on a worker thread with progress, report) against
// the library's two saves of the same jobs, and loading a base job through
// the window (open on a worker thread, composite, shown) against the
// library's open and composite; with the memory Update SP adds. Run it
// under taskset -c 0,1 for two cores.
#include "benchutil.h"
#include "imageoverlap.h"
#include "imageviewer.h"
#include "jobgenerator.h"
#include "topimageitem.h"
#include "waitingthread.h"
#include "zipfilereader.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

int main(int argc, char *argv[])
{
    // The offscreen platform's word on every window shown, not ours.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        if (!text.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchFolder dir;
    const QString base = dir.filePath(QStringLiteral("base.zorud"));
    const QString top = dir.filePath(QStringLiteral("top.zorud"));
    JobGenerator::Options options;
    options.layers = 100;
    options.width = 5674;
    options.height = 5556;
    options.distinctImages = 2;
    std::printf("writing two 100-layer jobs of 5674 x 5556 separations ...\n");
    JobGenerator::writeJob(base, options);
    options.groupAxis = 0;
    options.printAxis = 0;
    JobGenerator::writeJob(top, options);
    const QString workBase = dir.filePath(QStringLiteral("work-base.zorud"));
    const QString workTop = dir.filePath(QStringLiteral("work-top.zorud"));
    const auto fresh = [&] {
        QFile::remove(workBase);
        QFile::remove(workTop);
        QFile::copy(base, workBase);
        QFile::copy(top, workTop);
    };

    // Update SP: the library's two saves, as the window makes them. 41
    // turns: single saves stray by 5 ms either way on a shared machine, and
    // medians of 15 strayed by 2 to 3 %, where the window's own cost (its
    // checks of both jobs before either is written, the hand-over, the
    // status line) is about 1.5 %.
    std::unique_ptr<ZipFileReader> libBase, libTop;
    std::unique_ptr<ImageViewer> window;
    long windowGrowth = 0, windowKept = 0;
    const auto [library, update] = alternatingMedianMs(
        41,
        [&] {
            libTop->update_start_and_z_pos(1.5, 2.5, libBase->get_height());
            libBase->update_start_pos(1.5, 2.5);
        },
        [&] {
            libBase.reset();
            libTop.reset();
            window.reset();
            fresh();
            libBase = std::make_unique<ZipFileReader>(workBase);
            libTop = std::make_unique<ZipFileReader>(workTop);
            window = std::make_unique<ImageViewer>();
            window->setInteractive(false);
            window->resize(800, 600);
            window->show();
            window->loadBaseJob(workBase);
            window->loadTopJob(workTop);
            window->viewer->top_image_item->setPos(40, -25);
            QApplication::processEvents();
        },
        [&] {
            const long before = currentKiB();
            resetPeak();
            window->update();
            windowGrowth = std::max(windowGrowth, peakKiB() - before);
            windowKept = std::max(windowKept, currentKiB() - before);
        },
        1);
    report("Update SP in the window, two 100-layer jobs", update, "the library's two saves",
        library, 1.05);
    std::printf("%-44s %9.1f MiB (target <= 16 MiB) %s\n", "  memory growth of Update SP",
        windowGrowth / 1024.0, windowGrowth <= 16 * 1024 ? "ok" : "MISSED");
    std::printf("%-44s %9.1f MiB (target <= 4 MiB) %s\n", "  memory kept after Update SP",
        windowKept / 1024.0, windowKept <= 4 * 1024 ? "ok" : "MISSED");
    window.reset();
    libBase.reset();
    libTop.reset();

    // Loading a base job: the window's (as Return in the file dialog ends
    // in) against the library's open and composite.
    fresh();
    ImageViewer shown;
    shown.setInteractive(false);
    shown.resize(800, 600);
    shown.show();
    // The floor's reader and image are let go of outside its timing, as the
    // window lets go of the last job's off its thread; and the floor is timed
    // once the window has let go of its last one, not beside that. Both
    // releases are done with the allocator's merging of the small blocks
    // freed, which it would otherwise leave to the next turn of either side:
    // on the work thread, where the readers' blocks were allocated, and on
    // this one. The image is on the screen once the window has painted it;
    // what the window does after that (the status line laid out anew) is
    // done before the next turn, as the program does it long before the
    // next job comes, not beside the next load.
    std::unique_ptr<ZipFileReader> floorReader;
    // Within the window's load, the first paint of the new image, and a
    // repaint of it: what showing it costs beyond the library's load.
    std::vector<double> firstPaints, repaints;
    // The floor's open and composite run on the thread the window opens
    // jobs on, timed there: on another thread the same work took up to 1.5
    // ms (10 %) longer or shorter, as a median of a run, by where the system
    // placed the two threads. Handing the work over and back is the
    // window's cost. 241 turns: the window adds some 0.4 ms to 14, single
    // turns of either side stray by 3 ms and more on a shared machine (one
    // separation's unfiltering is slower by half wherever the system has
    // put two of its threads on one core), and medians of 61 strayed by 2
    // to 3 %.
    const auto [open, load] = alternatingSelfTimedMedianMs(
        241,
        [&] {
            QImage composite;
            double ms = 0;
            shown.workThread().post([&] {
                QElapsedTimer timer;
                timer.start();
                floorReader = std::make_unique<ZipFileReader>(workBase);
                composite = floorReader->compose_layer(floorReader->last_layer_index());
                ms = timer.nsecsElapsed() / 1e6;
            });
            shown.workThread().wait();
            QElapsedTimer timer;
            timer.start();
            floorReader->store_composite(std::move(composite));
            return ms + timer.nsecsElapsed() / 1e6;
        },
        [&] {
            floorReader.reset();
            QApplication::processEvents();
            shown.viewer->waitForReleases();
            mergeFreedBlocks();
            shown.workThread().post([] { mergeFreedBlocks(); });
            shown.workThread().wait();
        },
        [&] {
            shown.loadBaseJob(workBase);
            QElapsedTimer paint;
            paint.start();
            QApplication::processEvents(); // shown
            firstPaints.push_back(paint.nsecsElapsed() / 1e6);
        },
        2);
    report("load a base job in the window", load, "the library's open and composite", open, 1.05);
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer paint;
        paint.start();
        shown.repaint();
        repaints.push_back(paint.nsecsElapsed() / 1e6);
    }
    std::sort(firstPaints.begin(), firstPaints.end());
    std::sort(repaints.begin(), repaints.end());
    std::printf("%-44s %9.2f ms (a repaint of it: %.2f ms)\n", "  of which the first paint of the image",
        firstPaints[firstPaints.size() / 2], repaints[repaints.size() / 2]);
    return 0;
}
