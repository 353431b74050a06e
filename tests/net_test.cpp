// Runs the real kavo-upload against boards on a serial server: Debian's ser2net in front of the
// simulator, and a small RFC 2217 peer of our own that records what the uploader asks of the line.
// Native tree; with --wine the uploader is the Windows build run under Wine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/board_peer.h"
#include "tests/child_process.h"
#include "tests/sim_client.h"
#include "tests/test_kit.h"

namespace {

// The uploader, as a program and the arguments before its own: ["kavo-upload"] or ["wine.sh", "X.exe"].
std::vector<std::string> g_uploader;
bool g_underWine = false;

constexpr unsigned CHILD_LIMIT_MS = 60000;

// ---- Images ----

// Every third byte 0xFF, and blocks 0 to 2 made to sum to 0xFFFF, 0x12FF and 0xFF34: a byte 0xFF
// in both directions, which Telnet must double and undouble.
std::vector<unsigned char> ImageFullOfFF(size_t blocks)
{
    std::vector<unsigned char> image = TestImage(blocks * 64);
    for (size_t i = 0; i < image.size(); i += 3)
        image[i] = 0xFF;
    const uint16_t sums[] = {0xFFFF, 0x12FF, 0xFF34};
    for (size_t block = 0; block < 3 && block < blocks; ++block) {
        uint16_t rest = static_cast<uint16_t>(ExpectedChecksum(image.data() + block * 64) - image[block * 64] - 256 * image[block * 64 + 1]);
        uint16_t first = static_cast<uint16_t>(sums[block] - rest);
        image[block * 64] = static_cast<unsigned char>(first & 0xFF);
        image[block * 64 + 1] = static_cast<unsigned char>(first >> 8);
    }
    return image;
}

// ---- ser2net ----

// One ser2net with one accepter on a port of the system's choosing, in front of the simulator's pty.
struct Ser2net {
    Child process;
    int port = 0;
};

// device: the line ser2net serves; null for the simulator's.
void StartSer2net(const std::filesystem::path& config, const std::string& accepter, Ser2net* server,
                  const char* device = nullptr)
{
    std::string text = Ser2netConfig(accepter, device != nullptr ? device : SimPort());
    ASSERT_TRUE(WriteWholeFile(config.string(), std::vector<unsigned char>(text.begin(), text.end())));
    // -u: no UUCP lock files in the system's lock directory.
    ASSERT_TRUE(StartChild(SER2NET, {"-n", "-u", "-c", config.string()}, &server->process));
    ASSERT_TRUE(WaitUntil([&] { return (server->port = ListeningPort(server->process.pid)) != 0; }))
        << "ser2net did not listen" << Transcript(server->process);
}

// ---- The tests' own RFC 2217 server ----

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241;
constexpr unsigned char COM_PORT = 44, ECHO_OPTION = 1, TERMINAL_TYPE = 24;

enum PeerMode {
    PeerBoard,         // takes com port control and plays a board whose reset is DTR raised
    PeerRefusesControl, // answers the com port option with DONT; its board is reset by pressReset
    PeerSilent,        // a Telnet server that offers its options, then answers nothing
    PeerRaw,           // a raw TCP port: no Telnet at all, and nothing to say
};

// What the peer saw, in order: "WILL 44", "baud 115200", "control 8", "data", "closed", ...
struct PeerRecord {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<unsigned char> data; // the line's bytes, undoubled
};

struct Peer {
    int listener = -1;
    int port = 0;
    std::thread thread;
    PeerMode mode = PeerBoard;
    PeerRecord record;
    std::atomic<bool> pressReset{false};
    std::atomic<bool> quit{false};
};

void Note(Peer* peer, const std::string& event)
{
    std::lock_guard<std::mutex> hold(peer->record.lock);
    peer->record.events.push_back(event);
}

void SendAll(int socket, const std::vector<unsigned char>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        done += static_cast<size_t>(sent);
    }
}

// The line's bytes as Telnet carries them.
std::vector<unsigned char> Escaped(const std::vector<unsigned char>& bytes)
{
    std::vector<unsigned char> out;
    for (unsigned char b : bytes) {
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
    }
    return out;
}

std::string VerbName(unsigned char verb)
{
    return verb == WILL ? "WILL" : verb == WONT ? "WONT" : verb == DO ? "DO" : "DONT";
}

