// The Dokan callbacks driven through the stand-in as the driver drives them, against a
// recording FUSE file system: which FUSE calls each request makes, and what Windows gets back.

#include "fuse-dokan/dokanstandin.h"
#include "fuse-dokan/fuseinstance.h"
#include "recordingfs.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

const wchar_t *const Drive = L"N:\\";

class Callbacks : public ::testing::Test
{
protected:
    void SetUp() override { mountWith({}); }
    void TearDown() override { unmount(); }

    // With the extras of RecordingFs; with its Handles, every handle is checked.
    void mountWith(std::vector<const char *> arguments, int extras = 0)
    {
        // Mounting empties the file system, so a test adds its nodes after this call. checkHandles
        // is set on each mount because reset() leaves it alone.
        m_fs.reset();
        m_fs.checkHandles = extras & RecordingFs::Handles;
        // Kept in a member so that the array args.argv points into outlives this function.
        m_argv = arguments;
        const fuse_operations ops = RecordingFs::operations(extras);
        fuse_args args{int(m_argv.size()), const_cast<char **>(m_argv.data()), 0};
        m_f = fuse_new(&args, &ops, sizeof ops, &m_fs);
        // A failed ASSERT leaves only this function, not the test that called it, and m_ops then
        // keeps its earlier value.
        ASSERT_EQ(fuse_mount(m_f, "N:"), 0);
        m_ops = &DokanStandIn::operations(Drive);
    }
    void unmount()
    {
        // fuse_loop runs until an exit has been asked for, so the request comes first and the
        // instance is destroyed once the loop has returned.
        fuse_exit(m_f);
        fuse_loop(m_f);
        fuse_destroy(m_f);
    }
    NTSTATUS create(const wchar_t *name, ACCESS_MASK access, DWORD disposition, ULONG options = 0)
    {
        // Each open starts with a cleared record; otherwise Context, IsDirectory or DeleteOnClose
        // from the previous open could satisfy a check.
        m_info = DOKAN_FILE_INFO{};
        return DokanStandIn::create(Drive, name, access, disposition, options, m_info);
    }
    // A file information that reaches the instance, as the driver gives it for an open.
    DOKAN_FILE_INFO opened(ULONG64 context = 0)
    {
        DOKAN_FILE_INFO i{};
        // The options are the callbacks' way to the mounted instance: a record without them is
        // refused, as MissingInstanceAndOperations shows. `context` stands in for an open's handle
        // and may be made up while handles are not checked.
        i.DokanOptions = const_cast<DOKAN_OPTIONS *>(DokanStandIn::options(Drive));
        i.Context = context;
        return i;
    }

    RecordingFs &m_fs = RecordingFs::instance();
    std::vector<const char *> m_argv;
    fuse *m_f = nullptr;
    const DOKAN_OPERATIONS *m_ops = nullptr;
    DOKAN_FILE_INFO m_info{};
};

RecordingFs::Node file(const std::string &content = "", fuse_mode_t mode = FUSE_S_IFREG | 0644)
{
    RecordingFs::Node n;
    n.mode = mode;
    n.content = content;
    return n;
}

// Runs each disposition with and without the file, and compares the status and the exact calls. An
// existing file is opened and a missing one created; where the old content must go, a truncate is
// sent before the open.
TEST_F(Callbacks, CreateDispositionsOnFiles)
{
    struct Row
    {
        DWORD disposition;
        bool exists;
        NTSTATUS status;
        Calls calls;
    };
    // The recorder logs flags in decimal, so the expected lines are built from the constants and
    // not written out.
    const std::string rdwr = std::to_string(O_RDWR);
    // OPEN_ALWAYS and CREATE_ALWAYS report a collision for an existing file although they did open
    // it. With CREATE_NEW the same status is a refusal, and only the getattr was sent. The last
    // row's 9 is no known disposition; it is refused after the getattr.
    const Row rows[] = {
        {OPEN_EXISTING, true, STATUS_SUCCESS, {"getattr /f", "open /f flags=" + rdwr}},
        {OPEN_EXISTING, false, STATUS_OBJECT_NAME_NOT_FOUND, {"getattr /f"}},
        {OPEN_ALWAYS,
         true,
         STATUS_OBJECT_NAME_COLLISION,
         {"getattr /f", "open /f flags=" + std::to_string(O_RDWR | O_CREAT)}},
        {OPEN_ALWAYS,
         false,
         STATUS_SUCCESS,
         {"getattr /f", "create /f mode=666 flags=" + std::to_string(O_RDWR | O_CREAT)}},
        {CREATE_ALWAYS,
         true,
         STATUS_OBJECT_NAME_COLLISION,
         {"getattr /f", "truncate /f 0", "open /f flags=" + std::to_string(O_RDWR | O_CREAT | O_TRUNC)}},
        {CREATE_ALWAYS,
         false,
         STATUS_SUCCESS,
         {"getattr /f", "create /f mode=666 flags=" + std::to_string(O_RDWR | O_CREAT | O_TRUNC)}},
        {CREATE_NEW, true, STATUS_OBJECT_NAME_COLLISION, {"getattr /f"}},
        {CREATE_NEW,
         false,
         STATUS_SUCCESS,
         {"getattr /f", "create /f mode=666 flags=" + std::to_string(O_RDWR | O_CREAT | O_EXCL)}},
        {TRUNCATE_EXISTING,
         true,
         STATUS_SUCCESS,
         {"getattr /f", "truncate /f 0", "open /f flags=" + std::to_string(O_RDWR | O_TRUNC)}},
        {TRUNCATE_EXISTING, false, STATUS_OBJECT_NAME_NOT_FOUND, {"getattr /f"}},
        {9, true, STATUS_INVALID_PARAMETER, {"getattr /f"}},
    };
    for (const Row &row : rows) {
        // Also empties the log, so a row sees only its own calls.
        m_fs.reset();
        if (row.exists)
            m_fs.add("/f", file("old"));
        EXPECT_EQ(create(L"\\f", GENERIC_READ | GENERIC_WRITE, row.disposition), row.status) << row.disposition;
        EXPECT_EQ(m_fs.take(), row.calls) << row.disposition << " exists " << row.exists;
        if (row.status == STATUS_SUCCESS || row.status == STATUS_OBJECT_NAME_COLLISION) {
            // A collision can mean opened or refused, so the number of calls decides: more than
            // the getattr means that a handle was given.
            if (row.calls.size() > 1) {
                // hand() stores nextFh and then counts it up: if the open got 100, nextFh is now
                // 101.
                EXPECT_EQ(m_info.Context, m_fs.nextFh - 1) << "the open's handle is kept";
                EXPECT_FALSE(m_info.IsDirectory);
            }
        }
    }
}

