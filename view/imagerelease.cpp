#include "imagerelease.h"

#include <QImage>
#include <QPixmap>

#include <system_error>
#include <thread>

void ImageRelease::inBackground(QPixmap &&pixmap)
{
    if (pixmap.isNull())
        return;
    QImage pixels = pixmap.toImage();
    pixmap = QPixmap();
    try {
        // QImage counts its references atomically: whichever thread lets go
        // last frees the pixels.
        std::thread([held = std::move(pixels)]() mutable { held = QImage(); }).detach();
    } catch (const std::system_error &) {
    }
}
