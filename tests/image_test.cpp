// Loading the firmware file: padding, the three failures, and files that cannot be held or read whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/state.h"
#include "engine/image.h"
#include "tests/test_kit.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string TempDir()
{
#ifdef _WIN32
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return dir;
#else
    return "/tmp/";
#endif
}

// Each test's file goes into the temp directory under a "kavo-image-" prefix and is removed by the
// test itself, so a test that stops on a failed assertion can leave its file behind.
std::string WriteFile(const std::string& name, const std::vector<unsigned char>& bytes)
{
    std::string path = TempDir() + "kavo-image-" + name;
    WriteWholeFile(path, bytes);
    return path;
}

// TearDown releases the loaded image even when an assertion ends a test early, so the next test
// starts with g_pImage unset; failure starts as Completed so any change to it shows.
class Image : public ::testing::Test {
protected:
    FirmwareImage image{};
    UploadOutcome failure = Completed;

    void TearDown() override { ReleaseFirmwareImage(); }
};

// padded is fileLength rounded up to a whole number of 64-byte blocks: 65 gives 128, and 0 stays
// 0.
struct PadCase {
    size_t fileLength;
    int32_t padded;
};

class Padding : public Image, public ::testing::WithParamInterface<PadCase> {};

TEST_P(Padding, FileBytesThenZerosToWholeBlocks)
{
    std::vector<unsigned char> bytes = TestImage(GetParam().fileLength);
    std::string path = WriteFile("pad" + std::to_string(bytes.size()), bytes);
    ASSERT_TRUE(LoadFirmwareImage(path.c_str(), &image, &failure));
    ASSERT_NE(g_pImage, nullptr);
    EXPECT_EQ(image.fileLength, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(image.paddedLength, GetParam().padded);
    // The file's bytes followed by zeros up to the padded length: 1000 bytes then 24 zeros.
    std::vector<unsigned char> expected(bytes);
    expected.resize(static_cast<size_t>(GetParam().padded), 0);
    EXPECT_EQ(std::vector<unsigned char>(g_pImage, g_pImage + image.paddedLength), expected);
    std::remove(path.c_str());
}

// Empty, one byte, and each side of the first two block boundaries, plus a length that is not near
// one.
INSTANTIATE_TEST_SUITE_P(Lengths, Padding,
    ::testing::Values(PadCase{0, 0}, PadCase{1, 64}, PadCase{63, 64}, PadCase{64, 64}, PadCase{65, 128},
                      PadCase{128, 128}, PadCase{1000, 1024}));

TEST_F(Image, FailuresSayWhatWentWrong)
{
    EXPECT_FALSE(LoadFirmwareImage("", &image, &failure));
    EXPECT_EQ(failure, NoFileName);

    // Only a regular file is firmware: a device would load as an empty image and a FIFO without a
    // writer would block the open.
    std::vector<std::string> unreadable = {TempDir() + "kavo-image-no-such-file.bin", TempDir()};
#ifdef _WIN32
    unreadable.insert(unreadable.end(), {"NUL", "nul", "C:\\some\\dir\\NUL"});
#else
    std::string fifo = TempDir() + "kavo-image-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    unreadable.insert(unreadable.end(), {"/dev/null", "/dev/zero", "/dev/urandom", fifo});
#endif
    for (const std::string& path : unreadable) {
        // Reset before each path, so a value left by the previous path cannot pass the check for
        // this one.
        failure = Completed;
        EXPECT_FALSE(LoadFirmwareImage(path.c_str(), &image, &failure)) << path;
        EXPECT_EQ(failure, FileNotReadable) << path;
        // A refused load leaves no image buffer behind.
        EXPECT_EQ(g_pImage, nullptr) << path;
    }
#ifndef _WIN32
    std::remove(fifo.c_str());
#endif
}

// INT32_MAX - 63 is 2147483584, the largest multiple of 64 an int32_t holds; one byte more,
// 2147483585, would round up to 2147483648 and overflow.
TEST(PaddedLength, FitsOnlyWhatASigned32BitLengthHolds)
{
    struct {
        int64_t file;
        bool fits;
        int32_t padded;
    } cases[] = {
        {0, true, 0},
        {1, true, 64},
        {INT32_MAX - 63 - 63, true, INT32_MAX - 63},
        {INT32_MAX - 63, true, INT32_MAX - 63},
        {INT32_MAX - 62, false, 0}, // 2 GiB - 63: padding would wrap
        {INT64_C(3) << 30, false, 0},
        {-1, false, 0},              // the length could not be taken
    };
    for (const auto& c : cases) {
        // A sentinel; padded is only compared when the length fits, so its value after a refusal
        // is left unchecked.
        int32_t padded = -7;
        EXPECT_EQ(PaddedLengthFor(c.file, &padded), c.fits) << c.file;
        if (c.fits) {
            EXPECT_EQ(padded, c.padded) << c.file;
        }
    }
}

TEST_F(Image, AFileTooLargeForA32BitLengthIsRefusedBeforeAnyAllocation)
{
    // Sparse, so it costs no disk: 3 GiB would once have wrapped into an empty image and "Done.".
    std::string path = TempDir() + "kavo-image-huge.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
#ifdef _WIN32
    // Seeking to one byte short of 3 GiB and writing a single byte gives the file a 3 GiB length.
    ASSERT_EQ(_fseeki64(f, (INT64_C(3) << 30) - 1, SEEK_SET), 0);
#else
    ASSERT_EQ(fseeko(f, (INT64_C(3) << 30) - 1, SEEK_SET), 0);
#endif
    std::fputc(0, f);
    std::fclose(f);
    EXPECT_FALSE(LoadFirmwareImage(path.c_str(), &image, &failure));
    // The file's length alone makes the load fail, and it is reported as OutOfMemory.
    EXPECT_EQ(failure, OutOfMemory);
    EXPECT_EQ(g_pImage, nullptr);
    std::remove(path.c_str());
}

#ifndef _WIN32
TEST_F(Image, AShortReadIsNotUploadedAsZeros)
{
    // sysfs files claim a page of length but deliver only their text.
    const char* path = "/sys/kernel/address_bits";
    // The test depends on this sysfs file, so it is skipped where the file cannot be read.
    if (access(path, R_OK) != 0)
        GTEST_SKIP() << path << " is not here";
    EXPECT_FALSE(LoadFirmwareImage(path, &image, &failure));
    EXPECT_EQ(failure, FileNotReadable);
}
#endif

} // namespace
