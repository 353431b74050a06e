// Runs the real kavo-upload program against the simulated board and checks its bytes on the wire, texts and exit codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/sim_client.h"
#include "tests/test_kit.h"

#ifdef _WIN32
#include <windows.h>

#include "common/command_line.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#ifndef KAVO_VERSION
#define KAVO_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The program under test, from the command line.
std::string g_uploader;

// Generous for a slow, loaded 2-core machine (and Wine's start-up).
constexpr unsigned CHILD_LIMIT_MS = 60000;

// ---- Images and what the board must receive for them. ----

std::string Describe(const std::vector<unsigned char>& bytes)
{
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes", bytes.size());
    return text;
}

// Index of the first difference, for a readable failure.
size_t FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    size_t index = 0;
    while (index < a.size() && index < b.size() && a[index] == b[index])
        ++index;
    return index;
}

// The board's answer to a block, computed here apart from the engine: 32 little-endian words summed.
unsigned BoardChecksum(const std::vector<unsigned char>& wire, size_t block)
{
    unsigned sum = 0;
    for (size_t i = 2 + 64 * block; i < 2 + 64 * (block + 1); i += 2)
        sum += wire[i] | (wire[i + 1] << 8);
    return sum & 0xFFFF;
}

// "0x1a2b3c4d": a CRC-32 computed here apart from the uploader.
std::string CrcText(const std::vector<unsigned char>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", ~crc);
    return text;
}

std::string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// What the station asks for once done boards went well and failed ones did not.
std::string PromptFor(int done, int failed)
{
    if (done + failed == 0)
        return "Reset the board...";
    return "Reset the next board... (" + std::to_string(done) + " done, " + std::to_string(failed) + " failed)";
}

// The log's records, a line each; a failure when the file ends in part of a line or a line is not JSON.
std::vector<nlohmann::json> LogRecords(const std::string& path)
{
    std::string text = ReadWholeFile(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "part of a line at the end:\n" << text;
    std::vector<nlohmann::json> records;
    for (const std::string& line : Lines(text)) {
        records.push_back(nlohmann::json::parse(line, nullptr, false));
        EXPECT_TRUE(records.back().is_object()) << "not a JSON object: " << line;
    }
    return records;
}

// Sets (or, with null, removes) a variable of this process's environment, which children inherit.
void SetEnvironment(const char* name, const char* value)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);
#else
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimDefaults();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/')
                c = '-';
        }
#ifdef _WIN32
        name += "-" + std::to_string(GetCurrentProcessId());
#else
        name += "-" + std::to_string(getpid());
#endif
        scratch = std::filesystem::temp_directory_path() / ("kavo-cli-" + name);
        std::filesystem::create_directories(scratch);
    }

    void TearDown() override
    {
        EndChild(&child);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    std::string WriteImage(const std::vector<unsigned char>& bytes)
    {
        std::filesystem::path path = scratch / "image.bin";
        WriteWholeFile(path.string(), bytes);
        return path.string();
    }

    void Start(const std::vector<std::string>& args)
    {
        ASSERT_TRUE(StartChild(g_uploader, args, &child)) << "cannot start " << g_uploader;
    }

    // Presses reset on the board once the uploader asks for it, as a technician would.
    void ResetWhenAsked()
    {
        ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
        SimCommand("reset");
    }

    void Finish()
    {
        ASSERT_TRUE(WaitForExit(&child, CHILD_LIMIT_MS)) << "kavo-upload did not end" << Transcript(child);
    }

    // After the upload before has ended, nothing of it lingers on the port: a new one goes through.
    void ExpectAnotherUploadSucceeds(const std::string& path, const std::vector<unsigned char>& image)
    {
        EndChild(&child);
        child = Child{};
        Start({"--port", SimPort(), path});
        ResetWhenAsked();
        Finish();
        EXPECT_EQ(child.status, 0) << Transcript(child);
        EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
    }

    std::filesystem::path scratch;
    Child child;
};

// ---- Uploads that succeed. ----

struct SuccessCase {
    const char* name;
    size_t length;
    std::vector<std::string> options;
    const char* warning = nullptr; // in the one stderr line, or null for none
    bool portFromEnvironment = false;
};

class CliUpload : public CliTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(CliUpload, SendsStartCommandAndPaddedImageRawAndSaysDone)
{
    const SuccessCase& param = GetParam();
    std::vector<unsigned char> image = TestImage(param.length);
    std::vector<std::string> args = param.options;
    if (!param.portFromEnvironment)
        args.insert(args.end(), {"--port", SimPort()});
    args.push_back(WriteImage(image));
    SetEnvironment("KAVO_PORT", param.portFromEnvironment ? SimPort() : nullptr);
    Start(args);
    SetEnvironment("KAVO_PORT", nullptr);
    ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    std::vector<std::string> out = Lines(child.out);
    ASSERT_GE(out.size(), 2u) << Transcript(child);
    // The format taken is always said, raw bytes too.
    EXPECT_EQ(out[0].rfind("Image: bin (" + std::to_string(param.length) + " bytes, CRC-32 0x", 0), 0u) << Transcript(child);
    EXPECT_EQ(out[1], "Reset the board...") << Transcript(child);
    EXPECT_EQ(out.back().rfind("Done.", 0), 0u) << Transcript(child);
    // Not a terminal: plain lines, and only a handful of them.
    EXPECT_LE(out.size(), 15u) << Transcript(child);
    EXPECT_EQ(child.out.find('\r' + std::string("[")), std::string::npos) << Transcript(child);
    std::vector<std::string> err = Lines(child.err);
    if (param.warning == nullptr) {
        EXPECT_EQ(child.err, "") << Transcript(child);
    } else {
        ASSERT_EQ(err.size(), 1u) << Transcript(child);
        EXPECT_NE(err[0].find(param.warning), std::string::npos) << Transcript(child);
    }
    size_t blocks = (param.length + 63) / 64;
    EXPECT_TRUE(HasLine(child.out, "Sending " + std::to_string(blocks * 64) + " bytes (" + std::to_string(blocks) +
                                       (blocks == 1 ? " block)" : " blocks)")))
        << Transcript(child);

    std::vector<unsigned char> wanted = WireBytes(image);
    std::vector<unsigned char> received = SimAwaitReceived(wanted.size());
    EXPECT_EQ(received, wanted) << "received " << Describe(received) << ", wanted " << Describe(wanted)
                                << ", first difference at " << FirstDifference(received, wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Images, CliUpload,
    ::testing::Values(SuccessCase{"TwoThousandBytes", 2000, {}},
                      SuccessCase{"WholeBlocksWithSyncTimeout", 1024, {"--sync-timeout", "120"}},
                      SuccessCase{"NoAnswerLimit", 1024, {"-t", "0"}},
                      SuccessCase{"PortFromEnvironment", 300, {"--timeout=2.5"}, nullptr, true},
                      SuccessCase{"OneByte", 1, {}},
                      SuccessCase{"GapFillOnARawFile", 100, {"--gap-fill", "0xff", "--max-size", "2G"},
                                  ": warning: --gap-fill has no effect on a raw file"}),
    [](const ::testing::TestParamInfo<SuccessCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// True once process pid holds the simulator's port open.
bool HoldsSimPort(pid_t pid)
{
    std::error_code ignored;
    std::filesystem::path port = std::filesystem::canonical(SimPort(), ignored);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        if (std::filesystem::read_symlink(fd.path(), ignored) == port)
            return true;
    }
    return false;
}

// True once the uploader waits for the board with nothing to show for it: its transfer thread,
// started only after the port has been purged and the prompt given, is running. A reset before that
// would be thrown away with the purge.
bool AwaitsTheBoard(pid_t pid)
{
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        if (ReadWholeFile((task.path() / "comm").string()) == "transfer\n")
            return HoldsSimPort(pid);
    }
    return false;
}

// With nothing on stdout to wait for, the board is reset once the uploader holds the port.
TEST_F(CliTest, QuietUploadPrintsNothingAndSucceeds)
{
    std::vector<unsigned char> image = TestImage(700);
    Start({"--quiet", "--port", SimPort(), WriteImage(image)});
    ASSERT_TRUE(WaitUntil([&] { return AwaitsTheBoard(child.pid); })) << Transcript(child);
    SimCommand("reset");
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(child.out, "") << Transcript(child);
    EXPECT_EQ(child.err, "") << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
}

// Started by cron or a service manager with stdout or stderr closed, the uploader must not open the
// port onto that descriptor and write its own text into the board.
struct ClosedStreamCase {
    const char* name;
    const char* redirect;
    std::vector<std::string> options;
};

class CliClosedStream : public CliTest, public ::testing::WithParamInterface<ClosedStreamCase> {};

TEST_P(CliClosedStream, OnlyTheImageReachesTheBoard)
{
    std::vector<unsigned char> image = TestImage(64 * 20);
    std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + GetParam().redirect, g_uploader};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.insert(args.end(), {"--port", SimPort(), WriteImage(image)});
    ASSERT_TRUE(StartChild("/bin/sh", args, &child));
    ASSERT_TRUE(WaitUntil([&] { return AwaitsTheBoard(child.pid); })) << Transcript(child);
    SimCommand("reset");
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image)) << Transcript(child);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CliClosedStream,
    ::testing::Values(ClosedStreamCase{"Stdout", ">&-", {}}, ClosedStreamCase{"Stderr", "2>&-", {}},
                      ClosedStreamCase{"StdoutWithJson", ">&-", {"--json"}},
                      ClosedStreamCase{"StderrWithJson", "2>&-", {"--json"}},
                      ClosedStreamCase{"StderrWithTrace", "2>&-", {"--trace"}}),
    [](const ::testing::TestParamInfo<ClosedStreamCase>& info) { return std::string(info.param.name); });
#endif

// Output nobody reads for now (a pipe whose reader is busy, a console held by a selection) holds up
// what is shown, never the transfer: with a trace far larger than a pipe holds, the whole image
// reaches the board before the test reads a byte of it.
TEST_F(CliTest, UnreadOutputDoesNotHoldUpTheTransfer)
{
    std::vector<unsigned char> image = TestImage(64 * 1024);
    Start({"--trace", "--port", SimPort(), WriteImage(image)});
    ResetWhenAsked();
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_NE(child.out.find("Done. 65536 bytes"), std::string::npos) << Transcript(child);
}

// Bytes waiting in the port before the uploader opens it are not the board's answer to this upload:
// an announcement from before (else the upload starts early and the real one reads as a checksum),
// a lone 'T' or a late answer ending in 'T' (else the real 'T' '1' is read as 'T' 'T' '1').
struct StaleCase {
    const char* name;
    const char* stale;
};

class CliStale : public CliTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(CliStale, BytesFromBeforeTheOpenAreThrownAway)
{
    std::vector<unsigned char> image = TestImage(64);
    SimCommand((std::string("announce ") + GetParam().stale).c_str());
    SimCommand("reset"); // into the port, with no uploader there yet
    SimCommand("announce 54 31");
    // A board slow to answer: an upload started early on old bytes is still waiting when the real
    // announcement comes, and takes it for the checksum.
    SimCommand("delay 1000");
    Start({"--sync-timeout", "20", "--port", SimPort(), WriteImage(image)});
    ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image)) << Transcript(child);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, CliStale,
    ::testing::Values(StaleCase{"SyncPair", "54 31"}, StaleCase{"LoneT", "54"},
                      StaleCase{"LateAnswerEndingInT", "00 54"}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// ---- Refusals before anything is sent. ----

struct RefusalCase {
    const char* name;
    std::vector<std::string> args; // $PORT, $IMAGE, $DIR stand for the sim's port, a good image, a directory
    int status;
    // Lines of stderr, in order and next to each other; one ending in '*' is the start of a line.
    std::vector<std::string> lines;
};

class CliRefusal : public CliTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    std::string Expand(const std::string& text)
    {
        std::string expanded = text;
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"$PORT", SimPort()}, {"$IMAGE", imagePath},
              {"$EMPTY", emptyPath}, {"$DIR", scratch.string()}, {"$HUGEHEX", hugePath + ".hex"},
              {"$HUGE", hugePath + ".bin"}, {"$SAMEPORT", SamePortWrittenOtherwise()},
              {"$BADCOUNTER", (scratch / "bad-counter.txt").string()},
              {"$BADSETTINGS", (scratch / "bad.kavo-station").string()}}) {
            for (size_t at; (at = expanded.find(name)) != std::string::npos;)
                expanded.replace(at, name.size(), value);
        }
        return expanded;
    }

    std::string imagePath;
    std::string emptyPath;
    std::string hugePath; // .bin and .hex: 1 GiB each, sparse, made where a case names them

    // The simulator's port as another name for it: "com1" for COM1, "/dir/./port" for "/dir/port".
    static std::string SamePortWrittenOtherwise()
    {
        std::string port = SimPort();
#ifdef _WIN32
        for (char& c : port)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return port;
#else
        return port.substr(0, port.rfind('/')) + "/." + port.substr(port.rfind('/'));
#endif
    }
};

