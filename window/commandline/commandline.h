#ifndef KORVATH_COMMANDLINE_H
#define KORVATH_COMMANDLINE_H

#include <QString>
#include <QStringList>

#include <functional>

// Korvath without a window: "info", "check", "register" and "demo". They
// open, align, check and write the jobs with the classes the window uses
// (JobPair, the automatic alignment, the fit check), so what they say and
// write is what the window would. Results on standard output, messages and
// progress on standard error.
class CommandLine
{
public:
    // Writes the demo pair (base first) to the paths given; throws
    // std::exception.
    using DemoWriter = std::function<void(const QString &base, const QString &top)>;

    // Whether the program's first argument names a command.
    static bool isCommand(const QString &argument);
    // Runs one: arguments[0] is the command, the rest its arguments.
    // Returns the exit status.
    static int run(const QStringList &arguments, const DemoWriter &demo);

    // The commands in the program's --help.
    static QString overview();
    // Said when the window cannot open: no graphical session.
    static QString noDisplayText();
};

#endif
