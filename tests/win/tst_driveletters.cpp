// Drive letters for mounts: the first free one from D to Z, reserved within this process.

#include "core/mount/driveletters_win.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

uint32_t drives(const char *letters)
{
    uint32_t mask = 0;
    for (; *letters; ++letters)
        mask |= 1u << (*letters - 'A');
    return mask;
}

TEST(DriveLetters, FirstFreeFromD)
{
    EXPECT_EQ(DriveLetters::reserve([] { return drives("CDE"); }), 'F');
    // Another mount run of this process holds F now.
    EXPECT_EQ(DriveLetters::reserve([] { return drives("CDE"); }), 'G');
    DriveLetters::release('F');
    DriveLetters::release('G');

    EXPECT_EQ(DriveLetters::reserve([] { return drives("CD"); }), 'E');
    EXPECT_EQ(DriveLetters::reserve([] { return drives("CD"); }), 'F') << "E is held by the first run";
    DriveLetters::release('E');
    DriveLetters::release('F');

    EXPECT_EQ(DriveLetters::reserve([] { return 0u; }), 'D') << "A, B and C are never chosen";
    DriveLetters::release('D');
}

TEST(DriveLetters, NoneLeft)
{
    EXPECT_EQ(DriveLetters::reserve([] { return drives("DEFGHIJKLMNOPQRSTUVWXYZ"); }), 0);
    EXPECT_EQ(DriveLetters::reserve([] { return drives("DEFGHIJKLMNOPQRSTUVWXY"); }), 'Z');
    EXPECT_EQ(DriveLetters::reserve([] { return drives("DEFGHIJKLMNOPQRSTUVWXY"); }), 0) << "Z is reserved";
    DriveLetters::release('Z');
    EXPECT_EQ(DriveLetters::reserve([] { return drives("DEFGHIJKLMNOPQRSTUVWXY"); }), 'Z') << "given back";
    DriveLetters::release('Z');
    DriveLetters::release(0); // nothing to give back
}

TEST(DriveLetters, ConcurrentRunsNeverShareALetter)
{
    std::vector<char> chosen(8);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < chosen.size(); ++i)
        runs.emplace_back([&, i] { chosen[i] = DriveLetters::reserve([] { return drives("C"); }); });
    for (auto &t : runs)
        t.join();
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(std::string(chosen.begin(), chosen.end()), "DEFGHIJK");
    for (char c : chosen)
        DriveLetters::release(c);
}

TEST(DriveLetters, TheSystemsDrives)
{
    // Wine's prefix has C: at least; the letter chosen is never one the system has.
    const uint32_t present = DriveLetters::systemDrives();
    EXPECT_TRUE(present & drives("C"));
    const char letter = DriveLetters::reserve();
    ASSERT_NE(letter, 0);
    EXPECT_GE(letter, 'D');
    EXPECT_FALSE(present & (1u << (letter - 'A')));
    DriveLetters::release(letter);
}

} // namespace