// A subnegotiation from the client: recorded, and answered as a server does (code + 100, same value).
void TakeSub(Peer* peer, int socket, const std::vector<unsigned char>& sub, bool* reset)
{
    if (sub.size() < 2 || sub[0] != COM_PORT)
        return;
    uint32_t value = 0;
    for (size_t i = 2; i < sub.size(); ++i)
        value = value << 8 | sub[i];
    const char* names[] = {"signature", "baud", "datasize", "parity", "stopsize", "control", "", "", "", "", "", "",
                           "purge"};
    Note(peer, std::string(sub[1] < 13 ? names[sub[1]] : "command") + " " + std::to_string(value));
    std::vector<unsigned char> answer{IAC, SB, COM_PORT, static_cast<unsigned char>(sub[1] + 100)};
    std::vector<unsigned char> rest = Escaped(std::vector<unsigned char>(sub.begin() + 2, sub.end()));
    answer.insert(answer.end(), rest.begin(), rest.end());
    answer.insert(answer.end(), {IAC, SE});
    SendAll(socket, answer);
    if (sub[1] == 5 && value == 8)
        *reset = true;
}

// The peer's side of a connection: Telnet decoding, the server's answers, and a board on top.
void Serve(Peer* peer, int socket)
{
    // Options a server may offer unasked, a no-op, and a notification: the client must cope with all.
    if (peer->mode != PeerRaw)
        SendAll(socket, {IAC, DO, TERMINAL_TYPE, IAC, WILL, ECHO_OPTION, IAC, NOP, IAC, SB, COM_PORT, 107, 0x30, IAC, SE});
    bool answers = peer->mode == PeerBoard || peer->mode == PeerRefusesControl;
    enum { Data, Iac, Verb, Sub, SubIac } state = Data;
    unsigned char verb = 0;
    std::vector<unsigned char> sub;
    std::vector<unsigned char> block;
    bool started = false;
    for (;;) {
        pollfd wait{socket, POLLIN, 0};
        if (poll(&wait, 1, 20) == 0) {
            if (peer->pressReset.exchange(false))
                SendAll(socket, {'T', '1'});
            continue;
        }
        unsigned char buffer[512];
        ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            unsigned char b = buffer[i];
            bool reset = false;
            int data = -1;
            switch (state) {
            case Data: b == IAC ? (void)(state = Iac) : (void)(data = b); break;
            case Iac:
                state = b == SB ? Sub : b >= WILL && b != IAC ? Verb : Data;
                verb = b;
                sub.clear();
                if (b == IAC)
                    data = IAC;
                break;
            case Verb:
                state = Data;
                Note(peer, VerbName(verb) + " " + std::to_string(b));
                if (verb == WILL && b == COM_PORT && answers)
                    SendAll(socket, {IAC, static_cast<unsigned char>(peer->mode == PeerBoard ? DO : DONT), COM_PORT});
                else if ((verb == WILL || verb == DO) && (b == 0 || b == 3) && answers)
                    SendAll(socket, {IAC, static_cast<unsigned char>(verb == WILL ? DO : WILL), b});
                break;
            case Sub: b == IAC ? (void)(state = SubIac) : sub.push_back(b); break;
            case SubIac:
                state = b == IAC ? Sub : Data;
                if (b == IAC)
                    sub.push_back(IAC);
                else if (b == SE)
                    TakeSub(peer, socket, sub, &reset);
                break;
            }
            if (reset) {
                // The board's announcement, after a modem-state notification in the middle of the data.
                SendAll(socket, {'T', IAC, SB, COM_PORT, 107, 0xB0, IAC, SE, '1'});
                Note(peer, "announced");
                continue;
            }
            if (data < 0)
                continue;
            {
                std::lock_guard<std::mutex> hold(peer->record.lock);
                peer->record.data.push_back(static_cast<unsigned char>(data));
            }
            if (!started) {
                started = data == 0x01; // 'H' 0x01 ends the start command
                if (started)
                    Note(peer, "start command");
                continue;
            }
            block.push_back(static_cast<unsigned char>(data));
            if (block.size() == 64) {
                uint16_t sum = ExpectedChecksum(block.data());
                SendAll(socket, Escaped({static_cast<unsigned char>(sum & 0xFF), static_cast<unsigned char>(sum >> 8)}));
                block.clear();
            }
        }
    }
    Note(peer, "closed");
}

