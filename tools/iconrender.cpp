// Renders an SVG icon at the sizes a desktop asks for: one Windows icon file holding every size,
// and optionally a PNG per size in the hicolor layout (<dir>/<n>x<n>/apps/<name>.png). With
// --png, one picture of the drawing at its own size times SCALE, for a Qt without SVG support.
// Usage: kf_iconrender SVG ICO [PNGDIR NAME]
//        kf_iconrender --png SVG PNG SCALE

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

namespace {

constexpr int sizes[] = {16, 24, 32, 48, 64, 128, 256};

QImage render(QSvgRenderer &svg, QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    return image;
}

void putLE(QByteArray &out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// An icon directory whose entries are PNG streams, which every reader since Windows Vista (and
// Qt's) accepts, and which keeps the alpha channel exact.
QByteArray icoFile(const QList<QByteArray> &pngs)
{
    QByteArray out;
    putLE(out, 0, 2);
    putLE(out, 1, 2);
    putLE(out, quint32(pngs.size()), 2);
    quint32 offset = 6 + 16 * quint32(pngs.size());
    for (int i = 0; i < pngs.size(); ++i) {
        const int size = sizes[i];
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(size >= 256 ? 0 : size));
        putLE(out, 0, 1); // no palette
        putLE(out, 0, 1);
        putLE(out, 1, 2); // planes
        putLE(out, 32, 2); // bits per pixel
        putLE(out, quint32(pngs[i].size()), 4);
        putLE(out, offset, 4);
        offset += quint32(pngs[i].size());
    }
    for (const QByteArray &png : pngs)
        out.append(png);
    return out;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char **argv)
{
    // A build step: no display is needed to paint into an image.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool picture = args.size() == 5 && args[1] == u"--png";
    if (args.size() != 3 && args.size() != 5) {
        std::fprintf(stderr, "usage: kf_iconrender SVG ICO [PNGDIR NAME]\n       kf_iconrender --png SVG PNG SCALE\n");
        return 2;
    }
    const QString source = picture ? args[2] : args[1];
    QSvgRenderer svg(source);
    if (!svg.isValid()) {
        std::fprintf(stderr, "kf_iconrender: cannot read %s\n", qPrintable(source));
        return 1;
    }
    if (picture) {
        const int scale = args[4].toInt();
        if (scale < 1 || !render(svg, svg.defaultSize() * scale).save(args[3], "PNG")) {
            std::fprintf(stderr, "kf_iconrender: cannot write %s\n", qPrintable(args[3]));
            return 1;
        }
        return 0;
    }
    QList<QByteArray> pngs;
    for (const int size : sizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        render(svg, QSize(size, size)).save(&buffer, "PNG");
        pngs << png;
        if (args.size() == 5) {
            const QString dir = QString("%1/%2x%2/apps").arg(args[3]).arg(size);
            if (!QDir().mkpath(dir) || !writeFile(dir + "/" + args[4] + ".png", png)) {
                std::fprintf(stderr, "kf_iconrender: cannot write into %s\n", qPrintable(dir));
                return 1;
            }
        }
    }
    if (!writeFile(args[2], icoFile(pngs))) {
        std::fprintf(stderr, "kf_iconrender: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
