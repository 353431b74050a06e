// Reading UUCP lock files: the holder's PID in ten ASCII digits and a newline, or (older programs) as
// a binary int of four bytes.
#include "serial/uucp_lock.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <unistd.h>

#include <string>
#include <vector>

long LockFilePid(const char* bytes, size_t count)
{
    // A binary PID's high byte is 0 (PIDs stay below 2^22); ASCII digits never are.
    if (count == sizeof(int) && std::memchr(bytes, '\0', count) != nullptr) {
        int binary = 0;
        std::memcpy(&binary, bytes, sizeof binary);
        return binary;
    }
    std::string text(bytes, count);
    return std::strtol(text.c_str(), nullptr, 10);
}

namespace {

// The PID a lock file holds, or 0 when it holds none that can be read.
long LockPid(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    char text[32];
    size_t got = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    return LockFilePid(text, got);
}

bool Alive(long pid)
{
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The names a lock may go by: the last part of the path, and (as minicom writes it for /dev/pts/3)
// the path below /dev with its slashes made underscores.
void AddLockNames(const std::string& path, std::vector<std::string>* names)
{
    size_t slash = path.rfind('/');
    names->push_back(slash == std::string::npos ? path : path.substr(slash + 1));
    if (path.rfind("/dev/", 0) == 0 && path.find('/', 5) != std::string::npos) {
        std::string below = path.substr(5);
        std::replace(below.begin(), below.end(), '/', '_');
        names->push_back(below);
    }
}

} // namespace

long UucpLockHolder(const std::string& device, const std::string& lockDir)
{
    std::vector<std::string> names;
    AddLockNames(device, &names);
    char resolved[PATH_MAX];
    if (realpath(device.c_str(), resolved) != nullptr)
        AddLockNames(resolved, &names);
    for (const std::string& name : names) {
        long pid = LockPid(lockDir + "/LCK.." + name);
        if (Alive(pid) && pid != static_cast<long>(getpid()))
            return pid;
    }
    return 0;
}

long UucpLockHolder(const std::string& device)
{
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        if (long pid = UucpLockHolder(device, dir))
            return pid;
    }
    return 0;
}
