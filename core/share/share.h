#pragma once

// What a node serves: its shared root, whether peers may change anything in it, and the
// places beneath it that are never served whatever the root is (the node's own settings,
// logs, start-at-sign-in entry and mounts folder, the account's keys and start-up places).
// A peer that could write those could choose what the node shares at its next start or run
// code as the user.
//
// Withheld places are kept as real paths (links resolved) and only those that lie beneath
// the root's real path are kept at all, so a share that cannot reach any of them (the
// default public folder) costs nothing per operation. A place that does not exist yet is
// kept by its existing ancestor's real path and the rest of its name, so a settings folder
// made after the start is withheld as well.
//
// A place is watched by its path, so the path must keep naming it: the folders above a place
// and every name by which the node reaches it (a link on the way included) are its way, and
// a peer may neither rename nor remove an entry on a way, nor rename anything onto one.
// Otherwise a peer could move a place aside, read and rewrite it under another name, and move
// it back.
//
// A value, built once when the node starts and read by any number of pool threads.

#include <QByteArray>
#include <QList>

// How far beneath the root a call may go. A drive mounted inside the root may hang whoever
// looks at it, so a thread that serves every peer keeps to the root's own file system
// (RootFileSystem): a call that would have to go further stops before it is asked anything
// there and before anything is changed, for a thread that may wait to make it again.
enum class Reach {
    Anywhere,
    RootFileSystem
};

class Share
{
public:
    // A root shared read-write with nothing withheld (tests and tools).
    Share(const QByteArray &root);
    Share(const QByteArray &root, bool readOnly, const QList<QByteArray> &withheld);

    const QByteArray &root() const { return m_root; }
    bool isReadOnly() const { return m_readOnly; }
    // Whether anything beneath the root is withheld: only then do operations look at the
    // real paths of what they open.
    bool withholdsAnything() const { return !m_withheld.isEmpty(); }
    // Whether the object at `realPath` (absolute, links resolved) is withheld or lies
    // beneath a withheld folder.
    bool isWithheld(const QByteArray &realPath) const;
    // Whether the entry at `entryPath` (its folder's real path and its own name, itself not
    // followed) lies on the way to a withheld place, beneath the root.
    bool isOnWayToWithheld(const QByteArray &entryPath) const;
    // Whether `realPath` (absolute, links resolved) is the root's own real place or lies
    // beneath it.
    bool isInRoot(const QByteArray &realPath) const;

    // The real path of `path`, resolved as far as it exists, the rest appended as written.
    static QByteArray realPathOf(const QByteArray &path);
    // `path` as the platform's file systems tell names apart: where letter case does not
    // matter (Windows), a place is withheld under every spelling, one not made yet included.
    static QByteArray comparable(const QByteArray &path);
    // The path of the entry `name` in `folder`.
    static QByteArray childPath(const QByteArray &folder, const QByteArray &name);

private:
    QByteArray m_root;
    QByteArray m_realRoot;
    bool m_readOnly = false;
    // Both comparable().
    QList<QByteArray> m_withheld;
    QList<QByteArray> m_ways;
};
