#ifndef KORVATH_IMAGEVIEWER_H
#define KORVATH_IMAGEVIEWER_H

#include <QWidget>

#include <functional>
#include <memory>

class FitPanel;
class ImageOverlap;
class LoupeStrip;
class QHBoxLayout;
class QLabel;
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
    void setInteractive(bool interactive) { m_interactive = interactive; }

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
    QLabel *statusLine = nullptr;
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
    // Back and forward through the top image's placements; nothing is written.
    void undoPlacement();
    void redoPlacement();
    // Measures whether a translation is enough (rotation, scale) on a worker
    // thread and shows the verdict, the numbers and the residual arrows;
    // writes nothing.
    void checkFit();
    void toggleLoupes();

signals:
    void messageShown(const QString &title, const QString &text);
    // The report's first line, as specified, and the changes listed below it.
    void reportShown(const QString &text, const QString &changes);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showMessage(const QString &title, const QString &text);
    void updateDropButton();
    void showLiveOffset();
    void topPlacementChanged();
    void clearFitCheck();
    // Runs work on the base and top images and the top's place on a worker
    // thread; true when it finished and the top is still where it was.
    bool workOnPlacement(const QString &what, const QString &label,
        const std::function<void(const QImage &base, const QImage &top, const QPointF &at)> &work);
    // The result of the last action, shown in the status line until the next.
    void setLastAction(const QString &text);
    void noteOpened(const QString &path);
    // Refuses a job that is the same file as the other one already loaded.
    bool refuseSameFile(const QString &path, const QString &otherPath, const QString &title);
    // Dropped job files: two load as base and top, one as the base until
    // there is one, then as the top.
    void loadDropped(const QStringList &paths);
    void setupShortcuts();

    QVBoxLayout *VBlayout = nullptr;
    QHBoxLayout *HBlayout = nullptr;
    QHBoxLayout *Toollayout = nullptr;
    QHBoxLayout *viewRow = nullptr;
    bool m_interactive = true;
    bool m_busy = false;
    WindowInput *m_input = nullptr;
    QString m_lastAction;
    // The folder of the last job opened in this run, where the file dialogs
    // open; nothing is kept between runs.
    QString m_lastFolder;
};

#endif
