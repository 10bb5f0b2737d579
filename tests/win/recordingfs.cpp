/*
 * Answers FUSE calls from a map of path to node held by one process-wide object, and logs them as
 * lines of text that a test takes and compares. An operation typically builds its line, passes it
 * to record() and returns at once if a result was forced for its name; otherwise it works on the
 * map under the lock. open, create and opendir give out numbered handles, which release and
 * releasedir drop again. The lock is not recursive, so record(), handleText() and hand(), which
 * take it themselves, have to be called while the caller does not hold it.
 */
#include "recordingfs.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

RecordingFs &fs()
{
    return RecordingFs::instance();
}

// Records the call; true with `result` set when the test forced an answer.
bool record(const std::string &call, const char *op, int &result)
{
    RecordingFs &f = fs();
    std::lock_guard guard(f.lock);
    // The context is copied by value so that a test can still look at it after the call has ended;
    // without a context the last copy stays.
    if (fuse_context *c = fuse_get_context())
        f.lastContext = *c;
    // Logged before the forced answers are looked at, so a call that is made to fail still shows
    // up in take().
    f.calls.push_back(call);
    // Using a forced answer does not remove it: it holds for later calls of the same op until
    // force() replaces it or reset() clears it.
    const auto it = f.forced.find(op);
    if (it == f.forced.end())
        return false;
    // Written only on the way to true, so callers that leave their variable unset may read it only
    // then.
    result = it->second;
    return true;
}

// " fh=N" for a call on an open, with " bad fh" when the handle is not a live one of a
// `folder` or a file; `always` also when handles are not checked.
std::string handleText(const fuse_file_info *fi, bool folder, bool always = true)
{
    RecordingFs &f = fs();
    std::lock_guard guard(f.lock);
    // readdir passes `always` as false, so with checking off its line is a bare "readdir /d", and
    // with checking on it reads like "readdir /d fh=101".
    if (!f.checkHandles)
        return always ? " fh=" + std::to_string(fi->fh) : "";
    const auto it = f.live.find(fi->fh);
    // A live handle of the other kind is bad too: one from opendir that is passed to read gets "
    // bad fh".
    const bool good = it != f.live.end() && it->second == folder;
    return " fh=" + std::to_string(fi->fh) + (good ? "" : " bad fh");
}

// A new handle for an open that succeeded.
void hand(fuse_file_info *fi, bool folder)
{
    RecordingFs &f = fs();
    std::lock_guard guard(f.lock);
    // Numbers count up from 100 and reset() does not set them back, so a handle left over from
    // before a reset does not match a newer one. The last one given is nextFh - 1.
    fi->fh = f.nextFh++;
    f.live[fi->fh] = folder;
}

int rec_getattr(const char *path, fuse_stat *st, fuse_file_info *)
{
    int forced;
    // A forced answer, even a positive one, returns with `st` untouched; a test relies on that to
    // see what the adapter does with an unfilled record.
    if (record(std::string("getattr ") + path, "getattr", forced))
        return forced;
    std::lock_guard guard(fs().lock);
    const auto it = fs().nodes.find(path);
    if (it == fs().nodes.end())
        return -2;
    const RecordingFs::Node &n = it->second;
    st->st_mode = n.mode;
    st->st_size = int64_t(n.content.size());
    st->st_ino = n.ino;
    st->st_nlink = n.nlink;
    st->st_atim = n.atim;
    st->st_mtim = n.mtim;
    st->st_ctim = n.ctim;
    st->st_birthtim = n.birthtim;
    return 0;
}