bool LineMatches(const std::string& line, const std::string& wanted)
{
    if (!wanted.empty() && wanted.back() == '*')
        return line.rfind(wanted.substr(0, wanted.size() - 1), 0) == 0;
    return line == wanted;
}

// True when wanted appear as consecutive lines of text.
bool HasLines(const std::string& text, const std::vector<std::string>& wanted)
{
    std::vector<std::string> lines = Lines(text);
    for (size_t first = 0; first + wanted.size() <= lines.size(); ++first) {
        size_t matched = 0;
        while (matched < wanted.size() && LineMatches(lines[first + matched], wanted[matched]))
            ++matched;
        if (matched == wanted.size())
            return true;
    }
    return false;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

TEST_P(CliRefusal, ExitsWithItsStatusAndSaysWhy)
{
    const RefusalCase& param = GetParam();
    imagePath = WriteImage(TestImage(300));
    emptyPath = (scratch / "empty.bin").string();
    WriteWholeFile(emptyPath, {});
    WriteWholeFile((scratch / "bad-counter.txt").string(), {'a', 'b', 'c', '\n'});
    std::string badSettings = "--port " + std::string(SimPort()) + "\n--fast\n";
    WriteWholeFile((scratch / "bad.kavo-station").string(), std::vector<unsigned char>(badSettings.begin(), badSettings.end()));
    hugePath = (scratch / "huge").string();
    for (const std::string& arg : param.args) {
        if (arg.rfind("$HUGE", 0) == 0) {
            std::string path = Expand(arg);
            WriteWholeFile(path, {});
            std::filesystem::resize_file(path, 1ull << 30);
        }
    }
    std::vector<std::string> args;
    for (const std::string& arg : param.args)
        args.push_back(Expand(arg));
    std::vector<std::string> wanted;
    for (const std::string& line : param.lines)
        wanted.push_back(Expand(line));
    // A board that is ready at once: whatever the uploader might wrongly send would be recorded.
    SimCommand("reset");
    Start(args);
    Finish();

    EXPECT_EQ(child.status, param.status) << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, wanted)) << "no stderr lines" << Joined(wanted) << Transcript(child);
    EXPECT_EQ(child.out.find("Reset the board..."), std::string::npos) << Transcript(child);
    EXPECT_TRUE(SimReceived().empty());
}

#ifdef _WIN32
// Not in the device namespace at all (tests/wine.sh maps COM9 to a path nothing makes; the uploader
// checks the namespace before it reads a large image).
constexpr const char* MISSING_PORT = "COM99";
constexpr const char* MISSING_FILE = "C:/no/such/dir/image.bin";
// The system's own texts differ between Windows versions and Wine: only the name is fixed.
constexpr const char* MISSING_PORT_REASON = "kavo-upload: COM99: *";
// The system's own texts, whatever the language of this Windows.
constexpr const char* MISSING_FILE_REASON = "kavo-upload: C:/no/such/dir/image.bin: *";
constexpr const char* DIRECTORY_REASON = "kavo-upload: $DIR: a folder, not a file";
#else
constexpr const char* MISSING_PORT = "/dev/kavo-no-such-port";
constexpr const char* MISSING_FILE = "/no/such/dir/image.bin";
constexpr const char* MISSING_PORT_REASON = "kavo-upload: /dev/kavo-no-such-port: No such file or directory";
constexpr const char* MISSING_FILE_REASON = "kavo-upload: /no/such/dir/image.bin: No such file or directory";
constexpr const char* DIRECTORY_REASON = "kavo-upload: $DIR: Is a directory";
#endif

INSTANTIATE_TEST_SUITE_P(
    Cases, CliRefusal,
    ::testing::Values(
        RefusalCase{"NoFile", {"--port", "$PORT"}, 1, {"kavo-upload: no FILE to upload given", "Usage:*"}},
        RefusalCase{"EmptyFile", {"--port", "$PORT", ""}, 1, {"Usage:*"}},
        RefusalCase{"NoPort", {"$IMAGE"}, 1, {"kavo-upload: no serial port given (--port NAME, or KAVO_PORT)"}},
        RefusalCase{"PortWithoutValue", {"$IMAGE", "--port"}, 1, {"kavo-upload: --port needs a value", "Usage:*"}},
        RefusalCase{"ShortPortWithoutValue", {"$IMAGE", "-p"}, 1, {"kavo-upload: -p needs a value"}},
        RefusalCase{"UnknownOption", {"--port", "$PORT", "--fast", "$IMAGE"}, 1,
                    {"kavo-upload: unknown option --fast"}},
        // A build step that left an empty file: refused, nothing sent.
        RefusalCase{"EmptyImage", {"--port", "$PORT", "$EMPTY"}, 2,
                    {"Can't read from the specified file.", "kavo-upload: $EMPTY: the file is empty"}},
        RefusalCase{"SamePortTwice", {"-p", "$PORT", "-p", "$PORT", "$IMAGE"}, 1,
                    {"kavo-upload: the port $PORT is given twice"}},
        RefusalCase{"SamePortWrittenTwoWays", {"-p", "$PORT", "-p", "$SAMEPORT", "$IMAGE"}, 1,
                    {"kavo-upload: the port $SAMEPORT is given twice (as $PORT)"}},
        RefusalCase{"UnknownKindOfPort", {"--port", "tcp://localhost:2000", "$IMAGE"}, 1,
                    {"kavo-upload: tcp://localhost:2000: no such kind of port; a serial server's port is "
                     "socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (RFC 2217)", "Usage:*"}},
        RefusalCase{"ListingWithAPort", {"-l", "-p", "$PORT"}, 1,
                    {"kavo-upload: --list-ports lists every port of this machine: it takes no --port and no FILE"}},
        RefusalCase{"ValueForASwitch", {"--json=1", "--port", "$PORT", "$IMAGE"}, 1,
                    {"kavo-upload: --json takes no value", "Usage:*"}},
        // A control character in a name cannot split the error line.
        RefusalCase{"NewlineInPortName", {"--port", "no\nport", "$IMAGE"}, 3,
                    {"Can't open the serial port.", "kavo-upload: no\\x0aport: *"}},
        // Short options run together: the refused letter is named, not the word it came in or before.
        RefusalCase{"UnknownLetterFirst", {"-xq", "$IMAGE"}, 1, {"kavo-upload: unknown option -x"}},
        RefusalCase{"UnknownLetterAfterPort", {"-p", "$PORT", "-xq", "$IMAGE"}, 1, {"kavo-upload: unknown option -x"}},
        RefusalCase{"TwoFiles", {"--port", "$PORT", "$IMAGE", "$IMAGE"}, 1, {"Usage:*"}},
        RefusalCase{"BadSyncTimeout", {"--sync-timeout", "soon", "--port", "$PORT", "$IMAGE"}, 1, {"Usage:*"}},
        RefusalCase{"ZeroSyncTimeout", {"--sync-timeout", "0", "--port", "$PORT", "$IMAGE"}, 1, {"Usage:*"}},
        RefusalCase{"NegativeTimeout", {"-t", "-1", "--port", "$PORT", "$IMAGE"}, 1, {"Usage:*"}},
        RefusalCase{"EndlessTimeout", {"--timeout", "inf", "--port", "$PORT", "$IMAGE"}, 1, {"Usage:*"}},
        RefusalCase{"MissingFile", {"--port", "$PORT", MISSING_FILE}, 2,
                    {"Can't read from the specified file.", MISSING_FILE_REASON}},
        RefusalCase{"DirectoryAsFile", {"--port", "$PORT", "$DIR"}, 2,
                    {"Can't read from the specified file.", DIRECTORY_REASON}},
        RefusalCase{"MissingPort", {"--port", MISSING_PORT, "$IMAGE"}, 3,
                    {"Can't open the serial port.", MISSING_PORT_REASON}},
        RefusalCase{"OrdinaryFileAsPort", {"--port", "$IMAGE", "$IMAGE"}, 3,
                    {"Can't open the serial port.", "kavo-upload: $IMAGE: not a serial port (*"}},
        // A station whose log cannot be written stops before its first board, not later.
        RefusalCase{"LogInMissingDirectory", {"--loop", "--log", MISSING_FILE, "--port", "$PORT", "$IMAGE"}, 7,
                    {"Can't open the log.", MISSING_FILE_REASON}},
        RefusalCase{"LogIsADirectory", {"--log", "$DIR", "--port", "$PORT", "$IMAGE"}, 7,
                    {"Can't open the log.", "kavo-upload: $DIR: *"}},
        RefusalCase{"LogOfSeveralPorts", {"--loop", "--log", "$DIR", "-p", "$PORT", "-p", MISSING_PORT, "$IMAGE"}, 7,
                    {"Can't open the log.", "kavo-upload: $DIR: *"}},
        // A raw image is refused from its size, before it is read; a large image is not read at all
        // for a port that is not there.
        RefusalCase{"HugeRawImage", {"--port", "$PORT", "$HUGE"}, 2,
                    {"Can't read from the specified file.",
                     "kavo-upload: $HUGE: the file is 1.0 GiB, more than the limit of 16.0 MiB (--max-size raises the limit)"}},
        RefusalCase{"HugeImageMissingPort", {"--port", MISSING_PORT, "$HUGEHEX"}, 3,
                    {"Can't open the serial port.", MISSING_PORT_REASON}},
        // A station's image and numbering are checked before its port is opened: nothing is sent.
        RefusalCase{"NotTheImageExpected", {"--expect-crc32", "0x12345678", "--port", "$PORT", "$IMAGE"}, 2,
                    {"Not the image expected.", "kavo-upload: $IMAGE: the padded image's CRC-32 is *"}},
        RefusalCase{"SerialOutsideTheImage", {"--serial-at", "0x12a", "--serial-file", "$DIR/serial.txt", "--port", "$PORT", "$IMAGE"}, 2,
                    {"Can't number the boards.",
                     "kavo-upload: the serial number's place, 0x0000012a and 4 bytes on, is not inside the image (0x00000000-0x0000012b)"}},
        RefusalCase{"SerialTooBigForItsSize",
                    {"--serial-at", "0", "--serial-size", "1", "--serial-start", "256", "--serial-file", "$DIR/serial.txt",
                     "--port", "$PORT", "$IMAGE"}, 2,
                    {"Can't number the boards.", "kavo-upload: $DIR/serial.txt: the serial number 256 does not fit in 1 byte"}},
        RefusalCase{"SerialCounterMalformed", {"--serial-at", "0", "--serial-file", "$BADCOUNTER", "--port", "$PORT", "$IMAGE"}, 2,
                    {"Can't number the boards.", "kavo-upload: $BADCOUNTER: not the next serial number in decimal: \"abc\""}},
        RefusalCase{"SerialCounterUnreadable", {"--serial-at", "0", "--serial-file", "$DIR", "--port", "$PORT", "$IMAGE"}, 2,
                    {"Can't number the boards.", "kavo-upload: $DIR: *"}},
        RefusalCase{"SerialWithoutACounter", {"--serial-at", "0", "--port", "$PORT", "$IMAGE"}, 1,
                    {"kavo-upload: serial numbers need both --serial-at and --serial-file", "Usage:*"}},
        RefusalCase{"SettingsFileMissing", {"@$DIR/none.kavo-station"}, 1,
                    {"kavo-upload: the settings file $DIR/none.kavo-station: *"}},
        RefusalCase{"SettingsFileWithAnUnknownOption", {"@$BADSETTINGS", "$IMAGE"}, 1,
                    {"kavo-upload: $BADSETTINGS: line 2: unknown option --fast", "Usage:*"}},
        RefusalCase{"ZeroCount", {"--count", "0", "--port", "$PORT", "$IMAGE"}, 1,
                    {"kavo-upload: --count takes a number of boards greater than 0", "Usage:*"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A second uploader on a port the first one holds is refused with the reason, and the first one is unharmed.
// (Native only: Wine's second open of a pty-backed COM port waits instead of failing.)
TEST_F(CliTest, PortInUseIsRefusedWithTheReason)
{
    std::vector<unsigned char> image = TestImage(500);
    std::string path = WriteImage(image);
    Start({"--port", SimPort(), path});
    ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);

    Child second;
    ASSERT_TRUE(StartChild(g_uploader, {"--port", SimPort(), path}, &second));
    bool ended = WaitForExit(&second, CHILD_LIMIT_MS);
    EndChild(&second);
    ASSERT_TRUE(ended) << Transcript(second);
    EXPECT_EQ(second.status, 3) << Transcript(second);
    std::string reason = std::string("kavo-upload: ") + SimPort() + ": Device or resource busy";
    EXPECT_TRUE(HasLines(second.err, {"Can't open the serial port.", reason})) << Transcript(second);
    // And what holds it: the first uploader, named by its process id.
    EXPECT_NE(second.err.find("kavo-upload: hint: it is held by process "), std::string::npos) << Transcript(second);
    EXPECT_NE(second.err.find(std::to_string(child.pid) + " (kavo-upload)"), std::string::npos) << Transcript(second);

    SimCommand("reset");
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
}

// A port that no group would open for this user names its real owner and group, not this user's:
// the uploader run as nobody against root's 0600 device.
TEST_F(CliTest, APortNoGroupOpensNamesItsOwner)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the uploader as another user";
    std::string port = (scratch / "roots-port").string();
    WriteWholeFile(port, {});
    ASSERT_EQ(chmod(port.c_str(), 0600), 0);
    ASSERT_TRUE(StartChild("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", g_uploader,
                                                 "--port", port, WriteImage(TestImage(100))}, &child));
    Finish();

    EXPECT_EQ(child.status, 3) << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, {"Can't open the serial port.", "kavo-upload: " + port + ": Permission denied",
                                     "kavo-upload: hint: the port's permissions (0600, owner root, group root) do "
                                     "not let this user open it"}))
        << Transcript(child);
}
#endif

