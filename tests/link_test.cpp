// The serial link's own guarantees: refusing what is not a free serial port, and reads that a stop can end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/state.h"
#include "common/thread.h"
#include "serial/serial_port.h"
#include "tests/sim_client.h"
#include "tests/test_kit.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string TempFilePath()
{
#ifdef _WIN32
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "kvo", 0, path);
    return path;
#else
    char path[] = "/tmp/kavo-link-XXXXXX";
    close(mkstemp(path));
    return path;
#endif
}

// A port name that names no device on this machine.
const char* MissingPort()
{
#ifdef _WIN32
    return "COM9";
#else
    return "/dev/kavo-no-such-port";
#endif
}

TEST(Link, RefusesWhatIsNotAFreeSerialPort)
{
    EXPECT_EQ(OpenSerialPort(MissingPort()), 0);
    EXPECT_EQ(g_hPort, NO_PORT);

    std::string file = TempFilePath();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a port", f);
    std::fclose(f);
    EXPECT_EQ(OpenSerialPort(file.c_str()), 0) << "an ordinary file is not a serial port";
    EXPECT_EQ(g_hPort, NO_PORT);
    std::remove(file.c_str());

    // With nothing open these do nothing, and say nothing.
    RaiseDtr();
    DropDtr();
    CloseSerialPort();
    EXPECT_EQ(g_hPort, NO_PORT);
}

TEST(Link, OpenWhileOpenKeepsThePort)
{
    SimDefaults();
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
    PortHandle first = g_hPort;
    EXPECT_EQ(OpenSerialPort(SimPort()), 1);
    EXPECT_EQ(g_hPort, first);
    CloseSerialPort();
    EXPECT_EQ(g_hPort, NO_PORT);
    // Closing gave the port back: it opens again.
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
    CloseSerialPort();
}

