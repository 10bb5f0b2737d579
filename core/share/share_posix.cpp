/*
 * Resolves a path with realpath, dropping trailing names until the call succeeds, and leaves
 * letter case significant in comparisons.
 */
#include "core/share/share.h"

#include <climits>
#include <cstdlib>

QByteArray Share::realPathOf(const QByteArray &path)
{
    QByteArray existing = path;
    QByteArray rest;
    while (!existing.isEmpty()) {
        char resolved[PATH_MAX];
        if (::realpath(existing.constData(), resolved)) {
            QByteArray real(resolved);
            if (!rest.isEmpty())
                real += (real.endsWith('/') ? "" : "/") + rest;
            return real;
        }
        const qsizetype slash = existing.lastIndexOf('/');
        if (slash < 0)
            break;
        // If only /srv exists, /srv/a/b gives up b, then a, and rest ends as a/b.
        const QByteArray name = existing.mid(slash + 1);
        if (!name.isEmpty())
            rest = rest.isEmpty() ? name : name + '/' + rest;
        // Keeps the slash of /x, so that / itself is tried last.
        existing.truncate(slash == 0 ? 1 : slash);
    }
    return path;
}

QByteArray Share::comparable(const QByteArray &path)
{
    return path;
}
