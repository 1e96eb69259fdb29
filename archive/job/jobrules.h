#ifndef KORVATH_JOBRULES_H
#define KORVATH_JOBRULES_H

#include <QString>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The job's rules read off its info document: the start position, each
// layer's thickness and the Z starts that follow from them, the layers and
// their separation images. Every failure throws ArchiveError naming the
// archive and the document path ("Layers[3].Separations[1].File").
// Holds a reference to the document: it lives no longer than it.
class JobRules
{
public:
    using Json = nlohmann::ordered_json;

    JobRules(const Json &document, const QString &file);

    // PositionInMM, an object.
    const Json &position() const;
    // (GroupAxis, PrintAxis) in mm: numbers or strings holding one; an
    // absent member reads as 0.0.
    std::pair<double, double> startValues() const;
    // Layers, an array.
    const Json &layers() const;
    // The thickness layer contributes: separation 0's when its File is a
    // non-empty string, else separation 1's.
    Json effectiveThickness(std::size_t layer) const;
    // The Z start of every layer from start on, and the total height after
    // the last where it is asked for; "nothing was written" where it fails.
    std::vector<Json> zStarts(const Json &start, Json *total = nullptr) const;
    // The total height in µm: an integer while every thickness is one.
    Json height() const;
    // The layer shown of a base job: n - 2, or the only one.
    int lastLayerIndex() const;
    // The image entries of the layer's two separations, "" for one without.
    std::array<std::string, 2> separationFiles(int layer) const;

    // "Layers[3]", "Layers[3].Separations[1]": document paths for messages.
    static QString layerPath(std::size_t layer);
    static QString separationPath(std::size_t layer, int separation);
    // Refuses a new value that is not finite, "nothing was written".
    static void requireFinite(double value, const QString &file, const QString &what);

private:
    const Json &m_document;
    QString m_file;
};

#endif