// A port that KAVO_PORT names and that will not do is said to come from there.
TEST_F(CliTest, ABadPortFromTheEnvironmentIsSaidToComeFromThere)
{
    struct Case {
        const char* port;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {MISSING_PORT, 3, "kavo-upload: hint: the port is the one KAVO_PORT names in the environment; --port NAME "
                          "gives another"},
        {"tcp://localhost:2000", 1, "kavo-upload: tcp://localhost:2000 (from KAVO_PORT): no such kind of port; *"},
    };
    std::string image = WriteImage(TestImage(100));
    for (const Case& c : cases) {
        SetEnvironment("KAVO_PORT", c.port);
        Child run;
        ASSERT_TRUE(StartChild(g_uploader, {image}, &run));
        SetEnvironment("KAVO_PORT", nullptr);
        bool ended = WaitForExit(&run, CHILD_LIMIT_MS);
        EndChild(&run);
        ASSERT_TRUE(ended) << Transcript(run);
        EXPECT_EQ(run.status, c.status) << Transcript(run);
        EXPECT_TRUE(HasLines(run.err, {c.line})) << c.line << Transcript(run);
    }
}

// ---- Firmware files: exactly what objcopy -O binary makes of them reaches the board. ----

// A line of the fixtures' list (tests/firmware-fixtures.sh): a file and objcopy's binary of it, or a
// broken file and the start of the reason the uploader must give.
struct FirmwareCase {
    bool good;
    std::string name, file, expected;
    std::vector<std::string> options;
};

void PrintTo(const FirmwareCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixtures' folder (KAVO_FIRMWARE_DIR, a Windows path under Wine).
std::string FirmwareDir()
{
    const char* dir = std::getenv("KAVO_FIRMWARE_DIR");
    return dir != nullptr ? dir : "";
}

std::vector<FirmwareCase> FirmwareCases()
{
    std::vector<FirmwareCase> cases;
    std::ifstream list(FirmwareDir() + "/cases");
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string kind;
        FirmwareCase c;
        words >> kind >> c.name >> c.file;
        c.good = kind == "good";
        if (c.good) {
            words >> c.expected;
            for (std::string option; words >> option;)
                c.options.push_back(option);
        } else {
            std::getline(words >> std::ws, c.expected);
        }
        cases.push_back(c);
    }
    return cases;
}

class CliFirmware : public CliTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(CliFirmware, SendsWhatObjcopyMakesOrRefusesBeforeOpeningThePort)
{
    const FirmwareCase& param = GetParam();
    std::string file = FirmwareDir() + "/" + param.file;
    std::vector<std::string> args = param.options;
    args.insert(args.end(), {"--port", SimPort(), file});
    if (!param.good)
        SimCommand("reset"); // a board ready at once: whatever were sent would be recorded
    Start(args);
    if (param.good)
        ResetWhenAsked();
    Finish();

    if (!param.good) {
        EXPECT_EQ(child.status, 2) << Transcript(child);
        EXPECT_TRUE(HasLines(child.err, {"Can't read from the specified file.",
                                         "kavo-upload: " + file + ": " + param.expected + "*"}))
            << Transcript(child);
        EXPECT_TRUE(SimReceived().empty()) << "something was sent";
        return;
    }
    std::string oracle = ReadWholeFile(FirmwareDir() + "/" + param.expected);
    ASSERT_FALSE(oracle.empty()) << param.expected;
    std::vector<unsigned char> wire = WireBytes(std::vector<unsigned char>(oracle.begin(), oracle.end()));
    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(wire.size()), wire) << Transcript(child);
}

INSTANTIATE_TEST_SUITE_P(Files, CliFirmware, ::testing::ValuesIn(FirmwareCases()),
                         [](const ::testing::TestParamInfo<FirmwareCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// --info says what would be sent, with no port: the CRC-32 production lines compare with their records.
TEST_F(CliTest, InfoDescribesTheImageWithoutAPort)
{
    std::string dir = FirmwareDir();
    Start({"--info", dir + "/odd-length.ihx"});
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    std::string oracle = ReadWholeFile(dir + "/odd-length.ihx.oracle");
    std::vector<unsigned char> padded = Padded(std::vector<unsigned char>(oracle.begin(), oracle.end()));
    EXPECT_TRUE(HasLines(child.out, {"format: ihex", "addresses: 0x0800ff00-0x080102e7",
                                     "bytes: 1000 (padded to 1024, 16 blocks)",
                                     "crc32: " + CrcText(padded) + " (of the padded image)"}))
        << Transcript(child);
}

// Intel HEX named .bin goes out as Intel HEX, and the Image line says how its format was told.
TEST_F(CliTest, ARecordFileUnderARawNameIsSaidToBeOne)
{
    std::string file = FirmwareDir() + "/hex-named.bin";
    Start({"--port", SimPort(), file});
    ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    std::vector<std::string> out = Lines(child.out);
    ASSERT_FALSE(out.empty()) << Transcript(child);
    EXPECT_EQ(out[0].rfind("Image: ihex 0x0800ff00-0x080102e7 (1000 bytes, CRC-32 ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find("; Intel HEX by what it holds, whatever its name)"), std::string::npos) << out[0];
    std::string oracle = ReadWholeFile(FirmwareDir() + "/odd-length.ihx.oracle");
    std::vector<unsigned char> wire = WireBytes(std::vector<unsigned char>(oracle.begin(), oracle.end()));
    EXPECT_EQ(SimAwaitReceived(wire.size()), wire);
}

// An ELF image made large by one far section (an AVR's .eeprom) is taken, with a word and the way out.
TEST_F(CliTest, AFarElfSectionIsNamedWithTheWayOut)
{
    Start({"--info", FirmwareDir() + "/eeprom.elf"});
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, "kavo-upload: " + FirmwareDir() + "/eeprom.elf: warning: section .eeprom at "
                                   "0x00810000, far from the rest, makes the image 8.1 MiB: -R .eeprom leaves it out"))
        << Transcript(child);
}

// ---- A block the board disagrees with. ----

class CliChecksum : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(CliChecksum, StopsAfterTheBadBlockWithStatusFour)
{
    const int badBlock = GetParam();
    std::vector<unsigned char> image = TestImage(2000); // 32 blocks, the last one padded
    SimCommand(("bad-checksum " + std::to_string(badBlock)).c_str());
    Start({"--port", SimPort(), WriteImage(image)});
    ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 4) << Transcript(child);
    // The board answers the checksum + 1.
    unsigned expected = BoardChecksum(WireBytes(image), static_cast<size_t>(badBlock));
    std::string detail = "kavo-upload: block " + std::to_string(badBlock) + ": expected " + Hex4(expected) +
                         ", received " + Hex4((expected + 1) & 0xFFFF);
    EXPECT_TRUE(HasLines(child.err, {"Checksum failed - try again", detail})) << detail << Transcript(child);
    EXPECT_EQ(child.out.find("Done."), std::string::npos) << Transcript(child);
    // Exactly the start command and blocks 0 .. badBlock: nothing after the disagreement.
    std::vector<unsigned char> wanted = WireBytes(image, 64 * static_cast<size_t>(badBlock + 1));
    std::vector<unsigned char> received = SimAwaitReceived(wanted.size());
    EXPECT_EQ(received, wanted) << "received " << Describe(received) << ", wanted " << Describe(wanted)
                                << ", first difference at " << FirstDifference(received, wanted);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CliChecksum, ::testing::Values(0, 5, 31));

// ---- A board that never gets in step. ----

struct SyncCase {
    const char* name;
    const char* board; // simulator command before the upload, or null
    bool pressReset;
    const char* limit = "1.5";
    const char* message = "The board did not answer within 1.5 s.";
    double atLeast = 1.5; // seconds from the uploader's launch
};

class CliSyncTimeout : public CliTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(CliSyncTimeout, GivesUpWithStatusFiveAndSendsNothing)
{
    const SyncCase& param = GetParam();
    if (param.board != nullptr)
        SimCommand(param.board);
    // The uploader's clock cannot start before its process does.
    Clock::time_point launched = Clock::now();
    Start({"--sync-timeout", param.limit, "--port", SimPort(), WriteImage(TestImage(500))});
    if (param.pressReset) {
        ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
        SimCommand("reset");
    }
    Finish();
    double waited = std::chrono::duration<double>(Clock::now() - launched).count();