void StartPeer(PeerMode mode, Peer* peer)
{
    peer->mode = mode;
    peer->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer->listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer->listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(peer->listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(peer->listener, reinterpret_cast<sockaddr*>(&address), &length);
    peer->port = ntohs(address.sin_port);
    peer->thread = std::thread([peer] {
        while (!peer->quit) {
            pollfd wait{peer->listener, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0)
                continue;
            int socket = accept(peer->listener, nullptr, nullptr);
            if (socket < 0)
                continue;
            Note(peer, "connected");
            Serve(peer, socket);
            close(socket);
        }
    });
}

void StopPeer(Peer* peer)
{
    peer->quit = true;
    if (peer->thread.joinable())
        peer->thread.join();
    if (peer->listener >= 0)
        close(peer->listener);
    peer->listener = -1;
}

std::vector<std::string> PeerEvents(Peer* peer)
{
    std::lock_guard<std::mutex> hold(peer->record.lock);
    return peer->record.events;
}

bool PeerSaw(Peer* peer, const std::string& event)
{
    std::vector<std::string> events = PeerEvents(peer);
    return std::find(events.begin(), events.end(), event) != events.end();
}

// ---- The fixture ----

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimDefaults();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        scratch = std::filesystem::temp_directory_path() / ("kavo-net-" + name + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch);
    }

    void TearDown() override
    {
        EndChild(&child);
        EndChild(&rfc2217.process);
        EndChild(&raw.process);
        StopPeer(&peer);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    void StartServers()
    {
        StartSer2net(scratch / "rfc2217.yaml", "telnet(rfc2217),tcp", &rfc2217);
        StartSer2net(scratch / "raw.yaml", "tcp", &raw);
    }

    std::string Rfc2217Port() { return "rfc2217://127.0.0.1:" + std::to_string(rfc2217.port); }
    std::string RawPort() { return "socket://127.0.0.1:" + std::to_string(raw.port); }

    // The file as the uploader names it: Wine sees this machine's files on drive Z:.
    std::string WriteImage(const std::vector<unsigned char>& bytes)
    {
        std::filesystem::path path = scratch / "image.bin";
        WriteWholeFile(path.string(), bytes);
        return (g_underWine ? "Z:" : "") + path.string();
    }

    void Start(const std::vector<std::string>& args)
    {
        std::vector<std::string> all(g_uploader.begin() + 1, g_uploader.end());
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(StartChild(g_uploader[0], all, &child));
    }

    void ResetWhenAsked()
    {
        ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
        SimCommand("reset");
    }

    void Finish()
    {
        ASSERT_TRUE(WaitForExit(&child, CHILD_LIMIT_MS)) << "kavo-upload did not end" << Transcript(child);
    }

    std::filesystem::path scratch;
    Child child;
    Ser2net rfc2217;
    Ser2net raw;
    Peer peer;
};

// ---- Through ser2net ----

class NetServer : public NetTest, public ::testing::WithParamInterface<bool> {
protected:
    std::string Port() { return GetParam() ? Rfc2217Port() : RawPort(); }
};

TEST_P(NetServer, GoodUploadArrivesByteForByte)
{
    StartServers();
    std::vector<unsigned char> image = ImageFullOfFF(40);
    Start({"--port", Port(), "--trace", WriteImage(image)});
    ResetWhenAsked();
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    EXPECT_NE(child.out.find("Done. 2560 bytes"), std::string::npos) << Transcript(child);
    std::vector<unsigned char> wanted = WireBytes(image);
    EXPECT_EQ(SimAwaitReceived(wanted.size()), wanted);
    // The trace shows the line, not Telnet: the announcement and each answer once, 0xFF undoubled.
    EXPECT_NE(child.err.find("< 54 31"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("< ff ff"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("< ff ff ff ff"), std::string::npos) << child.err;
}

TEST_P(NetServer, BadChecksumNamesTheBlock)
{
    StartServers();
    SimCommand("bad-checksum 2");
    std::vector<unsigned char> image = ImageFullOfFF(8);
    Start({"--port", Port(), WriteImage(image)});
    ResetWhenAsked();
    Finish();
    EXPECT_EQ(child.status, 4) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, "kavo-upload: block 2: expected 0xff34, received 0xff35")) << Transcript(child);
}

TEST_P(NetServer, SilentBoardEndsWithStatusSix)
{
    StartServers();
    SimCommand("silent-block 3");
    Start({"--port", Port(), "-t", "1", WriteImage(ImageFullOfFF(8))});
    ResetWhenAsked();
    Finish();
    EXPECT_EQ(child.status, 6) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, "The board stopped answering at block 3.")) << Transcript(child);
}

