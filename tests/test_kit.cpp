// Shared by the test programs of both builds.
#include "tests/test_kit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#endif

bool WaitUntil(const std::function<bool()>& condition, unsigned timeoutMs, const std::function<void()>& idle)
{
    // The deadline comes from the steady clock, so changes to the wall clock neither shorten nor
    // stretch the wait. The condition is checked before the deadline, so even a timeoutMs of 0
    // checks it once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (idle)
            idle();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

#ifdef _WIN32
bool PumpUntil(const std::function<bool()>& condition, unsigned timeoutMs)
{
    // Each check first dispatches every queued message. Messages that other threads send to this
    // thread are also delivered inside PeekMessageA, so a worker blocked on such a call can go on.
    auto pumped = [&] {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        return condition();
    };
    // With no handles, this idle call returns when input reaches the queue or after at most 10 ms.
    return WaitUntil(pumped, timeoutMs, [] { MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT); });
}
#endif

std::vector<unsigned char> TestImage(size_t length, unsigned seed)
{
    std::vector<unsigned char> image;
    for (unsigned value = 0; value < 256; ++value)
        image.push_back(static_cast<unsigned char>(value + seed * 37));
    const unsigned char specials[] = {0x0D, 0x0A, 0x0D, 0x0D, 0x0A, 0x0A, 0x11, 0x13, 0x11, 0x13, 0x03,
                                      0x1A, 0x7F, 0xFF, 0x00, 0x54, 0x31, 0x48, 0x01, 0x1B, 0x04, 0x1C};
    // The first 278 bytes are always built, and resize cuts them back when length is smaller. For
    // example, length 1 with seed 1 gives the single byte 37.
    image.insert(image.end(), std::begin(specials), std::end(specials));
    unsigned state = seed;
    while (image.size() < length) {
        // This linear congruential step fills the rest. The byte taken is bits 16 to 23 of the
        // state, not the low bits.
        state = state * 1103515245u + 12345u;
        image.push_back(static_cast<unsigned char>(state >> 16));
    }
    image.resize(length);
    return image;
}

std::vector<unsigned char> Padded(const std::vector<unsigned char>& image)
{
    std::vector<unsigned char> padded(image);
    // Rounds up to a multiple of 64. For example, 200 becomes 256, 64 stays 64 and 0 stays 0.
    padded.resize((image.size() + 63) / 64 * 64, 0);
    return padded;
}

std::vector<unsigned char> WireBytes(const std::vector<unsigned char>& image, size_t imageBytes)
{
    std::vector<unsigned char> wire{0x48, 0x01};
    std::vector<unsigned char> padded = Padded(image);
    // The default SIZE_MAX is clamped to the padded length. With a 200-byte image and imageBytes
    // 64, the result is the two header bytes plus the first 64 bytes.
    wire.insert(wire.end(), padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(std::min(imageBytes, padded.size())));
    return wire;
}

std::string ReadWholeFile(const std::string& path)
{
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    char buf[4096];
    size_t n;
    // A read error ends the loop just as end of file does, so the bytes read so far are returned.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

bool WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // An empty vector skips fwrite, since a zero-size write returns 0 and would count as a
    // failure. With one item of the full size, 1 means everything was written.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    // fclose flushes the buffered data, so its result counts too.
    return std::fclose(f) == 0 && ok;
}

#ifndef _WIN32
bool OpenPtyPair(int* master, std::string* slavePath)
{
    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char name[128];
    // The slave can only be opened after grantpt and unlockpt. On failure the descriptor is closed
    // and the outputs are left as they were.
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        close(fd);
        return false;
    }
    *master = fd;
    *slavePath = name;
    return true;
}

std::string Ser2netConfig(const std::string& accepter, const std::string& device, bool charDelay)
{
    char path[PATH_MAX];
    // The path is resolved so that a symlink to a pty names the device itself. If it cannot be
    // resolved, device is used unchanged.
    std::string real = realpath(device.c_str(), path) != nullptr ? path : device;
    return "connection: &board\n  accepter: " + accepter + ",127.0.0.1,0\n  connector: serialdev," + real +
           ",115200n81,local\n  options:\n    mdns: false\n" + (charDelay ? "" : "    chardelay: false\n");
}

namespace {

// The inodes of the sockets process pid holds.
std::vector<std::string> SocketInodes(int pid)
{
    std::vector<std::string> inodes;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
        // The link target of a socket reads socket:[inode]. The 8-character prefix and the closing
        // bracket are cut off.
        if (target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    return inodes;
}

} // namespace

int ListeningPort(int pid)
{
    std::vector<std::string> inodes = SocketInodes(pid);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadWholeFile(table));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The queue and timer columns are each one colon-joined field, so the tenth field is
            // the inode. In the heading line the state field is "st" and never matches.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A is the listening state. The port is the hex text after the last colon of the
            // local address; for example, 1F90 gives 8080. IPv4 entries are searched before IPv6
            // ones.
            if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
                return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
        }
    }
    return 0;
}
#endif