    EXPECT_EQ(child.status, 5) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, param.message)) << Transcript(child);
    // The limit is a promise not to give up sooner.
    EXPECT_GE(waited, param.atLeast) << Transcript(child);
    EXPECT_TRUE(SimReceived().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CliSyncTimeout,
    ::testing::Values(SyncCase{"NeverReset", nullptr, false}, SyncCase{"SilentLoader", "no-announce", true},
                      SyncCase{"DoubledT", "announce 54 54 31", true, "1.5",
                               "The board did not answer within 1.5 s: 3 bytes came, but not its loader's 'T' '1'."},
                      // A board at the wrong baud rate, or running its firmware: what came is said.
                      SyncCase{"Noise", "announce 00 ff 13 e0 32", true, "1.5",
                               "The board did not answer within 1.5 s: 5 bytes came, but not its loader's 'T' '1'."},
                      // Too small to measure is the smallest limit kept, never none at all.
                      SyncCase{"TooSmallToMeasure", nullptr, false, "1e-7", "The board did not answer within 0.01 s.",
                               0.0}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// ---- A board that stops answering mid-transfer. ----

struct SilenceCase {
    const char* name;
    const char* board;      // simulator fault from block 3 on
    size_t receivedAtLeast; // bytes the board has when it falls silent
    const char* reason;     // the second stderr line's start, or null for none
    const char* timeout = "1";
};

class CliAnswerTimeout : public CliTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(CliAnswerTimeout, StopsWithStatusSixNamingTheBlockAndFreesThePort)
{
    const SilenceCase& param = GetParam();
    std::vector<unsigned char> image = TestImage(64 * 10);
    std::vector<unsigned char> wire = WireBytes(image);
    std::string path = WriteImage(image);
    SimCommand(param.board);
    Start({"--timeout", param.timeout, "--port", SimPort(), path});
    ResetWhenAsked();
    ASSERT_TRUE(SimWaitReceived(param.receivedAtLeast, CHILD_LIMIT_MS)) << Transcript(child);
    Clock::time_point silent = Clock::now();
    Finish();
    double waited = std::chrono::duration<double>(Clock::now() - silent).count();

    EXPECT_EQ(child.status, 6) << Transcript(child);
    std::vector<std::string> wanted = {"The board stopped answering at block 3."};
    if (param.reason != nullptr)
        wanted.push_back(std::string("kavo-upload: ") + SimPort() + ": " + param.reason);
    EXPECT_TRUE(HasLines(child.err, wanted)) << Joined(wanted) << Transcript(child);
    EXPECT_LT(waited, 20.0) << "the limit only catches a hang" << Transcript(child);
    std::vector<unsigned char> received = SimReceived();
    EXPECT_LE(received.size(), 2u + 64 * 4) << "nothing after the unanswered block";
    EXPECT_EQ(FirstDifference(received, wire), received.size()) << "not a prefix of the image";

    // The port was closed (and its exclusive use given back): the next upload goes through.
    SimDefaults();
    ExpectAnotherUploadSucceeds(path, image);
}

#ifdef _WIN32
// Wine's texts for a failing port are its own; the block number is what matters there.
constexpr const char* HANGUP_REASON = nullptr;
#else
constexpr const char* HANGUP_REASON = "the line hung up (*";
#endif

INSTANTIATE_TEST_SUITE_P(
    Boards, CliAnswerTimeout,
    ::testing::Values(SilenceCase{"SilentBlock", "silent-block 3", 2 + 64 * 4, nullptr},
                      SilenceCase{"HungUp", "hangup-block 3", 2 + 64 * 3 + 32, HANGUP_REASON},
                      // A closed line is final: no limit has to run out first.
                      SilenceCase{"HungUpWithoutLimit", "hangup-block 3", 2 + 64 * 3 + 32, HANGUP_REASON, "0"}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

// A line that hangs up while the board is awaited (an adapter pulled, the board's side gone) ends the
// upload at once, with nothing sent; the port is free again afterwards.
TEST_F(CliTest, AHangUpWhileTheBoardIsAwaitedEndsAtOnce)
{
    std::vector<unsigned char> image = TestImage(300);
    std::string path = WriteImage(image);
    Start({"--timeout", "0", "--port", SimPort(), path});
    ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
    SimCommand("hangup");
    Finish();

    EXPECT_EQ(child.status, 3) << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, {"The port closed before the board answered.",
                                     std::string("kavo-upload: ") + SimPort() + ": *"}))
        << Transcript(child);
    EXPECT_TRUE(SimReceived().empty());
    ExpectAnotherUploadSucceeds(path, image);
}

// ---- What --trace and --json show. ----

// --trace lines: "   123.456 ms > 48 01"; bytes in hex after the direction.
struct TraceLine {
    double ms;
    char direction;
    std::vector<unsigned char> bytes;
};

std::vector<TraceLine> ParseTrace(const std::string& text)
{
    std::vector<TraceLine> trace;
    for (const std::string& line : Lines(text)) {
        TraceLine entry{};
        int used = 0;
        if (std::sscanf(line.c_str(), "%lf ms %c%n", &entry.ms, &entry.direction, &used) != 2)
            continue;
        unsigned value = 0;
        int more = 0;
        for (const char* at = line.c_str() + used; std::sscanf(at, " %2x%n", &value, &more) == 1; at += more)
            entry.bytes.push_back(static_cast<unsigned char>(value));
        trace.push_back(entry);
    }
    return trace;
}

// Noise from a board at the wrong baud rate shows while the uploader still waits, not once it gives up.
TEST_F(CliTest, TraceShowsBytesAsTheyCome)
{
    SimCommand("announce 00 ff 13 e0 32");
    Start({"--trace", "--sync-timeout", "60", "--port", SimPort(), WriteImage(TestImage(100))});
    ResetWhenAsked();
    EXPECT_TRUE(WaitForText(&child, "< 00 ff 13 e0 32", CHILD_LIMIT_MS)) << Transcript(child);
    EXPECT_TRUE(child.running) << Transcript(child);
}

TEST_F(CliTest, TraceShowsEveryByteOneLinePerBlockAndReply)
{
    std::vector<unsigned char> image = TestImage(64 * 5 - 10);
    std::vector<unsigned char> wire = WireBytes(image);
    Start({"--trace", "--port", SimPort(), WriteImage(image)});
    ResetWhenAsked();
    Finish();
    ASSERT_EQ(child.status, 0) << Transcript(child);

    // Sync pair, start command, then each block and its reply.
    std::vector<TraceLine> trace = ParseTrace(child.err);
    ASSERT_EQ(trace.size(), 2u + 2 * 5) << Transcript(child);
    EXPECT_EQ(trace[0].direction, '<');
    EXPECT_EQ(trace[0].bytes, (std::vector<unsigned char>{0x54, 0x31}));
    std::vector<unsigned char> sent;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (i < 1)
            continue;
        EXPECT_GE(trace[i].ms, trace[i - 1].ms) << "line " << i;
        bool reply = i >= 2 && i % 2 == 1;
        EXPECT_EQ(trace[i].direction, reply ? '<' : '>') << "line " << i;
        if (reply) {
            size_t block = (i - 2) / 2;
            unsigned sum = BoardChecksum(wire, block);
            EXPECT_EQ(trace[i].bytes, (std::vector<unsigned char>{static_cast<unsigned char>(sum & 0xFF),
                                                                   static_cast<unsigned char>(sum >> 8)}))
                << "reply to block " << block;
        } else {
            EXPECT_EQ(trace[i].bytes.size(), i == 1 ? 2u : 64u) << "line " << i;
            sent.insert(sent.end(), trace[i].bytes.begin(), trace[i].bytes.end());
        }
    }
    // Byte for byte what the board received, in order.
    EXPECT_EQ(sent, SimAwaitReceived(sent.size()));
    EXPECT_EQ(sent, wire);
}

struct JsonCase {
    const char* name;
    const char* board; // simulator command before the upload, or null
    const char* port;  // null: the simulator's
    const char* outcome;
    int status;
    int block; // -1: none in the object
};

class CliJson : public CliTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(CliJson, PrintsOneObjectWithTheResult)
{
    const JsonCase& param = GetParam();
    std::vector<unsigned char> image = TestImage(64 * 6 - 1);
    std::vector<unsigned char> wire = WireBytes(image);
    std::string path = WriteImage(image);
    if (param.board != nullptr)
        SimCommand(param.board);
    std::string port = param.port != nullptr ? param.port : SimPort();
    Start({"--json", "-t", "1", "--port", port, path});
    if (param.port == nullptr)
        ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, param.status) << Transcript(child);
    std::vector<std::string> out = Lines(child.out);
    ASSERT_EQ(out.size(), 1u) << "stdout carries the object only" << Transcript(child);
    nlohmann::json result = nlohmann::json::parse(out[0], nullptr, false);
    ASSERT_TRUE(result.is_object()) << out[0];
    EXPECT_EQ(result.value("port", ""), port) << out[0];
    EXPECT_EQ(result.value("file", ""), path) << out[0];
    EXPECT_EQ(result.value("outcome", ""), param.outcome) << out[0];
    EXPECT_EQ(result.value("status", -1), param.status) << out[0];
    EXPECT_TRUE(result["seconds"].is_number()) << out[0];
    if (param.status != 2) {
        EXPECT_EQ(result.value("bytes", -1), 64 * 6) << out[0];
        EXPECT_EQ(result.value("blocks", -1), 6) << out[0];
    }
    if (param.block < 0) {
        EXPECT_FALSE(result.contains("block")) << out[0];
    } else {
        EXPECT_EQ(result.value("block", -1), param.block) << out[0];
    }
    if (param.status == 4) {
        unsigned sum = BoardChecksum(wire, static_cast<size_t>(param.block));
        EXPECT_EQ(result.value("expected", -1), static_cast<int>(sum)) << out[0];
        EXPECT_EQ(result.value("received", -1), static_cast<int>((sum + 1) & 0xFFFF)) << out[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CliJson,
    ::testing::Values(JsonCase{"Done", nullptr, nullptr, "done", 0, -1},
                      JsonCase{"Checksum", "bad-checksum 2", nullptr, "checksum", 4, 2},
                      JsonCase{"Timeout", "silent-block 4", nullptr, "timeout", 6, 4},
                      JsonCase{"Port", nullptr, MISSING_PORT, "port", 3, -1}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

// A station whose port cannot be taken at its start gives its result as a single upload does.
TEST_F(CliTest, AStationWhosePortCannotBeTakenGivesItsResult)
{
    std::string path = WriteImage(TestImage(100));
    Start({"--loop", "--json", "--port", MISSING_PORT, path});
    Finish();

    EXPECT_EQ(child.status, 3) << Transcript(child);
    std::vector<std::string> out = Lines(child.out);
    ASSERT_EQ(out.size(), 1u) << Transcript(child);
    nlohmann::json result = nlohmann::json::parse(out[0], nullptr, false);
    EXPECT_EQ(result.value("outcome", ""), "port") << out[0];
    EXPECT_EQ(result.value("port", ""), MISSING_PORT) << out[0];
    EXPECT_FALSE(result.contains("board")) << "not a board of the session: " << out[0];
}

// ---- Several ports at once. ----

// One port missing beside a good one: each has its own outcome, and the status is the failing port's.
TEST_F(CliTest, SeveralPortsEndApartWithASummary)
{
    std::vector<unsigned char> image = TestImage(64 * 3 + 7);
    Start({"-p", SimPort(), "-p", MISSING_PORT, WriteImage(image)});
    ASSERT_TRUE(WaitForText(&child, (std::string(SimPort()) + ": Reset the board...").c_str(), CHILD_LIMIT_MS))
        << Transcript(child);
    SimCommand("reset");
    Finish();

    EXPECT_EQ(child.status, 3) << Transcript(child);
    EXPECT_TRUE(HasLines(child.out, {std::string(SimPort()) + ": done", std::string(MISSING_PORT) + ": port (exit 3)"}))
        << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, {std::string(MISSING_PORT) + ": Can't open the serial port."}))
        << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
}

TEST_F(CliTest, SeveralPortsPrintOneObjectEach)
{
    std::vector<unsigned char> image = TestImage(64 * 2);
    Start({"--json", "-p", SimPort(), "-p", MISSING_PORT, WriteImage(image)});
    ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 3) << Transcript(child);
    std::map<std::string, std::string> outcomes;
    for (const std::string& line : Lines(child.out)) {
        nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(result.is_object()) << line << Transcript(child);
        outcomes[result.value("port", "")] = result.value("outcome", "");
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{SimPort(), "done"}, {MISSING_PORT, "port"}}))
        << Transcript(child);
}

