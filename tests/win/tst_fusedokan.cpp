// The FUSE interface over Dokan: options, the lifecycle through the stand-in (mount, loop,
// exit before and after mounting, a mount point removed from outside, a refused second
// mount, Dokan's initialisation), the status and text tables, the conversions, and the
// operation lock with its per-thread context.

#include "fuse-dokan/conversions.h"
#include "fuse-dokan/dokanstandin.h"
#include "fuse-dokan/fuseinstance.h"
#include "recordingfs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// fuse_new with these arguments and the recording operations; destroyed with the holder.
struct Instance
{
    // The vector keeps only the pointers, so the argument strings must outlive the instance; the
    // literals used in these tests do. Members initialise in declaration order, so argv is filled
    // before the body reads its size.
    explicit Instance(std::vector<const char *> arguments, bool metadata = false)
        : argv(arguments.begin(), arguments.end())
    {
        // The operations table and args are locals that are gone once the constructor returns. The
        // instance works afterwards because fuse_new copies the table into the fuse object.
        const fuse_operations ops = RecordingFs::operations(metadata ? RecordingFs::Metadata : 0);
        fuse_args args{int(argv.size()), const_cast<char **>(argv.data()), 0};
        f = fuse_new(&args, &ops, sizeof ops, &RecordingFs::instance());
    }
    // The holder owns f. Copying an Instance would lead to two fuse_destroy calls on the same
    // pointer, so pass it by reference or hold it through a pointer. A null f is harmless here,
    // since fuse_destroy accepts null.
    ~Instance() { fuse_destroy(f); }
    std::vector<const char *> argv;
    fuse *f;
};

TEST(FuseOptions, ParsedAsTheMountRunGivesThem)
{
    // The leading program name is no option and is skipped. Options may come one per "-o" or
    // several joined by commas, as with uid and gid here. The lower-case subtype leaves
    // fileSystemName at its default, and auto_cache is accepted without effect on the fields
    // checked.
    Instance disk({"Kestrelfen", "-o", "volname=Peer with spaces", "-o", "subtype=kestrelfen", "-o", "auto_cache", "-o",
                   "uid=-1,gid=-1"});
    ASSERT_NE(disk.f, nullptr);
    EXPECT_EQ(disk.f->volumeName, L"Peer with spaces");
    EXPECT_EQ(disk.f->fileSystemName, L"Kestrelfen");
    EXPECT_EQ(disk.f->uid, -1);
    EXPECT_EQ(disk.f->gid, -1);
    EXPECT_FALSE(disk.f->readOnly);
    EXPECT_EQ(disk.f->privateData, &RecordingFs::instance());
}

