// Starting, reading and ending a child process: CreateProcess and pipes on Windows, posix_spawn and pipes elsewhere.
#include "tests/child_process.h"

#include "tests/test_kit.h"

#ifdef _WIN32
#include "common/command_line.h"
#endif

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawn is handed this process's environment, so variables set here just before StartChild
// reach the child.
extern char** environ;
#endif

#ifdef _WIN32

bool StartChild(const std::string& program, const std::vector<std::string>& args, Child* child)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outWrite = nullptr;
    HANDLE errWrite = nullptr;
    // Both pipes are made inheritable so the child can be given their write ends as stdout and
    // stderr.
    if (!CreatePipe(&child->outPipe, &outWrite, &inherit, 0) || !CreatePipe(&child->errPipe, &errWrite, &inherit, 0))
        return false;
    // The read ends stay with this process: only the write ends are passed to the child.
    SetHandleInformation(child->outPipe, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(child->errPipe, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine = QuoteArgument(program);
    for (const std::string& arg : args)
        commandLine += " " + QuoteArgument(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    // With handle inheritance on, the child gets the two write ends; CreateProcessA may write into
    // the command line, hence the non-const buffer.
    BOOL created = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &info);
    // This process's copies of the write ends are closed at once, so each pipe breaks only when
    // the child, and every process it passed them to, has ended; ErrorStreamEnded depends on that.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!created)
        return false;
    CloseHandle(info.hThread);
    child->process = info.hProcess;
    child->running = true;
    return true;
}

namespace {

void Drain(HANDLE pipe, std::string* text)
{
    DWORD available = 0;
    // PeekNamedPipe reports the bytes waiting, so ReadFile is asked for no more than are there and
    // never blocks; the loop also stops when the peek fails, as on a broken pipe.
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD count = 0;
        if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &count, nullptr)
            || count == 0)
            return;
        text->append(buffer, count);
    }
}

} // namespace

// Reads what has arrived and notices the end of the child; never blocks.
void PumpChild(Child* child)
{
    if (!child->running)
        return;
    // The end is checked before the pipes are drained, so output written before the exit is
    // already in the pipe and is read in this same call.
    bool ended = WaitForSingleObject(child->process, 0) == WAIT_OBJECT_0;
    Drain(child->outPipe, &child->out);
    Drain(child->errPipe, &child->err);
    if (!ended)
        return;
    DWORD code = 0;
    GetExitCodeProcess(child->process, &code);
    // A child ended by TerminateProcess reads as status 1 here.
    child->status = static_cast<int>(code);
    child->running = false;
}

// Ends the child at once, as a crash would, leaving its pipes to be read.
void KillChild(Child* child)
{
    // Neither waits nor clears running: a later PumpChild sees the end and collects the status.
    TerminateProcess(child->process, 1);
}

bool ErrorStreamEnded(Child* child)
{
    Drain(child->errPipe, &child->err);
    DWORD available = 0;
    // A failed peek with ERROR_BROKEN_PIPE means every write end is closed; a peek that succeeds,
    // even with nothing waiting, means a writer still exists.
    return !PeekNamedPipe(child->errPipe, nullptr, 0, nullptr, &available, nullptr) &&
           GetLastError() == ERROR_BROKEN_PIPE;
}

void EndChild(Child* child)
{
    if (child->running) {
        TerminateProcess(child->process, 1);
        // Waits at most 10 s, then marks the child ended whether or not it has gone.
        WaitForSingleObject(child->process, 10000);
        child->running = false;
    }
    // Handles are set to null after closing, so a second EndChild closes nothing twice.
    for (HANDLE* handle : {&child->process, &child->outPipe, &child->errPipe}) {
        if (*handle != nullptr)
            CloseHandle(*handle);
        *handle = nullptr;
    }
}

#else

bool StartChild(const std::string& program, const std::vector<std::string>& args, Child* child)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps stray copies of the pipe out of the child; the descriptors made by dup2 for
    // 1 and 2 do not carry the flag, so only those survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A test run in the background inherits SIGINT ignored; the uploader must see it as a terminal user would.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    // SIGINT, SIGTERM, SIGHUP and SIGPIPE go back to their default actions in the child, and the
    // empty mask leaves none of them blocked.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // program is used as a path; there is no search of PATH.
    int spawned = posix_spawn(&child->pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must go, or reads would never see end of file and ErrorStreamEnded
    // would never return true.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Non-blocking read ends let Drain stop at EAGAIN instead of waiting for more output.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    child->outPipe = out[0];
    child->errPipe = err[0];
    child->running = true;
    return true;
}

namespace {

void Drain(int fd, std::string* text)
{
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        text->append(buffer, static_cast<size_t>(count));
}

} // namespace

// Reads what has arrived and notices the end of the child; never blocks.
void PumpChild(Child* child)
{
    if (!child->running)
        return;
    int wstatus = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so ended is true only once it has
    // been reaped.
    bool ended = waitpid(child->pid, &wstatus, WNOHANG) == child->pid;
    // After the end the write sides are closed, so this reads everything that is left.
    Drain(child->outPipe, &child->out);
    Drain(child->errPipe, &child->err);
    if (!ended)
        return;
    // A normal exit keeps its code; a signal maps to 128 plus its number, e.g. SIGKILL (9) gives
    // 137.
    child->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    child->running = false;
}

// Ends the child at once, as a crash would, leaving its pipes to be read.
void KillChild(Child* child)
{
    kill(child->pid, SIGKILL);
}

bool ErrorStreamEnded(Child* child)
{
    char buffer[4096];
    ssize_t count;
    while ((count = read(child->errPipe, buffer, sizeof buffer)) > 0)
        child->err.append(buffer, static_cast<size_t>(count));
    // A read of 0 is end of file: no write end is left open; -1 with EAGAIN means a writer still
    // exists.
    return count == 0;
}

void EndChild(Child* child)
{
    if (child->running) {
        kill(child->pid, SIGKILL);
        // The blocking wait reaps the killed child so it does not linger as a zombie.
        waitpid(child->pid, nullptr, 0);
        child->running = false;
    }
    for (int* fd : {&child->outPipe, &child->errPipe}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

#endif

bool WaitForOutput(Child* child, const std::function<bool()>& condition, unsigned timeoutMs)
{
    // The condition is checked after each pump of the pipes, with a 5 ms sleep between tries.
    return WaitUntil(
        [&] {
            PumpChild(child);
            return condition();
        },
        timeoutMs, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

bool WaitForText(Child* child, const char* text, unsigned timeoutMs)
{
    auto shown = [&] { return child->out.find(text) != std::string::npos || child->err.find(text) != std::string::npos; };
    // The wait also ends when the child exits, so a dead child does not use up the whole timeout;
    // the text is checked again because either reason can end it.
    WaitForOutput(child, [&] { return shown() || !child->running; }, timeoutMs);
    return shown();
}

bool WaitForExit(Child* child, unsigned timeoutMs)
{
    return WaitForOutput(child, [&] { return !child->running; }, timeoutMs);
}

// The lines of a captured stream, without the carriage returns a Windows console program adds.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    // A final line without a newline is kept; "a\r\nb" gives {"a", "b"}, and "a\n" gives just
    // {"a"}.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

bool HasLine(const std::string& text, const std::string& wanted)
{
    for (const std::string& line : Lines(text)) {
        if (line == wanted)
            return true;
    }
    return false;
}

std::string Transcript(const Child& child)
{
    return "\n--- stdout ---\n" + child.out + "--- stderr ---\n" + child.err + "--- exit " +
           std::to_string(child.status) + (child.running ? " (still running)" : "") + " ---";
}
