#ifndef KORVATH_JOBINFO_H
#define KORVATH_JOBINFO_H

#include <QSize>
#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

class ZipFileReader;

// What "korvath info" says of a job: its start position, layers, height
// and Z starts, the shown layers' image sizes and its entries' methods.
struct JobInfo
{
    using Json = nlohmann::ordered_json;

    QString path;
    double groupAxis = 0, printAxis = 0; // mm
    int layers = 0;
    Json height; // µm
    std::vector<Json> zStarts; // µm, null where a layer has none
    struct Shown
    {
        const char *role; // "top" or "base"
        int layer; // counted from 1
        QSize size;
    };
    std::vector<Shown> shown;
    struct Entry
    {
        QString name;
        int method;
        std::uint64_t size, compressedSize;
    };
    std::vector<Entry> entries;

    // Reads it all from an open job; composes the shown layers (throws
    // ArchiveError as loading would).
    static JobInfo of(const ZipFileReader &reader);
    // "deflate", "stored", ... or "method 99".
    static QString methodName(int method);

    QString text() const;
    Json json() const;
};

#endif