// A killed parent cannot pass a stop on: its children stop by themselves and free the port.
TEST_F(CliTest, ChildrenStopWhenTheirParentIsKilled)
{
    std::vector<unsigned char> image = TestImage(64 * 2);
    std::string path = WriteImage(image);
    Start({"-p", SimPort(), "-p", MISSING_PORT, path});
    ASSERT_TRUE(WaitForText(&child, (std::string(SimPort()) + ": Reset the board...").c_str(), CHILD_LIMIT_MS))
        << Transcript(child);
    KillChild(&child);
    ASSERT_TRUE(WaitUntil([&] { return ErrorStreamEnded(&child); }, CHILD_LIMIT_MS)) << "a child outlived its parent" << Transcript(child);
    ExpectAnotherUploadSucceeds(path, image);
}

#if defined(_WIN32) && !defined(_WIN64)
// A record file too large for a 32-bit process's memory is refused as such, before the port is
// opened: not ended by the allocator with a status that reads as the port's.
TEST_F(CliTest, ARecordFileTooLargeForMemoryIsSaidToBe)
{
    std::string path = (scratch / "huge.hex").string();
    WriteWholeFile(path, {});
    std::filesystem::resize_file(path, 1ull << 30);
    Start({"--port", SimPort(), path});
    Finish();

    EXPECT_EQ(child.status, 2) << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, {"Out of memory for data.", "kavo-upload: " + path + ": no memory for it"}))
        << Transcript(child);
    EXPECT_TRUE(SimReceived().empty());
}
#endif

#ifdef _WIN32
// COM1 through the device namespace, as COM10 and up need it, is taken as given.
TEST_F(CliTest, PrefixedPortNameIsUsedAsGiven)
{
    std::vector<unsigned char> image = TestImage(500);
    Start({"--port", std::string("\\\\.\\") + SimPort(), WriteImage(image)});
    ResetWhenAsked();
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
}
#else
// Three boards of tests/with-sim.sh --boards 3 (the ctest entry kavo-cli-boards-test).
class CliBoards : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        for (int board = 2; board <= BOARDS; ++board)
            SimDefaults(board);
    }

    // Every board's port after options, with missing (when given) just before the last one.
    void StartAll(const std::string& path, const char* missing = nullptr, std::vector<std::string> options = {})
    {
        std::vector<std::string> args = std::move(options);
        for (int board = 1; board <= BOARDS; ++board) {
            if (board == BOARDS && missing != nullptr)
                args.insert(args.end(), {"--port", missing});
            args.insert(args.end(), {"--port", SimPort(board)});
        }
        args.push_back(path);
        Start(args);
    }

    // Each board is reset when its own line asks for it, after done good boards of its own.
    void ResetEachWhenAsked(int done = 0)
    {
        for (int board = 1; board <= BOARDS; ++board) {
            std::string prompt = std::string(SimPort(board)) + ": " + PromptFor(done, 0);
            ASSERT_TRUE(WaitForText(&child, prompt.c_str(), CHILD_LIMIT_MS)) << prompt << Transcript(child);
            SimCommand("reset", board);
        }
    }

    static constexpr int BOARDS = 3;
};

TEST_F(CliBoards, EachBoardGetsTheWholeImageAndTheFirstFailingPortSetsTheStatus)
{
    std::vector<unsigned char> image = TestImage(64 * 8 - 5);
    std::vector<unsigned char> wire = WireBytes(image);
    SimCommand("bad-checksum 4", 2);
    // The missing port fails first in time, but board 2 comes first on the command line.
    StartAll(WriteImage(image), MISSING_PORT);
    ResetEachWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 4) << Transcript(child);
    std::string second = SimPort(2);
    EXPECT_TRUE(HasLines(child.out, {std::string(SimPort(1)) + ": done", second + ": checksum (exit 4)",
                                     std::string(MISSING_PORT) + ": port (exit 3)",
                                     std::string(SimPort(3)) + ": done"}))
        << Transcript(child);
    unsigned sum = BoardChecksum(wire, 4);
    EXPECT_TRUE(HasLines(child.err, {second + ": Checksum failed - try again",
                                     second + ": block 4: expected " + Hex4(sum) + ", received " + Hex4(sum + 1)}))
        << Transcript(child);
    std::vector<unsigned char> upToBad(wire.begin(), wire.begin() + 2 + 64 * 5);
    EXPECT_EQ(SimAwaitReceived(wire.size(), 1), wire);
    EXPECT_EQ(SimAwaitReceived(upToBad.size(), 2), upToBad);
    EXPECT_EQ(SimAwaitReceived(wire.size(), 3), wire);
}

// Every port loops on its own and all append to one log: whole lines, every board once.
TEST_F(CliBoards, StationsOnEveryPortShareOneLog)
{
    std::vector<unsigned char> image = TestImage(64 * 6);
    std::string log = (scratch / "station.log").string();
    StartAll(WriteImage(image), nullptr, {"--json", "--count", "2", "--log", log});
    for (int done = 0; done < 2; ++done)
        ASSERT_NO_FATAL_FAILURE(ResetEachWhenAsked(done));
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    std::map<std::string, std::vector<int>> logged;
    for (const nlohmann::json& record : LogRecords(log))
        logged[record.value("port", "")].push_back(record.value("board", 0));
    std::map<std::string, std::vector<int>> printed;
    for (const std::string& line : Lines(child.out)) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line << Transcript(child);
        printed[record.value("port", "")].push_back(record.value("board", 0));
    }
    std::map<std::string, std::vector<int>> wanted;
    std::vector<unsigned char> twice = WireBytes(image);
    twice.insert(twice.end(), twice.begin(), twice.end());
    for (int board = 1; board <= BOARDS; ++board) {
        wanted[SimPort(board)] = {1, 2};
        EXPECT_EQ(SimAwaitReceived(twice.size(), board), twice) << SimPort(board);
    }
    EXPECT_EQ(logged, wanted) << ReadWholeFile(log);
    EXPECT_EQ(printed, wanted) << Transcript(child);
}

// Ctrl-C while every station waits for its next board ends the session cleanly, with each port's summary.
TEST_F(CliBoards, CtrlCWhileEveryStationWaitsEndsWithTheSummaries)
{
    std::vector<unsigned char> image = TestImage(64 * 3);
    SimCommand("bad-checksum 1", 2);
    StartAll(WriteImage(image), nullptr, {"--loop"});
    ResetEachWhenAsked();
    for (int board = 1; board <= BOARDS; ++board) {
        std::string prompt = std::string(SimPort(board)) + ": " + PromptFor(board == 2 ? 0 : 1, board == 2 ? 1 : 0);
        ASSERT_TRUE(WaitForText(&child, prompt.c_str(), CHILD_LIMIT_MS)) << prompt << Transcript(child);
    }
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    Finish();

    // The second port's failed board sets the status; nothing was aborted.
    EXPECT_EQ(child.status, 4) << Transcript(child);
    EXPECT_EQ(child.err.find("Aborted!"), std::string::npos) << Transcript(child);
    std::string second = SimPort(2);
    EXPECT_TRUE(HasLines(child.out, {std::string(SimPort(1)) + ": 1 done, 0 failed in *",
                                     second + ": 0 done, 1 failed in *", std::string(SimPort(3)) + ": 1 done, 0 failed in *"}))
        << Transcript(child);
}

TEST_F(CliBoards, CtrlCStopsEveryBoard)
{
    std::vector<unsigned char> image = TestImage(64 * 300);
    std::vector<unsigned char> wire = WireBytes(image);
    for (int board = 1; board <= BOARDS; ++board)
        SimCommand("delay 20", board); // about 6 s for the whole image
    StartAll(WriteImage(image));
    ResetEachWhenAsked();
    for (int board = 1; board <= BOARDS; ++board)
        ASSERT_TRUE(SimWaitReceived(2 + 64 * 3, CHILD_LIMIT_MS, board)) << "board " << board << Transcript(child);
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    Finish();

    EXPECT_EQ(child.status, 130) << Transcript(child);
    for (int board = 1; board <= BOARDS; ++board) {
        std::string port = SimPort(board);
        EXPECT_TRUE(HasLines(child.err, {port + ": Stopping..."})) << port << Transcript(child);
        EXPECT_TRUE(HasLines(child.err, {port + ": Aborted!"})) << port << Transcript(child);
        EXPECT_TRUE(HasLines(child.out, {port + ": interrupted (exit 130)"})) << port << Transcript(child);
        std::vector<unsigned char> received = SimReceived(board);
        EXPECT_LT(received.size(), wire.size()) << port;
        EXPECT_EQ(FirstDifference(received, wire), received.size()) << port << ": not a prefix of the image";
    }
}
#endif

// ---- A production station. ----

class CliStation : public CliTest {
protected:
    // Waits until the station asks for the board after done and failed ones, by when every one of
    // them is in the log; gives the board its fault (if any) and resets it.
    void NextBoard(int done, int failed, const char* fault = nullptr)
    {
        ASSERT_TRUE(WaitForText(&child, PromptFor(done, failed).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
        EXPECT_EQ(LogRecords(LogPath()).size(), static_cast<size_t>(done + failed)) << Transcript(child);
        if (fault != nullptr)
            SimCommand(fault);
        SimCommand("reset");
    }

    std::string LogPath() const { return (scratch / "station.log").string(); }
};

struct StationBoard {
    const char* fault; // sim command before its reset, or null
    const char* outcome;
    size_t blocksSent;
};

// Five boards, two of them bad: each failure is shown, logged and followed by the next board; the
// third good board ends the session (--count 3) with the first failure's status.
TEST_F(CliStation, GoesOnAfterFailedBoardsAndLogsEveryBoardBeforeAskingForTheNext)
{
    const StationBoard boards[] = {{nullptr, "done", 5},
                                   {"bad-checksum 2", "checksum", 3},
                                   {"bad-checksum -1", "done", 5},
                                   {"silent-block 1", "timeout", 2},
                                   {"silent-block -1", "done", 5}};
    std::vector<unsigned char> image = TestImage(64 * 4 + 3);
    Start({"--count", "3", "--timeout", "1", "--log", LogPath(), "--port", SimPort(), WriteImage(image)});
    int done = 0;
    int failed = 0;
    std::vector<unsigned char> wire; // every board's sync and blocks, one board after the other
    for (const StationBoard& board : boards) {
        NextBoard(done, failed, board.fault);
        std::vector<unsigned char> sent = WireBytes(image, 64 * board.blocksSent);
        wire.insert(wire.end(), sent.begin(), sent.end());
        (std::string(board.outcome) == "done" ? done : failed) += 1;
    }
    Finish();

    EXPECT_EQ(child.status, 4) << Transcript(child);
    EXPECT_TRUE(HasLines(child.out, {"Session: 3 done, 2 failed in *"})) << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, {"The board stopped answering at block 1."})) << Transcript(child);
    // Every board's progress from its start: the later boards' as the first's.
    std::vector<std::string> out = Lines(child.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), "Sending 320 bytes (5 blocks)"), 5) << Transcript(child);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& line) { return line.rfind("100%", 0) == 0; }), 3)
        << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(wire.size()), wire);
    std::vector<nlohmann::json> records = LogRecords(LogPath());
    ASSERT_EQ(records.size(), 5u) << ReadWholeFile(LogPath());
    for (size_t k = 0; k < records.size(); ++k) {
        const nlohmann::json& record = records[k];
        EXPECT_EQ(record.value("board", 0), static_cast<int>(k + 1)) << record;
        EXPECT_EQ(record.value("outcome", ""), boards[k].outcome) << record;
        EXPECT_EQ(record.value("port", ""), SimPort()) << record;
        EXPECT_EQ(record.value("crc32", ""), CrcText(Padded(image))) << record;
        EXPECT_EQ(record.value("bytes", 0), 64 * 5) << record;
        std::string time = record.value("time", "");
        EXPECT_TRUE(time.size() == 24 && time[10] == 'T' && time.back() == 'Z') << record;
    }
    unsigned sum = BoardChecksum(WireBytes(image), 2);
    EXPECT_EQ(records[1].value("status", 0), 4);
    EXPECT_EQ(records[1].value("block", -1), 2);
    EXPECT_EQ(records[1].value("expected", 0u), sum);
    EXPECT_EQ(records[1].value("received", 0u), (sum + 1) & 0xFFFF);
    EXPECT_EQ(records[3].value("status", 0), 6);
    EXPECT_EQ(records[3].value("block", -1), 1);
}

