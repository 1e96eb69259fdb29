#ifndef KORVATH_MOVETODIALOG_H
#define KORVATH_MOVETODIALOG_H

#include "movetarget.h"

#include <QDialog>

#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;

// "Move to" (Ctrl+M): the top placed by an offset typed in the status line's
// words (dx px right, dy px up of the base) or by the start position to
// reach (GroupAxis, PrintAxis in mm). What the top would then show and
// write is said before it is applied; nothing is written.
class MoveToDialog : public QDialog
{
    Q_OBJECT

public:
    // base: the base's start values as loaded; heights of the two images;
    // at: the offset the top has now, the fields' start.
    MoveToDialog(QWidget *parent, const Registration::StartPosition &base, double topHeight,
        double baseHeight, const Registration::PixelChange &at);

    // The place chosen, when the fields hold numbers.
    std::optional<MoveTarget::Target> target() const;

    QRadioButton *byOffset;
    QRadioButton *byStart;
    QLineEdit *first; // dx px, or GroupAxis mm
    QLineEdit *second; // dy px, or PrintAxis mm
    QLabel *result;
    QDialogButtonBox *buttons;

private:
    void modeChanged();
    void showResult();

    Registration::StartPosition m_base;
    double m_topHeight;
    double m_baseHeight;
    Registration::PixelChange m_at;
    QLabel *m_firstLabel;
    QLabel *m_secondLabel;
};

#endif
