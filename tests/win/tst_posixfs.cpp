// The Win32 file layer against real folders in the Wine prefix: the operations, their errors,
// the derived stat values, long and Unicode names, and paths that try to leave the shared root.

#include "core/share/posixfs_win.h"
#include "core/share/sharepath.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Converts UTF-16 to UTF-8 in two passes: the first call gets no buffer and returns the size in
// bytes, the second fills a string of that size. Since the length is passed in, no terminator is
// counted or written, and an empty input gives size 0 and an empty string.
std::string utf8(const std::wstring &wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), s.data(), size, nullptr, nullptr);
    return s;
}

// A fresh folder beside a file that no request may ever reach.
class PosixFsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW returns a path that ends in a backslash, so the folder name is appended
        // directly. The process id and tick count keep runs at the same time or one after another
        // from meeting in one folder.
        m_base = utf8(temp) + "kf-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // half-built tree.
        ASSERT_EQ(PosixFs::mkdir(m_base.c_str(), 0755), 0);
        m_root = m_base + "\\root";
        ASSERT_EQ(PosixFs::mkdir(m_root.c_str(), 0755), 0);
        // RequestPathsStayInsideTheRoot looks for exactly this content; a request that climbs one
        // level above the root would find it.
        write(m_base + "\\secret.txt", "secret");
    }
    void TearDown() override { removeAll(m_base); }

    // Creates the file or replaces its content. It returns void because the ASSERT macros need
    // that, and a failed assertion leaves this helper but not the calling test.
    static void write(const std::string &path, const std::string &content)
    {
        const auto h = PosixFs::open(path.c_str(), PosixFs::WriteOnly | PosixFs::Create | PosixFs::Truncate);
        ASSERT_NE(h, -1) << path << " errno " << errno;
        ASSERT_EQ(PosixFs::pwrite(h, content.data(), content.size(), 0), int64_t(content.size()));
        PosixFs::close(h);
    }
    // The content, or "errno N" when it cannot be read.
    static std::string read(const std::string &path)
    {
        const auto h = PosixFs::open(path.c_str(), PosixFs::ReadOnly);
        if (h == -1)
            return "errno " + std::to_string(errno);
        // One read of 256 bytes is enough for the short contents used here; a longer file would
        // come back cut to its first 256 bytes.
        char buffer[256];
        const int64_t n = PosixFs::pread(h, buffer, sizeof buffer, 0);
        PosixFs::close(h);
        return n < 0 ? "errno " + std::to_string(errno) : std::string(buffer, size_t(n));
    }
    // Returns the names in the order readdir delivers them, "." and ".." included. A folder that
    // cannot be opened gives an empty list, so callers that care about the reason call opendir
    // themselves.
    static std::vector<std::string> list(const std::string &path)
    {
        std::vector<std::string> names;
        PosixFs::Dir *dir = PosixFs::opendir(path.c_str());
        if (!dir)
            return names;
        while (const PosixFs::Member *m = PosixFs::readdir(dir))
            names.push_back(m->name);
        PosixFs::closedir(dir);
        return names;
    }
    // Deletes depth first, because rmdir refuses a folder that still has members. A path that stat
    // cannot find is silently skipped.
    static void removeAll(const std::string &path)
    {
        PosixFs::Stat st;
        if (PosixFs::stat(path.c_str(), &st) != 0)
            return;
        // 0x41FF is the mode stat gives a folder, as StatDerivesItsValues checks. If that value
        // changed, folders would fall into the unlink branch below.
        if (st.mode == 0x41FF) {
            for (const std::string &name : list(path)) {
                // The listing contains the folder's own entries. Following "." would recurse
                // without end, and following ".." would climb out and start deleting the parent.
                if (name != "." && name != "..")
                    removeAll(path + "\\" + name);
            }
            PosixFs::rmdir(path.c_str());
        } else {
            // Windows refuses to delete a read-only file, so the attributes are reset first. The
            // call needs the long form of the path, as the tests also create names past the
            // classic limit.
            SetFileAttributesW(PosixFs::toLongPath(path.c_str()).c_str(), FILE_ATTRIBUTE_NORMAL);
            PosixFs::unlink(path.c_str());
        }
    }
    // Builds a path below the root; the relative part may itself hold separators, as in
    // "d\\inside".
    std::string at(const std::string &relative) const { return m_root + "\\" + relative; }

    std::string m_base;
    std::string m_root;
};