// A port that hangs up while a station waits for its next board ends that port's session with status 3:
// not a clean end with the boards so far.
TEST_F(CliStation, AHangUpWhileWaitingEndsTheSessionWithStatusThree)
{
    std::vector<unsigned char> image = TestImage(64 * 3);
    Start({"--loop", "--log", LogPath(), "--port", SimPort(), WriteImage(image)});
    NextBoard(0, 0);
    ASSERT_TRUE(WaitForText(&child, PromptFor(1, 0).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    SimCommand("hangup");
    Finish();

    EXPECT_EQ(child.status, 3) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, "The port closed before the board answered.")) << Transcript(child);
    EXPECT_TRUE(HasLines(child.out, {"Session: 1 done, 0 failed in *"})) << Transcript(child);
    EXPECT_EQ(LogRecords(LogPath()).size(), 1u) << ReadWholeFile(LogPath());
}

#ifndef _WIN32
// With stdout and stderr on one pipe (2>&1 into a slow reader: a service's journal, a pager), what went
// wrong with a board comes before the prompt for the next one, its trace and all.
TEST_F(CliStation, OnOnePipeEachBoardsLinesComeBeforeTheNextPrompt)
{
    const int boards = 3;
    const char* slowReader = "exec \"$0\" \"$@\" 2>&1 | while IFS= read -r line; do printf '%s\\n' \"$line\"; done";
    std::vector<std::string> args = {"-c", slowReader, g_uploader, "--trace", "--count", "1", "--port", SimPort(),
                                      WriteImage(TestImage(64 * 400))};
    ASSERT_TRUE(StartChild("/bin/sh", args, &child));
    SimCommand("bad-checksum 399");
    for (int failed = 0; failed < boards; ++failed) {
        ASSERT_TRUE(WaitForText(&child, PromptFor(0, failed).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
        SimCommand("reset");
    }
    ASSERT_TRUE(WaitForText(&child, PromptFor(0, boards).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    SimCommand("bad-checksum -1");
    SimCommand("reset"); // a good board ends the session (--count 1)
    Finish();
    EXPECT_EQ(child.status, 0) << "the reader's status" << Transcript(child);

    size_t at = 0;
    for (int failed = 1; failed <= boards; ++failed) {
        size_t failure = child.out.find("Checksum failed - try again", at);
        size_t detail = child.out.find("kavo-upload: block 399: expected ", at);
        size_t prompt = child.out.find(PromptFor(0, failed), at);
        ASSERT_NE(prompt, std::string::npos) << Transcript(child);
        EXPECT_LT(failure, prompt) << "board " << failed << Transcript(child);
        EXPECT_LT(detail, prompt) << "board " << failed << Transcript(child);
        at = prompt;
    }
}
#endif

// A log removed, or renamed as log rotation does, between two boards: the next board's line goes into
// a new log at the path, and the station says so; the old file keeps what it had.
class CliLogMoved : public CliStation, public ::testing::WithParamInterface<bool> {};

TEST_P(CliLogMoved, TheNextBoardBeginsANewLogAtThePath)
{
    bool renamed = GetParam();
    std::string rotated = LogPath() + ".1";
    Start({"--count", "2", "--log", LogPath(), "--port", SimPort(), WriteImage(TestImage(64 * 2))});
    NextBoard(0, 0);
    ASSERT_TRUE(WaitForText(&child, PromptFor(1, 0).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    if (renamed)
        std::filesystem::rename(LogPath(), rotated);
    else
        std::filesystem::remove(LogPath());
    ASSERT_FALSE(std::filesystem::exists(LogPath()));
    SimCommand("reset");
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, "kavo-upload: " + LogPath() + ": the log was moved or removed; a new one is begun"))
        << Transcript(child);
    std::vector<nlohmann::json> records = LogRecords(LogPath());
    ASSERT_EQ(records.size(), 1u) << ReadWholeFile(LogPath());
    EXPECT_EQ(records[0].value("board", 0), 2) << records[0];
    if (renamed) {
        std::vector<nlohmann::json> old = LogRecords(rotated);
        ASSERT_EQ(old.size(), 1u) << ReadWholeFile(rotated);
        EXPECT_EQ(old[0].value("board", 0), 1) << old[0];
    }
}

// Wine keeps a file that one process removes while another has it open until that one closes it, and
// tells neither: under Wine only a rotation can be seen (on Windows a removed log cannot be opened
// again by its path while it is open, which the station takes as removed).
#ifdef _WIN32
const bool LOG_MOVES[] = {true};
#else
const bool LOG_MOVES[] = {false, true};
#endif
INSTANTIATE_TEST_SUITE_P(Ways, CliLogMoved, ::testing::ValuesIn(LOG_MOVES),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Renamed" : "Removed");
                         });

#ifndef _WIN32
// A log on a disk that fills up: the line that does not fit is taken back whole, so the log holds whole
// lines only, and the station stops with status 7. The disk is a tmpfs of one page, mounted in a
// mount namespace of the uploader's own (so the test needs no privileges and leaves nothing mounted).
TEST_F(CliStation, AFullDiskLeavesWholeLinesOnly)
{
    // A long file name makes long lines: a few boards fill the page.
    std::string image = (scratch / (std::string(150, 'x') + ".bin")).string();
    ASSERT_TRUE(WriteWholeFile(image, TestImage(64)));
    std::string copy = LogPath();
    std::string script = "d=$(mktemp -d) && mount -t tmpfs -o size=4k tmpfs \"$d\" || exit 99; "
                         "\"$0\" --log \"$d/station.log\" \"$@\"; status=$?; cp \"$d/station.log\" \"$KAVO_LOG_COPY\"; "
                         "exit $status";
    std::vector<std::string> args = {"--mount", "sh", "-c", script, g_uploader, "--loop", "--port", SimPort(), image};
    if (geteuid() != 0)
        args.insert(args.begin(), {"--user", "--map-root-user"});
    SetEnvironment("KAVO_LOG_COPY", copy.c_str());
    ASSERT_TRUE(StartChild("/usr/bin/unshare", args, &child));
    SetEnvironment("KAVO_LOG_COPY", nullptr);
    int boards = 0;
    ASSERT_TRUE(WaitForOutput(&child, [&] {
        if (child.out.find(PromptFor(boards, 0)) != std::string::npos) {
            SimCommand("reset");
            ++boards;
        }
        return !child.running;
    }, CHILD_LIMIT_MS)) << Transcript(child);

    ASSERT_NE(child.status, 99) << "cannot mount a tmpfs" << Transcript(child);
    EXPECT_EQ(child.status, 7) << Transcript(child);
    EXPECT_TRUE(HasLines(child.err, {"Can't write the log; the station stops.", "kavo-upload: *"})) << Transcript(child);
    EXPECT_NE(child.err.find("/station.log: No space left on device"), std::string::npos) << Transcript(child);
    std::vector<nlohmann::json> records = LogRecords(copy); // and no part of a line at its end
    EXPECT_GE(records.size(), 2u) << ReadWholeFile(copy);
    EXPECT_EQ(records.size(), static_cast<size_t>(boards - 1)) << "every board but the last is logged"
                                                                << ReadWholeFile(copy);
}
#endif

// A kill between two log lines, or in the middle of one, never leaves part of a line: every board
// that ended is there, and the one in progress is not.
TEST_F(CliStation, KillLeavesEveryFinishedBoardInTheLog)
{
    std::vector<unsigned char> image = TestImage(64 * 20);
    Start({"--loop", "--timeout", "0", "--log", LogPath(), "--port", SimPort(), WriteImage(image)});
    NextBoard(0, 0);
    NextBoard(1, 0);
    NextBoard(2, 0, "silent-block 10"); // the third board hangs there for good
    ASSERT_TRUE(SimWaitReceived(2 * WireBytes(image).size() + 2 + 64 * 11, CHILD_LIMIT_MS)) << Transcript(child);
    KillChild(&child);
    Finish();

    std::vector<nlohmann::json> records = LogRecords(LogPath());
    ASSERT_EQ(records.size(), 2u) << ReadWholeFile(LogPath());
    EXPECT_EQ(records[0].value("outcome", ""), "done");
    EXPECT_EQ(records[1].value("board", 0), 2);
}

// ---- Serial numbers, the right image, and settings files. ----

// The image with number written at offset as the station writes it: size bytes, little- or big-endian,
// or decimal digits padded with zeros. Worked out here apart from the uploader.
std::vector<unsigned char> Numbered(std::vector<unsigned char> image, size_t offset, uint64_t number, int size,
                                    const std::string& format)
{
    for (int i = 0; i < size; ++i) {
        size_t at = offset + static_cast<size_t>(format == "le" ? i : size - 1 - i);
        image[at] = static_cast<unsigned char>(format == "ascii" ? '0' + number % 10 : number & 0xFF);
        number = format == "ascii" ? number / 10 : number >> 8;
    }
    return image;
}

// The bytes board k of a station got: its share of the board's record, one board after another.
std::vector<unsigned char> BoardBytes(const std::vector<unsigned char>& received, size_t wireSize, size_t k)
{
    if (received.size() < (k + 1) * wireSize)
        return {};
    return std::vector<unsigned char>(received.begin() + static_cast<std::ptrdiff_t>(k * wireSize),
                                      received.begin() + static_cast<std::ptrdiff_t>((k + 1) * wireSize));
}

class CliSerial : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        for (int board = 2; board <= SimBoards(); ++board)
            SimDefaults(board);
    }

    std::string CounterPath() const { return (scratch / "serial.txt").string(); }
    std::string LogPath() const { return (scratch / "station.log").string(); }

    // Resets each port's board whenever its line asks for one, until the uploader ends; prefixed:
    // the ports' lines carry their names (several ports in one run).
    void ResetEveryBoardUntilTheEnd(Child* run, const std::vector<int>& boards, bool prefixed)
    {
        std::map<int, size_t> reset;
        ASSERT_TRUE(WaitForOutput(run, [&] {
            for (int board : boards) {
                std::string asked = (prefixed ? std::string(SimPort(board)) + ": " : "") + "Reset the";
                size_t seen = 0;
                for (size_t at = run->out.find(asked); at != std::string::npos; at = run->out.find(asked, at + 1))
                    ++seen;
                for (; reset[board] < seen; ++reset[board])
                    SimCommand("reset", board);
            }
            return !run->running;
        }, CHILD_LIMIT_MS)) << Transcript(*run);
    }

    // Every board's number in the log, in the order the lines were written.
    std::vector<uint64_t> LoggedSerials()
    {
        std::vector<uint64_t> serials;
        for (const nlohmann::json& record : LogRecords(LogPath()))
            serials.push_back(record.value("serial", uint64_t{0}));
        return serials;
    }
};

struct SerialFormatCase {
    const char* name;
    int size;
    const char* format;
    size_t offset;
};

class CliSerialFormat : public CliSerial, public ::testing::WithParamInterface<SerialFormatCase> {};

// Three boards, each with its own number in the chosen form at the chosen place, each in its record
// with the CRC-32 of what it got; the counter holds the next number after the session.
TEST_P(CliSerialFormat, EachBoardGetsItsOwnNumber)
{
    const SerialFormatCase& param = GetParam();
    std::vector<unsigned char> image = TestImage(64 * 3 - 5);
    Start({"--count", "3", "--serial-at", std::to_string(param.offset), "--serial-size", std::to_string(param.size),
           "--serial-format", param.format, "--serial-file", CounterPath(), "--serial-start", "97", "--log", LogPath(),
           "--port", SimPort(), WriteImage(image)});
    ResetEveryBoardUntilTheEnd(&child, {1}, false);

    EXPECT_EQ(child.status, 0) << Transcript(child);
    size_t wireSize = WireBytes(image).size();
    std::vector<unsigned char> received = SimAwaitReceived(3 * wireSize);
    std::vector<nlohmann::json> records = LogRecords(LogPath());
    ASSERT_EQ(records.size(), 3u) << ReadWholeFile(LogPath());
    for (size_t k = 0; k < 3; ++k) {
        std::vector<unsigned char> board = Numbered(Padded(image), param.offset, 97 + k, param.size, param.format);
        EXPECT_EQ(BoardBytes(received, wireSize, k), WireBytes(board)) << "board " << k;
        EXPECT_EQ(records[k].value("serial", uint64_t{0}), 97 + k) << records[k];
        EXPECT_EQ(records[k].value("board_crc32", ""), CrcText(board)) << records[k];
        EXPECT_EQ(records[k].value("crc32", ""), CrcText(Padded(image))) << records[k];
        EXPECT_EQ(records[k].value("version", ""), KAVO_VERSION) << records[k];
        EXPECT_EQ(records[k].value("session", ""), records[0].value("session", "-")) << records[k];
        EXPECT_FALSE(records[k].value("station", "").empty()) << records[k];
        EXPECT_LE(records[k].value("started", "~"), records[k].value("time", "")) << records[k];
    }
    EXPECT_EQ(ReadWholeFile(CounterPath()), "100\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CliSerialFormat,
    ::testing::Values(SerialFormatCase{"FourBytesLittleEndianAtTheStart", 4, "le", 0},
                      SerialFormatCase{"TwoBytesBigEndianInTheMiddle", 2, "be", 100},
                      SerialFormatCase{"EightDigitsAtTheEnd", 8, "ascii", 64 * 3 - 5 - 8}),
    [](const ::testing::TestParamInfo<SerialFormatCase>& info) { return std::string(info.param.name); });

// Every port of a several-port station at once: no number twice, each board its own, one session.
TEST_F(CliSerial, PortsAtOnceNeverShareANumber)
{
    const int boards = SimBoards();
    ASSERT_GE(boards, 2) << "run through tests/with-sim.sh --boards 2 or more";
    std::vector<unsigned char> image = TestImage(64 * 2);
    std::vector<std::string> args = {"--count", "2", "--serial-at", "8", "--serial-file", CounterPath(),
                                     "--log", LogPath()};
    std::vector<int> all;
    for (int board = 1; board <= boards; ++board) {
        args.insert(args.end(), {"--port", SimPort(board)});
        all.push_back(board);
    }
    args.push_back(WriteImage(image));
    Start(args);
    ResetEveryBoardUntilTheEnd(&child, all, true);

    EXPECT_EQ(child.status, 0) << Transcript(child);
    std::vector<uint64_t> serials = LoggedSerials();
    ASSERT_EQ(serials.size(), static_cast<size_t>(2 * boards)) << ReadWholeFile(LogPath());
    std::vector<uint64_t> sorted = serials;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size(); ++k)
        EXPECT_EQ(sorted[k], 1 + k) << "numbers 1 to " << 2 * boards << ", once each: " << ReadWholeFile(LogPath());
    std::map<std::string, std::vector<uint64_t>> byPort;
    std::set<std::string> sessions;
    for (const nlohmann::json& record : LogRecords(LogPath())) {
        byPort[record.value("port", "")].push_back(record.value("serial", uint64_t{0}));
        sessions.insert(record.value("session", ""));
    }
    EXPECT_EQ(sessions.size(), 1u) << ReadWholeFile(LogPath());
    size_t wireSize = WireBytes(image).size();
    for (int board = 1; board <= boards; ++board) {
        std::vector<uint64_t>& mine = byPort[SimPort(board)];
        ASSERT_EQ(mine.size(), 2u) << SimPort(board);
        std::vector<unsigned char> received = SimAwaitReceived(2 * wireSize, board);
        for (size_t k = 0; k < 2; ++k)
            EXPECT_EQ(BoardBytes(received, wireSize, k), WireBytes(Numbered(Padded(image), 8, mine[k], 4, "le")))
                << SimPort(board) << " board " << k;
    }
    EXPECT_EQ(ReadWholeFile(CounterPath()), std::to_string(2 * boards + 1) + "\n");
}

// Two sessions started at once on one counter (two stations of one machine): no number twice.
TEST_F(CliSerial, TwoSessionsOnOneCounterNeverShareANumber)
{
    ASSERT_GE(SimBoards(), 2) << "run through tests/with-sim.sh --boards 2 or more";
    std::string image = WriteImage(TestImage(64));
    Child other;
    for (int board : {1, 2}) {
        ASSERT_TRUE(StartChild(g_uploader, {"--count", "3", "--serial-at", "0", "--serial-file", CounterPath(),
                                            "--log", LogPath(), "--port", SimPort(board), image},
                               board == 1 ? &child : &other));
    }
    std::thread second([&] { ResetEveryBoardUntilTheEnd(&other, {2}, false); });
    ResetEveryBoardUntilTheEnd(&child, {1}, false);
    second.join();
    EndChild(&other);

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(other.status, 0) << Transcript(other);
    std::vector<uint64_t> serials = LoggedSerials();
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6})) << ReadWholeFile(LogPath());
    std::set<std::string> sessions;
    for (const nlohmann::json& record : LogRecords(LogPath()))
        sessions.insert(record.value("session", ""));
    EXPECT_EQ(sessions.size(), 2u) << "two sessions, told apart" << ReadWholeFile(LogPath());
}

