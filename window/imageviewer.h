#ifndef KORVATH_IMAGEVIEWER_H
#define KORVATH_IMAGEVIEWER_H

#include "jobpair.h"
#include "waitingthread.h"
#include "windowdialogs.h"

#include <QPointF>
#include <QWidget>

#include <memory>

class FitPanel;
class ImageOverlap;
class LoupeStrip;
class PlacementTools;
class TwoPointTool;
class QHBoxLayout;
class UpdateSp;
class StatusLine;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class WindowInput;
class ZipFileReader;

// The main window: a row of seven buttons and the information line, and the
// view of the job image below them. Holds the base job.
class ImageViewer : public QWidget
{
    Q_OBJECT

public:
    // The window's title; with jobs loaded, their names follow it.
    static const QString windowTitleText;

    explicit ImageViewer(QWidget *parent = nullptr);
    ~ImageViewer() override;

    void setupUi();

    // Loads a base or top job as the file dialogs do; false (and a message)
    // when the archive cannot be used, the previous job then stays.
    bool loadBaseJob(const QString &path);
    bool loadTopJob(const QString &path);
    // Says in the status line which job files given on the command line
    // were not loaded (only a base and a top job are).
    void noteIgnoredJobs(const QStringList &paths);

    // Without a modal box or dialog (for the tests): messages and reports are
    // only announced through the signals below.
    void setInteractive(bool interactive) { m_dialogs->setInteractive(interactive); }
    // The answer to questions without a dialog (for the tests): true for
    // "Write anyway" or "Discard".
    void setAnswer(bool yes) { m_dialogs->setAnswer(yes); }
    // What the jobs loaded from now on save through (the tests' double);
    // it outlives them.
    void setFileSystem(FileSystem *fs) { m_fs = fs; }
    // The thread jobs are opened and saved on (for the benches, which time
    // the library's own work on the same thread).
    WaitingThread &workThread() { return *m_worker; }

    ImageOverlap *viewer = nullptr;
    QPushButton *update_button = nullptr;
    QPushButton *load_top_file_button = nullptr;
    QPushButton *base_file_button = nullptr;
    QPushButton *btn_fitIn = nullptr;
    QPushButton *btn_ruler = nullptr;
    QPushButton *btn_grid = nullptr;
    QPushButton *btn_drop = nullptr;
    QLineEdit *editPixInfo = nullptr;
    // Along the bottom: where the top lies and what "Update SP" would write,
    // the loaded files, and the last action's result.
    StatusLine *statusLine = nullptr;
    // The corner loupes beside the view (L), and the fit check's numbers
    // over it (C).
    LoupeStrip *loupes = nullptr;
    FitPanel *fitPanel = nullptr;
    bool mousePressd = false;

    std::unique_ptr<ZipFileReader> file_reader;
    double print_start_pos = 0; // base PositionInMM.PrintAxis, mm
    double group_start_pos = 0; // base PositionInMM.GroupAxis, mm

public slots:
    void update();
    void set_new_start_position(double pixels_change_x, double pixels_change_y);
    void load_top_file();
    void base_file_load();
    void fitInView();
    void toggleRuler();
    void toggleGrid();
    void drawDrop();
    void mousePress(QPoint pos);
    void mouseMove(QPoint pos);
    void mouseRelease(QPoint pos);
    void wheel();
    // Looks for the best fit of the top image near where it lies and moves
    // it there; writes nothing.
    void alignAutomatically();
    // The top placed where the operator types (Ctrl+M); nothing is written.
    void moveTo();
    // Back and forward through the top image's placements; nothing is written.
    void undoPlacement();
    void redoPlacement();
    // Measures whether a translation is enough (rotation, scale) on a worker
    // thread and shows the verdict, the numbers and the residual arrows;
    // writes nothing.
    void checkFit();
    void toggleLoupes();
    // The overview of every key and mouse action (F1, ?).
    void showHelp();

signals:
    void helpShown(const QString &html);
    void messageShown(const QString &title, const QString &text);
    // The report's first line, as specified, and the changes listed below it.
    void reportShown(const QString &text, const QString &changes);
    void questionAsked(const QString &title, const QString &text);

protected:
    // Asks before an unwritten placement of the top is lost.
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showMessage(const QString &title, const QString &text);
    bool ask(const QString &title, const QString &text, const QString &yes);
    // The top lies elsewhere than where it was loaded or last written.
    bool placementUnwritten() const;
    void updateDropButton();
    void showLiveOffset();
    void topPlacementChanged();
    // The result of the last action, shown in the status line until the next.
    void setLastAction(const QString &text);
    bool loadJob(const QString &path, JobPair::Role role);

    QVBoxLayout *VBlayout = nullptr;
    QHBoxLayout *HBlayout = nullptr;
    QHBoxLayout *Toollayout = nullptr;
    QHBoxLayout *viewRow = nullptr;
    WindowDialogs *m_dialogs = nullptr;
    FileSystem *m_fs = &FileSystem::standard();
    // Where opening a job and Update SP run: kept, not started for each.
    std::unique_ptr<WaitingThread> m_worker = std::make_unique<WaitingThread>();
    bool m_busy = false;
    WindowInput *m_input = nullptr;
    PlacementTools *m_tools = nullptr;
    TwoPointTool *m_points = nullptr;
    UpdateSp *m_updater = nullptr;
    // Where the top lay when it was loaded or last written.
    QPointF m_writtenAt;
    QString m_lastAction;
    // While a loaded job is put in place, the view's signals each ask for
    // the status line and the title: they are made once, when it is done.
    bool m_statusHeld = false;
    // The folder of the last job opened in this run, where the file dialogs
    // open; nothing is kept between runs.
    QString m_lastFolder;
};

#endif
