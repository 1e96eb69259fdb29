/*
 * Joins file and problem once, in the constructor, into the UTF-8 what() that message() decodes.
 */
#include "archiveerror.h"

ArchiveError::ArchiveError(const QString &file, const QString &problem)
    : std::runtime_error((file + QStringLiteral(": ") + problem).toStdString())
    , m_file(file)
    , m_problem(problem)
{
}

QString ArchiveError::message() const
{
    return QString::fromStdString(what());
}
