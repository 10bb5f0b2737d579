#include "core/mount/fusebackend.h"

#include "core/mount/fuseoperations.h"
#include "core/mount/mountcontext.h"
#include "fuse-dokan/fuseinstance.h"

#include <QDebug>
#include <QList>

namespace {

// The FUSE arguments: the peer's name as the volume label (fuse-dokan cuts it at a comma),
// a subtype naming this program, the cache option, and files owned by nobody in particular.
// A share that takes no changes is a write-protected volume, which refuses an open for
// writing at once.
QList<QByteArray> mountArguments(const QString &peerName, bool readOnly)
{
    QList<QByteArray> arguments = {
        "Kestrelfen",    "-o", "volname=" + peerName.toUtf8(), "-o", "subtype=kestrelfen", "-o", "auto_cache", "-o",
        "uid=-1,gid=-1",
    };
    if (readOnly)
        arguments << "-o"
                  << "ro";
    return arguments;
}

} // namespace

struct FuseBackend::State
{
    FuseOperations::Arguments arguments;
    struct fuse *instance = nullptr;
};

FuseBackend::FuseBackend()
    : m_state(std::make_unique<State>())
{ }

FuseBackend::~FuseBackend() = default;

// Dokan's close returns nothing, so a refusal the peer sends for a write would reach no one
// if it waited for the close: each write waits for its answer instead, and WriteFile itself
// fails when the peer refuses (a full or read-only share).
bool FuseBackend::create(const QString &peerName, MountContext *mount, bool readOnly)
{
    mount->writes.setWaitForAnswers(true);
    m_state->arguments.texts = mountArguments(peerName, readOnly);
    m_state->instance = FuseOperations::newFuse(m_state->arguments, FuseOperations::table(), mount);
    return m_state->instance != nullptr;
}

// Dokan's statuses are no error numbers: the user is given the text for the status, as a
// refused mount's reason.
bool FuseBackend::mount(const QByteArray &mountPoint, QString &error)
{
    error.clear();
    const int code = fuse_mount(m_state->instance, mountPoint.constData());
    if (code != 0) {
        error = QString::fromUtf8(mountErrorText(code));
        qWarning() << "[Start] fuse_mount failed:" << code << mountErrorText(code);
        return false;
    }
    if (fuse_set_signal_handlers(fuse_get_session(m_state->instance)) != 0) {
        qWarning() << "[Start] fuse_set_signal_handlers failed";
        fuse_unmount(m_state->instance);
        return false;
    }
    return true;
}

int FuseBackend::serve(const std::function<void()> &ready)
{
    ready();
    return fuse_loop(m_state->instance);
}

void FuseBackend::wake()
{
    fuse_exit(m_state->instance);
}

void FuseBackend::unmount()
{
    fuse_remove_signal_handlers(fuse_get_session(m_state->instance));
    fuse_unmount(m_state->instance);
}

void FuseBackend::destroy()
{
    fuse_destroy(m_state->instance);
    m_state->instance = nullptr;
    fuse_opt_free_args(&m_state->arguments.args);
}
