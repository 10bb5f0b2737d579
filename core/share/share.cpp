#include "core/share/share.h"

namespace {

bool isSameOrBeneath(const QByteArray &path, const QByteArray &folder)
{
    if (!path.startsWith(folder))
        return false;
    return path.size() == folder.size() || folder.endsWith('/') || path.at(folder.size()) == '/';
}

} // namespace

Share::Share(const QByteArray &root)
    : m_root(root)
{
}

Share::Share(const QByteArray &root, bool readOnly, const QList<QByteArray> &withheld)
    : m_root(root)
    , m_readOnly(readOnly)
{
    const QByteArray realRoot = realPathOf(root);
    for (const QByteArray &place : withheld) {
        if (place.isEmpty())
            continue;
        const QByteArray real = realPathOf(place);
        // A place above the root withholds the whole share: the root lies inside it.
        if (isSameOrBeneath(real, realRoot) || isSameOrBeneath(realRoot, real))
            m_withheld.append(real);
    }
}

bool Share::isWithheld(const QByteArray &realPath) const
{
    for (const QByteArray &place : m_withheld) {
        if (isSameOrBeneath(realPath, place))
            return true;
    }
    return false;
}
