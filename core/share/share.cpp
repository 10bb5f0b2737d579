#include "core/share/share.h"

#include <QDir>

#include <algorithm>

namespace {

bool isSameOrBeneath(const QByteArray &path, const QByteArray &folder)
{
    if (!path.startsWith(folder))
        return false;
    return path.size() == folder.size() || folder.endsWith('/') || path.at(folder.size()) == '/';
}

// Adds `path` and every folder above it, as far as they lie beneath the root.
void addWay(QList<QByteArray> &ways, QByteArray path, const QByteArray &realRoot)
{
    while (path.size() > realRoot.size() && isSameOrBeneath(path, realRoot)) {
        if (!ways.contains(path))
            ways.append(path);
        path.truncate(std::max<qsizetype>(path.lastIndexOf('/'), 0));
    }
}

} // namespace

Share::Share(const QByteArray &root)
    : m_root(root)
    , m_realRoot(realPathOf(root))
{ }

Share::Share(const QByteArray &root, bool readOnly, const QList<QByteArray> &withheld)
    : m_root(root)
    , m_realRoot(realPathOf(root))
    , m_readOnly(readOnly)
{
    const QByteArray realRoot = comparable(m_realRoot);
    for (const QByteArray &place : withheld) {
        if (place.isEmpty())
            continue;
        const QByteArray real = comparable(realPathOf(place));
        // A place above the root withholds the whole share: the root lies inside it.
        if (!isSameOrBeneath(real, realRoot) && !isSameOrBeneath(realRoot, real))
            continue;
        m_withheld.append(real);
        addWay(m_ways, real, realRoot);
        // The node finds the place by its path as written, name by name, each looked up in
        // its folder: a link among them is on the way too, and what it leads to.
        const QByteArray written = QDir::cleanPath(QString::fromUtf8(place)).toUtf8();
        for (qsizetype slash = written.indexOf('/'); slash >= 0; slash = written.indexOf('/', slash + 1)) {
            const qsizetype end = written.indexOf('/', slash + 1);
            const QByteArray name = written.mid(slash + 1, end < 0 ? -1 : end - slash - 1);
            addWay(m_ways, comparable(childPath(realPathOf(written.left(slash)), name)), realRoot);
        }
    }
}

bool Share::isWithheld(const QByteArray &realPath) const
{
    const QByteArray path = comparable(realPath);
    for (const QByteArray &place : m_withheld) {
        if (isSameOrBeneath(path, place))
            return true;
    }
    return false;
}

QByteArray Share::childPath(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

bool Share::isInRoot(const QByteArray &realPath) const
{
    return isSameOrBeneath(realPath, m_realRoot);
}

bool Share::isOnWayToWithheld(const QByteArray &entryPath) const
{
    return m_ways.contains(comparable(entryPath));
}
