#ifndef KORVATH_IMAGEVIEWER_H
#define KORVATH_IMAGEVIEWER_H

#include <QWidget>

#include <memory>

class ImageOverlap;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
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

signals:
    void messageShown(const QString &title, const QString &text);
    void reportShown(const QString &text);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showMessage(const QString &title, const QString &text);
    void updateDropButton();
    void showLiveOffset();
    void setupShortcuts();
    bool handleKey(QKeyEvent *event, bool press);

    QVBoxLayout *VBlayout = nullptr;
    QHBoxLayout *HBlayout = nullptr;
    QHBoxLayout *Toollayout = nullptr;
    bool m_interactive = true;
    bool m_busy = false;
};

#endif