// A station killed in the middle of a board, then a new session on the same counter: the number the
// killed board had is never given again (it may be skipped).
TEST_F(CliSerial, AKilledStationGivesNoNumberTwice)
{
    std::vector<unsigned char> image = TestImage(64 * 8);
    std::string path = WriteImage(image);
    std::vector<std::string> args = {"--loop", "--timeout", "0", "--serial-at", "0", "--serial-file", CounterPath(),
                                     "--log", LogPath(), "--port", SimPort(), path};
    Start(args);
    ASSERT_TRUE(WaitForText(&child, PromptFor(0, 0).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    SimCommand("reset");
    ASSERT_TRUE(WaitForText(&child, PromptFor(1, 0).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    SimCommand("silent-block 4"); // the second board hangs mid-transfer, its number taken
    SimCommand("reset");
    ASSERT_TRUE(SimWaitReceived(2 * WireBytes(image).size() - 64 * 3, CHILD_LIMIT_MS)) << Transcript(child);
    KillChild(&child);
    Finish();
    SimDefaults();

    child = Child{};
    args[0] = "--count";
    args.insert(args.begin() + 1, "1");
    Start(args);
    ResetEveryBoardUntilTheEnd(&child, {1}, false);
    EXPECT_EQ(child.status, 0) << Transcript(child);
    std::vector<uint64_t> serials = LoggedSerials();
    ASSERT_EQ(serials.size(), 2u) << ReadWholeFile(LogPath());
    EXPECT_EQ(serials[0], 1u);
    EXPECT_EQ(serials[1], 3u) << "the killed board's number 2 is skipped, not given again";
}

#ifndef _WIN32
// The process of parent's several-port run that uploads to port.
pid_t PortProcess(pid_t parent, const std::string& port)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string stat = ReadWholeFile((entry.path() / "stat").string());
        size_t close = stat.rfind(')');
        if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != parent)
            continue;
        std::string command = ReadWholeFile((entry.path() / "cmdline").string());
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(" " + port + " ") != std::string::npos)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return -1;
}

// One port's process of a several-port station killed in the middle of a board: its number is never
// given again, by the other port or by the next session.
TEST_F(CliSerial, AKilledPortProcessGivesNoNumberTwice)
{
    ASSERT_GE(SimBoards(), 2) << "run through tests/with-sim.sh --boards 2 or more";
    std::vector<unsigned char> image = TestImage(64 * 8);
    std::vector<std::string> numbering = {"--serial-at", "0", "--serial-file", CounterPath(), "--log", LogPath()};
    std::vector<std::string> args = numbering;
    args.insert(args.end(), {"--loop", "-t", "0", "--port", SimPort(1), "--port", SimPort(2), WriteImage(image)});
    Start(args);
    std::string first = std::string(SimPort(1)) + ": ";
    ASSERT_TRUE(WaitForText(&child, (first + PromptFor(0, 0)).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    SimCommand("silent-block 4", 1);
    SimCommand("reset", 1);
    ASSERT_TRUE(SimWaitReceived(2 + 64 * 5, CHILD_LIMIT_MS, 1)) << Transcript(child);
    pid_t port = PortProcess(child.pid, SimPort(1));
    ASSERT_GT(port, 0) << Transcript(child);
    ASSERT_EQ(kill(port, SIGKILL), 0);
    ASSERT_TRUE(WaitForText(&child, (std::string(SimPort(2)) + ": " + PromptFor(0, 0)).c_str(), CHILD_LIMIT_MS));
    SimCommand("reset", 2);
    ASSERT_TRUE(WaitForText(&child, (std::string(SimPort(2)) + ": " + PromptFor(1, 0)).c_str(), CHILD_LIMIT_MS))
        << Transcript(child);
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    Finish();
    EXPECT_EQ(child.status, 128 + SIGKILL) << "the killed port's status" << Transcript(child);

    child = Child{};
    SimDefaults(1);
    args = numbering;
    args.insert(args.end(), {"--count", "1", "--port", SimPort(1), WriteImage(image)});
    Start(args);
    ResetEveryBoardUntilTheEnd(&child, {1}, false);
    std::vector<uint64_t> serials = LoggedSerials();
    EXPECT_EQ(serials, (std::vector<uint64_t>{2, 3})) << "1 went to the killed board and is never given again"
                                                      << ReadWholeFile(LogPath());
}
#endif

// A station's folder: its settings file names the image, the log and the counter relative to
// itself; options on the command line take the place of the file's.
TEST_F(CliSerial, ASettingsFileTravelsWithItsFolder)
{
    std::filesystem::path folder = scratch / "station folder";
    std::filesystem::create_directories(folder);
    std::vector<unsigned char> image = TestImage(64 * 2);
    ASSERT_TRUE(WriteWholeFile((folder / "firmware.bin").string(), image));
    std::string settings = "# line 3's station\n\n--port " + std::string(SimPort()) +
                           "\n--count 2\n--log station.log\n--serial-at=4\n--serial-file serial.txt\n"
                           "--expect-crc32 " + CrcText(Padded(image)) + "\nfirmware.bin\n";
    ASSERT_TRUE(WriteWholeFile((folder / "line3.kavo-station").string(),
                               std::vector<unsigned char>(settings.begin(), settings.end())));
    Start({"@" + (folder / "line3.kavo-station").string(), "--count", "1"});
    ResetEveryBoardUntilTheEnd(&child, {1}, false);

    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(Numbered(Padded(image), 4, 1, 4, "le")));
    std::vector<nlohmann::json> records = LogRecords((folder / "station.log").string());
    ASSERT_EQ(records.size(), 1u) << "--count 1 on the command line, not the file's 2";
    EXPECT_EQ(records[0].value("serial", 0), 1) << records[0];
    EXPECT_EQ(ReadWholeFile((folder / "serial.txt").string()), "2\n");
}

// ---- Informational options. ----

TEST_F(CliTest, HelpDocumentsEveryOptionAndExitStatus)
{
    Start({"-h"});
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    for (const char* status :
         {"    0  ", "    1  ", "    2  ", "    3  ", "    4  ", "    5  ", "    6  ", "    7  ", "  130  ", "With --loop"}) {
        bool listed = false;
        for (const std::string& line : Lines(child.out))
            listed = listed || line.rfind(status, 0) == 0;
        EXPECT_TRUE(listed) << "exit status \"" << status << "\" not documented" << Transcript(child);
    }
    for (const char* option : {"-p, --port PORT", "-t, --timeout SECONDS", "--sync-timeout SECONDS", "--format FORMAT",
                               "--gap-fill BYTE", "--max-size BYTES", "-q, --quiet", "--json", "--trace", "--info",
                               "--loop", "--count N", "--log FILE",
                               "-l, --list-ports", "-h, --help", "-V, --version", "KAVO_PORT"})
        EXPECT_NE(child.out.find(option), std::string::npos) << option << Transcript(child);
}

TEST_F(CliTest, VersionIsTheProjectVersion)
{
    Start({"-V"});
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_EQ(Lines(child.out), std::vector<std::string>{"kavo-upload " KAVO_VERSION}) << Transcript(child);
}

TEST_F(CliTest, ListPortsNamesOnlySerialPorts)
{
    Start({"-l"});
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    // The name as --port takes it, then what tells the port apart, if anything.
    for (const std::string& line : Lines(child.out)) {
        std::string name = line.substr(0, line.find("  "));
#ifdef _WIN32
        EXPECT_EQ(name.rfind("COM", 0), 0u) << line;
        EXPECT_EQ(name.find_first_not_of("0123456789", 3), std::string::npos) << line;
#else
        EXPECT_EQ(name.rfind("/dev/tty", 0), 0u) << line;
        EXPECT_TRUE(std::filesystem::is_character_file(name)) << line;
#endif
    }
#ifdef _WIN32
    // The simulator's board is on COM1.
    EXPECT_TRUE(HasLines(child.out, {"COM1"}) || HasLines(child.out, {"COM1  *"})) << Transcript(child);
#else
    // A pseudo-terminal, like the simulator's, is not a serial port.
    EXPECT_FALSE(HasLine(child.out, SimPort())) << Transcript(child);
#endif
}

// ---- Stopping with Ctrl-C or SIGTERM (signals: native only). ----

#ifndef _WIN32

struct StopCase {
    const char* name;
    int signal;
    bool midTransfer;
};

class CliStop : public CliTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CliStop, StopsWithinASecondAndExits130)
{
    const StopCase& param = GetParam();
    std::vector<unsigned char> image = TestImage(64 * 300);
    std::vector<unsigned char> wire = WireBytes(image);
    if (param.midTransfer)
        SimCommand("delay 20"); // about 6 s for the whole image: plenty of time to stop it halfway
    Start({"--port", SimPort(), WriteImage(image)});
    ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
    if (param.midTransfer) {
        SimCommand("reset");
        ASSERT_TRUE(SimWaitReceived(2 + 64 * 5, CHILD_LIMIT_MS)) << Transcript(child);
    }
    ASSERT_EQ(kill(child.pid, param.signal), 0);
    Clock::time_point stopped = Clock::now();
    Finish();
    double took = std::chrono::duration<double>(Clock::now() - stopped).count();

    EXPECT_EQ(child.status, 130) << Transcript(child);
    std::vector<std::string> err = Lines(child.err);
    EXPECT_EQ(err, (std::vector<std::string>{"Stopping...", "Aborted!"})) << Transcript(child);
    EXPECT_EQ(child.out.find("Done."), std::string::npos) << Transcript(child);
    // About a second at most; the limit only catches a hang.
    EXPECT_LT(took, 20.0) << Transcript(child);

    std::vector<unsigned char> received = SimReceived();
    if (param.midTransfer) {
        EXPECT_LT(received.size(), wire.size());
        EXPECT_GE(received.size(), 2u + 64 * 5);
        EXPECT_EQ(FirstDifference(received, wire), received.size()) << "not a prefix of the image";
    } else {
        EXPECT_TRUE(received.empty()) << Describe(received);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliStop,
    ::testing::Values(StopCase{"CtrlCWhileWaitingForTheBoard", SIGINT, false},
                      StopCase{"SigtermWhileWaitingForTheBoard", SIGTERM, false},
                      StopCase{"HangUpMidTransfer", SIGHUP, true},
                      StopCase{"CtrlCMidTransfer", SIGINT, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Ctrl-C is how an operator ends a station: while it waits for a board that is a clean end, with
// the status of the boards so far; during a transfer it stops that board and the session.
struct StationStopCase {
    const char* name;
    bool midTransfer;
    int status;
    std::vector<std::string> err;
    const char* lastOutcome; // of the log's last record
    size_t records;
};

class CliStationStop : public CliStation, public ::testing::WithParamInterface<StationStopCase> {};

TEST_P(CliStationStop, EndsTheSessionAsDocumented)
{
    const StationStopCase& param = GetParam();
    std::vector<unsigned char> image = TestImage(64 * 300);
    Start({"--loop", "--log", LogPath(), "--port", SimPort(), WriteImage(image)});
    NextBoard(0, 0);
    NextBoard(1, 0);
    ASSERT_TRUE(WaitForText(&child, PromptFor(2, 0).c_str(), CHILD_LIMIT_MS)) << Transcript(child);
    if (param.midTransfer) {
        SimCommand("delay 20");
        SimCommand("reset");
        ASSERT_TRUE(SimWaitReceived(2 * WireBytes(image).size() + 2 + 64 * 5, CHILD_LIMIT_MS)) << Transcript(child);
    }
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    Finish();

    EXPECT_EQ(child.status, param.status) << Transcript(child);
    EXPECT_EQ(Lines(child.err), param.err) << Transcript(child);
    std::vector<nlohmann::json> records = LogRecords(LogPath());
    ASSERT_EQ(records.size(), param.records) << ReadWholeFile(LogPath());
    EXPECT_EQ(records.back().value("outcome", ""), param.lastOutcome);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliStationStop,
    ::testing::Values(StationStopCase{"CtrlCWhileWaiting", false, 0, {"Stopping..."}, "done", 2},
                      StationStopCase{"CtrlCMidTransfer", true, 130, {"Stopping...", "Aborted!"}, "interrupted", 3}),
    [](const ::testing::TestParamInfo<StationStopCase>& info) { return std::string(info.param.name); });

// A port that stops taking data (a wedged adapter; here the tty's output stopped as by Ctrl-S) ends
// like a silent board on --timeout, or like any stop on Ctrl-C: with its status, its JSON object and
// its message, never with a forced exit.
struct StallCase {
    const char* name;
    int signal; // 0: the time-out ends it
    int status;
    const char* outcome;
    const char* message;
};

class CliStalledWrite : public CliTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(CliStalledWrite, EndsWithItsOwnStatusAndResult)
{
    const StallCase& param = GetParam();
    int held = open(SimPort(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(tcflow(held, TCOOFF), 0);
    Start({"--json", "--trace", "-t", "1", "--port", SimPort(), WriteImage(TestImage(640))});
    ResetWhenAsked();
    // The announcement has been read: the start command is what cannot go out.
    ASSERT_TRUE(WaitForText(&child, "< 54 31", CHILD_LIMIT_MS)) << Transcript(child);
    if (param.signal != 0) {
        ASSERT_EQ(kill(child.pid, param.signal), 0);
    }
    Finish();
    tcflow(held, TCOON);
    close(held);

    EXPECT_EQ(child.status, param.status) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, param.message)) << Transcript(child);
    std::vector<std::string> out = Lines(child.out);
    ASSERT_EQ(out.size(), 1u) << Transcript(child);
    nlohmann::json result = nlohmann::json::parse(out[0], nullptr, false);
    EXPECT_EQ(result.value("outcome", ""), param.outcome) << out[0];
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CliStalledWrite,
    ::testing::Values(StallCase{"TimeOut", 0, 6, "timeout", "The board stopped answering at block 0."},
                      StallCase{"CtrlC", SIGINT, 130, "interrupted", "Aborted!"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A trace into a pipe nobody reads (a pager left open) costs trace lines, never the upload: the
// result still comes on stdout.
TEST_F(CliTest, AnUnreadTraceDoesNotHoldUpTheUpload)
{
    std::vector<unsigned char> image = TestImage(64 * 1024);
    std::string fifo = (scratch / "stderr").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // held, never read
    ASSERT_GE(reader, 0);
    SetEnvironment("KAVO_FIFO", fifo.c_str());
    ASSERT_TRUE(StartChild("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>\"$KAVO_FIFO\"", g_uploader, "--json", "--trace",
                                       "--port", SimPort(), WriteImage(image)},
                           &child));
    SetEnvironment("KAVO_FIFO", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return AwaitsTheBoard(child.pid); })) << Transcript(child);
    SimCommand("reset");
    ASSERT_TRUE(WaitForText(&child, "\"outcome\"", CHILD_LIMIT_MS)) << Transcript(child);
    close(reader); // the reader goes away: the rest of the trace has nowhere to go
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    nlohmann::json result = nlohmann::json::parse(Lines(child.out).at(0), nullptr, false);
    EXPECT_EQ(result.value("outcome", ""), "done") << child.out;
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
}

// A stderr that nobody reads, ever (a script that reads stdout only, from a pipe it holds open), never
// keeps the process alive past its result: it ends by itself, its result whole on stdout, and a stop
// that comes once the result is out ends it too.
class CliUnreadStderr : public CliTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CliUnreadStderr, NeverKeepsTheProcessAlive)
{
    bool stopped = GetParam();
    std::vector<unsigned char> image = TestImage(64 * 1024);
    std::string fifo = (scratch / "stderr").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // held, never read
    ASSERT_GE(reader, 0);
    SetEnvironment("KAVO_FIFO", fifo.c_str());
    ASSERT_TRUE(StartChild("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>\"$KAVO_FIFO\"", g_uploader, "--json", "--trace",
                                       "--port", SimPort(), WriteImage(image)},
                           &child));
    SetEnvironment("KAVO_FIFO", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return AwaitsTheBoard(child.pid); })) << Transcript(child);
    SimCommand("reset");
    if (stopped) {
        ASSERT_TRUE(WaitForText(&child, "\"outcome\"", CHILD_LIMIT_MS)) << Transcript(child);
        ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    }
    Finish();
    close(reader);

    EXPECT_EQ(child.status, 0) << Transcript(child);
    ASSERT_EQ(Lines(child.out).size(), 1u) << Transcript(child);
    nlohmann::json result = nlohmann::json::parse(Lines(child.out)[0], nullptr, false);
    EXPECT_EQ(result.value("outcome", ""), "done") << child.out;
    EXPECT_EQ(SimAwaitReceived(WireBytes(image).size()), WireBytes(image));
}

INSTANTIATE_TEST_SUITE_P(Ends, CliUnreadStderr, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Sigterm" : "ByItself");
                         });