TEST(PosixFsPaths, LongPathForms)
{
    const std::pair<const char *, const wchar_t *> rows[] = {
        {"C:/Users//me/a.txt", L"\\\\?\\C:\\Users\\me\\a.txt"},
        {"C:\\a\\\\/b", L"\\\\?\\C:\\a\\b"},
        {"//server/share/x", L"\\\\?\\UNC\\server\\share\\x"},
        {"\\/server\\share", L"\\\\?\\UNC\\server\\share"},
        {"C:", L"\\\\?\\C:\\"},
        {"C:/", L"\\\\?\\C:\\"},
        {"rel/a", L"\\\\?\\rel\\a"},
        {"C:/\xc3\xa9t\xc3\xa9", L"\\\\?\\C:\\\u00e9t\u00e9"},
    };
    for (const auto &[path, expected] : rows)
        EXPECT_EQ(PosixFs::toLongPath(path), std::wstring(expected)) << path;
    // An empty result is how the conversion says that a path is unusable. The file operations turn
    // it into ENOENT, which UnusablePathsAreMissing checks.
    EXPECT_TRUE(PosixFs::toLongPath(nullptr).empty());
    EXPECT_TRUE(PosixFs::toLongPath("").empty());
    EXPECT_TRUE(PosixFs::toLongPath("C:/\xff\xfe").empty());
    EXPECT_TRUE(PosixFs::toLongPath("C:/\xc3").empty()); // cut in the middle of a character
    // Paths made of nothing but separators name neither a drive nor a server, so they are unusable
    // too.
    EXPECT_TRUE(PosixFs::toLongPath("/").empty());
    EXPECT_TRUE(PosixFs::toLongPath("//").empty());
    EXPECT_TRUE(PosixFs::toLongPath("\\/\\").empty());
}

TEST(PosixFsPaths, Win32ErrorTable)
{
    // Each row maps a group of Win32 codes to one errno value. The last row holds codes without a
    // mapping of their own, 0 and the largest 32-bit value among them, and these fall back to EIO.
    const std::pair<std::vector<unsigned long>, int> rows[] = {
        {{1, 87, 131, 4390}, EINVAL},
        {{2, 3, 15, 18, 53, 67, 123, 161, 206}, ENOENT},
        {{4}, EMFILE},
        {{5, 16, 65, 82}, EACCES},
        {{6, 114}, EBADF},
        {{8, 14, 1816}, ENOMEM},
        {{17}, EXDEV},
        {{19}, EROFS},
        {{32, 33}, EBUSY},
        {{39, 112}, ENOSPC},
        {{80, 183}, EEXIST},
        {{109}, EPIPE},
        {{145}, ENOTEMPTY},
        {{1784}, EFAULT},
        {{0, 7, 38, 1000, 0xFFFFFFFF}, EIO},
    };
    for (const auto &[codes, error] : rows) {
        for (const unsigned long code : codes)
            EXPECT_EQ(PosixFs::errnoFromWin32(code), error) << "code " << code;
    }
    // The wire's numbering is the Windows runtime's.
    EXPECT_EQ(ENOTEMPTY, 41);
    // Linux numbers these two differently, 39 for ENOTEMPTY and 84 for EILSEQ, so a build that
    // took its errno values from there would fail here.
    EXPECT_EQ(EILSEQ, 42);
}

TEST(PosixFsPaths, FileTimes)
{
    // A FILETIME counts steps of 100 ns from 1601, and this constant is the count at the start of
    // 1970.
    EXPECT_EQ(PosixFs::timeFromFileTime(116444736000000000ULL).sec, 0);
    // 12345678 steps of 100 ns are 1.2345678 seconds: 1 whole second, and 2345678 remaining steps
    // that make 234567800 ns.
    const PosixFs::TimeSpec t = PosixFs::timeFromFileTime(116444736000000000ULL + 12345678);
    EXPECT_EQ(t.sec, 1);
    EXPECT_EQ(t.nsec, 234567800);
    // Times before 1970 come out as negative seconds and must not wrap to a huge positive value.
    EXPECT_EQ(PosixFs::timeFromFileTime(0).sec, -11644473600LL);
}