// Ctrl-C, and ser2net killed, in the middle of a slow transfer: a closed connection ends it at once,
// with no limit on the answer to wait out.
TEST_P(NetServer, EndsMidTransferWithoutHanging)
{
    for (bool killServer : {false, true}) {
        SCOPED_TRACE(killServer ? "server killed" : "Ctrl-C");
        SimDefaults();
        SimCommand("delay 20");
        StartServers();
        Start({"--port", Port(), "-t", killServer ? "0" : "1", WriteImage(ImageFullOfFF(300))});
        ResetWhenAsked();
        ASSERT_TRUE(SimWaitReceived(2 + 64 * 5, CHILD_LIMIT_MS)) << Transcript(child);
        if (killServer)
            KillChild(&(GetParam() ? rfc2217 : raw).process);
        else
            ASSERT_EQ(kill(child.pid, SIGINT), 0);
        Finish();
        if (killServer) {
            EXPECT_EQ(child.status, 6) << Transcript(child);
            EXPECT_NE(child.err.find("The board stopped answering at block "), std::string::npos) << Transcript(child);
            EXPECT_NE(child.err.find("the server closed the connection"), std::string::npos) << Transcript(child);
        } else {
            EXPECT_EQ(child.status, 130) << Transcript(child);
            EXPECT_TRUE(HasLine(child.err, "Aborted!")) << Transcript(child);
        }
        EndChild(&child);
        child = Child{};
        EndChild(&rfc2217.process);
        EndChild(&raw.process);
        rfc2217 = Ser2net{};
        raw = Ser2net{};
    }
}

// A server whose own device cannot be opened says so in words and closes: those words are the reason.
TEST_P(NetServer, AServerThatCannotOpenItsDeviceIsQuoted)
{
    StartSer2net(scratch / "missing.yaml", GetParam() ? "telnet(rfc2217),tcp" : "tcp", &rfc2217, "/dev/kavo-no-such-device");
    std::string port = (GetParam() ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + std::to_string(rfc2217.port);
    Start({"--port", port, "-t", "0", WriteImage(TestImage(64))});
    Finish();
    EXPECT_EQ(child.status, 3) << Transcript(child);
    EXPECT_TRUE(HasLine(child.err, "Can't open the serial port.")) << Transcript(child);
    EXPECT_NE(child.err.find(port + ": the server closed the connection: \"Device open failure"), std::string::npos)
        << Transcript(child);
}

INSTANTIATE_TEST_SUITE_P(Servers, NetServer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Rfc2217" : "RawSocket");
                         });

// ---- Ports that cannot be opened ----

struct RefusalCase {
    const char* name;
    std::string port; // "PEER" is the peer's address
    PeerMode peer;
    const char* reason;
};