// A file name that is not UTF-8 (Latin-1 "Müller") still gives a line any JSON reader takes.
TEST_F(CliTest, JsonIsUtf8WhateverTheNames)
{
    std::string path = (scratch / "M\xfcller.bin").string();
    ASSERT_TRUE(WriteWholeFile(path, TestImage(100)));
    Start({"--json", "--port", SimPort(), path});
    ResetWhenAsked();
    Finish();

    EXPECT_EQ(child.status, 0) << Transcript(child);
    nlohmann::json result = nlohmann::json::parse(Lines(child.out).at(0), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << child.out;
    EXPECT_EQ(result.value("file", ""), (scratch / "M\xef\xbf\xbdller.bin").string()) << child.out;
}

// After a stop the port is free and the board can be loaded again: nothing of the stopped upload lingers.
TEST_F(CliTest, UploadAfterAStopSucceeds)
{
    std::vector<unsigned char> image = TestImage(900);
    std::string path = WriteImage(image);
    Start({"--port", SimPort(), path});
    ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    Finish();
    ASSERT_EQ(child.status, 130) << Transcript(child);
    ExpectAnotherUploadSucceeds(path, image);
}

#endif

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [gtest options] PATH-TO-kavo-upload\n", argv[0]);
        return 2;
    }
    g_uploader = argv[1];
    return RUN_ALL_TESTS();
}
