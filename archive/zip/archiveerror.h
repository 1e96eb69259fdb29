#ifndef KORVATH_ARCHIVEERROR_H
#define KORVATH_ARCHIVEERROR_H

#include <QString>
#include <stdexcept>

// The one error type of the archive module. Its message names the file (and,
// where it applies, the entry or the document path such as
// "Layers[3].Separations[1].LayerThicknessUM") and says what is wrong.
class ArchiveError : public std::runtime_error
{
public:
    ArchiveError(const QString &file, const QString &problem);

    QString file() const { return m_file; }
    QString problem() const { return m_problem; }
    // "<file>: <problem>", for messages shown to the operator.
    QString message() const;

private:
    QString m_file;
    QString m_problem;
};

#endif