int rec_readdir(const char *path, void *buffer, fuse_fill_dir_t filler, fuse_off_t, fuse_file_info *fi,
                fuse_readdir_flags)
{
    int forced;
    // The handle text is complete before record() starts, so the two take the lock one after the
    // other and not nested.
    if (record(std::string("readdir ") + path + handleText(fi, true, false), "readdir", forced))
        return forced;
    std::vector<std::pair<std::string, fuse_stat>> members;
    {
        // The members are collected under the lock and offered after it is dropped. A filler that
        // led back into getattr would otherwise wait on a lock its own thread holds.
        std::lock_guard guard(fs().lock);
        // The closing slash keeps "/dx" out of the listing of "/d"; the root already ends in one.
        const std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
        fuse_stat folder{};
        folder.st_mode = FUSE_S_IFDIR | 0755;
        members.push_back({".", folder});
        members.push_back({"..", folder});
        for (const auto &[p, n] : fs().nodes) {
            // The size test drops the root's own entry, and the search for another slash drops
            // deeper levels: for "/d", "/d/a" passes and "/d/sub/x" does not.
            if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0
                && p.find('/', prefix.size()) == std::string::npos) {
                fuse_stat st{};
                st.st_mode = n.mode;
                st.st_size = int64_t(n.content.size());
                st.st_mtim = n.mtim;
                members.push_back({p.substr(prefix.size()), st});
            }
        }
    }
    for (const auto &[name, st] : members) {
        // A filler result other than 0 means its buffer is full. The listing stops there and still
        // counts as a success.
        if (filler(buffer, name.c_str(), fs().listWithoutStat ? nullptr : &st, 0, fuse_fill_dir_flags(0)))
            break;
    }
    return 0;
}

int rec_open(const char *path, fuse_file_info *fi)
{
    int forced;
    if (record(std::string("open ") + path + " flags=" + std::to_string(fi->flags), "open", forced))
        return forced;
    // Reached only without a forced answer, so an open forced to succeed leaves fi->fh as it came
    // in.
    hand(fi, false);
    return 0;
}

int rec_create(const char *path, fuse_mode_t mode, fuse_file_info *fi)
{
    int forced;
    char m[16];
    // Octal, so mode 0666 is logged as "666". The node itself keeps its default mode.
    std::snprintf(m, sizeof m, "%o", unsigned(mode));
    if (record(std::string("create ") + path + " mode=" + m + " flags=" + std::to_string(fi->flags), "create", forced))
        return forced;
    {
        // The lock lives in its own block because hand() takes it again below. An existing node at
        // the path is replaced by an empty one.
        std::lock_guard guard(fs().lock);
        fs().nodes[path] = RecordingFs::Node{};
    }
    hand(fi, false);
    return 0;
}

int rec_read(const char *path, char *buffer, size_t size, fuse_off_t offset, fuse_file_info *fi)
{
    RecordingFs &f = fs();
    // Counted before any lock is taken, so reads that overlap during the delay are seen as
    // overlapping.
    const int now = ++f.inFlight;
    // Raises the maximum without a lock. A failed exchange reloads `most`, and the loop ends once
    // the stored value is at least `now`: with now 2, a thread that finds 3 stored leaves it.
    for (int most = f.mostInFlight; now > most && !f.mostInFlight.compare_exchange_weak(most, now);) { }
    if (f.readDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.readDelayMs));
    --f.inFlight;
    int forced;
    if (record(std::string("read ") + path + " " + std::to_string(size) + "@" + std::to_string(offset)
                   + handleText(fi, false),
               "read", forced))
        return forced;
    std::lock_guard guard(f.lock);
    const std::string &content = f.nodes[path].content;
    // An offset at or past the end reads nothing, and this check also keeps the unsigned
    // subtraction below from wrapping. For "hello", 16 bytes at 1 become min(16, 4) = 4.
    if (size_t(offset) >= content.size())
        return 0;
    const size_t n = std::min(size, content.size() - size_t(offset));
    std::memcpy(buffer, content.data() + offset, n);
    return int(n);
}

int rec_write(const char *path, const char *buffer, size_t size, fuse_off_t offset, fuse_file_info *fi)
{
    int forced;
    if (record(std::string("write ") + path + " " + std::to_string(size) + "@" + std::to_string(offset)
                   + handleText(fi, false),
               "write", forced))
        return forced;
    std::lock_guard guard(fs().lock);
    std::string &content = fs().nodes[path].content;
    // Growing first gives replace() a full range to overwrite, and a gap before the offset is
    // filled with zero bytes. Two bytes at 5 make "hello" 7 long.
    if (content.size() < size_t(offset) + size)
        content.resize(size_t(offset) + size);
    content.replace(size_t(offset), size, buffer, size);
    return int(size);
}

