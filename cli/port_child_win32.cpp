// Windows side of cli/port_child.h: a child process whose stdout is a pipe read here and whose stdin is
// a pipe whose closing asks it to stop.
#include "cli/port_child.h"
#include "common/command_line.h"

namespace {

// What a child ended by force reports: it was interrupted.
constexpr UINT ExitCodeInterrupted = 130;

} // namespace

bool StartPortChild(const std::vector<std::string>& args, int (*)(int, char**), PortChild* child)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return length > 0 && length < sizeof path && StartProgramChild(path, args, child);
}

bool StartProgramChild(const std::string& path, const std::vector<std::string>& args, PortChild* child,
                       bool errorsToo)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    HANDLE stopRead = nullptr;
    HANDLE stopWrite = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    if (!CreatePipe(&stopRead, &stopWrite, &inherit, 0)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(stopWrite, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine = QuoteArgument(path);
    for (size_t i = 1; i < args.size(); ++i)
        commandLine += " " + QuoteArgument(args[i]);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = stopRead;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errorsToo ? writeEnd : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Same console: Ctrl-C and a console close reach every child as they reach this process. Without
    // one (a service, a scheduler) no console window may pop up for each child.
    DWORD flags = GetConsoleWindow() != nullptr ? 0 : CREATE_NO_WINDOW;
    BOOL created = CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &startup, &info);
    CloseHandle(writeEnd);
    CloseHandle(stopRead);
    if (!created) {
        CloseHandle(readEnd);
        CloseHandle(stopWrite);
        return false;
    }
    CloseHandle(info.hThread);
    child->process = info.hProcess;
    child->pipe = readEnd;
    child->stopPipe = stopWrite;
    child->running = true;
    return true;
}

void ReadPortChild(PortChild* child, std::string* text)
{
    DWORD available = 0;
    while (PeekNamedPipe(child->pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD count = 0;
        if (!ReadFile(child->pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &count, nullptr)
            || count == 0)
            return;
        text->append(buffer, count);
    }
}

void PollPortChild(PortChild* child)
{
    if (!child->running || WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0)
        return;
    DWORD code = 0;
    GetExitCodeProcess(child->process, &code);
    child->status = static_cast<int>(code);
    child->running = false;
}

void StopPortChild(PortChild* child, bool force)
{
    // The console's Ctrl-C or close may have reached the child already; a stop from elsewhere
    // reaches it through its stdin.
    if (child->stopPipe != nullptr) {
        CloseHandle(child->stopPipe);
        child->stopPipe = nullptr;
    }
    if (force && child->running)
        TerminateProcess(child->process, ExitCodeInterrupted);
}

void ReleasePortChild(PortChild* child)
{
    if (child->running) {
        TerminateProcess(child->process, ExitCodeInterrupted);
        WaitForSingleObject(child->process, INFINITE);
        child->running = false;
    }
    for (HANDLE* handle : {&child->process, &child->pipe, &child->stopPipe}) {
        if (*handle != nullptr)
            CloseHandle(*handle);
        *handle = nullptr;
    }
}