TEST(FuseOptions, Table)
{
    struct Row
    {
        std::vector<const char *> args;
        const wchar_t *volume;
        const wchar_t *fsName;
        int uid;
        bool readOnly;
    };
    // The rows pin down the parser's edges. A value is split at each comma, so "volname=a,b,uid=7"
    // gives the name "a", an unknown "b" that is ignored, and uid 7. A later option overrides an
    // earlier one, and empty pieces are skipped. Numbers are read up to the first non-digit, so
    // "12abc" is 12 and "abc" is 0. Names must match whole: "rox" is not "ro".
    const Row rows[] = {
        {{"-o", "volname=A,fsname=B"}, L"A", L"B", 0, false},
        {{"-o", "ro"}, L"Kestrelfen", L"Kestrelfen", 0, true},
        {{"x", "-o", "rdonly"}, L"Kestrelfen", L"Kestrelfen", 0, true},
        {{"-o", "volname=a,b,uid=7"}, L"a", L"Kestrelfen", 7, false}, // a comma cuts the name
        {{"-o", "volname=first", "-o", "volname=second"}, L"second", L"Kestrelfen", 0, false},
        {{"-o", "volname="}, L"", L"Kestrelfen", 0, false},
        {{"-o", ",,uid=12abc,,"}, L"Kestrelfen", L"Kestrelfen", 12, false},
        {{"-o", "uid=abc"}, L"Kestrelfen", L"Kestrelfen", 0, false},
        {{"-o", "fsname"}, L"Kestrelfen", L"Kestrelfen", 0, false},
        {{"-o", "rox,volnameX=1,readonly"}, L"Kestrelfen", L"Kestrelfen", 0, false},
        {{"volname=A", "ro"}, L"Kestrelfen", L"Kestrelfen", 0, false}, // not after "-o"
        {{"-o", "volname=A", "-o"}, L"A", L"Kestrelfen", 0, false}, // "-o" last is ignored
        {{"-o", "volname=\xc3\xa9"}, L"\u00e9", L"Kestrelfen", 0, false},
    };
    for (const Row &row : rows) {
        Instance i(row.args);
        ASSERT_NE(i.f, nullptr);
        // The last argument is printed to tell which row failed, so each row needs at least one
        // argument.
        EXPECT_EQ(i.f->volumeName, row.volume) << row.args.back();
        EXPECT_EQ(i.f->fileSystemName, row.fsName) << row.args.back();
        EXPECT_EQ(i.f->uid, row.uid) << row.args.back();
        EXPECT_EQ(i.f->readOnly, row.readOnly) << row.args.back();
    }
    const fuse_operations ops = RecordingFs::operations();
    // An empty argument list and a null one both give a usable instance, while a missing
    // operations table is refused with null.
    fuse_args none{0, nullptr, 0};
    fuse *plain = fuse_new(&none, &ops, sizeof ops, nullptr);
    ASSERT_NE(plain, nullptr);
    fuse_destroy(plain);
    plain = fuse_new(nullptr, &ops, sizeof ops, nullptr);
    ASSERT_NE(plain, nullptr);
    fuse_destroy(plain);
    EXPECT_EQ(fuse_new(&none, nullptr, sizeof ops, nullptr), nullptr);

    // Only the size given is copied.
    fuse *part = fuse_new(&none, &ops, sizeof(void *), nullptr);
    ASSERT_NE(part, nullptr);
    // One pointer's size covers getattr, the first member, and nothing after it. The rest must
    // read as null, so that a caller with a shorter table never leads to calls through stray
    // pointers.
    EXPECT_NE(part->operations.getattr, nullptr);
    EXPECT_EQ(part->operations.readlink, nullptr);
    fuse_destroy(part);
}

TEST(FuseOptions, ArgumentHelpers)
{
    char a[] = "x";
    char *argv[] = {a};
    // The allocated flag is set although argv lives on the stack, so the helper must only clear
    // the fields; freeing the array or its strings here would corrupt memory.
    fuse_args args{1, argv, 1};
    fuse_opt_free_args(&args);
    EXPECT_EQ(args.argc, 0);
    EXPECT_EQ(args.argv, nullptr);
    EXPECT_EQ(args.allocated, 0);
    EXPECT_STREQ(a, "x") << "the strings are the caller's";
    Instance i({});
    // The session is the instance pointer under another type, so the two casts need no lookup and
    // the session has no lifetime of its own.
    EXPECT_EQ(reinterpret_cast<fuse *>(fuse_get_session(i.f)), i.f);
    EXPECT_EQ(fuse_set_signal_handlers(fuse_get_session(i.f)), 0);
    fuse_remove_signal_handlers(fuse_get_session(i.f));
}