int rec_truncate(const char *path, fuse_off_t length, fuse_file_info *fi)
{
    int forced;
    // A truncate by path comes without file information, so `fi` may be null and the line then
    // ends after the length. The handle is logged here but not checked.
    if (record(std::string("truncate ") + path + " " + std::to_string(length)
                   + (fi ? " fh=" + std::to_string(fi->fh) : ""),
               "truncate", forced))
        return forced;
    std::lock_guard guard(fs().lock);
    fs().nodes[path].content.resize(size_t(length));
    return 0;
}

// `op` is both the first word of the line and the key for a forced answer. Anything but mkdir
// erases just the one entry, and an absent path still answers 0.
int simple(const char *op, const char *path)
{
    int forced;
    if (record(std::string(op) + " " + path, op, forced))
        return forced;
    std::lock_guard guard(fs().lock);
    if (std::strcmp(op, "mkdir") == 0)
        fs().nodes[path] = RecordingFs::folder();
    else
        fs().nodes.erase(path);
    return 0;
}

int rec_mkdir(const char *path, fuse_mode_t mode)
{
    // Another mode is refused before it is logged, so it shows in a test both as a failure and as
    // a missing line.
    return mode == 0777 ? simple("mkdir", path) : -22;
}
int rec_unlink(const char *path)
{
    return simple("unlink", path);
}
int rec_rmdir(const char *path)
{
    return simple("rmdir", path);
}

int rec_rename(const char *from, const char *to, unsigned int flags)
{
    int forced;
    if (record(std::string("rename ") + from + " " + to + " flags=" + std::to_string(flags), "rename", forced))
        return forced;
    std::lock_guard guard(fs().lock);
    // The node is taken out before the target is erased, so renaming a path to itself keeps it.
    auto node = fs().nodes.extract(from);
    if (node.empty())
        return -2;
    node.key() = to;
    // insert() does not overwrite an existing key, so the target has to go first.
    fs().nodes.erase(to);
    fs().nodes.insert(std::move(node));
    return 0;
}

int rec_statfs(const char *path, fuse_statvfs *st)
{
    int forced;
    if (record(std::string("statfs ") + path, "statfs", forced))
        return forced;
    st->f_bsize = 4096;
    // Zero makes the caller fall back on f_bsize, which the space test checks.
    st->f_frsize = 0;
    st->f_blocks = 1000;
    st->f_bfree = 600;
    st->f_bavail = 500;
    return 0;
}

int rec_chmod(const char *path, fuse_mode_t mode, fuse_file_info *)
{
    char m[16];
    std::snprintf(m, sizeof m, "%o", unsigned(mode));
    int forced;
    if (record(std::string("chmod ") + path + " " + m, "chmod", forced))
        return forced;
    std::lock_guard guard(fs().lock);
    fs().nodes[path].mode = mode;
    return 0;
}

int rec_utimens(const char *path, const struct timespec tv[2], fuse_file_info *)
{
    int forced;
    // Seconds and nanoseconds are joined without padding, so 1000 s and 500 ns read "1000.500".
    // The node's own times stay as they are.
    record(std::string("utimens ") + path + " " + std::to_string(tv[0].tv_sec) + "." + std::to_string(tv[0].tv_nsec)
               + " " + std::to_string(tv[1].tv_sec) + "." + std::to_string(tv[1].tv_nsec),
           "utimens", forced);
    return 0;
}

int rec_fsync(const char *path, int datasync, fuse_file_info *fi)
{
    int forced;
    if (record(std::string("fsync ") + path + " " + std::to_string(datasync) + handleText(fi, false), "fsync", forced))
        return forced;
    return 0;
}

int rec_opendir(const char *path, fuse_file_info *fi)
{
    int forced;
    if (record(std::string("opendir ") + path, "opendir", forced))
        return forced;
    hand(fi, true);
    return 0;
}

