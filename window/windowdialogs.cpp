#include "windowdialogs.h"

#include "helpoverview.h"
#include "outputdialog.h"
#include "question.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

WindowDialogs::WindowDialogs(QWidget *window, QWidget *focus)
    : QObject(window)
    , m_window(window)
    , m_focus(focus)
{
}

void WindowDialogs::giveFocusBack()
{
    // Without a window manager nobody else gives the window the input focus
    // back once a dialog of its own has closed.
    m_window->activateWindow();
    m_focus->setFocus(Qt::OtherFocusReason);
}

void WindowDialogs::message(const QString &title, const QString &text)
{
    emit messageShown(title, text);
    if (!m_interactive)
        return;
    QMessageBox::warning(m_window, title, text);
    giveFocusBack();
}

bool WindowDialogs::ask(const QString &title, const QString &text, const QString &yes)
{
    emit questionAsked(title, text);
    if (!m_interactive)
        return m_answer;
    const bool answer = Question::ask(m_window, title, text, yes);
    giveFocusBack();
    return answer;
}

void WindowDialogs::report(const QString &text, const QString &changes)
{
    emit reportShown(text, changes);
    if (!m_interactive)
        return;
    OutputDialog dialog(m_window, text, changes);
    dialog.exec();
    giveFocusBack();
}

void WindowDialogs::help(const QString &html)
{
    emit helpShown(html);
    if (!m_interactive)
        return;
    HelpOverview overview(m_window);
    overview.exec();
    giveFocusBack();
}

QString WindowDialogs::openBase(const QString &folder)
{
    // Over the main window, in the folder last used, as the top's.
    QFileDialog dialog(m_window);
    if (!folder.isEmpty())
        dialog.setDirectory(folder);
    dialog.setNameFilter(QStringLiteral("ZORUD Files (*.zorud)"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    const bool chosen = dialog.exec() == QDialog::Accepted;
    giveFocusBack();
    const QStringList files = dialog.selectedFiles();
    return chosen && !files.isEmpty() ? files.first() : QString();
}

QString WindowDialogs::openTop(const QString &folder)
{
    const QString path = QFileDialog::getOpenFileName(m_window,
        QStringLiteral("Open file you want to align"), folder,
        QStringLiteral("Images (*.zorud);;All Files (*)"), nullptr, QFileDialog::ReadOnly);
    giveFocusBack();
    return path;
}
