// The master side of the tests' own board: a pseudo-terminal, the COM1 link under Wine, and raw byte traffic.
#include "tests/board_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/test_kit.h"

namespace {

// What `wine.sh --com1` prints: the path COM1 is mapped to.
std::string ComLinkPath(const std::string& wineScript)
{
    std::string command = "'" + wineScript + "' --com1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char line[4096] = "";
    if (std::fgets(line, sizeof line, pipe) == nullptr)
        line[0] = '\0';
    pclose(pipe);
    std::string path = line;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    return path;
}

// Points COM1's link at the slave in one step, so that Wine never finds it missing.
bool PointComLink(const std::string& linkPath, const std::string& slave)
{
    std::string fresh = linkPath + ".new";
    unlink(fresh.c_str());
    return symlink(slave.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), linkPath.c_str()) == 0;
}

} // namespace

bool ParsePeerOptions(int argc, char** argv, unsigned defaultRuns, PeerOptions* options)
{
    options->runs = defaultRuns;
    int index = 1;
    for (; index < argc; ++index) {
        std::string arg = argv[index];
        if (arg == "--") {
            ++index;
            break;
        }
        if (index + 1 >= argc)
            break;
        if (arg == "--runs")
            options->runs = static_cast<unsigned>(std::strtoul(argv[++index], nullptr, 10));
        else if (arg == "--seed")
            options->seed = static_cast<unsigned>(std::strtoul(argv[++index], nullptr, 10));
        else if (arg == "--wine")
            options->wineScript = argv[++index];
        else
            break;
    }
    for (; index < argc; ++index)
        options->uploader.push_back(argv[index]);
    if (options->uploader.empty()) {
        std::fprintf(stderr, "usage: %s [gtest options] [--runs N] [--seed S] [--wine WINE_SH] -- UPLOADER [ARGS...]\n",
                     argv[0]);
        return false;
    }
    return true;
}

// A terminal's settings, but without echo: the uploader puts them back at close, and answers still
// in flight then would come back to the board as if the host had sent them.
bool SetQuietTerminal(const std::string& slave)
{
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    bool done = fd >= 0 && tcgetattr(fd, &settings) == 0;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    done = done && tcsetattr(fd, TCSANOW, &settings) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}

bool OpenPeerLink(const PeerOptions& options, PeerLink* link)
{
    if (!OpenPtyPair(&link->master, &link->slave))
        return false;
    if (!SetQuietTerminal(link->slave)) {
        ClosePeerLink(link);
        return false;
    }
    fcntl(link->master, F_SETFL, fcntl(link->master, F_GETFL) | O_NONBLOCK);
    link->port = link->slave;
    if (options.wineScript.empty())
        return true;
    std::string comLink = ComLinkPath(options.wineScript);
    if (comLink.empty())
        return false;
    std::filesystem::create_directories(std::filesystem::path(comLink).parent_path());
    // The same lock tests/with-sim.sh takes: one user of COM1 at a time.
    link->comLock = open((comLink + ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (link->comLock < 0 || flock(link->comLock, LOCK_EX) != 0 || !PointComLink(comLink, link->slave)) {
        ClosePeerLink(link);
        return false;
    }
    link->comLink = comLink;
    link->port = "COM1";
    return true;
}

void ClosePeerLink(PeerLink* link)
{
    // A link left behind would lead the next user of COM1 to whatever takes this pty's number next.
    if (!link->comLink.empty())
        unlink(link->comLink.c_str());
    link->comLink.clear();
    if (link->master >= 0)
        close(link->master);
    if (link->comLock >= 0)
        close(link->comLock);
    link->master = -1;
    link->comLock = -1;
}

std::string WritePeerImage(const PeerOptions& options, const std::vector<unsigned char>& image, unsigned run)
{
    std::filesystem::path path = std::filesystem::temp_directory_path()
        / ("kavo-peer-" + std::to_string(getpid()) + "-" + std::to_string(run) + ".bin");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return options.wineScript.empty() ? path.string() : "Z:" + path.string();
}

bool StartUploader(const PeerOptions& options, const PeerLink& link, const std::string& file, Child* child)
{
    std::string program = options.wineScript.empty() ? options.uploader[0] : options.wineScript;
    std::vector<std::string> args(options.uploader.begin() + (options.wineScript.empty() ? 1 : 0),
                                  options.uploader.end());
    args.insert(args.end(), {"--port", link.port, file});
    return StartChild(program, args, child);
}

bool SendToHost(int master, const std::vector<unsigned char>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = write(master, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count < 0 && errno == EAGAIN) {
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 10);
        } else if (count < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void ReadFromHost(int master, std::vector<unsigned char>* received, int waitMs)
{
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0)
        return;
    unsigned char buffer[4096];
    ssize_t count;
    while ((count = read(master, buffer, sizeof buffer)) > 0)
        received->insert(received->end(), buffer, buffer + count);
}

std::vector<unsigned char> NoisyAnnouncement(std::mt19937& rng)
{
    std::vector<unsigned char> bytes;
    unsigned pieces = rng() % 8;
    for (unsigned i = 0; i < pieces; ++i) {
        switch (rng() % 4) {
        case 0: // 'T' 'T' '1': the second 'T' is taken as the failed partner of the first
            bytes.insert(bytes.end(), {'T', 'T', '1'});
            break;
        case 1: { // a 'T' followed by anything but '1'
            unsigned char next;
            do
                next = static_cast<unsigned char>(rng());
            while (next == '1');
            bytes.insert(bytes.end(), {'T', next});
            break;
        }
        default: { // line noise, a stray '1' among it
            unsigned char noise;
            do
                noise = static_cast<unsigned char>(rng() % 3 == 0 ? '1' : rng());
            while (noise == 'T');
            bytes.push_back(noise);
            break;
        }
        }
    }
    bytes.insert(bytes.end(), {'T', '1'});
    return bytes;
}

uint16_t ExpectedChecksum(const unsigned char* block)
{
    unsigned sum = 0;
    for (int i = 0; i < 64; i += 2)
        sum += block[i] | (block[i + 1] << 8);
    return static_cast<uint16_t>(sum);
}

bool ReadToRelease(int master, std::vector<unsigned char>* received)
{
    // A master reads EIO only once the slave is closed everywhere and its last bytes are delivered.
    return WaitUntil([&] {
        unsigned char buffer[4096];
        ssize_t count;
        while ((count = read(master, buffer, sizeof buffer)) > 0)
            received->insert(received->end(), buffer, buffer + count);
        return count < 0 && errno == EIO;
    });
}

void SendStop(const Child& child, int signal)
{
    if (child.running)
        kill(child.pid, signal);
}