int rec_fsyncdir(const char *path, int datasync, fuse_file_info *fi)
{
    int forced;
    if (record(std::string("fsyncdir ") + path + " " + std::to_string(datasync) + handleText(fi, true), "fsyncdir",
               forced))
        return forced;
    return 0;
}

int rec_flush(const char *path, fuse_file_info *fi)
{
    int forced;
    if (record(std::string("flush ") + path + handleText(fi, false), "flush", forced))
        return forced;
    return 0;
}

// The handle is gone after this, whatever the answer.
int released(const char *op, const char *path, fuse_file_info *fi, bool folder)
{
    // Starts at 0 because record() writes it only when an answer is forced. The text is built
    // before the handle is erased, or it would already count as a bad one.
    int result = 0;
    record(std::string(op) + " " + path + handleText(fi, folder), op, result);
    std::lock_guard guard(fs().lock);
    fs().live.erase(fi->fh);
    return result;
}

int rec_release(const char *path, fuse_file_info *fi)
{
    return released("release", path, fi, false);
}

int rec_releasedir(const char *path, fuse_file_info *fi)
{
    return released("releasedir", path, fi, true);
}

int rec_readlink(const char *, char *, size_t)
{
    return -22;
}

} // namespace

RecordingFs &RecordingFs::instance()
{
    // The operations are plain functions with no object passed to them, so they all reach their
    // state through this single instance.
    static RecordingFs fs;
    return fs;
}

fuse_operations RecordingFs::operations(int extras)
{
    // Entries not set below stay null, which is how the adapter sees that an operation is not
    // offered.
    fuse_operations ops{};
    ops.getattr = rec_getattr;
    ops.readlink = rec_readlink;
    ops.mkdir = rec_mkdir;
    ops.unlink = rec_unlink;
    ops.rmdir = rec_rmdir;
    ops.rename = rec_rename;
    ops.truncate = rec_truncate;
    ops.open = rec_open;
    ops.read = rec_read;
    ops.write = rec_write;
    ops.statfs = rec_statfs;
    ops.readdir = rec_readdir;
    ops.create = rec_create;
    if (extras & Metadata) {
        ops.chmod = rec_chmod;
        ops.utimens = rec_utimens;
        ops.fsync = rec_fsync;
    }
    if (extras & Handles) {
        ops.opendir = rec_opendir;
        ops.releasedir = rec_releasedir;
        ops.fsyncdir = rec_fsyncdir;
        ops.flush = rec_flush;
        ops.release = rec_release;
    }
    return ops;
}

void RecordingFs::reset()
{
    std::lock_guard guard(lock);
    nodes.clear();
    // The root has to exist for getattr on "/" to succeed. folder() takes no lock, so it may be
    // called while this one is held.
    nodes["/"] = folder();
    calls.clear();
    forced.clear();
    live.clear();
    listWithoutStat = false;
    readDelayMs = 0;
    mostInFlight = 0;
    lastContext = {};
}

void RecordingFs::add(const std::string &path, Node node)
{
    std::lock_guard guard(lock);
    nodes[path] = node;
}

void RecordingFs::addFolder(const std::string &path)
{
    add(path, folder());
}

RecordingFs::Node RecordingFs::folder()
{
    Node n;
    n.mode = FUSE_S_IFDIR | 0755;
    return n;
}

bool RecordingFs::has(const std::string &path)
{
    std::lock_guard guard(lock);
    return nodes.count(path) != 0;
}

RecordingFs::Node RecordingFs::node(const std::string &path)
{
    // Returns a copy. Asking for an absent path gives a default node and also adds it to the map,
    // so use has() to test for presence.
    std::lock_guard guard(lock);
    return nodes[path];
}

size_t RecordingFs::liveHandles()
{
    std::lock_guard guard(lock);
    return live.size();
}

std::vector<std::string> RecordingFs::take()
{
    std::lock_guard guard(lock);
    std::vector<std::string> taken;
    // The swap leaves the log empty, so the next take() shows only what came after this one.
    taken.swap(calls);
    return taken;
}

void RecordingFs::force(const std::string &op, int result)
{
    std::lock_guard guard(lock);
    forced[op] = result;
}
