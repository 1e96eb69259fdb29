#include "imagerelease.h"

#include "zipfilereader.h"

#include <QImage>
#include <QPixmap>

void ImageRelease::inBackground(QPixmap &&pixmap)
{
    if (pixmap.isNull())
        return;
    QImage pixels = pixmap.toImage();
    pixmap = QPixmap();
    // QImage counts its references atomically: whichever thread lets go
    // last frees the pixels.
    m_thread.post([pixels = std::move(pixels)]() mutable { pixels = QImage(); });
}

void ImageRelease::inBackground(std::unique_ptr<ZipFileReader> reader)
{
    if (!reader)
        return;
    reader->forget_image();
    // A job is copyable: the reader is held through a shared pointer, and
    // let go of by the job whichever copy goes last.
    const auto kept = std::make_shared<std::unique_ptr<ZipFileReader>>(std::move(reader));
    m_thread.post([kept] { kept->reset(); });
}
