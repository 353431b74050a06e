// Linux side of cli/host.h: signal flags, isatty, serial ports found through sysfs, forked children.
#include "cli/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t s_bStop = 0;
// The station's log, or -1.
int s_log = -1;
// The self-pipe that wakes WaitForWake: written by the signal handler and by WakeMain.
int s_wake[2] = {-1, -1};

void Wake()
{
    if (s_wake[1] >= 0) {
        char one = 1;
        ssize_t ignored = write(s_wake[1], &one, 1);
        (void)ignored;
    }
}

void OnStopSignal(int)
{
    int saved = errno;
    s_bStop = 1;
    Wake();
    errno = saved;
}

bool PathExists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A serial-core port (ttyS*, ttyAMA*, ...) publishes its UART type; 0 is PORT_UNKNOWN, a slot
// with no UART behind it. Drivers outside the serial core (ttyUSB*, ttyACM*) publish none.
bool HasUnknownUartType(const std::string& sysDir)
{
    FILE* file = std::fopen((sysDir + "/type").c_str(), "r");
    if (file == nullptr)
        return false;
    int type = -1;
    bool unknown = std::fscanf(file, "%d", &type) == 1 && type == 0;
    std::fclose(file);
    return unknown;
}

// The first line of a sysfs attribute, or empty.
std::string ReadAttribute(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return "";
    char line[256] = "";
    if (std::fgets(line, sizeof line, file) == nullptr)
        line[0] = '\0';
    std::fclose(file);
    std::string text = line;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// USB vendor:product, maker, product and serial number of the USB device above a tty, if any.
// The tty hangs off an interface (ttyACM) or a port below one (ttyUSB): the device is a few levels up.
std::string UsbDetails(const std::string& sysDir)
{
    std::string dir = RealPath(sysDir + "/device");
    for (int level = 0; level < 4 && !dir.empty(); ++level) {
        std::string vendor = ReadAttribute(dir + "/idVendor");
        if (!vendor.empty()) {
            std::string text = vendor + ":" + ReadAttribute(dir + "/idProduct");
            for (const char* name : {"manufacturer", "product"}) {
                std::string value = ReadAttribute(dir + "/" + name);
                if (!value.empty())
                    text += " " + value;
            }
            std::string serial = ReadAttribute(dir + "/serial");
            if (!serial.empty())
                text += " serial " + serial;
            return text;
        }
        dir.resize(dir.rfind('/'));
    }
    return "";
}

// The stable /dev/serial/by-id/ names of each device node, which survive replugging in another socket.
std::vector<std::pair<std::string, std::string>> StableNames(const std::string& devRoot)
{
    std::vector<std::pair<std::string, std::string>> names;
    const std::string byId = devRoot + "/serial/by-id";
    DIR* dir = opendir(byId.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string link = byId + "/" + entry->d_name;
        std::string device = RealPath(link);
        if (!device.empty())
            names.emplace_back(device, link);
    }
    closedir(dir);
    return names;
}

// ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t stemA = a.find_last_not_of("0123456789") + 1;
    size_t stemB = b.find_last_not_of("0123456789") + 1;
    int order = a.compare(0, stemA, b, 0, stemB);
    if (order != 0)
        return order < 0;
    return std::atol(a.c_str() + stemA) < std::atol(b.c_str() + stemB);
}

} // namespace

void InstallStopHandler()
{
    if (s_wake[0] < 0 && pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        s_wake[0] = s_wake[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: nothing here waits in a call that must be resumed.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or SSH session must not leave DTR raised either.
    sigaction(SIGHUP, &action, nullptr);
    // A reader of our output that goes away must not kill us with DTR still raised.
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested()
{
    return s_bStop != 0;
}

void NameThisThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

void WakeMain()
{
    Wake();
}

void WaitForWake(int timeoutMs)
{
    if (s_bStop != 0)
        return;
    pollfd wake{s_wake[0], POLLIN, 0};
    if (poll(&wake, s_wake[0] >= 0 ? 1 : 0, timeoutMs) > 0) {
        char drained[64];
        while (read(s_wake[0], drained, sizeof drained) > 0) {
        }
    }
}

int EndProcess(int status)
{
    return status;
}

void KeepStandardStreamsTaken()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free descriptor: this one.
            int nul = open("/dev/null", O_RDWR);
            if (nul >= 0 && nul != fd)
                close(nul);
        }
    }
}

void WatchParent()
{
}

bool HoldStopSignals(bool hold)
{
    sigset_t set, before;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, &before);
    return sigismember(&before, SIGINT) == 1;
}

std::string HoldersOf(const std::string& device, const std::string& procRoot)
{
    std::string holders;
    std::string target = RealPath(device);
    DIR* proc = target.empty() ? nullptr : opendir(procRoot.c_str());
    if (proc == nullptr)
        return holders;
    while (dirent* entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string fds = procRoot + "/" + pid + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr)
            continue; // another user's process: not ours to see
        bool holds = false;
        while (dirent* fd = readdir(dir)) {
            if (fd->d_name[0] != '.' && RealPath(fds + "/" + fd->d_name) == target)
                holds = true;
        }
        closedir(dir);
        if (holds)
            holders += (holders.empty() ? "" : ", ") + pid + " (" + ReadAttribute(procRoot + "/" + pid + "/comm") + ")";
    }
    closedir(proc);
    return holders;
}