// Checks how the requested access turns into open flags, then how results of the operations come
// back as statuses.
TEST_F(Callbacks, CreateAccessAndFlags)
{
    m_fs.add("/f", file());
    // Append access alone gives O_APPEND, but together with write access it is a plain O_WRONLY. A
    // request for attributes only still opens the file for reading.
    const std::pair<ACCESS_MASK, int> rows[] = {
        {GENERIC_READ, O_RDONLY},
        {GENERIC_WRITE, O_WRONLY},
        {GENERIC_READ | GENERIC_WRITE, O_RDWR},
        {GENERIC_ALL, O_RDWR},
        {FILE_READ_DATA, O_RDONLY},
        {FILE_WRITE_DATA, O_WRONLY},
        {FILE_APPEND_DATA, O_WRONLY | O_APPEND},
        {FILE_APPEND_DATA | FILE_WRITE_DATA, O_WRONLY},
        {FILE_READ_ATTRIBUTES, O_RDONLY},
    };
    for (const auto &[access, flags] : rows) {
        m_fs.take();
        EXPECT_EQ(create(L"\\f", access, OPEN_EXISTING), STATUS_SUCCESS);
        // The getattr comes first in the log, so the open is the last line.
        EXPECT_EQ(m_fs.take().back(), "open /f flags=" + std::to_string(flags)) << std::hex << access;
    }
    // Failures of the operations reach Windows, a positive result counts as success.
    m_fs.force("open", -13);
    EXPECT_EQ(create(L"\\f", GENERIC_READ, OPEN_EXISTING), STATUS_ACCESS_DENIED);
    // Replaces the -13 from above, since forced answers last until they are changed.
    m_fs.force("open", 3);
    EXPECT_EQ(create(L"\\f", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    // "/new" is not in the map, so this open goes to create and not to the forced open.
    m_fs.force("create", -28);
    EXPECT_EQ(create(L"\\new", GENERIC_WRITE, CREATE_NEW), STATUS_DISK_FULL);
    // -5 comes back as an I/O error from a read, but during an open a failed getattr just means
    // that the name does not exist.
    m_fs.force("getattr", -5);
    EXPECT_EQ(create(L"\\f", GENERIC_READ, OPEN_EXISTING), STATUS_OBJECT_NAME_NOT_FOUND)
        << "not found counts as absent";
}

// Covers folders on a table without opendir: an existing one needs only the getattr, a new one a
// mkdir, and the outcome shows in IsDirectory.
TEST_F(Callbacks, CreateOnDirectories)
{
    m_fs.addFolder("/d");
    m_fs.add("/f", file());
    EXPECT_EQ(create(L"\\d", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_COLLISION);
    // The request does not say it wants a folder, so the adapter has to learn it from the mode
    // getattr returned. Even the truncating dispositions leave the folder alone.
    for (const DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        m_fs.take();
        EXPECT_EQ(create(L"\\d", GENERIC_READ | GENERIC_WRITE, disposition), STATUS_SUCCESS) << disposition;
        EXPECT_EQ(m_fs.take(), Calls{"getattr /d"}) << "nothing beyond getattr";
        EXPECT_TRUE(m_info.IsDirectory);
        EXPECT_FALSE(m_info.DeleteOnClose);
    }
    // The option has to be carried into the file information, because the removal happens at
    // close.
    EXPECT_EQ(create(L"\\d", DELETE, OPEN_EXISTING, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    EXPECT_TRUE(m_info.DeleteOnClose);

    // Asking for a folder where a file exists is refused.
    EXPECT_EQ(create(L"\\f", GENERIC_READ, OPEN_EXISTING, FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
    m_fs.take();
    EXPECT_EQ(create(L"\\new", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /new", "mkdir /new"}));
    EXPECT_TRUE(m_info.IsDirectory);
    // Of the dispositions tried on a missing folder, CREATE_NEW and OPEN_ALWAYS make it, while
    // OPEN_EXISTING and TRUNCATE_EXISTING report it as not found.
    EXPECT_EQ(create(L"\\new2", GENERIC_READ, OPEN_ALWAYS, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_EQ(create(L"\\none", GENERIC_READ, OPEN_EXISTING, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(create(L"\\none", GENERIC_READ, TRUNCATE_EXISTING, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_NOT_FOUND);
    // -17 from mkdir comes back as a collision, just as if getattr had found the name.
    m_fs.force("mkdir", -17);
    EXPECT_EQ(create(L"\\new3", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_COLLISION);
    m_fs.force("mkdir", 1);
    EXPECT_EQ(create(L"\\new4", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    EXPECT_FALSE(m_info.IsDirectory) << "a positive result succeeds without the flags";
}

// Follows one open through reads, writes, its file information and the close. The steps build on
// each other: the size checked later is the result of the writes before.
TEST_F(Callbacks, ReadWriteAndFileInformation)
{
    RecordingFs::Node n = file("hello");
    // Wider than 32 bits, so the file index has to be split: 0x1 in the high half and 0x23456789
    // in the low one.
    n.ino = 0x123456789ULL;
    n.nlink = 0;
    // The 500 nanoseconds become 5 units of 100 ns in the FILETIME checked below. The birth time
    // stays zero so that the change time is used for the creation time.
    n.mtim = {1700000000, 500};
    n.ctim = {1600000000, 0};
    m_fs.add("/f", n);
    ASSERT_EQ(create(L"\\f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING), STATUS_SUCCESS);
    const ULONG64 fh = m_info.Context;
    m_fs.take();
    // Zeroed so that the four bytes read are followed by a terminator for the string comparison.
    char buffer[16] = {};
    DWORD done = 0;
    // Asking for 16 bytes at offset 1 of "hello" gives the remaining 4 and still succeeds.
    EXPECT_EQ(m_ops->ReadFile(L"\\f", buffer, 16, &done, 1, &m_info), STATUS_SUCCESS);
    EXPECT_EQ(done, 4u);
    EXPECT_STREQ(buffer, "ello");
    EXPECT_EQ(m_fs.take(), Calls{"read /f 16@1 fh=" + std::to_string(fh)});
    EXPECT_EQ(m_ops->WriteFile(L"\\f", "XY", 2, &done, 5, &m_info), STATUS_SUCCESS);
    EXPECT_EQ(done, 2u);
    // With this flag the offset argument is ignored. "helloXY" is 7 long by now, so the adapter
    // asks getattr for the size and writes at 7.
    m_info.WriteToEndOfFile = TRUE;
    EXPECT_EQ(m_ops->WriteFile(L"\\f", "!", 1, &done, 0, &m_info), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.node("/f").content, "helloXY!");
    EXPECT_EQ(m_fs.take(),
              (Calls{"write /f 2@5 fh=" + std::to_string(fh), "getattr /f", "write /f 1@7 fh=" + std::to_string(fh)}));
    m_fs.force("read", -5);
    EXPECT_EQ(m_ops->ReadFile(L"\\f", buffer, 16, &done, 0, &m_info), STATUS_UNEXPECTED_IO_ERROR);
    m_fs.force("write", -28);
    // Cleared so that the refused write is an ordinary one at the given offset.
    m_info.WriteToEndOfFile = FALSE;
    EXPECT_EQ(m_ops->WriteFile(L"\\f", "x", 1, &done, 0, &m_info), STATUS_DISK_FULL);

    BY_HANDLE_FILE_INFORMATION record;
    EXPECT_EQ(m_ops->GetFileInformation(L"\\f", &record, &m_info), STATUS_SUCCESS);
    EXPECT_EQ(record.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL));
    // "helloXY!" has 8 bytes; the refused write added nothing.
    EXPECT_EQ(record.nFileSizeLow, 8u);
    EXPECT_EQ(record.nFileSizeHigh, 0u);
    EXPECT_EQ(record.nNumberOfLinks, 1u) << "0 links shows as 1";
    EXPECT_EQ(record.nFileIndexHigh, 0x1u);
    EXPECT_EQ(record.nFileIndexLow, 0x23456789u);
    EXPECT_EQ(record.dwVolumeSerialNumber, 0u);
    const uint64_t written =
        uint64_t(record.ftLastWriteTime.dwHighDateTime) << 32 | record.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns units from 1601, so the seconds are multiplied by 10000000 and the
    // distance to 1970 is added.
    EXPECT_EQ(written, 1700000000ULL * 10000000 + 5 + 116444736000000000ULL);
    const uint64_t created = uint64_t(record.ftCreationTime.dwHighDateTime) << 32 | record.ftCreationTime.dwLowDateTime;
    EXPECT_EQ(created, 1600000000ULL * 10000000 + 116444736000000000ULL) << "the change time without a birth time";
    EXPECT_EQ(m_ops->GetFileInformation(L"\\missing", &record, &m_info), STATUS_OBJECT_NAME_NOT_FOUND);
    m_fs.force("getattr", 1);
    // A marker value: the forced positive getattr fills nothing in, so the record has to come back
    // as it was.
    record.nFileSizeLow = 77;
    EXPECT_EQ(m_ops->GetFileInformation(L"\\f", &record, &m_info), STATUS_SUCCESS);
    EXPECT_EQ(record.nFileSizeLow, 77u) << "record untouched";

    DokanStandIn::close(L"\\f", m_info);
    // Close clears the handle even though this table has no release to call.
    EXPECT_EQ(m_info.Context, 0u);
}

// Covers what a listing passes on, how patterns filter it, and how members are looked up when the
// file system gives no stat record for them.
TEST_F(Callbacks, Listings)
{
    m_fs.addFolder("/d");
    m_fs.add("/d/a.TXT", file("1"));
    m_fs.add("/d/b.txt", file("22"));
    m_fs.add("/d/c.doc", file());
    // cFileName holds 260 characters with its terminator, so a name of 259 just fits and one of
    // 260 does not.
    m_fs.add("/d/" + std::string(260, 'n'), file());
    m_fs.add("/d/" + std::string(259, 'm'), file());
    m_fs.add("/d/ro", file("", FUSE_S_IFREG | 0444));
    ASSERT_EQ(create(L"\\d", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    const auto names = [](const std::vector<WIN32_FIND_DATAW> &found) {
        std::vector<std::wstring> n;
        for (const auto &d : found)
            n.push_back(d.cFileName);
        return n;
    };
    std::vector<WIN32_FIND_DATAW> found;
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found), STATUS_SUCCESS);
    // The recorder walks a sorted map, so the order is fixed, and the places used below (1 for
    // "..", 2 for a.TXT, 6 for ro) can be relied on.
    const std::vector<std::wstring> all = {L".", L"..", L"a.TXT", L"b.txt", L"c.doc", std::wstring(259, L'm'), L"ro"};
    EXPECT_EQ(names(found), all) << "dot entries passed on, a name longer than 259 left out";
    EXPECT_EQ(found[2].nFileSizeLow, 1u);
    EXPECT_EQ(found[0].dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    // Mode 0444 has no write bit, which shows as the read-only attribute.
    EXPECT_EQ(found[6].dwFileAttributes, DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(DokanStandIn::find(L"\\d", L"*", m_info, found), STATUS_SUCCESS);
    EXPECT_EQ(names(found), all);
    // The dot entries do not match this pattern and drop out, although they are passed on without
    // a pattern and with "*".
    EXPECT_EQ(DokanStandIn::find(L"\\d", L"*.txt", m_info, found), STATUS_SUCCESS);
    EXPECT_EQ(names(found), (std::vector<std::wstring>{L"a.TXT", L"b.txt"})) << "without regard to case";
    EXPECT_EQ(DokanStandIn::find(L"\\d", L"?.DOC", m_info, found), STATUS_SUCCESS);
    EXPECT_EQ(names(found), std::vector<std::wstring>{L"c.doc"});
    // "<" is one of the wildcards Windows file systems receive, and here it matches like a star,
    // so both .txt files are found.
    EXPECT_EQ(DokanStandIn::find(L"\\d", L"<.txt", m_info, found), STATUS_SUCCESS);
    EXPECT_EQ(names(found).size(), 2u);

    // A full buffer stops the listing.
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found, 3), STATUS_SUCCESS);
    EXPECT_EQ(found.size(), 3u);

    // Members offered without a stat record are looked up by their full path.
    m_fs.listWithoutStat = true;
    // Drops the lines of the listings above so that the next comparison starts clean.
    m_fs.take();
    EXPECT_EQ(DokanStandIn::find(L"\\d", L"b*", m_info, found), STATUS_SUCCESS);
    EXPECT_EQ(names(found), std::vector<std::wstring>{L"b.txt"});
    EXPECT_EQ(found[0].nFileSizeLow, 2u);
    // A single getattr shows that the pattern is applied before the lookup: members that do not
    // match cost no call.
    EXPECT_EQ(m_fs.take(), (Calls{"readdir /d", "getattr /d/b.txt"}));
    // The root was not opened through create here, so the record is made by hand.
    DOKAN_FILE_INFO rootInfo = opened();
    EXPECT_EQ(DokanStandIn::find(L"\\", L"d", rootInfo, found), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.take(), (Calls{"readdir /", "getattr /d"})) << "no doubled slash under the root";
    // Every lookup now fails, and since the dot entries come without a stat record too, they are
    // left out as well. The listing itself still succeeds.
    m_fs.force("getattr", -2);
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found), STATUS_SUCCESS);
    EXPECT_TRUE(found.empty()) << "members that cannot be looked up are left out";
    m_fs.force("readdir", -13);
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found), STATUS_ACCESS_DENIED);
}

// The virtual disk's table has no chmod, utimens or fsync: these succeed and change nothing.
TEST_F(Callbacks, MetadataWithoutOperations)
{
    m_fs.add("/f", file("x", FUSE_S_IFREG | 0644));
    // 7 is a made-up handle; without the Handles extra nothing checks it.
    DOKAN_FILE_INFO i = opened(7);
    const FILETIME t{1, 1};
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", FILE_ATTRIBUTE_READONLY, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetFileTime(L"\\f", &t, &t, &t, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\f", &i), STATUS_SUCCESS);
    // Not even a getattr is sent when there is no chmod to follow it.
    EXPECT_TRUE(m_fs.take().empty());
    EXPECT_EQ(m_fs.node("/f").mode, FUSE_S_IFREG | 0644);
}

// With chmod, utimens and fsync in the table the same requests become FUSE calls, and those that
// would change nothing are left out.
TEST_F(Callbacks, MetadataWithOperations)
{
    unmount();
    mountWith({}, RecordingFs::Metadata);
    // Group-writable on purpose: clearing the read-only attribute gives back only the owner's
    // write bit, so 0664 goes to 0444 and then to 0644.
    m_fs.add("/f", file("x", FUSE_S_IFREG | 0664));
    DOKAN_FILE_INFO i = opened(7);
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", FILE_ATTRIBUTE_READONLY, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", FILE_ATTRIBUTE_NORMAL, &i), STATUS_SUCCESS);
    // The file is already writable, so the adapter looks at the mode and sends no chmod.
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", FILE_ATTRIBUTE_NORMAL, &i), STATUS_SUCCESS);
    // Attributes of 0 ask for no change and send nothing, which is why the list below has just one
    // getattr between the second chmod and "/missing".
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", 0, &i), STATUS_SUCCESS);
    // A failed getattr ends the request without a chmod, yet the answer is success.
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\missing", FILE_ATTRIBUTE_READONLY, &i), STATUS_SUCCESS);
    EXPECT_EQ(
        m_fs.take(),
        (Calls{"getattr /f", "chmod /f 100444", "getattr /f", "chmod /f 100644", "getattr /f", "getattr /missing"}));

    // Both values mean that a time is to be left alone, as a null pointer does.
    const FILETIME zero{0, 0}, ones{0xFFFFFFFF, 0xFFFFFFFF};
    // 1000 seconds and 5 units of 100 ns after 1970, which the recorder logs as "1000.500".
    const uint64_t v = 116444736000000000ULL + 10000000ULL * 1000 + 5;
    const FILETIME when{DWORD(v), DWORD(v >> 32)};
    // The arguments are creation, access and write time. The creation time is not sent at all: the
    // line shows the access time omitted and the write time set.
    EXPECT_EQ(m_ops->SetFileTime(L"\\f", &when, &zero, &when, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetFileTime(L"\\f", nullptr, &when, &ones, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\f", &i), STATUS_SUCCESS);
    // An omitted time is sent as 0 seconds with the special nanosecond value that tells utimens to
    // skip it.
    const std::string omit = "0." + std::to_string(FUSE_UTIME_OMIT);
    EXPECT_EQ(m_fs.take(),
              (Calls{"utimens /f " + omit + " 1000.500", "utimens /f 1000.500 " + omit, "fsync /f 0 fh=7"}));
}

// Deletion takes two steps: DeleteFile or DeleteDirectory only says whether it is allowed, and the
// removal is sent at close if DeleteOnClose is set.
TEST_F(Callbacks, Deleting)
{
    m_fs.add("/f", file("x"));
    EXPECT_EQ(create(L"\\f", DELETE, OPEN_EXISTING), STATUS_SUCCESS);
    m_fs.take();
    EXPECT_EQ(m_ops->DeleteFile(L"\\f", &m_info), STATUS_SUCCESS);
    EXPECT_TRUE(m_fs.take().empty()) << "nothing reaches the peer yet";
    m_info.DeleteOnClose = TRUE; // the driver marks the open once DeleteFile agreed
    DokanStandIn::close(L"\\f", m_info);
    EXPECT_EQ(m_fs.take(), Calls{"unlink /f"});
    EXPECT_FALSE(m_fs.has("/f"));

    // Delete-on-close asked at create.
    m_fs.add("/g", file());
    EXPECT_EQ(create(L"\\g", GENERIC_READ, OPEN_EXISTING, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    // Here the adapter sets the mark itself from the create option, so no DeleteFile is needed.
    EXPECT_TRUE(m_info.DeleteOnClose);
    DokanStandIn::close(L"\\g", m_info);
    EXPECT_FALSE(m_fs.has("/g"));

    m_fs.addFolder("/d");
    EXPECT_EQ(create(L"\\d", DELETE, OPEN_EXISTING), STATUS_SUCCESS);
    m_fs.take();
    EXPECT_EQ(m_ops->DeleteDirectory(L"\\d", &m_info), STATUS_SUCCESS) << "only . and ..";
    EXPECT_EQ(m_fs.take(), Calls{"readdir /d"});
    m_fs.add("/d/x", file());
    // One member besides the dot entries is enough to refuse.
    EXPECT_EQ(m_ops->DeleteDirectory(L"\\d", &m_info), STATUS_DIRECTORY_NOT_EMPTY);
    // Taken straight out of the map, so no unlink appears in the log.
    m_fs.nodes.erase("/d/x");
    m_info.DeleteOnClose = TRUE;
    DokanStandIn::close(L"\\d", m_info);
    // The refused DeleteDirectory logged a readdir too, so only the last line is compared.
    EXPECT_EQ(m_fs.take().back(), "rmdir /d");
    EXPECT_FALSE(m_fs.has("/d"));

    // Without DeleteOnClose nothing is removed; a failed removal is not reported.
    m_fs.add("/k", file());
    EXPECT_EQ(create(L"\\k", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    DokanStandIn::close(L"\\k", m_info);
    EXPECT_TRUE(m_fs.has("/k"));
    // close() returns no status, so all there is to check is that the refused unlink does no harm.
    m_fs.force("unlink", -13);
    EXPECT_EQ(create(L"\\k", GENERIC_READ, OPEN_EXISTING, FILE_DELETE_ON_CLOSE), STATUS_SUCCESS);
    DokanStandIn::close(L"\\k", m_info);
}

// Covers renames with and without replacing, then the two ways to set a size. The steps go on with
// the same file as it moves from /a to /b to /sub/c.
TEST_F(Callbacks, RenamingAndSizes)
{
    m_fs.add("/a", file("aaaa"));
    m_fs.add("/b", file("b"));
    DOKAN_FILE_INFO i = opened(9);
    // Without leave to replace, the adapter first looks for the target and stops when it exists.
    EXPECT_EQ(m_ops->MoveFile(L"\\a", L"\\b", FALSE, &i), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(m_fs.take(), Calls{"getattr /b"}) << "no rename sent";
    // With leave to replace there is nothing to look up, so the rename is sent directly.
    EXPECT_EQ(m_ops->MoveFile(L"\\a", L"\\b", TRUE, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.take(), Calls{"rename /a /b flags=0"});
    EXPECT_EQ(m_ops->MoveFile(L"\\b", L"\\sub\\c", FALSE, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /sub/c", "rename /b /sub/c flags=0"}));
    // The recorder's rename answers -2 for a missing source, and that reaches Windows as name not
    // found.
    EXPECT_EQ(m_ops->MoveFile(L"\\none", L"\\x", TRUE, &i), STATUS_OBJECT_NAME_NOT_FOUND);
    m_fs.take();

    // The file still holds "aaaa" from /a, so this cuts it to 2 bytes, the size the next lines
    // compare against.
    EXPECT_EQ(m_ops->SetEndOfFile(L"\\sub\\c", 2, &i), STATUS_SUCCESS);
    // An allocation size can only make the file longer: 1 and 2 against a size of 2 cost just a
    // getattr, while 4096 is followed by a truncate.
    EXPECT_EQ(m_ops->SetAllocationSize(L"\\sub\\c", 1, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetAllocationSize(L"\\sub\\c", 2, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetAllocationSize(L"\\sub\\c", 4096, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.take(),
              (Calls{"truncate /sub/c 2 fh=9", "getattr /sub/c", "getattr /sub/c", "getattr /sub/c",
                     "truncate /sub/c 4096 fh=9"}));
    // The size cannot be looked up, so the request fails before any truncate.
    EXPECT_EQ(m_ops->SetAllocationSize(L"\\none", 10, &i), STATUS_OBJECT_NAME_NOT_FOUND);
    // -27 comes back as the general failure status.
    m_fs.force("truncate", -27);
    EXPECT_EQ(m_ops->SetEndOfFile(L"\\sub\\c", 2, &i), STATUS_UNSUCCESSFUL);
}

// Checks that volume details come from the mount options without a FUSE call, and that free space
// comes from statfs.
TEST_F(Callbacks, VolumeAndSpace)
{
    unmount();
    mountWith({"-o", "volname=Peer name,fsname=Kestrelfen"});
    DOKAN_FILE_INFO i = opened();
    wchar_t volume[64], fsName[64];
    DWORD serial = 0, longest = 0, flags = 0;
    EXPECT_EQ(m_ops->GetVolumeInformation(volume, 64, &serial, &longest, &flags, fsName, 64, &i), STATUS_SUCCESS);
    EXPECT_STREQ(volume, L"Peer name");
    EXPECT_STREQ(fsName, L"Kestrelfen");
    EXPECT_EQ(serial, 0x4B460000u);
    EXPECT_EQ(longest, 255u);
    EXPECT_EQ(flags, DWORD(FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK));
    // Room for four characters and the terminator, so "Peer name" is cut to "Peer". The outputs
    // passed as null are skipped.
    wchar_t small[5];
    EXPECT_EQ(m_ops->GetVolumeInformation(small, 5, nullptr, nullptr, nullptr, nullptr, 0, &i), STATUS_SUCCESS);
    EXPECT_STREQ(small, L"Peer") << "cut to the buffer";
    EXPECT_TRUE(m_fs.take().empty()) << "no FUSE call";

    ULONGLONG available = 0, total = 0, free = 0;
    EXPECT_EQ(m_ops->GetDiskFreeSpace(&available, &total, &free, &i), STATUS_SUCCESS);
    // The available space comes from f_bavail (500 blocks) and the free space from f_bfree (600),
    // so swapping them would be noticed.
    EXPECT_EQ(available, 4096ULL * 500) << "f_bsize when f_frsize is 0";
    EXPECT_EQ(total, 4096ULL * 1000);
    EXPECT_EQ(free, 4096ULL * 600);
    // Callers may leave out the results they do not want.
    EXPECT_EQ(m_ops->GetDiskFreeSpace(nullptr, &total, nullptr, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_fs.take(), (Calls{"statfs /", "statfs /"}));
    m_fs.force("statfs", -5);
    EXPECT_EQ(m_ops->GetDiskFreeSpace(&available, &total, &free, &i), STATUS_UNEXPECTED_IO_ERROR);
}

// On a read-only mount, changes are refused by the adapter itself before any FUSE call, while
// opening and reading for read access still work.
TEST_F(Callbacks, ReadOnlyMount)
{
    unmount();
    // The metadata operations are in the table, so the refusals below come from the mount option
    // and not from a missing chmod or utimens.
    mountWith({"-o", "ro"}, RecordingFs::Metadata);
    m_fs.add("/f", file("x"));
    m_fs.addFolder("/d");
    // Write and append access are both refused at the open already.
    EXPECT_EQ(create(L"\\f", GENERIC_WRITE, OPEN_EXISTING), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(create(L"\\f", FILE_APPEND_DATA, OPEN_EXISTING), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(create(L"\\f", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    m_fs.take();
    DOKAN_FILE_INFO i = opened(1);
    DWORD done;
    const FILETIME t{1, 1};
    // The requests run while this array is filled; the empty log checked after the loop shows that
    // none of them reached an operation.
    const NTSTATUS refused[] = {
        m_ops->WriteFile(L"\\f", "x", 1, &done, 0, &i),
        m_ops->SetFileAttributes(L"\\f", FILE_ATTRIBUTE_READONLY, &i),
        m_ops->SetFileTime(L"\\f", &t, &t, &t, &i),
        m_ops->DeleteFile(L"\\f", &i),
        m_ops->DeleteDirectory(L"\\d", &i),
        m_ops->MoveFile(L"\\f", L"\\g", TRUE, &i),
        m_ops->SetEndOfFile(L"\\f", 0, &i),
        m_ops->SetAllocationSize(L"\\f", 10, &i),
    };
    for (const NTSTATUS status : refused)
        EXPECT_EQ(status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_TRUE(m_fs.take().empty());
    DWORD flags = 0;
    EXPECT_EQ(m_ops->GetVolumeInformation(nullptr, 0, nullptr, nullptr, &flags, nullptr, 0, &i), STATUS_SUCCESS);
    // The same flags as on a writable mount, with the read-only one added.
    EXPECT_EQ(flags, DWORD(FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_READ_ONLY_VOLUME));
    char buffer[4];
    EXPECT_EQ(m_ops->ReadFile(L"\\f", buffer, 4, &done, 0, &i), STATUS_SUCCESS);
}

// Without a way to the instance, and without the operations a callback needs.
TEST_F(Callbacks, MissingInstanceAndOperations)
{
    // Runs once with no file information at all and once with an empty one that has no options.
    // The delete at the end of the loop frees the second and does nothing for the null one.
    for (DOKAN_FILE_INFO *lost : {(DOKAN_FILE_INFO *)nullptr, new DOKAN_FILE_INFO{}}) {
        DWORD d;
        char b[4];
        ULONGLONG u;
        const FILETIME t{1, 1};
        BY_HANDLE_FILE_INFORMATION r;
        // Each callback has its own fixed answer when there is no instance: some say not
        // implemented and others invalid request, so a change to either shows here.
        EXPECT_EQ(m_ops->ZwCreateFile(L"\\f", nullptr, FILE_GENERIC_READ, 0, 0, 1, 0, lost),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(m_ops->ReadFile(L"\\f", b, 4, &d, 0, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->WriteFile(L"\\f", b, 4, &d, 0, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->FlushFileBuffers(L"\\f", lost), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(m_ops->GetFileInformation(L"\\f", &r, lost), STATUS_NOT_IMPLEMENTED);
        // The null fill callback does no harm because the request is refused before anything is
        // listed.
        EXPECT_EQ(m_ops->FindFiles(L"\\", nullptr, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->FindFilesWithPattern(L"\\", L"*", nullptr, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", 1, lost), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(m_ops->SetFileTime(L"\\f", &t, &t, &t, lost), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(m_ops->DeleteFile(L"\\f", lost), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(m_ops->DeleteDirectory(L"\\f", lost), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(m_ops->MoveFile(L"\\f", L"\\g", TRUE, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->SetEndOfFile(L"\\f", 0, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->SetAllocationSize(L"\\f", 0, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->GetDiskFreeSpace(&u, &u, &u, lost), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(m_ops->GetVolumeInformation(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, lost),
                  STATUS_INVALID_DEVICE_REQUEST);
        // These two return nothing, so the test is only that they come back.
        m_ops->Cleanup(L"\\f", lost);
        m_ops->CloseFile(L"\\f", lost);
        delete lost;
    }
    EXPECT_TRUE(m_fs.take().empty());

    // A table with nothing in it.
    unmount();
    m_fs.reset();
    // All entries are null, so the adapter finds no operation to call.
    const fuse_operations none{};
    fuse_args args{0, nullptr, 0};
    // Done by hand because mountWith() mounts the recorder's own table. The instance goes into
    // m_f, so TearDown() takes it down like any other.
    m_f = fuse_new(&args, &none, sizeof none, nullptr);
    ASSERT_EQ(fuse_mount(m_f, "N:"), 0);
    m_ops = &DokanStandIn::operations(Drive);
    // Made after the new mount, so that its options lead to the new instance and not to the
    // destroyed one.
    DOKAN_FILE_INFO i = opened();
    DWORD d;
    char b[4];
    ULONGLONG u;
    BY_HANDLE_FILE_INFORMATION r;
    const FILETIME t{1, 1};
    EXPECT_EQ(m_ops->ReadFile(L"\\f", b, 4, &d, 0, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->WriteFile(L"\\f", b, 4, &d, 0, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->GetFileInformation(L"\\f", &r, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->FindFiles(L"\\", nullptr, &i), STATUS_NOT_IMPLEMENTED);
    // Deletions need their operation and are refused without it, unlike flushing, attributes and
    // times, which succeed just below.
    EXPECT_EQ(m_ops->DeleteFile(L"\\f", &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->DeleteDirectory(L"\\f", &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->MoveFile(L"\\f", L"\\g", TRUE, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->SetEndOfFile(L"\\f", 0, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->SetAllocationSize(L"\\f", 0, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->GetDiskFreeSpace(&u, &u, &u, &i), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\f", &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetFileAttributes(L"\\f", 1, &i), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->SetFileTime(L"\\f", &t, &t, &t, &i), STATUS_SUCCESS);
    // Without getattr nothing exists: an open of an existing name is not found, a new one
    // needs create.
    EXPECT_EQ(create(L"\\f", GENERIC_READ, OPEN_EXISTING), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name counts as absent, so the open goes on to create, and that is what is missing; for
    // the folder it is mkdir.
    EXPECT_EQ(create(L"\\f", GENERIC_WRITE, CREATE_NEW), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(create(L"\\d", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE), STATUS_NOT_IMPLEMENTED);
}

// Folders are opened as libfuse opens them: opendir gives the handle that every listing
// and the close (releasedir) then get.
TEST_F(Callbacks, FolderOpensListAndCloseWithItsHandle)
{
    unmount();
    mountWith({}, RecordingFs::Handles);
    m_fs.addFolder("/d");
    for (const char *name : {"/d/a", "/d/b", "/d/c"})
        m_fs.add(name, file());
    ASSERT_EQ(create(L"\\d", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    // Taken now, because the close clears Context and the lines are compared after it.
    const std::string dir = " fh=" + std::to_string(m_info.Context);
    EXPECT_NE(m_info.Context, 0u);
    EXPECT_TRUE(m_info.IsDirectory);
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /d", "opendir /d"}));

    std::vector<WIN32_FIND_DATAW> found;
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found), STATUS_SUCCESS);
    // The three files and the two dot entries.
    EXPECT_EQ(found.size(), 5u);
    // A listing in slices, as a full buffer cuts it, and one with a pattern.
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found, 2), STATUS_SUCCESS);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, m_info, found, 4), STATUS_SUCCESS);
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(DokanStandIn::find(L"\\d", L"b*", m_info, found), STATUS_SUCCESS);
    EXPECT_EQ(found.size(), 1u);
    // handleText() would add " bad fh" to a handle that is not a live folder's, so equal lines
    // also prove that the handle was right.
    EXPECT_EQ(m_fs.take(), (Calls{"readdir /d" + dir, "readdir /d" + dir, "readdir /d" + dir, "readdir /d" + dir}));

    // A folder's handle is never a file's: reading or writing through it reaches no operation.
    char byte = 0;
    DWORD moved = 0;
    EXPECT_EQ(m_ops->ReadFile(L"\\d", &byte, 1, &moved, 0, &m_info), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(m_ops->WriteFile(L"\\d", &byte, 1, &moved, 0, &m_info), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(m_fs.take().empty());

    DokanStandIn::close(L"\\d", m_info);
    EXPECT_EQ(m_fs.take(), Calls{"releasedir /d" + dir});
    EXPECT_EQ(m_info.Context, 0u);

    // The root, and a folder this open just made.
    ASSERT_EQ(create(L"\\", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    EXPECT_EQ(DokanStandIn::find(L"\\", nullptr, m_info, found), STATUS_SUCCESS);
    // Root and new folder get handles of their own, so the text is built again for each open.
    const std::string root = " fh=" + std::to_string(m_info.Context);
    DokanStandIn::close(L"\\", m_info);
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /", "opendir /", "readdir /" + root, "releasedir /" + root}));
    ASSERT_EQ(create(L"\\new", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    const std::string made = " fh=" + std::to_string(m_info.Context);
    EXPECT_TRUE(m_info.IsDirectory);
    DokanStandIn::close(L"\\new", m_info);
    // mkdir gives no handle, so the new folder is opened with an opendir of its own before the
    // create returns.
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /new", "mkdir /new", "opendir /new", "releasedir /new" + made}));
    EXPECT_EQ(m_fs.liveHandles(), 0u);
}

// A refused opendir refuses the open, which then has nothing to release.
TEST_F(Callbacks, RefusedOpendirFailsTheCreate)
{
    unmount();
    mountWith({}, RecordingFs::Handles);
    m_fs.addFolder("/d");
    m_fs.force("opendir", -13);
    // The getattr had already found the folder, yet the refusal of opendir becomes the answer of
    // the whole open.
    EXPECT_EQ(create(L"\\d", GENERIC_READ, OPEN_EXISTING), STATUS_ACCESS_DENIED);
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /d", "opendir /d"}));
    // The record must not look like an open folder after a failure.
    EXPECT_FALSE(m_info.IsDirectory);
    m_fs.force("opendir", -2);
    EXPECT_EQ(create(L"\\new", GENERIC_READ, OPEN_ALWAYS, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_NOT_FOUND);
    // The mkdir had already been done when opendir refused, and the log shows no rmdir after it.
    EXPECT_EQ(m_fs.take(), (Calls{"getattr /new", "mkdir /new", "opendir /new"}));
    EXPECT_EQ(m_fs.liveHandles(), 0u);
}

// A file's close flushes it, then releases it, each with the handle its open or create
// gave; a deletion on close comes after the flush. A refused flush changes nothing.
TEST_F(Callbacks, FileClosesFlushThenRelease)
{
    unmount();
    mountWith({}, RecordingFs::Handles);
    struct Row
    {
        DWORD disposition;
        bool exists;
        ULONG options;
        int flushResult;
        // The handle's number is known only after the open, so the rows carry a placeholder that
        // the loop fills in.
        Calls atClose; // with %s for the handle
    };
    // The rows cover a handle from open and one from create, a truncating open, a deletion on
    // close and a flush that fails.
    const Row rows[] = {
        {OPEN_EXISTING, true, 0, 0, {"flush /f%s", "release /f%s"}},
        {CREATE_NEW, false, 0, 0, {"flush /f%s", "release /f%s"}},
        {CREATE_ALWAYS, true, 0, 0, {"flush /f%s", "release /f%s"}},
        {OPEN_EXISTING, true, FILE_DELETE_ON_CLOSE, 0, {"flush /f%s", "unlink /f", "release /f%s"}},
        {OPEN_EXISTING, true, 0, -28, {"flush /f%s", "release /f%s"}},
    };
    for (const Row &row : rows) {
        // Clears the previous row's nodes and forced answers but leaves handle checking on.
        m_fs.reset();
        if (row.exists)
            m_fs.add("/f", file("old"));
        if (row.flushResult)
            m_fs.force("flush", row.flushResult);
        // Collision is Dokan's word for an existing file that was opened.
        const NTSTATUS opened = create(L"\\f", GENERIC_READ | GENERIC_WRITE, row.disposition, row.options);
        ASSERT_TRUE(opened == STATUS_SUCCESS || opened == STATUS_OBJECT_NAME_COLLISION) << std::hex << opened;
        // Read before the close, which sets Context back to 0.
        const std::string fh = " fh=" + std::to_string(m_info.Context);
        DWORD done = 0;
        EXPECT_EQ(m_ops->WriteFile(L"\\f", "hi", 2, &done, 0, &m_info), STATUS_SUCCESS);
        // Drops the lines of the open and the write, so that only those of the close are compared.
        m_fs.take();
        DokanStandIn::close(L"\\f", m_info);
        Calls expected;
        // A copy of each call, since the rows are const and the placeholder is replaced in place.
        // "unlink /f" has none and stays as it is.
        for (std::string call : row.atClose) {
            if (const size_t at = call.find("%s"); at != std::string::npos)
                call.replace(at, 2, fh);
            expected.push_back(call);
        }
        EXPECT_EQ(m_fs.take(), expected) << row.disposition << " options " << row.options;
        EXPECT_EQ(m_info.Context, 0u);
        EXPECT_EQ(m_fs.liveHandles(), 0u);
    }

    // DeleteFile agreed during the open: the file is flushed before it goes.
    m_fs.reset();
    m_fs.add("/g", file("x"));
    ASSERT_EQ(create(L"\\g", DELETE | GENERIC_WRITE, OPEN_EXISTING), STATUS_SUCCESS);
    const std::string fh = " fh=" + std::to_string(m_info.Context);
    EXPECT_EQ(m_ops->DeleteFile(L"\\g", &m_info), STATUS_SUCCESS);
    // The test plays the driver here, which sets this mark after DeleteFile has agreed.
    m_info.DeleteOnClose = TRUE;
    m_fs.take();
    DokanStandIn::close(L"\\g", m_info);
    // The unlink sits between flush and release, so the handle is still open when the name goes
    // away.
    EXPECT_EQ(m_fs.take(), (Calls{"flush /g" + fh, "unlink /g", "release /g" + fh}));
    EXPECT_FALSE(m_fs.has("/g"));
}

// The emptiness check of a folder's deletion lists it through the folder's own handle.
TEST_F(Callbacks, DeletingAFolderListsItThroughItsHandle)
{
    unmount();
    mountWith({}, RecordingFs::Handles);
    m_fs.addFolder("/empty");
    m_fs.addFolder("/full");
    m_fs.add("/full/x", file());
    ASSERT_EQ(create(L"\\full", DELETE, OPEN_EXISTING), STATUS_SUCCESS);
    std::string fh = " fh=" + std::to_string(m_info.Context);
    m_fs.take();
    // DeleteOnClose stays unset after the refusal, so the close below releases the handle and
    // sends no rmdir.
    EXPECT_EQ(m_ops->DeleteDirectory(L"\\full", &m_info), STATUS_DIRECTORY_NOT_EMPTY);
    DokanStandIn::close(L"\\full", m_info);
    EXPECT_EQ(m_fs.take(), (Calls{"readdir /full" + fh, "releasedir /full" + fh}));
    EXPECT_TRUE(m_fs.has("/full"));

    ASSERT_EQ(create(L"\\empty", DELETE, OPEN_EXISTING), STATUS_SUCCESS);
    fh = " fh=" + std::to_string(m_info.Context);
    m_fs.take();
    EXPECT_EQ(m_ops->DeleteDirectory(L"\\empty", &m_info), STATUS_SUCCESS);
    m_info.DeleteOnClose = TRUE;
    DokanStandIn::close(L"\\empty", m_info);
    // The folder is removed while its handle is still open, and releasedir then ends the handle,
    // the same order as for files.
    EXPECT_EQ(m_fs.take(), (Calls{"readdir /empty" + fh, "rmdir /empty", "releasedir /empty" + fh}));
    EXPECT_FALSE(m_fs.has("/empty"));
    EXPECT_EQ(m_fs.liveHandles(), 0u);
}

// FlushFileBuffers on a folder is fsyncdir's, with the folder's handle; without fsyncdir it
// succeeds, and fsync never gets a folder.
TEST_F(Callbacks, FlushingAFolder)
{
    unmount();
    // Both extras are mounted so that fsync and fsyncdir are there together and the adapter has to
    // choose by the kind of handle.
    mountWith({}, RecordingFs::Metadata | RecordingFs::Handles);
    m_fs.addFolder("/d");
    m_fs.add("/f", file());
    ASSERT_EQ(create(L"\\d", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    const std::string dir = " fh=" + std::to_string(m_info.Context);
    m_fs.take();
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\d", &m_info), STATUS_SUCCESS);
    m_fs.force("fsyncdir", -5);
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\d", &m_info), STATUS_UNEXPECTED_IO_ERROR);
    // The refused call is logged as well, so the line appears twice.
    EXPECT_EQ(m_fs.take(), (Calls{"fsyncdir /d 0" + dir, "fsyncdir /d 0" + dir}));
    DokanStandIn::close(L"\\d", m_info);
    ASSERT_EQ(create(L"\\f", GENERIC_WRITE, OPEN_EXISTING), STATUS_SUCCESS);
    const std::string fh = " fh=" + std::to_string(m_info.Context);
    m_fs.take();
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\f", &m_info), STATUS_SUCCESS);
    // The same request on a file goes to fsync, with that file's handle.
    EXPECT_EQ(m_fs.take(), Calls{"fsync /f 0" + fh});
    DokanStandIn::close(L"\\f", m_info);

    // Metadata without Handles: fsync but no fsyncdir.
    unmount();
    mountWith({}, RecordingFs::Metadata);
    m_fs.addFolder("/d");
    // Without opendir in the table this open gets no real handle, but it is still known to be a
    // folder.
    ASSERT_EQ(create(L"\\d", GENERIC_READ, OPEN_EXISTING), STATUS_SUCCESS);
    m_fs.take();
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\d", &m_info), STATUS_SUCCESS);
    EXPECT_TRUE(m_fs.take().empty()) << "no fsync with a folder's handle";
}

// After any mix of opens, listings, writes and deletions, every handle given was released
// once, each as what it was given for.
TEST_F(Callbacks, NoHandleOutlivesItsClose)
{
    unmount();
    mountWith({}, RecordingFs::Metadata | RecordingFs::Handles);
    m_fs.addFolder("/d");
    m_fs.add("/d/a", file("aaa"));
    // Each open gets a file information of its own instead of the shared m_info, because several
    // have to be open at the same time.
    const auto open = [&](const wchar_t *name, ACCESS_MASK access, DWORD disposition, ULONG options = 0) {
        DOKAN_FILE_INFO info{};
        EXPECT_EQ(DokanStandIn::create(Drive, name, access, disposition, options, info), STATUS_SUCCESS);
        return info;
    };
    DOKAN_FILE_INFO folder = open(L"\\d", GENERIC_READ, OPEN_EXISTING);
    DOKAN_FILE_INFO a = open(L"\\d\\a", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    DOKAN_FILE_INFO b = open(L"\\d\\b", GENERIC_WRITE, CREATE_NEW);
    DOKAN_FILE_INFO sub = open(L"\\d\\sub", GENERIC_READ, CREATE_NEW, FILE_DIRECTORY_FILE);
    // A second handle on the same file as `a`, and the only one here that deletes on close.
    DOKAN_FILE_INFO gone = open(L"\\d\\a", GENERIC_READ, OPEN_EXISTING, FILE_DELETE_ON_CLOSE);
    // One for each open above; `a` and `gone` count separately although they share a path.
    EXPECT_EQ(m_fs.liveHandles(), 5u);
    std::vector<WIN32_FIND_DATAW> found;
    DWORD done = 0;
    char buffer[4];
    EXPECT_EQ(DokanStandIn::find(L"\\d", nullptr, folder, found), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->WriteFile(L"\\d\\b", "xy", 2, &done, 0, &b), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->ReadFile(L"\\d\\a", buffer, 4, &done, 0, &a), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\d\\b", &b), STATUS_SUCCESS);
    EXPECT_EQ(m_ops->FlushFileBuffers(L"\\d\\sub", &sub), STATUS_SUCCESS);
    // Closing `a` leaves the file in place, since its record does not ask for a deletion.
    DokanStandIn::close(L"\\d\\a", a);
    EXPECT_EQ(DokanStandIn::find(L"\\d\\sub", nullptr, sub, found), STATUS_SUCCESS);
    // This close removes /d/a through the other handle, after `a` has been released.
    DokanStandIn::close(L"\\d\\a", gone);
    // The folder is closed before the two members still open in it, so their closes must not
    // depend on its handle.
    DokanStandIn::close(L"\\d", folder);
    DokanStandIn::close(L"\\d\\b", b);
    DokanStandIn::close(L"\\d\\sub", sub);
    // The order of the calls does not matter here; what counts is that no line was marked for a
    // handle already released or of the wrong kind.
    for (const std::string &call : m_fs.take())
        EXPECT_EQ(call.find("bad fh"), std::string::npos) << call;
    EXPECT_EQ(m_fs.liveHandles(), 0u);
}

} // namespace
