// korvath-iconscale IN.png SIZE OUT.png: the icon at SIZE x SIZE pixels,
// smoothly scaled, for the icon theme's sizes at build time.
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvath-iconscale IN.png SIZE OUT.png\n");
        return 2;
    }
    const QImage in(QString::fromLocal8Bit(argv[1]));
    const int size = QString::fromLocal8Bit(argv[2]).toInt();
    if (in.isNull() || size <= 0) {
        std::fprintf(stderr, "korvath-iconscale: cannot read %s\n", argv[1]);
        return 1;
    }
    const QImage out = in.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!out.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "korvath-iconscale: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
