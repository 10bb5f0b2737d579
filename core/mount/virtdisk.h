#pragma once

// One mounted peer: a connection to the peer's transfer port, a request client on it and
// a FUSE file system, mounted on a folder of its own under ~/Kestrelfen, that turns every
// call into a request. `mounted` reports the folder once it is up, `stopped` the end of the
// mount run: an empty reason for an orderly end, a sentence for a failure. While mounted,
// `notResponding` and `responding` report each change in whether the peer answers; a peer
// that stays silent is given up, which ends the run with a reason. The run is the same on
// every platform; the file system itself is the platform's FuseBackend.

#include "core/mount/fusebackend.h"
#include "core/mount/mountfolder.h"
#include "core/wire/connection.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

class FUSEClient;
class MachineIdentity;
class PeerSocket;
struct MountContext;

class VirtDisk : public QObject
{
    Q_OBJECT

public:
    // How long a mounted peer may stay not responding before its mount is given up.
    static constexpr int GiveUpAfterMs = 60000;

    // What the mount's connection is, once known: before `mounted`, or with a failed `stopped`.
    enum class Protection {
        Plain, // the peer is not paired: the traffic is not protected
        Encrypted, // paired, and it showed the pinned certificate
        IdentityChanged, // paired, but it showed another certificate or offered no encryption
        Refused // paired here, but the peer no longer takes this machine's certificate
    };
    Q_ENUM(Protection)

    explicit VirtDisk(const Connection &connection, int giveUpAfterMs = GiveUpAfterMs);
    // Ends the mount and waits for the mount thread. Never call it on that thread.
    ~VirtDisk() override;

    // A paired peer: the connection is encrypted before anything else is sent, with `own`
    // shown and the peer accepted only with the pinned fingerprint. Before the run starts.
    void requireEncryption(std::shared_ptr<const MachineIdentity> own, const QByteArray &pinnedFingerprint);

    // Runs the mount on a thread of its own and returns at once. Once per object.
    void startMount();
    // The same run on the calling thread, for a process that does nothing but this mount;
    // returns once it has ended and `stopped` has been emitted. Once per object, instead of
    // startMount.
    void run();
    // Asks the mount run to end, whatever it is doing (connecting or mounted). Does not wait.
    // `staying`: this machine mounts the peer again at once, and tells it so with a bye, so
    // that the closing connection is not taken for this machine going away.
    void stop(bool staying = false);

    FUSEClient *requestClient() const { return m_client; }
    // The folder the file system is (or was last) mounted on, UTF-8.
    QByteArray mountPoint() const;

signals:
    void mounted(QString mountPoint);
    void stopped(QString reason);
    // The peer has not answered for the reply time-out; it answers again. Only after
    // `mounted`, each only on a change, from whichever thread saw it.
    void notResponding();
    void responding();
    void protectionKnown(VirtDisk::Protection protection);

public slots:
    void onSocketDisconnected();

private:
    QString Start();
    // Encrypts the fresh connection to a paired peer; a reason when it could not be.
    QString encrypt();
    void mountMain();
    void closeConnection(bool sayBye);
    void watchConnection();
    // One look at whether the peer still answers, from the watcher; true once it is given up.
    bool watchPeer();
    void onAnswering(bool answering);
    void tellAnswering();
    void endRun();
    void unmountAndJoin();
    bool stopWanted();

    using Clock = std::chrono::steady_clock;

    Connection m_connection;
    const std::chrono::milliseconds m_giveUpAfter;
    std::shared_ptr<const MachineIdentity> m_identity;
    QByteArray m_pinnedFingerprint; // empty: the peer is not paired, the connection stays plain
    FUSEClient *m_client;
    // What the file system's calls reach: the client and the writes on their way through it.
    std::unique_ptr<MountContext> m_context;
    MountFolder m_folder;
    std::thread m_thread;
    std::thread m_watcher;
    FuseBackend m_backend;

    // Guards `folder` and everything below. Held while the file system is marked made, woken
    // or marked gone, so nobody wakes a file system that is being destroyed.
    mutable std::mutex m_lock;
    PeerSocket *m_socket = nullptr;
    bool m_fileSystem = false; // the back-end's file system exists
    QByteArray m_mountFolder;
    bool m_stopRequested = false;
    bool m_connectionLost = false; // the peer closed the connection, nobody asked for a stop
    bool m_isMounted = false;
    bool m_closing = false;
    bool m_staying = false; // stop(true): the connection ends with a bye
    // Whether the peer answers as the client last said, and since when it has not.
    bool m_answering = true;
    Clock::time_point m_silentSince;
    bool m_announced = false; // `mounted` has gone out: changes are reported from here on
    bool m_givenUp = false;
};