TEST_F(PosixFsTest, StatDerivesItsValues)
{
    // The block count is the size in 512-byte units, rounded up, plus one. 513 bytes need 2 units
    // and give 3; 4096 bytes need 8 and give 9; an empty file still counts 1.
    const std::pair<size_t, int64_t> sizes[] = {{0, 1}, {1, 2}, {512, 2}, {513, 3}, {4096, 9}};
    for (const auto &[size, blocks] : sizes) {
        write(at("f"), std::string(size, 'x'));
        PosixFs::Stat st;
        ASSERT_EQ(PosixFs::stat(at("f").c_str(), &st), 0);
        EXPECT_EQ(st.size, int64_t(size));
        EXPECT_EQ(st.blocks, blocks) << "size " << size;
        // 0x81FF is octal 100777, a regular file with all permission bits set. Folders get 0x41FF,
        // octal 040777.
        EXPECT_EQ(st.mode, 0x81FFu);
        EXPECT_EQ(st.nlink, 1u);
        EXPECT_EQ(st.blksize, 4096);
        EXPECT_EQ(st.uid, 0u);
        EXPECT_EQ(st.dev, 0u);
        // The change time is expected to repeat the modification time, in seconds and nanoseconds
        // alike.
        EXPECT_EQ(st.ctim.sec, st.mtim.sec);
        EXPECT_EQ(st.ctim.nsec, st.mtim.nsec);
        const int64_t now = int64_t(time(nullptr));
        // Ten minutes of slack allow for a slow run or a coarse clock, yet a time still counted
        // from 1601 would be off by more than 11 billion seconds.
        EXPECT_LT(std::llabs(st.mtim.sec - now), 600) << "modification time in seconds since 1970";
        EXPECT_GE(st.mtim.nsec, 0);
        EXPECT_LT(st.mtim.nsec, 1000000000);
    }
    PosixFs::Stat a, b;
    ASSERT_EQ(PosixFs::stat(at("f").c_str(), &a), 0);
    ASSERT_EQ(PosixFs::stat(at("f").c_str(), &b), 0);
    // Two calls on the same file give different inode numbers, so the number cannot be used to
    // tell whether two paths name one file.
    EXPECT_NE(a.ino, b.ino);

    PosixFs::Stat dir;
    ASSERT_EQ(PosixFs::stat(m_root.c_str(), &dir), 0);
    EXPECT_EQ(dir.mode, 0x41FFu);

    // A call that succeeds need not clear errno, so it is reset here to keep an old value from
    // satisfying the check.
    errno = 0;
    EXPECT_EQ(PosixFs::stat(at("missing").c_str(), &a), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(PosixFs::stat(at("f").c_str(), nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(PosixFs::statvfs(m_root.c_str(), nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(PosixFsTest, UnusablePathsAreMissing)
{
    // An empty path, a byte that cannot occur in UTF-8, and a character cut after its first byte:
    // toLongPath gives an empty string for such input, and each operation must report ENOENT for
    // it and not EINVAL.
    const char *paths[] = {"", "C:/\xff", "C:/a/\xc3"};
    PosixFs::Stat st;
    for (const char *path : paths) {
        errno = 0;
        EXPECT_EQ(PosixFs::stat(path, &st), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
        errno = 0;
        EXPECT_EQ(PosixFs::open(path, PosixFs::ReadOnly), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(PosixFs::opendir(path), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(PosixFs::mkdir(path, 0), -1);
        EXPECT_EQ(errno, ENOENT);
        // Here the source is the bad path and the target is usable, so the error can come only
        // from the source.
        EXPECT_EQ(PosixFs::rename(path, at("x").c_str()), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    for (const char *path : {"/", "//", "\\\\\\", "/\\/"}) {
        errno = 0;
        EXPECT_EQ(PosixFs::stat(path, &st), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

TEST_F(PosixFsTest, OpenDispositions)
{
    errno = 0;
    EXPECT_EQ(PosixFs::open(at("missing").c_str(), PosixFs::ReadWrite), -1);
    EXPECT_EQ(errno, ENOENT);
    // Truncate does not imply Create: a missing file stays missing, with the same error as a plain
    // open.
    EXPECT_EQ(PosixFs::open(at("missing").c_str(), PosixFs::WriteOnly | PosixFs::Truncate), -1);
    EXPECT_EQ(errno, ENOENT);

    write(at("f"), "content");
    EXPECT_EQ(PosixFs::open(at("f").c_str(), PosixFs::WriteOnly | PosixFs::Create | PosixFs::Exclusive), -1);
    EXPECT_EQ(errno, EEXIST);

    // Create without truncate opens an existing file as it is.
    auto h = PosixFs::open(at("f").c_str(), PosixFs::WriteOnly | PosixFs::Create);
    ASSERT_NE(h, -1);
    PosixFs::close(h);
    // The content survived two opens, the refused exclusive one and the one with Create alone, so
    // neither emptied the file.
    EXPECT_EQ(read(at("f")), "content");

    h = PosixFs::open(at("f").c_str(), PosixFs::WriteOnly | PosixFs::Truncate);
    ASSERT_NE(h, -1);
    PosixFs::close(h);
    EXPECT_EQ(read(at("f")), "");

    h = PosixFs::open(at("new").c_str(), PosixFs::ReadWrite | PosixFs::Create | PosixFs::Exclusive);
    ASSERT_NE(h, -1);
    EXPECT_EQ(PosixFs::pwrite(h, "abc", 3, 0), 3);
    // The zeroed buffer supplies the terminator EXPECT_STREQ needs, because pread fills just 3 of
    // the 8 bytes and adds none.
    char buffer[8] = {};
    EXPECT_EQ(PosixFs::pread(h, buffer, 8, 0), 3);
    EXPECT_STREQ(buffer, "abc");
    PosixFs::close(h);

    // A folder opens too (backup semantics), and other openers are never locked out.
    h = PosixFs::open(m_root.c_str(), PosixFs::ReadOnly);
    EXPECT_NE(h, -1);
    PosixFs::close(h);
    // Both handles ask for read and write access at once, which Windows permits only if each open
    // shares both. The unlink below also needs delete sharing, since the two handles are still
    // open at that point.
    const auto first = PosixFs::open(at("new").c_str(), PosixFs::ReadWrite);
    const auto second = PosixFs::open(at("new").c_str(), PosixFs::ReadWrite);
    EXPECT_NE(first, -1);
    EXPECT_NE(second, -1);
    EXPECT_EQ(PosixFs::unlink(at("new").c_str()), 0) << "delete sharing";
    PosixFs::close(first);
    PosixFs::close(second);
    EXPECT_EQ(PosixFs::close(-1), -1);
}

TEST_F(PosixFsTest, PositionalReadsAndWrites)
{
    write(at("f"), "abcd");
    const auto h = PosixFs::open(at("f").c_str(), PosixFs::ReadWrite);
    ASSERT_NE(h, -1);
    char buffer[10];
    // The filler differs from zero and from the file's text, so bytes that pread did not store
    // cannot pass for data.
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(PosixFs::pread(h, buffer, 10, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(PosixFs::pread(h, buffer, 10, 2), 2);
    // Reading at or past the end returns 0 and not -1, so callers can tell the end of the file
    // from a failure.
    EXPECT_EQ(PosixFs::pread(h, buffer, 10, 4), 0) << "at the end";
    EXPECT_EQ(PosixFs::pread(h, buffer, 10, 1000), 0) << "past the end";
    EXPECT_EQ(PosixFs::pwrite(h, "XY", 2, 1), 2);
    // A write past the end leaves a hole of zeros; the handle's position is never used.
    EXPECT_EQ(PosixFs::pwrite(h, "Z", 1, 6), 1);
    EXPECT_EQ(PosixFs::pread(h, buffer, 10, 0), 7);
    // The explicit length keeps the embedded zeros; without it the expected string would stop
    // after "aXYd".
    EXPECT_EQ(std::string(buffer, 7), std::string("aXYd\0\0Z", 7));
    PosixFs::close(h);

    // Append access adds at the end whatever the offset.
    const auto a = PosixFs::open(at("f").c_str(), PosixFs::WriteOnly | PosixFs::Append);
    ASSERT_NE(a, -1);
    PosixFs::close(a);
}

TEST_F(PosixFsTest, ListingsLeaveHiddenMembersOut)
{
    write(at("a.txt"), "a");
    write(at("hidden.txt"), "h");
    ASSERT_TRUE(SetFileAttributesW(PosixFs::toLongPath(at("hidden.txt").c_str()).c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(PosixFs::mkdir(at("sub").c_str(), 0), 0);

    PosixFs::Dir *dir = PosixFs::opendir(m_root.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    std::set<uint64_t> inodes;
    int types[3] = {};
    while (const PosixFs::Member *m = PosixFs::readdir(dir)) {
        names.push_back(m->name);
        // A set drops duplicates, so its size equals the number of names only if no two members
        // share an inode number.
        inodes.insert(m->inode);
        if (std::string(m->name) == "sub")
            types[0] = m->type;
        if (std::string(m->name) == "a.txt")
            types[1] = m->type;
    }
    // readdir returns null both at the end and on failure, and errno tells the two apart: it has
    // to be 0 after a complete listing.
    EXPECT_EQ(errno, 0) << "the end is no failure";
    PosixFs::closedir(dir);
    ASSERT_FALSE(names.empty());
    // Wine, like NTFS, reports the folder's own entries, and first.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).count("hidden.txt"), 0u);
    // Comparing as a set leaves the order of the real members open; only "." and ".." are held to
    // fixed positions above.
    std::set<std::string> real(names.begin(), names.end());
    real.erase(".");
    real.erase("..");
    EXPECT_EQ(real, (std::set<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(types[0], PosixFs::TypeDirectory);
    EXPECT_EQ(types[1], PosixFs::TypeRegular);
    EXPECT_EQ(inodes.size(), names.size()) << "a fresh number for every member";

    // A trailing separator lists the same folder.
    EXPECT_EQ(list(m_root + "\\").size(), names.size());
    errno = 0;
    EXPECT_EQ(PosixFs::opendir(at("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixFsTest, ChangingOperations)
{
    ASSERT_EQ(PosixFs::mkdir(at("d").c_str(), 0755), 0);
    EXPECT_EQ(PosixFs::mkdir(at("d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    write(at("d\\inside"), "x");
    // The folder still holds a file, so rmdir must refuse; the same call succeeds once that file
    // has been unlinked.
    EXPECT_EQ(PosixFs::rmdir(at("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(PosixFs::unlink(at("d\\inside").c_str()), 0);
    EXPECT_EQ(PosixFs::unlink(at("d\\inside").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(PosixFs::rmdir(at("d").c_str()), 0);
    EXPECT_EQ(PosixFs::rmdir(at("d").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Only the last component is created, so a missing parent is an error and the parents are not
    // made on the way.
    EXPECT_EQ(PosixFs::mkdir(at("no\\such\\parent").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);

    write(at("from"), "new");
    write(at("to"), "old content");
    // An existing target is replaced, as POSIX rename does, whereas a plain MoveFile on Windows
    // would fail here.
    EXPECT_EQ(PosixFs::rename(at("from").c_str(), at("to").c_str()), 0);
    EXPECT_EQ(read(at("to")), "new");
    // This is the text the read helper returns for ENOENT, whose value is 2.
    EXPECT_EQ(read(at("from")), "errno 2");
    EXPECT_EQ(PosixFs::rename(at("from").c_str(), at("to").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(PosixFs::truncate(at("to").c_str(), 1), 0);
    EXPECT_EQ(read(at("to")), "n");
    // Truncate also lengthens: growing from 1 byte to 4 keeps the "n" and fills the rest with
    // zeros.
    EXPECT_EQ(PosixFs::truncate(at("to").c_str(), 4), 0);
    EXPECT_EQ(read(at("to")), std::string("n\0\0\0", 4));
    EXPECT_EQ(PosixFs::truncate(at("missing").c_str(), 4), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixFsTest, Statvfs)
{
    PosixFs::Statvfs st;
    ASSERT_EQ(PosixFs::statvfs(m_root.c_str(), &st), 0);
    EXPECT_GT(st.f_bsize, 0u);
    EXPECT_EQ(st.f_frsize, st.f_bsize);
    EXPECT_GT(st.f_blocks, 0u);
    EXPECT_LE(st.f_bfree, st.f_blocks);
    EXPECT_LE(st.f_bavail, st.f_blocks);
    // The three file counts are reported as 0, so a caller must not take them for a volume that
    // has run out of room for files.
    EXPECT_EQ(st.f_files, 0u);
    EXPECT_EQ(st.f_ffree, 0u);
    EXPECT_EQ(st.f_favail, 0u);
    EXPECT_EQ(st.f_flag, 2u);
    EXPECT_GT(st.f_namemax, 0u);
    errno = 0;
    EXPECT_EQ(PosixFs::statvfs("", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixFsTest, LongAndUnicodeNames)
{
    // Past the classic 260-character limit, through folders of 120-character names.
    std::string path = m_root;
    // Three folders add 121 characters each and the file adds 201, so the path is 564 characters
    // longer than the root. Every single name stays below the usual limit of 255 per component.
    for (int i = 0; i < 3; ++i) {
        path += "\\" + std::string(120, char('a' + i));
        ASSERT_EQ(PosixFs::mkdir(path.c_str(), 0), 0) << path.size();
    }
    const std::string file = path + "\\" + std::string(200, 'f');
    ASSERT_GT(file.size(), 560u);
    write(file, "deep");
    EXPECT_EQ(read(file), "deep");
    PosixFs::Stat st;
    EXPECT_EQ(PosixFs::stat(file.c_str(), &st), 0);
    // The folder's own entries come first, so the last one listed is the file with its
    // 200-character name.
    EXPECT_EQ(list(path).back().size(), 200u);

    // The name mixes characters of two, three and four UTF-8 bytes. The last kind takes a
    // surrogate pair in UTF-16, so both directions of the conversion are exercised.
    const std::string name = "\xc3\xbcmlaut-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80.txt"; // ümlaut-日本-😀
    write(at(name), "unicode");
    EXPECT_EQ(read(at(name)), "unicode");
    const std::vector<std::string> names = list(m_root);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    // Names the classic rules would rewrite reach the file system as written.
    write(at("trailing."), "dot");
    EXPECT_EQ(read(at("trailing.")), "dot");
    // If the dot had been stripped when the file was written, this name would exist and read as
    // "dot".
    EXPECT_EQ(read(at("trailing")), "errno 2");
}

// The real path is what the withheld places of a share are compared by: one spelling per
// place however a request writes it, and the part that does not exist yet kept as written.
TEST_F(PosixFsTest, RealPaths)
{
    ASSERT_EQ(PosixFs::mkdir(at("Docs").c_str(), 0), 0);
    write(at("Docs\\Note.txt"), "n");
    const std::string real = PosixFs::realPath(m_root.c_str());
    // Guards the index and the substr below, which need a path long enough to hold a drive and the
    // "/root" ending.
    ASSERT_GT(real.size(), 3u);
    EXPECT_EQ(real[1], ':');
    EXPECT_EQ(real.find('\\'), std::string::npos) << real;
    EXPECT_EQ(real.substr(real.size() - 5), "/root");

    std::string upper = m_root;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // Parts that exist take the spelling stored on disk, so "DOCS\\NOTE.TXT" becomes
    // "Docs/Note.txt". Resolution stops at the first missing part: "docs/not-yet/Made.txt" has its
    // first folder corrected and the rest left alone. The root of a drive is the one result here
    // that keeps its trailing slash.
    const std::pair<std::string, std::string> rows[] = {
        {m_root + "/", real},
        {m_root + "\\\\//Docs\\", real + "/Docs"},
        {upper + "\\DOCS\\NOTE.TXT", real + "/Docs/Note.txt"},
        {m_root + "/docs/not-yet/Made.txt", real + "/Docs/not-yet/Made.txt"},
        {m_root + "/Missing/Docs", real + "/Missing/Docs"},
        {m_root.substr(0, 2) + "/", m_root.substr(0, 2) + "/"},
        {m_root.substr(0, 2) + "/no such folder/x", m_root.substr(0, 2) + "/no such folder/x"},
    };
    for (const auto &[path, expected] : rows)
        EXPECT_EQ(PosixFs::realPath(path.c_str()), expected) << path;
    // Nothing to resolve: no drive that opens, or no usable path.
    for (const char *path : {"", "/", "\\\\", "C:/\xff", "Q:/nothing"})
        EXPECT_EQ(PosixFs::realPath(path), "") << path;
    EXPECT_EQ(PosixFs::realPath(nullptr), "");
}

// Every form a peer might use to climb out: refused by the parent check, or joined beneath
// the root where it names nothing; the file beside the root is never read, and a Windows
// path inside the request names a place inside the root.
TEST_F(PosixFsTest, RequestPathsStayInsideTheRoot)
{
    // Drops the drive letter and colon, so the remainder starts with a separator and names a place
    // from the drive's root.
    std::string baseNoDrive = m_base.substr(2);
    std::string baseSlashes = m_base;
    for (char &c : baseSlashes)
        if (c == '\\')
            c = '/';
    // The list mixes plain parent steps, parent names padded with dots, spaces or a tab, absolute
    // paths to the secret in several Windows spellings, percent-encoded steps and well-known
    // system files. The entry with an embedded zero needs its length of 16, or the string would
    // end after the first slash.
    const std::string hostile[] = {
        "/../secret.txt",
        "..\\secret.txt",
        "..",
        "/..",
        "C:..\\secret.txt",
        "c:/../secret.txt",
        "/a/../../secret.txt",
        "\\a\\..\\..\\secret.txt",
        "//..//secret.txt",
        "/./../secret.txt",
        "/.../secret.txt",
        "/.. /secret.txt",
        "/../ /secret.txt",
        "/.. . /secret.txt",
        "/..\t/secret.txt",
        std::string("/\0/../secret.txt", 16),
        m_base + "\\secret.txt",
        baseSlashes + "/secret.txt",
        baseNoDrive + "\\secret.txt",
        "//?/" + m_base + "\\secret.txt",
        "\\\\?\\" + m_base + "\\secret.txt",
        "\\\\.\\" + m_base + "\\secret.txt",
        "//localhost/C$/" + baseNoDrive + "/secret.txt",
        "/x/C:/" + baseNoDrive + "/secret.txt",
        "/::$DATA/../secret.txt",
        "/%2e%2e/secret.txt",
        "/..%5csecret.txt",
        "C:/windows/win.ini",
        "/windows/win.ini",
        "Z:/etc/passwd",
    };
    for (const std::string &request : hostile) {
        // Being refused is a complete answer for a request, so only those that pass this check go
        // on to the join and the file system.
        if (SharePath::hasParentComponent(request))
            continue;
        const std::string joined = SharePath::join(m_root, request);
        // The comparison includes the slash after the root, so a sibling folder whose name merely
        // begins with "root" would not count as inside.
        ASSERT_EQ(joined.compare(0, m_root.size() + 1, m_root + "/"), 0) << request;
        EXPECT_NE(read(joined), "secret") << request;
        PosixFs::Stat st;
        EXPECT_EQ(PosixFs::stat(joined.c_str(), &st), -1) << request << " -> " << joined;
    }
    // These plain forms must be refused and may not slip through the loop above as harmless joins.
    // "/a/.." is among them although it would lead back to the root itself: the check looks for
    // the component and not for where the path ends up.
    for (const char *climbing : {"/../secret.txt", "..\\secret.txt", "C:..\\secret.txt", "/a/..", "\\..\\x"})
        EXPECT_TRUE(SharePath::hasParentComponent(climbing)) << climbing;

    // The forms a peer may legitimately use all name the same file inside the root.
    ASSERT_EQ(PosixFs::mkdir(at("docs").c_str(), 0), 0);
    write(at("docs\\a.txt"), "inside");
    // Mixed and doubled separators are accepted and a drive prefix is dropped, so even the
    // drive-relative "c:docs\\a.txt" is taken from the root of the share.
    for (const char *request :
         {"/docs/a.txt", "\\docs\\a.txt", "//docs/a.txt", "C:/docs/a.txt", "c:docs\\a.txt", "docs//a.txt"}) {
        EXPECT_FALSE(SharePath::hasParentComponent(request));
        EXPECT_EQ(read(SharePath::join(m_root, request)), "inside") << request;
    }
    // A request for the top gives the root exactly as passed in, with no separator added.
    EXPECT_EQ(SharePath::join(m_root, "/"), m_root);
    EXPECT_EQ(SharePath::join(m_root, "C:"), m_root);
}

// Reparse data as FSCTL_GET_REPARSE_POINT returns it, built byte by byte (Wine makes no links).
std::vector<unsigned char> reparseData(uint32_t tag, const std::u16string &substitute, const std::u16string &print,
                                       bool printFirst = false)
{
    // Both layouts start with a header of 8 bytes and four 16-bit fields for the names. A symbolic
    // link has 4 more bytes of flags before its names, so these start at byte 20, against 16 for a
    // junction.
    const size_t pathBuffer = tag == 0xA000000C ? 20 : 16;
    std::vector<unsigned char> data(pathBuffer, 0);
    // Stores a 16-bit value low byte first, the order Windows uses for these fields.
    const auto put16 = [&](size_t at, uint16_t v) {
        data[at] = uint8_t(v);
        data[at + 1] = uint8_t(v >> 8);
    };
    for (int i = 0; i < 4; ++i)
        data[size_t(i)] = uint8_t(tag >> (8 * i));
    const std::u16string &first = printFirst ? print : substitute;
    const std::u16string &second = printFirst ? substitute : print;
    std::vector<unsigned char> names;
    for (const std::u16string *s : {&first, &second}) {
        for (char16_t c : *s) {
            names.push_back(uint8_t(c));
            names.push_back(uint8_t(c >> 8));
        }
    }
    const uint16_t firstBytes = uint16_t(first.size() * 2);
    const uint16_t secondBytes = uint16_t(second.size() * 2);
    // Offsets and lengths are in bytes, and offsets count from the start of the names. For
    // substitute "x" and print name "abc" the substitute has offset 0 and length 2, the print name
    // offset 2 and length 6. With printFirst the print name starts at 0 and the substitute at 6.
    put16(8, printFirst ? firstBytes : 0);
    put16(10, uint16_t(substitute.size() * 2));
    put16(12, printFirst ? 0 : firstBytes);
    put16(14, uint16_t(print.size() * 2));
    (void)secondBytes;
    // The length field leaves out the first 8 bytes. In the "x" and "abc" example it is 20 - 8 + 8
    // = 20, for 28 bytes of data altogether.
    put16(4, uint16_t(pathBuffer - 8 + names.size()));
    data.insert(data.end(), names.begin(), names.end());
    return data;
}

// Runs the parser and returns its result, with errno cleared first so that a caller can check the
// error. The buffer is one byte larger than the capacity passed on, and the '#' filler shows
// whether anything was written behind the target, even when the target fills the capacity.
int64_t parse(const std::vector<unsigned char> &data, std::string &out, size_t capacity = 256)
{
    std::vector<char> buffer(capacity + 1, '#');
    errno = 0;
    const int64_t n = PosixFs::linkTargetFromReparseData(data.data(), data.size(), buffer.data(), capacity);
    out.assign(buffer.data(), n > 0 ? size_t(n) : 0);
    if (n >= 0) {
        EXPECT_EQ(buffer[size_t(n)], '#') << "no terminator added";
    }
    return n;
}

TEST(ReparseData, LinkTargets)
{
    std::string out;
    EXPECT_EQ(parse(reparseData(0xA000000C, u"\\??\\C:\\target", u"C:\\target"), out), 9);
    EXPECT_EQ(out, "C:\\target");
    EXPECT_EQ(parse(reparseData(0xA000000C, u"\\??\\C:\\t", u"C:\\t", true), out), 4) << "print name stored first";
    EXPECT_EQ(out, "C:\\t");
    EXPECT_EQ(parse(reparseData(0xA0000003, u"\\??\\D:\\junction", u"D:\\junction"), out), 11);
    EXPECT_EQ(out, "D:\\junction");
    EXPECT_EQ(parse(reparseData(0xA000000C, u"\\??\\C:\\only", u""), out), 11) << "substitute when no print name";
    EXPECT_EQ(out, "\\??\\C:\\only");
    // Three letters, a two-byte character and a four-byte one make 9 bytes, so the result counts
    // UTF-8 bytes and not UTF-16 units.
    EXPECT_EQ(parse(reparseData(0xA000000C, u"rel\u00e9\U0001F600", u"rel\u00e9\U0001F600"), out), 9);
    EXPECT_EQ(out, "rel\xc3\xa9\xf0\x9f\x98\x80");

    // Longer than the capacity: exactly the capacity, the target's first bytes.
    EXPECT_EQ(parse(reparseData(0xA000000C, u"", u"C:\\a-long-target"), out, 5), 5);
    EXPECT_EQ(out, "C:\\a-");
    // The two characters take 4 bytes. A capacity of 3 keeps the first and half of the second, so
    // the result need not be valid UTF-8.
    EXPECT_EQ(parse(reparseData(0xA000000C, u"", u"\u00e9\u00e9"), out, 3), 3) << "cut inside a character";
    EXPECT_EQ(out, "\xc3\xa9\xc3");
}

TEST(ReparseData, HostileData)
{
    std::string out;
    const auto fails = [&](const std::vector<unsigned char> &data, int error, size_t capacity = 256) {
        EXPECT_EQ(parse(data, out, capacity), -1);
        EXPECT_EQ(errno, error);
    };
    fails(reparseData(0xA000000C, u"", u""), EINVAL);
    fails(reparseData(0x80000017, u"x", u"x"), EINVAL); // another tag
    fails(reparseData(0xA000000C, u"x", u"x"), EINVAL, 0);
    fails({}, EINVAL);
    // Only the link tag, low byte first, with none of the fields that have to follow it.
    fails({0x0C, 0x00, 0x00, 0xA0}, EINVAL);
    auto symlink = reparseData(0xA000000C, u"x", u"abc");
    fails(std::vector<unsigned char>(symlink.begin(), symlink.begin() + 18), EINVAL); // cut before its path buffer
    // Names that run past the data.
    auto past = symlink;
    // Raises the low byte of both lengths, print name first and then substitute, to 255 bytes
    // where only 8 bytes of names exist. Both have to be spoiled, because an unusable print name
    // alone would fall back to the substitute.
    past[14] = 0xFF;
    past[10] = 0xFF;
    fails(past, EINVAL);
    auto offset = symlink;
    // Here the lengths stay right but both offsets become 0xFFF0. Added to the 20 bytes before the
    // names that gives 65540, which would wrap to 4 in 16 bits and seem to lie inside the data, so
    // the sum needs a wider type.
    offset[12] = 0xF0;
    offset[13] = 0xFF;
    offset[8] = 0xF0;
    offset[9] = 0xFF;
    fails(offset, EINVAL);
    // Removes the last character of "abc", which is stored behind the substitute name, so "x" is
    // still whole. The bounds are those of the data actually passed, as the length field still
    // states the old size.
    std::vector<unsigned char> cut(symlink.begin(), symlink.end() - 2);
    EXPECT_EQ(parse(cut, out), 1) << "a print name cut short falls back to the substitute name";
    EXPECT_EQ(out, "x");
    // A lone surrogate is no text.
    fails(reparseData(0xA000000C, u"", std::u16string(1, char16_t(0xD800))), EILSEQ);
}

TEST_F(PosixFsTest, ReadlinkOfWhatIsNoLink)
{
    write(at("plain"), "x");
    char buffer[16];
    errno = 0;
    // An ordinary file exists but is no link, which gives EINVAL, whereas a missing path gives
    // ENOENT; callers can tell the two cases apart.
    EXPECT_EQ(PosixFs::readlink(at("plain").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PosixFs::readlink(at("missing").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(PosixFs::readlink(at("plain").c_str(), buffer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
