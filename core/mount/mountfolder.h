#pragma once

// The folder a mounted peer appears in: ~/Kestrelfen/<peer name>, made for the mount and
// removed after it. The names in use by this process's mounts are reserved process-wide;
// other processes are kept off a folder by a lock on ~/Kestrelfen, held from the choice
// until the mount stands and again from unmounting until the folder is gone, so that no
// process mounts on a folder that another is about to unmount or remove.

#include <QString>

class MountFolder
{
public:
    enum class Claim {
        Claimed,
        NoFreeName,
        Failed
    };

    explicit MountFolder(const QString &peerName);
    ~MountFolder();
    MountFolder(const MountFolder &) = delete;
    MountFolder &operator=(const MountFolder &) = delete;

    // Chooses the first usable name ("Name", "Name (2)", ...), clears a stale mount found
    // there and makes the folder. On Failed, errorString() says why and path() names the
    // folder that could not be made. The cross-process lock stays held until unlock().
    Claim claim();
    // Takes the cross-process lock again (no-op while it is held).
    void lock();
    void unlock();
    // Unlocks, removes the folder if it is empty and frees its name. Idempotent.
    void release();

    // What the log and the user are told when claim() finds no free name, in this platform's
    // words (a folder here, a drive letter on Windows); the reason is VirtDisk's to translate.
    static const char *noFreeNameLog();
    static const char *noFreeNameReason();

    // What the mount's log line adds about the places already in use, or empty: on Windows
    // "drives in use: " and the mask of the drives present, in hexadecimal.
    static QString inUseNote();

    QString path() const { return m_folder; }
    QString errorString() const { return m_error; }

    static QString baseFolder();
    // The peer's name as one file name: no "/" or control characters, trimmed, never
    // empty, "." or "..", and short enough to take a " (99)" suffix.
    static QString safeName(const QString &peerName);
    // The device ("major:minor") of the file system mounted on path (the topmost one), or
    // empty when nothing is mounted there. Reads the mount table only, never the mount.
    static QByteArray mountedDevice(const QString &path);
    // A mount whose file system process has gone: every access answers ENOTCONN.
    static bool isStaleMount(const QString &path);
    // Detaches whatever is mounted on path at once; users still inside keep it until they
    // leave. Returns whether something was detached.
    static bool detach(const QString &path);

private:
    bool usable(const QString &candidate, quint64 baseDevice);

    QString m_name;
    QString m_base; // the folder holding the mount folder, as it was when claimed
    QString m_folder;
    QString m_error;
    int m_lockFd = -1;
    bool m_reserved = false;
};
