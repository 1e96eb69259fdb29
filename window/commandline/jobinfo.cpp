/*
 * Gathers what there is to say about an opened job into one plain structure, then renders it as
 * aligned text or as JSON. The gathering is done once by of(), which reads the metadata, composes
 * the shown layers for their sizes and copies the entry table. Both renderings work from that copy
 * alone and need no reader, so they agree on the facts.
 */
#include "jobinfo.h"

#include "unittext.h"
#include "zipfilereader.h"

#include <QFileInfo>
#include <QImage>
#include <QStringList>

#include <map>

JobInfo JobInfo::of(const ZipFileReader &reader)
{
    JobInfo info;
    info.path = reader.get_file_path();
    std::tie(info.groupAxis, info.printAxis) = reader.read_values();
    info.height = reader.get_height();
    const Json &layers = reader.get_info_dict().at("Layers");
    info.layers = static_cast<int>(layers.size());
    for (const Json &layer : layers) {
        const auto z = layer.is_object() ? layer.find("LayerStartPosZInUM") : layer.end();
        // A layer without a numeric start still gets a null, so zStarts keeps one element per
        // layer and its positions match the layer order.
        info.zStarts.push_back(
            layer.is_object() && z != layer.end() && z->is_number() ? *z : Json());
    }
    // The layers the window shows: the first of a top, n - 2 of a base.
    const int first = reader.first_layer_index(), last = reader.last_layer_index();
    // The reader counts layers from 0 and the report from 1, hence the + 1 here and below.
    info.shown.push_back({ "top", first + 1, reader.compose_layer(first).size() });
    // Composing a layer gives its size but builds the whole image, so where both roles show the
    // same layer the first size is used again.
    info.shown.push_back({ "base", last + 1,
        last == first ? info.shown.front().size : reader.compose_layer(last).size() });
    for (const ZipEntry &entry : reader.entries())
        info.entries.push_back(
            { ZipDirectory::displayName(entry), entry.method, entry.size, entry.compressedSize });
    return info;
}

QString JobInfo::methodName(int method)
{
    // These are the compression method numbers of the zip format; an unlisted one keeps its number
    // in the text.
    switch (method) {
    case 0:
        return QStringLiteral("stored");
    case 8:
        return QStringLiteral("deflate");
    case 12:
        return QStringLiteral("bzip2");
    case 14:
        return QStringLiteral("LZMA");
    case 93:
        return QStringLiteral("zstd");
    case 95:
        return QStringLiteral("xz");
    default:
        return QStringLiteral("method %1").arg(method);
    }
}

QString JobInfo::text() const
{
    QStringList lines;
    lines << QFileInfo(path).fileName();
    const auto line = [&lines](const char *what, const QString &value) {
        // The negative width pads the label on the right to 16 characters, which lines the values
        // up in a column.
        lines << QStringLiteral("  %1 %2").arg(QString::fromUtf8(what), -16).arg(value);
    };
    line("start position",
        QStringLiteral("GroupAxis %1 mm, PrintAxis %2 mm")
            .arg(UnitText::mm(groupAxis), UnitText::mm(printAxis)));
    line("layers", QStringLiteral("%1, %2 µm high").arg(layers).arg(UnitText::um(height)));
    QStringList z;
    for (const Json &start : zStarts)
        z << UnitText::um(start);
    line("Z starts (µm)", z.join(QStringLiteral(", ")));
    for (const Shown &s : shown)
        line(s.role == QLatin1String("top") ? "shown as a top" : "shown as a base",
            QStringLiteral("layer %1: %2 x %3 px")
                .arg(s.layer)
                .arg(s.size.width())
                .arg(s.size.height()));
    // The map adds up entries by name and sorts the names: methods 8, 0, 8 become "3: 2 deflate, 1
    // stored".
    std::map<QString, int> methods;
    for (const Entry &entry : entries)
        ++methods[methodName(entry.method)];
    QStringList counts;
    for (const auto &[name, count] : methods)
        counts << QStringLiteral("%1 %2").arg(count).arg(name);
    line("entries",
        QStringLiteral("%1: %2").arg(entries.size()).arg(counts.join(QStringLiteral(", "))));
    return lines.join(QLatin1Char('\n'));
}

JobInfo::Json JobInfo::json() const
{
    // The ordered JSON type keeps keys in the order they are added here, so moving a line changes
    // the output.
    Json out = Json::object();
    out["file"] = path.toStdString();
    out["startPosition"] = { { "GroupAxis", groupAxis }, { "PrintAxis", printAxis } };
    out["layers"] = layers;
    out["heightUM"] = height;
    out["zStartsUM"] = zStarts;
    Json shownLayers = Json::array();
    for (const Shown &s : shown)
        shownLayers.push_back({ { "as", s.role }, { "layer", s.layer }, { "width", s.size.width() },
            { "height", s.size.height() } });
    out["shownLayers"] = shownLayers;
    Json list = Json::array();
    for (const Entry &entry : entries)
        list.push_back({ { "name", entry.name.toStdString() },
            { "method", methodName(entry.method).toStdString() }, { "size", entry.size },
            { "compressedSize", entry.compressedSize } });
    out["entries"] = list;
    return out;
}