class NetRefusal : public NetTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NetRefusal, ExitsWithStatusThreeAndTheReason)
{
    const RefusalCase& param = GetParam();
    StartPeer(param.peer, &peer);
    std::string port = param.port;
    if (port.find("PEER") != std::string::npos)
        port.replace(port.find("PEER"), 4, "127.0.0.1:" + std::to_string(peer.port));
    // A port nobody listens on: the peer's, once it is closed.
    if (port.find("CLOSED") != std::string::npos) {
        port.replace(port.find("CLOSED"), 6, "127.0.0.1:" + std::to_string(peer.port));
        StopPeer(&peer);
    }
    auto started = std::chrono::steady_clock::now();
    Start({"--port", port, "-t", "1", WriteImage(TestImage(64))});
    Finish();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(child.status, 3) << Transcript(child);
    std::vector<std::string> err = Lines(child.err);
    ASSERT_EQ(err.size(), 2u) << Transcript(child);
    EXPECT_EQ(err[0], "Can't open the serial port.");
    EXPECT_EQ(err[1].rfind("kavo-upload: " + port + ": ", 0), 0u) << err[1];
    EXPECT_NE(err[1].find(param.reason), std::string::npos) << err[1];
    EXPECT_LT(took, 20.0) << "a time-out of 1 s is not kept";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, NetRefusal,
    ::testing::Values(RefusalCase{"Refused", "rfc2217://CLOSED", PeerBoard, "Connection refused"},
                      RefusalCase{"Unresolvable", "socket://no-such-host.invalid:2217", PeerBoard, "cannot find"},
                      RefusalCase{"SilentServer", "rfc2217://PEER", PeerSilent, "did not answer within 1.0 s"},
                      RefusalCase{"RawTcpPort", "rfc2217://PEER", PeerRaw,
                                  "did not answer within 1.0 s (com port control); a raw TCP port takes "
                                  "socket://HOST:PORT, or add ?fallback=socket"},
                      RefusalCase{"NoComPortControl", "rfc2217://PEER", PeerRefusesControl, "?fallback=socket"},
                      RefusalCase{"NoPortNumber", "rfc2217://127.0.0.1", PeerBoard, "rfc2217://HOST:PORT"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- What the uploader asks of the line, seen by our own server ----

// One board, or a station's two: each board has a connection of its own, the line set, DTR low until
// it is awaited and low again before the connection ends.
class NetDtr : public NetTest, public ::testing::WithParamInterface<int> {};

TEST_P(NetDtr, SetsTheLineAndRaisesDtrOnlyWhileItUploads)
{
    int boards = GetParam();
    StartPeer(PeerBoard, &peer);
    std::vector<unsigned char> image = ImageFullOfFF(5);
    std::vector<std::string> args = {"--port", "rfc2217://127.0.0.1:" + std::to_string(peer.port), WriteImage(image)};
    if (boards > 1)
        args.insert(args.begin(), {"--count", std::to_string(boards)});
    Start(args);
    Finish();
    EXPECT_EQ(child.status, 0) << Transcript(child);
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> events = PeerEvents(&peer);
        return std::count(events.begin(), events.end(), "closed") == boards;
    }));
    std::vector<std::string> events = PeerEvents(&peer);
    std::string all;
    for (const std::string& event : events)
        all += event + "; ";
    // The options it answers and asks for, then the line as a local port sets it, DTR low until the
    // board is awaited, and low again before the connection ends.
    const std::vector<std::string> perBoard = {"connected", "WILL 44", "WONT 24", "DONT 1", "baud 115200", "datasize 8",
                                               "parity 1", "stopsize 1", "control 9", "control 12", "purge 3",
                                               "control 8", "announced", "start command", "control 9", "closed"};
    std::vector<std::string> order;
    for (int board = 0; board < boards; ++board)
        order.insert(order.end(), perBoard.begin(), perBoard.end());
    size_t at = 0;
    for (const std::string& event : events) {
        if (at < order.size() && event == order[at])
            ++at;
    }
    EXPECT_EQ(at, order.size()) << "missing or out of order: " << (at < order.size() ? order[at] : "") << "\nin "
                                << all;
    for (const char* asked : {"WILL 0", "DO 0", "WILL 3", "DO 3", "control 1", "control 14"})
        EXPECT_TRUE(PeerSaw(&peer, asked)) << asked << " not in " << all;
    std::vector<unsigned char> wire;
    for (int board = 0; board < boards; ++board) {
        std::vector<unsigned char> one = WireBytes(image);
        wire.insert(wire.end(), one.begin(), one.end());
    }
    std::lock_guard<std::mutex> hold(peer.record.lock);
    EXPECT_EQ(peer.record.data, wire);
}

INSTANTIATE_TEST_SUITE_P(Boards, NetDtr, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OneUpload") : "StationOfTwo";
                         });

// With ?fallback=socket a server without com port control still carries the upload (no DTR then:
// the board is reset by hand, here by a byte the peer takes as its reset button).
TEST_F(NetTest, FallbackGoesOnWithoutComPortControl)
{
    StartPeer(PeerRefusesControl, &peer);
    std::vector<unsigned char> image = ImageFullOfFF(3);
    Start({"--port", "rfc2217://127.0.0.1:" + std::to_string(peer.port) + "?fallback=socket", WriteImage(image)});
    ASSERT_TRUE(WaitForText(&child, "Reset the board...", CHILD_LIMIT_MS)) << Transcript(child);
    peer.pressReset = true;
    Finish();
    EXPECT_FALSE(PeerSaw(&peer, "baud 115200"));
    EXPECT_EQ(child.status, 0) << Transcript(child);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--wine") == 0) {
        g_underWine = true;
        g_uploader.push_back(argv[2]);
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [gtest options] [--wine WINE_SH] PATH-TO-kavo-upload\n", argv[0]);
        return 2;
    }
    g_uploader.push_back(argv[first]);
    return RUN_ALL_TESTS();
}