TEST(FuseLifecycle, MountServeExit)
{
    Instance disk({"-o", "volname=Peer"});
    ASSERT_EQ(fuse_mount(disk.f, "E:"), 0);
    EXPECT_EQ(disk.f->mountPointWide, L"E:\\");
    const DOKAN_OPTIONS *options = DokanStandIn::options(L"E:\\");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->Version, 231);
    EXPECT_FALSE(options->SingleThread);
    EXPECT_EQ(options->Options, 0u);
    // Dokan hands GlobalContext back with each callback, which is how a callback can find the
    // instance its mount belongs to.
    EXPECT_EQ(options->GlobalContext, ULONG64(reinterpret_cast<uintptr_t>(disk.f)));
    EXPECT_STREQ(options->MountPoint, L"E:\\");
    EXPECT_EQ(options->UNCName, nullptr);
    EXPECT_EQ(options->Timeout, 0u);
    const DOKAN_OPERATIONS &ops = DokanStandIn::operations(L"E:\\");
    EXPECT_NE(ops.ZwCreateFile, nullptr);
    EXPECT_NE(ops.GetVolumeInformation, nullptr);
    // Callbacks left null are operations this layer does not offer; giving one a handler means
    // changing these expectations too.
    EXPECT_EQ(ops.LockFile, nullptr);
    EXPECT_EQ(ops.Mounted, nullptr);
    EXPECT_EQ(ops.FindStreams, nullptr);

    // fuse_loop blocks, so it runs on its own thread. The future is declared after the instance
    // and therefore destroyed first, and its destructor waits for the thread, so the loop cannot
    // outlive the fuse object it uses.
    auto loop = std::async(std::launch::async, [&] { return fuse_loop(disk.f); });
    EXPECT_EQ(loop.wait_for(200ms), std::future_status::timeout) << "the loop serves until the drive goes";
    fuse_exit(disk.f);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
    EXPECT_EQ(DokanStandIn::options(L"E:"), nullptr);
    // After the loop has ended the flag is set and the handle cleared, and those two let the later
    // fuse_unmount and fuse_exit calls do nothing.
    EXPECT_TRUE(disk.f->mountPointRemoved);
    EXPECT_EQ(disk.f->dokanHandle, nullptr);
    fuse_unmount(disk.f); // after the end: nothing left to do
    fuse_exit(disk.f);
}

TEST(FuseLifecycle, ReadOnlyAndFolderMountPoints)
{
    Instance ro({"-o", "ro"});
    ASSERT_EQ(fuse_mount(ro.f, "f:"), 0);
    EXPECT_EQ(DokanStandIn::options(L"F:\\")->Options, DOKAN_OPTION_WRITE_PROTECT);
    // With the drive removed first, the loop has nothing to wait for and can be called on the
    // test's own thread.
    fuse_exit(ro.f);
    EXPECT_EQ(fuse_loop(ro.f), 0);

    Instance folder({});
    ASSERT_EQ(fuse_mount(folder.f, "C:\\mnt\\peer"), 0);
    EXPECT_EQ(folder.f->mountPointWide, L"C:\\mnt\\peer") << "a folder path is handed over unchanged";
    fuse_unmount(folder.f);
    EXPECT_EQ(fuse_loop(folder.f), 0);
}

TEST(FuseLifecycle, ExitBeforeTheMountHasFinished)
{
    Instance disk({});
    fuse_exit(disk.f);
    // With no mount to remove yet, the request is only remembered. fuse_mount looks at it once the
    // drive exists and takes the drive away again, still returning 0, so the caller goes on to
    // fuse_loop as usual.
    EXPECT_TRUE(disk.f->exitRequested);
    EXPECT_EQ(fuse_mount(disk.f, "G:"), 0);
    EXPECT_EQ(DokanStandIn::options(L"G:"), nullptr) << "removed at once";
    // No second fuse_exit follows, so the loop has to notice by itself that the drive is already
    // gone.
    auto loop = std::async(std::launch::async, [&] { return fuse_loop(disk.f); });
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
}