std::string GroupHint(const std::string& group, bool inGroupNow, bool listedInGroup)
{
    if (inGroupNow)
        return "";
    if (listedInGroup)
        return "kavo-upload: hint: you were added to the group '" + group + "' of this port, but this login "
               "does not have it yet: log in again";
    return "kavo-upload: hint: the port belongs to the group '" + group + "': sudo usermod -aG " + group +
           " $USER, then log in again";
}

std::string PortFailureHint(const std::string& device, int code)
{
    if (code == ENOENT)
        return "kavo-upload: hint: kavo-upload -l lists this machine's serial ports";
    if (code == EBUSY) {
        std::string holders = HoldersOf(device, "/proc");
        return "kavo-upload: hint: " +
               (holders.empty() ? std::string("another program has it open") : "it is held by process " + holders);
    }
    struct stat info {};
    if (code != EACCES || stat(device.c_str(), &info) != 0)
        return "";
    group* owner = getgrgid(info.st_gid);
    if (owner == nullptr)
        return "";
    std::string name = owner->gr_name;
    auto holds = [&](const std::vector<gid_t>& groups) {
        return std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
    };
    // This login's groups, then the ones the user is listed in (a change takes effect at the next login).
    std::vector<gid_t> now(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    now.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(now.size()), now.data()), 0)));
    now.push_back(getegid());
    std::vector<gid_t> listed(256);
    int size = static_cast<int>(listed.size());
    passwd* user = getpwuid(getuid());
    bool found = user != nullptr && getgrouplist(user->pw_name, user->pw_gid, listed.data(), &size) >= 0;
    listed.resize(found ? static_cast<size_t>(size) : 0);
    return GroupHint(name, holds(now), holds(listed));
}

bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

std::vector<SerialPortInfo> ListSerialPorts()
{
    return ListSerialPortsIn("/sys", "/dev");
}

std::vector<SerialPortInfo> ListSerialPortsIn(const std::string& sysRoot, const std::string& devRoot)
{
    // sysfs tells which ttys are backed by a device without opening them: opening a tty raises
    // DTR and RTS, which resets many boards.
    std::vector<std::string> names;
    const std::string ttys = sysRoot + "/class/tty/";
    DIR* dir = opendir(ttys.c_str());
    if (dir == nullptr)
        return {};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string sysDir = ttys + name;
        // Virtual consoles, ptys and the console alias have no device behind them.
        if (!PathExists(sysDir + "/device"))
            continue;
        if (HasUnknownUartType(sysDir))
            continue;
        if (PathExists(devRoot + "/" + name))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);

    std::vector<std::pair<std::string, std::string>> stable = StableNames(devRoot);
    std::vector<SerialPortInfo> ports;
    for (const std::string& name : names) {
        SerialPortInfo port{devRoot + "/" + name, UsbDetails(ttys + name)};
        std::string node = RealPath(port.name);
        for (const auto& [device, link] : stable) {
            if (device == node)
                port.details += (port.details.empty() ? "" : "  ") + link;
        }
        ports.push_back(port);
    }
    return ports;
}

bool OpenLogFile(const std::string& path, SystemError* error)
{
    // O_APPEND makes each write land whole at the end, whoever else appends.
    s_log = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s_log < 0)
        NoteSystemError(error, errno, nullptr);
    return s_log >= 0;
}

bool AppendLogLine(const std::string& line, SystemError* error)
{
    ssize_t written = write(s_log, line.data(), line.size());
    if (written < 0) {
        NoteSystemError(error, errno, nullptr);
        return false;
    }
    if (static_cast<size_t>(written) != line.size()) {
        NoteSystemError(error, ENOSPC, nullptr);
        return false;
    }
    // A terminal or a pipe has no disk to reach.
    if (fsync(s_log) != 0 && errno != EINVAL) {
        NoteSystemError(error, errno, nullptr);
        return false;
    }
    return true;
}

void CloseLogFile()
{
    if (s_log >= 0)
        close(s_log);
    s_log = -1;
}

std::string NameAsUtf8(const std::string& name)
{
    return name;
}

std::string PortDeviceName(const std::string& name)
{
    return name;
}

bool StartPortChild(const std::vector<std::string>& args, int (*program)(int argc, char** argv), PortChild* child)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // What is buffered now would otherwise be written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // A parent that is killed cannot pass a stop on: the child stops by itself, as for SIGTERM.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            raise(SIGTERM);
        // The wake pipe is the parent's: this process waits on one of its own.
        for (int& end : s_wake) {
            if (end >= 0)
                close(end);
            end = -1;
        }
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int status = program(static_cast<int>(args.size()), argv.data());
        std::fflush(nullptr);
        _exit(status);
    }
    close(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    child->pid = pid;
    child->pipe = ends[0];
    child->running = true;
    return true;
}

void ReadPortChild(PortChild* child, std::string* text)
{
    char buffer[4096];
    ssize_t count;
    while ((count = read(child->pipe, buffer, sizeof buffer)) > 0)
        text->append(buffer, static_cast<size_t>(count));
}

void PollPortChild(PortChild* child)
{
    if (!child->running)
        return;
    int wstatus = 0;
    if (waitpid(child->pid, &wstatus, WNOHANG) != child->pid)
        return;
    child->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    child->running = false;
}

void StopPortChild(PortChild* child, bool force)
{
    if (child->running)
        kill(child->pid, force ? SIGKILL : SIGTERM);
}

void ReleasePortChild(PortChild* child)
{
    if (child->running) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
        child->running = false;
    }
    if (child->pipe >= 0)
        close(child->pipe);
    child->pipe = -1;
}
