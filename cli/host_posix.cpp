// Linux side of cli/host.h: signal flags, isatty, the station's log, forked children.
#include "cli/host.h"
#include "cli/port_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Stop signals so far; the handler only counts them.
volatile sig_atomic_t s_stops = 0;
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
    s_stops = s_stops + 1;
    Wake();
    errno = saved;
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
    return s_stops != 0;
}

int StopCount()
{
    return s_stops;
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
    if (s_stops != 0)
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
bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}
bool OpenLogFile(const std::string& path, LogFile* log, SystemError* error)
{
    // O_APPEND makes each write land whole at the end, whoever else appends.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        NoteSystemError(error, errno, nullptr);
        if (fd >= 0)
            close(fd);
        return false;
    }
    *log = LogFile{path, fd, info.st_dev, info.st_ino};
    return true;
}

namespace {

// Whether the log's path still names the file it has open.
bool LogStillThere(const LogFile& log)
{
    struct stat now {};
    return stat(log.path.c_str(), &now) == 0 && now.st_dev == log.device && now.st_ino == log.inode;
}

// The line appended whole, or the file put back to its length before it.
bool AppendWhole(int fd, const std::string& line, SystemError* error)
{
    struct stat before {};
    if (fstat(fd, &before) != 0) {
        NoteSystemError(error, errno, nullptr);
        return false;
    }
    ssize_t written = write(fd, line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size()))
        return true;
    NoteSystemError(error, written < 0 ? errno : ENOSPC, nullptr);
    if (written > 0 && ftruncate(fd, before.st_size) == 0)
        fsync(fd);
    return false;
}

} // namespace

bool AppendLogLine(LogFile* log, const std::string& line, bool* renewed, SystemError* error)
{
    *renewed = !LogStillThere(*log);
    if (*renewed) {
        std::string path = log->path;
        CloseLogFile(log);
        if (!OpenLogFile(path, log, error))
            return false;
    }
    // Another process appending to the same log waits, so that the length before a line is its own.
    flock(log->fd, LOCK_EX);
    bool whole = AppendWhole(log->fd, line, error);
    // A terminal or a pipe has no disk to reach.
    if (whole && fsync(log->fd) != 0 && errno != EINVAL) {
        NoteSystemError(error, errno, nullptr);
        whole = false;
    }
    flock(log->fd, LOCK_UN);
    return whole;
}

void CloseLogFile(LogFile* log)
{
    if (log->fd >= 0)
        close(log->fd);
    log->fd = -1;
}

bool TakeFileLock(const std::string& path, FileLock* lock, SystemError* error)
{
    lock->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock->fd >= 0 && flock(lock->fd, LOCK_EX) == 0)
        return true;
    NoteSystemError(error, errno, nullptr);
    ReleaseFileLock(lock);
    return false;
}

void ReleaseFileLock(FileLock* lock)
{
    if (lock->fd >= 0)
        close(lock->fd);
    lock->fd = -1;
}

bool ReplaceFileSynced(const std::string& path, const std::string& text, SystemError* error)
{
    std::string fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        NoteSystemError(error, errno, nullptr);
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int code = written ? 0 : (errno != 0 ? errno : ENOSPC);
    close(fd);
    if (!written || rename(fresh.c_str(), path.c_str()) != 0) {
        NoteSystemError(error, written ? errno : code, nullptr);
        unlink(fresh.c_str());
        return false;
    }
    // The rename itself is on the disk once the folder is.
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

long ProcessId()
{
    return static_cast<long>(getpid());
}

std::string MachineName()
{
    char name[256] = "";
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string NameAsUtf8(const std::string& name)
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
