#pragma once

// The platform's file-system layer under one mount run: it makes the file system that turns
// every call into a request of the peer's client, mounts it on a folder, serves calls until
// woken, and unmounts it. The mount run calls create, mount, serve, unmount and destroy in
// that order on its own thread; wake may come from any thread between create and destroy,
// which the run's own lock ensures. The platform's file is chosen by CMake.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

struct MountContext;

class FuseBackend
{
public:
    FuseBackend();
    ~FuseBackend();
    FuseBackend(const FuseBackend &) = delete;
    FuseBackend &operator=(const FuseBackend &) = delete;

    // The file system for the mount `mount`, named after the peer; `readOnly` refuses every change
    // at once (an open for writing too). False when it cannot be made.
    bool create(const QString &peerName, MountContext *mount, bool readOnly);
    // Mounts it on `mountPoint` (UTF-8) and registers it among the mounts of peers, which
    // this machine never serves. False on failure, with the system's reason as a sentence
    // for the user, or empty when the system gave none.
    bool mount(const QByteArray &mountPoint, QString &error);
    // Calls `ready` once the mount answers calls, then serves them until woken or until
    // the file system has gone; the loop's result.
    int serve(const std::function<void()> &ready);
    // Ends serve() soon, whatever it is waiting for. Thread-safe.
    void wake();
    // Unregisters and unmounts, after a successful mount.
    void unmount();
    // Frees what create made.
    void destroy();

private:
    struct State;
    const std::unique_ptr<State> m_state;
};