TEST(FuseLifecycle, RefusalsAndEdges)
{
    Instance first({}), second({});
    EXPECT_EQ(fuse_loop(first.f), 0) << "nothing mounted: returns at once";
    EXPECT_EQ(fuse_loop(nullptr), -1);
    EXPECT_EQ(fuse_mount(nullptr, "E:"), -1);
    EXPECT_EQ(fuse_mount(first.f, nullptr), -1);
    EXPECT_EQ(fuse_mount(first.f, ""), -1);
    EXPECT_EQ(fuse_mount(first.f, "\xff:"), -1) << "no UTF-16 form";
    fuse_exit(nullptr);
    fuse_unmount(nullptr);
    fuse_destroy(nullptr);

    ASSERT_EQ(fuse_mount(first.f, "H:"), 0);
    // Dokan's own negative code is passed through rather than flattened to -1, which lets
    // mountErrorText name the reason. Bad arguments, checked above, give -1 and so the general
    // text.
    const int refused = fuse_mount(second.f, "H:");
    EXPECT_EQ(refused, DOKAN_MOUNT_ERROR);
    EXPECT_STREQ(mountErrorText(refused), "That drive letter is already taken by another volume.");
    EXPECT_EQ(fuse_mount(second.f, "C:"), DOKAN_MOUNT_ERROR) << "a drive the system has";
    EXPECT_EQ(fuse_mount(second.f, "1:"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(second.f->dokanHandle, nullptr) << "a failed mount leaves the instance created";
    fuse_exit(first.f);
    EXPECT_EQ(fuse_loop(first.f), 0);
    // The same instance mounts after three refusals, so a failed attempt must leave no handle or
    // other state behind that would block the next one.
    EXPECT_EQ(fuse_mount(second.f, "H:"), 0) << "the letter is free again";
    fuse_exit(second.f);
    EXPECT_EQ(fuse_loop(second.f), 0);
}

TEST(FuseLifecycle, MountPointRemovedFromOutside)
{
    Instance disk({});
    ASSERT_EQ(fuse_mount(disk.f, "I:"), 0);
    auto loop = std::async(std::launch::async, [&] { return fuse_loop(disk.f); });
    // This goes round the fuse layer, as an unmount by another program would. The loop must
    // therefore wait on the file system itself, not on a flag that fuse_exit sets.
    ASSERT_TRUE(DokanRemoveMountPoint(L"I:\\"));
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
    fuse_exit(disk.f); // nothing left to remove
}

TEST(FuseLifecycle, AFailedRemovalIsTriedAgain)
{
    Instance disk({});
    ASSERT_EQ(fuse_mount(disk.f, "J:"), 0);
    auto loop = std::async(std::launch::async, [&] { return fuse_loop(disk.f); });
    // The failure has to be armed before fuse_exit, which makes the removal attempt.
    // mountPointRemoved may be set only when a removal succeeds; setting it on the failed try
    // would turn the later fuse_unmount into a no-op and leave the loop waiting.
    DokanStandIn::failRemovals(1);
    fuse_exit(disk.f);
    EXPECT_FALSE(disk.f->mountPointRemoved);
    EXPECT_EQ(loop.wait_for(200ms), std::future_status::timeout);
    fuse_unmount(disk.f);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(disk.f->mountPointRemoved);
}

TEST(FuseLifecycle, DokanInitialisedWhileAnInstanceLives)
{
    // The counters run for the whole process and earlier tests have raised them, so only the
    // differences are compared.
    const int inits = DokanStandIn::initCalls();
    const int shutdowns = DokanStandIn::shutdownCalls();
    // Heap objects let the test choose when each instance ends. Dokan is initialised with the
    // first and shut down with the last: deleting a while b lives must not shut it down.
    auto *a = new Instance({});
    EXPECT_EQ(DokanStandIn::initCalls(), inits + 1);
    auto *b = new Instance({});
    EXPECT_EQ(DokanStandIn::initCalls(), inits + 1);
    delete a;
    EXPECT_EQ(DokanStandIn::shutdownCalls(), shutdowns);
    delete b;
    EXPECT_EQ(DokanStandIn::shutdownCalls(), shutdowns + 1);
    // Without an instance the stand-in, like Dokan, mounts nothing.
    DOKAN_OPTIONS options{};
    // Version and mount point are filled in with valid values, so the start error can be put down
    // to Dokan not being initialised.
    options.Version = DOKAN_VERSION;
    options.MountPoint = L"K:\\";
    DOKAN_OPERATIONS ops{};
    DOKAN_HANDLE handle = nullptr;
    EXPECT_EQ(DokanCreateFileSystem(&options, &ops, &handle), DOKAN_START_ERROR);
}

TEST(FuseTables, StatusFromErrno)
{
    // Zero and positive results are successes, because FUSE reads and writes return byte counts.
    // The negative ones follow the Windows C runtime's errno numbers, which differ from Linux: 38
    // is a name too long, 40 not implemented, 41 a directory not empty. Neighbours such as -137
    // and -139 show that codes match singly, not by range. INT_MIN is there because negating it
    // overflows an int.
    const std::pair<int, NTSTATUS> rows[] = {
        {0, STATUS_SUCCESS},
        {7, STATUS_SUCCESS},
        {INT_MAX, STATUS_SUCCESS},
        {-1, STATUS_ACCESS_DENIED},
        {-2, STATUS_OBJECT_NAME_NOT_FOUND},
        {-5, STATUS_UNEXPECTED_IO_ERROR},
        {-12, STATUS_INSUFFICIENT_RESOURCES},
        {-13, STATUS_ACCESS_DENIED},
        {-16, NTSTATUS(0x80000011)},
        {-17, STATUS_OBJECT_NAME_COLLISION},
        {-18, STATUS_NOT_SAME_DEVICE},
        {-20, STATUS_NOT_A_DIRECTORY},
        {-21, STATUS_FILE_IS_A_DIRECTORY},
        {-22, STATUS_INVALID_PARAMETER},
        {-28, STATUS_DISK_FULL},
        {-30, STATUS_MEDIA_WRITE_PROTECTED},
        {-38, STATUS_NAME_TOO_LONG},
        {-40, STATUS_NOT_IMPLEMENTED},
        {-41, STATUS_DIRECTORY_NOT_EMPTY},
        {-106, STATUS_CONNECTION_ABORTED},
        {-138, STATUS_IO_TIMEOUT},
        {-3, STATUS_UNSUCCESSFUL},
        {-42, STATUS_UNSUCCESSFUL},
        {-137, STATUS_UNSUCCESSFUL},
        {-139, STATUS_UNSUCCESSFUL},
        {INT_MIN, STATUS_UNSUCCESSFUL},
    };
    for (const auto &[result, status] : rows)
        EXPECT_EQ(ntStatusFromErrno(result), status) << result;
    // The names are checked against their numeric values as well, since the table above would
    // still pass if a header defined one wrongly.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, NTSTATUS(0xC0000034));
    EXPECT_EQ(STATUS_DIRECTORY_NOT_EMPTY, NTSTATUS(0xC0000101));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, NTSTATUS(0xC0000001));
}

TEST(FuseTables, MountErrorTexts)
{
    const char *general = "Dokany could not mount the drive. Check that Dokany is installed.";
    // Codes without a text of their own, such as -9 or a positive 3, fall back to the general
    // message; only 0 gives an empty string.
    const std::pair<int, const char *> rows[] = {
        {0, ""},
        {-1, general},
        {-2, "That drive letter cannot be used."},
        {-3, "The Dokany driver could not be installed."},
        {-4, "The Dokany driver would not start."},
        {-5, "That drive letter is already taken by another volume."},
        {-6, "The mount point is not a valid one."},
        {-7, "The installed Dokany driver is a version this build cannot use."},
        {-9, general},
        {3, general},
    };
    for (const auto &[code, text] : rows)
        EXPECT_STREQ(mountErrorText(code), text) << code;
}

TEST(FuseConversions, Paths)
{
    EXPECT_EQ(toFusePath(nullptr), "/");
    EXPECT_EQ(toFusePath(L""), "/");
    EXPECT_EQ(toFusePath(L"\\"), "/");
    EXPECT_EQ(toFusePath(L"\\docs\\a.txt"), "/docs/a.txt");
    // With 16-bit wchar_t the last character is a surrogate pair, and it must become one four-byte
    // UTF-8 sequence rather than two separate ones.
    EXPECT_EQ(toFusePath(L"\\\u00e9\\\U0001F600"), "/\xc3\xa9/\xf0\x9f\x98\x80");
    const wchar_t lone[] = {L'\\', wchar_t(0xD800), 0};
    // A high surrogate without its partner cannot be converted. The whole path then falls back to
    // the root instead of keeping the part that was valid.
    EXPECT_EQ(toFusePath(lone), "/");
    EXPECT_EQ(toWide(nullptr), L"");
    EXPECT_EQ(toWide(""), L"");
    EXPECT_EQ(toWide("a\xc3\xa9"), L"a\u00e9");
    EXPECT_EQ(toWide("\xff"), L"");
}

TEST(FuseConversions, Attributes)
{
    // Read-only means that the owner's write bit, 0200, is missing: 0555 lacks it, 0755 has it.
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it appears just where no other attribute
    // applies.
    const std::pair<fuse_mode_t, DWORD> rows[] = {
        {FUSE_S_IFDIR | 0755, FILE_ATTRIBUTE_DIRECTORY},
        {FUSE_S_IFDIR | 0555, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
        {FUSE_S_IFLNK | 0777, FILE_ATTRIBUTE_REPARSE_POINT},
        {FUSE_S_IFLNK | 0577, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY},
        {FUSE_S_IFREG | 0644, FILE_ATTRIBUTE_NORMAL},
        {FUSE_S_IFREG | 0444, FILE_ATTRIBUTE_READONLY},
        {FUSE_S_IFREG | 0577, FILE_ATTRIBUTE_READONLY}, // others' write bits do not count
        {0, FILE_ATTRIBUTE_READONLY},
    };
    for (const auto &[mode, attributes] : rows)
        EXPECT_EQ(fileAttributesFromMode(mode), attributes) << std::oct << mode;
}

TEST(FuseConversions, Times)
{
    EXPECT_EQ(toFileTime(0, 0), 116444736000000000LL);
    // File times count 100 ns steps from 1601. One second is 10000000 steps and 234567899 ns is
    // 2345678, together 12345678; the last 99 ns are dropped.
    EXPECT_EQ(toFileTime(1, 234567899), 116444736000000000LL + 12345678);
    // This is 1601 itself, the lowest time the format holds; anything earlier is clamped to 0
    // instead of going negative.
    EXPECT_EQ(toFileTime(-11644473600LL, 0), 0);
    EXPECT_EQ(toFileTime(-11644473601LL, 0), 0) << "before 1601";
    EXPECT_EQ(toFileTime(-20000000000LL, 0), 0);

    // Round trips, at 100 ns.
    for (const timespec t :
         {timespec{0, 0}, timespec{1700000000, 123456700}, timespec{-1, 999999900}, timespec{4102444800LL, 100}}) {
        const int64_t v = toFileTime(t.tv_sec, t.tv_nsec);
        // The value is made unsigned before the shift so that the high half is taken without sign
        // extension.
        const FILETIME ft{DWORD(v), DWORD(uint64_t(v) >> 32)};
        const timespec back = fromFileTime(&ft);
        // Total nanoseconds are compared, not the fields, because one moment can be split in two
        // ways: {-1, 999999900} and {0, -100} are equal. The largest time, about 4.1e18 ns, still
        // fits in 64 bits.
        EXPECT_EQ(back.tv_sec * 1000000000LL + back.tv_nsec, t.tv_sec * 1000000000LL + t.tv_nsec) << t.tv_sec;
        const FILETIME again = toFILETIME(t);
        EXPECT_EQ(again.dwLowDateTime, ft.dwLowDateTime);
        EXPECT_EQ(again.dwHighDateTime, ft.dwHighDateTime);
    }
    const FILETIME zero{0, 0}, ones{0xFFFFFFFF, 0xFFFFFFFF}, before1970{1, 0};
    // Windows passes such values for times that are to stay as they are, so they map to
    // FUSE_UTIME_OMIT and not to a date in 1601.
    for (const FILETIME *omitted : {(const FILETIME *)nullptr, &zero, &ones}) {
        EXPECT_EQ(fromFileTime(omitted).tv_sec, 0);
        EXPECT_EQ(fromFileTime(omitted).tv_nsec, FUSE_UTIME_OMIT);
    }
    const timespec old = fromFileTime(&before1970);
    // One step after 1601 is -11644473600 s plus 100 ns, which is written as -11644473599 s and
    // -999999900 ns. Code that uses the result must allow for negative nanoseconds.
    EXPECT_EQ(old.tv_sec, -11644473599LL) << "truncated toward zero";
    EXPECT_EQ(old.tv_nsec, -999999900);

    fuse_stat st{};
    st.st_ctim = {5, 0};
    // Without a birth time, here all zero, the change time stands in for it.
    EXPECT_EQ(creationTime(st).tv_sec, 5);
    st.st_birthtim = {3, 0};
    EXPECT_EQ(creationTime(st).tv_sec, 3);
}

// Dokan's worker threads call in at once; one mount's operations still run one at a time,
// each with its own context, while another mount is not held up.
TEST(FuseConcurrency, OneOperationAtATimePerMount)
{
    RecordingFs &fs = RecordingFs::instance();
    // The recording file system is one object shared by the tests, so nodes and counters left by
    // others are cleared first.
    fs.reset();
    RecordingFs::Node data;
    data.content = "data";
    fs.add("/f", data);
    Instance a({"-o", "uid=5,gid=6"}), b({});
    ASSERT_EQ(fuse_mount(a.f, "L:"), 0);
    ASSERT_EQ(fuse_mount(b.f, "M:"), 0);
    EXPECT_EQ(fuse_get_context(), nullptr) << "outside an operation";

    // The delay keeps each read open long enough for the other workers to arrive, so a missing
    // lock would show in mostInFlight.
    fs.readDelayMs = 20;
    const auto readOnce = [](const wchar_t *mountPoint) {
        // Each call has its own file info, since Dokan keeps the state of one open file there from
        // create through read to close.
        DOKAN_FILE_INFO info{};
        EXPECT_EQ(DokanStandIn::create(mountPoint, L"\\f", GENERIC_READ, OPEN_EXISTING, 0, info), STATUS_SUCCESS);
        char buffer[8];
        DWORD n = 0;
        EXPECT_EQ(DokanStandIn::operations(mountPoint).ReadFile(L"\\f", buffer, 8, &n, 0, &info), STATUS_SUCCESS);
        // Eight bytes are asked for and the file holds "data", so a short read of 4 counts as
        // success.
        EXPECT_EQ(n, 4u);
        DokanStandIn::close(L"\\f", info);
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i)
        workers.emplace_back(readOnce, L"L:\\");
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(fs.mostInFlight, 1);
    // The recorded context is read only after the workers are joined, so it needs no lock here.
    EXPECT_EQ(fs.lastContext.fuse, a.f);
    EXPECT_EQ(fs.lastContext.uid, 5u);
    EXPECT_EQ(fs.lastContext.gid, 6u);
    EXPECT_EQ(fs.lastContext.pid, GetCurrentProcessId());
    EXPECT_EQ(fs.lastContext.private_data, &fs);

    // Two mounts: their operations overlap.
    fs.mostInFlight = 0;
    // The longer delay covers the gap between the two thread starts, so both reads are in flight
    // together unless one lock is shared by all mounts.
    fs.readDelayMs = 300;
    std::thread onA(readOnce, L"L:\\"), onB(readOnce, L"M:\\");
    onA.join();
    onB.join();
    EXPECT_EQ(fs.mostInFlight, 2);
    EXPECT_EQ(fuse_get_context(), nullptr);

    // Both drives are removed and their loops finished before the holders destroy the instances at
    // the end of the scope.
    fuse_exit(a.f);
    fuse_exit(b.f);
    EXPECT_EQ(fuse_loop(a.f), 0);
    EXPECT_EQ(fuse_loop(b.f), 0);
}

} // namespace