TEST(Link, ASecondOpenerOfTheSamePortIsRefused)
{
    SimDefaults();
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
#ifdef _WIN32
    // Wine does not enforce a serial device's share mode; Windows does.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
        CloseSerialPort();
        GTEST_SKIP() << "Wine lets a second handle open a port in use";
    }
    HANDLE second = CreateFileA(SimPort(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
#else
    // Another process, as root like this one may be: the exclusive mode alone would let it in.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_hPort = NO_PORT; // the parent's descriptor, inherited: not this process's own open
        _exit(OpenSerialPort(SimPort()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second opener got the port";
#endif
    CloseSerialPort();
}

#ifndef _WIN32
// A terminal given as the port (--port /dev/tty) must get its echo and Ctrl-C back.
TEST(Link, CloseGivesThePortItsSettingsBack)
{
    int master = -1;
    std::string slave;
    ASSERT_TRUE(OpenPtyPair(&master, &slave));
    int user = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(user, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(user, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u) << "a new terminal echoes";

    ASSERT_EQ(OpenSerialPort(slave.c_str()), 1);
    termios during{};
    ASSERT_EQ(tcgetattr(user, &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "the link works raw";
    CloseSerialPort();

    termios after{};
    ASSERT_EQ(tcgetattr(user, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    close(user);
    close(master);
}
#endif

struct Reader {
    std::atomic<int> bytes{0};
};

void ReadForever(void* arg)
{
    Reader* reader = static_cast<Reader*>(arg);
    for (;;) {
        ReadPortByte();
        ++reader->bytes;
    }
}

// Presses reset on the board and starts a reader, which gets the board's two announcement bytes.
void ReaderGetsTheAnnouncement(Reader* reader, ThreadRef* thread)
{
    ASSERT_TRUE(StartThread(ReadForever, reader, thread));
    SimCommand("reset");
    WaitUntil([&] { return reader->bytes >= 2; });
    ASSERT_EQ(reader->bytes, 2);
}

// The dialog's waits (10 ms read slices) and the uploader's once the board has announced itself
// (500 ms on Windows, woken natively): either way a stop ends a read that waits on a quiet line
// within the second it is given.
class LinkStop : public ::testing::TestWithParam<bool> {};

TEST_P(LinkStop, AStopEndsAWaitingReadWithinASecond)
{
    SimDefaults();
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
    if (GetParam())
        UseUploaderWaits(0, nullptr, nullptr); // the announcement's limit is already over: no read outlasts a stop
    EXPECT_FALSE(PortReadIsQuiet());
    // Bytes that arrive are delivered; then the line is quiet.
    Reader reader;
    ThreadRef thread;
    ReaderGetsTheAnnouncement(&reader, &thread);

    auto asked = Clock::now();
    AskPortStop();
    bool ended = WaitThread(thread, 1000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    g_bAbort = 0;
    ASSERT_TRUE(ended) << "the reading thread did not end within 1000 ms";
    std::printf("stop seen after %lld ms\n", static_cast<long long>(took));
    CloseSerialPort();
}

INSTANTIATE_TEST_SUITE_P(Waits, LinkStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Uploader") : "Dialog";
                         });

#ifdef _WIN32
// While the uploader awaits the board's announcement on a quiet line, a read waits in one piece (a
// read of Wine's wakes its thread three times, and nothing ends it early). A stop is seen as soon
// as it ends: on a byte, which is then not taken, or at the uploader's limit for the announcement.
class LinkQuietWait : public ::testing::TestWithParam<int> {};

TEST_P(LinkQuietWait, AStopIsSeenWhenTheQuietReadEnds)
{
    int limitMs = GetParam();
    SimDefaults();
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
    UseUploaderWaits(limitMs, nullptr, nullptr);
    Reader reader;
    ThreadRef thread;
    ASSERT_TRUE(StartThread(ReadForever, &reader, &thread));
    ASSERT_TRUE(WaitUntil([] { return PortReadIsQuiet(); })) << "no quiet read began";

    AskPortStop();
    if (limitMs < 0)
        SimCommand("reset");
    bool ended = WaitThread(thread, limitMs < 0 ? 1000 : static_cast<unsigned>(limitMs) + 1000);
    g_bAbort = 0;
    ASSERT_TRUE(ended) << "the quiet read did not end";
    EXPECT_EQ(reader.bytes, 0) << "a byte after the stop was taken";
    EXPECT_FALSE(PortReadIsQuiet());
    CloseSerialPort();
}

INSTANTIATE_TEST_SUITE_P(Limits, LinkQuietWait, ::testing::Values(-1, 1500),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("EndsOnAByte") : "EndsAtTheLimit";
                         });
#endif

double ThreadCpuSeconds(ThreadRef thread)
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(thread, &created, &exited, &kernel, &user);
    auto ticks = [](FILETIME t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
    clockid_t clock;
    timespec used{};
    pthread_getcpuclockid(thread, &clock);
    clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
#endif
}

// Runs a reader on a port whose every read fails, and reports the share of a core it used.
double CpuShareOfFailingReads(Reader* reader, ThreadRef thread)
{
    double before = ThreadCpuSeconds(thread);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // the window over which CPU is measured
    double cpu = ThreadCpuSeconds(thread) - before;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(reader->bytes, 0);
    return cpu / wall;
}

void StopReader(ThreadRef thread)
{
    AskPortStop();
    bool ended = WaitThread(thread, 1000);
    g_bAbort = 0;
    EXPECT_TRUE(ended) << "the reader did not stop within 1000 ms";
}

TEST(Link, FailedReadsDoNotSpinAndStillStop)
{
    SimDefaults();
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
    // A handle that fails every read at once, as a removed adapter's does.
    PortHandle real = g_hPort;
#ifdef _WIN32
    g_hPort = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7FFFFFF0));
#else
    g_hPort = 1000;
#endif
    Reader reader;
    ThreadRef thread;
    ASSERT_TRUE(StartThread(ReadForever, &reader, &thread));
    double share = CpuShareOfFailingReads(&reader, thread);
    std::printf("reader used %.1f%% of a core on a failing port\n", 100.0 * share);
    EXPECT_LT(share, 0.2) << "failed reads are retried without a pause";
    StopReader(thread);
    g_hPort = real;
    CloseSerialPort();
}

#ifndef _WIN32
// Wine turns a hung-up line into empty reads that spin inside ReadFile itself, so this one is native.
TEST(Link, AHungUpLineDoesNotSpinAndStillStops)
{
    SimDefaults();
    SimCommand("hangup-block 0");
    ASSERT_EQ(OpenSerialPort(SimPort()), 1);
    Reader reader;
    ThreadRef thread;
    ReaderGetsTheAnnouncement(&reader, &thread);
    reader.bytes = 0;
    // Half a block reaches the board before it hangs up; the rest goes nowhere.
    for (int i = 0; i < 2 + 64; ++i)
        WritePortByte(static_cast<unsigned char>(i == 0 ? 'H' : i == 1 ? 1 : 0));
    ASSERT_TRUE(SimWaitReceived(2 + 32, 20000));
    double share = CpuShareOfFailingReads(&reader, thread);
    std::printf("reader used %.1f%% of a core on a hung-up line\n", 100.0 * share);
    EXPECT_LT(share, 0.2) << "failed reads are retried without a pause";
    StopReader(thread);
    CloseSerialPort();
}
#endif

} // namespace
