// Windows side of cli/host.h: the console control handler, console detection, the station's log and
// the counter's files.
#include "cli/host.h"
#include "common/command_line.h"
#include "serial/serial_port.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Stop requests so far.
std::atomic<int> s_stops{0};
// Set by the console handler and by WakeMain; WaitForWake waits on it.
HANDLE s_hWake = nullptr;
// The read end of the pipe a parent holds the other end of, or null; see WatchParent.
HANDLE s_hParentPipe = nullptr;
// What a child ended by force reports: it was interrupted.
constexpr UINT ExitCodeInterrupted = 130;
// How long the main thread has to end the process itself after a stop: it stops the transfer within
// a second and lets the port go (a several-port parent ends its children by force after five); more
// means it is held up writing to a console or a pipe nobody reads.
constexpr DWORD STOP_BOUND_MS = 10000;

// Started by the first stop: if the main thread has not ended the process when the bound is over, it
// is held up writing to a console or a pipe nobody reads, and the process ends from here.
DWORD WINAPI EndWithinBound(LPVOID)
{
    Sleep(STOP_BOUND_MS);
    TerminateProcess(GetCurrentProcess(), ExitCodeInterrupted);
    return 0;
}

// Runs on a thread of its own that the system starts for the event, holding the console's lock (so
// it must not wait here). The transfer is asked to stop from here, not only by the main thread: that
// one may be held up writing to a console or a pipe.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (s_stops++ == 0) {
            HANDLE bound = CreateThread(nullptr, 0, EndWithinBound, nullptr, 0, nullptr);
            if (bound != nullptr)
                CloseHandle(bound);
        }
        AskPortStop();
        if (s_hWake != nullptr)
            SetEvent(s_hWake);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void InstallStopHandler()
{
    if (s_hWake == nullptr)
        s_hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int StopCount()
{
    return s_stops;
}

void NameThisThread(const char*)
{
}

void WakeMain()
{
    if (s_hWake != nullptr)
        SetEvent(s_hWake);
}

void WaitForWake(int timeoutMs)
{
    // A parent's stop comes as its end of our stdin closing, which no wait can see: look every 100 ms.
    constexpr int PARENT_LOOK_MS = 100;
    if (s_hParentPipe != nullptr && (timeoutMs < 0 || timeoutMs > PARENT_LOOK_MS))
        timeoutMs = PARENT_LOOK_MS;
    if (StopRequested())
        return;
    WaitForSingleObject(s_hWake, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
}

int EndProcess(int status)
{
    std::fflush(nullptr);
    // Ctrl-C from here on is ignored by the system itself: no handler thread starts into a process
    // whose runtime is being torn down, and no destructor or DLL detach of ours runs at all.
    SetConsoleCtrlHandler(nullptr, TRUE);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}

void KeepStandardStreamsTaken()
{
    // A Windows handle is never handed out again as a standard stream.
}

bool StopRequested()
{
    DWORD available = 0;
    // The parent closed its end (a stop) or has ended: either way this upload must stop.
    if (s_stops == 0 && s_hParentPipe != nullptr &&
        !PeekNamedPipe(s_hParentPipe, nullptr, 0, nullptr, &available, nullptr))
        s_stops += 1;
    return s_stops != 0;
}

void WatchParent()
{
    s_hParentPipe = GetStdHandle(STD_INPUT_HANDLE);
}

bool HoldStopSignals(bool)
{
    return false;
}
bool StdoutIsTerminal()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) == 0)
        return false;
    // ENABLE_VIRTUAL_TERMINAL_PROCESSING, which older headers lack; consoles before Windows 10 refuse it.
    SetConsoleMode(out, mode | 0x0004);
    return true;
}

namespace {

// The file an open handle is: its volume and its index there.
bool IdentifyFile(HANDLE handle, DWORD* volume, DWORD* indexHigh, DWORD* indexLow)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *indexHigh = info.nFileIndexHigh;
    *indexLow = info.nFileIndexLow;
    return true;
}

// Whether the log's path still names the file it has open.
bool LogStillThere(const LogFile& log)
{
    HANDLE now = CreateFileA(log.path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE)
        return false;
    DWORD volume = 0, high = 0, low = 0;
    bool same = IdentifyFile(now, &volume, &high, &low) && volume == log.volume && high == log.indexHigh &&
                low == log.indexLow;
    CloseHandle(now);
    return same;
}

bool NoteLastError(SystemError* error)
{
    NoteSystemError(error, static_cast<int>(GetLastError()), nullptr);
    return false;
}

// The line appended whole at the end, or the file put back to its length before it.
bool AppendWhole(HANDLE handle, const std::string& line, SystemError* error)
{
    LARGE_INTEGER end{};
    LARGE_INTEGER none{};
    if (!SetFilePointerEx(handle, none, &end, FILE_END))
        return NoteLastError(error);
    DWORD written = 0;
    if (WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size())
        return true;
    NoteLastError(error);
    if (written > 0 && SetFilePointerEx(handle, end, nullptr, FILE_BEGIN))
        SetEndOfFile(handle);
    return false;
}

} // namespace

bool OpenLogFile(const std::string& path, LogFile* log, SystemError* error)
{
    // Write access, not append alone: a line cut short by a full disk is taken back again.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return NoteLastError(error);
    *log = LogFile{path, handle};
    if (!IdentifyFile(handle, &log->volume, &log->indexHigh, &log->indexLow)) {
        NoteLastError(error);
        CloseLogFile(log);
        return false;
    }
    return true;
}

bool AppendLogLine(LogFile* log, const std::string& line, bool* renewed, SystemError* error)
{
    *renewed = !LogStillThere(*log);
    if (*renewed) {
        std::string path = log->path;
        CloseLogFile(log);
        if (!OpenLogFile(path, log, error))
            return false;
    }
    // Another process appending to the same log waits, so that the end a line goes at is its own.
    OVERLAPPED whole{};
    if (!LockFileEx(log->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return NoteLastError(error);
    bool done = AppendWhole(log->handle, line, error) && (FlushFileBuffers(log->handle) || NoteLastError(error));
    UnlockFileEx(log->handle, 0, MAXDWORD, MAXDWORD, &whole);
    return done;
}

void CloseLogFile(LogFile* log)
{
    if (log->handle != nullptr)
        CloseHandle(log->handle);
    log->handle = nullptr;
}

bool TakeFileLock(const std::string& path, FileLock* lock, SystemError* error)
{
    lock->handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock->handle == INVALID_HANDLE_VALUE)
        lock->handle = nullptr;
    OVERLAPPED whole{};
    if (lock->handle != nullptr && LockFileEx(lock->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return true;
    NoteLastError(error);
    ReleaseFileLock(lock);
    return false;
}

void ReleaseFileLock(FileLock* lock)
{
    // Closing the handle gives its lock back.
    if (lock->handle != nullptr)
        CloseHandle(lock->handle);
    lock->handle = nullptr;
}

bool ReplaceFileSynced(const std::string& path, const std::string& text, SystemError* error)
{
    std::string fresh = path + ".new";
    HANDLE file = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return NoteLastError(error);
    DWORD written = 0;
    bool whole = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                 written == text.size() && FlushFileBuffers(file);
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!whole || !MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        NoteSystemError(error, static_cast<int>(whole ? GetLastError() : code), nullptr);
        DeleteFileA(fresh.c_str());
        return false;
    }
    return true;
}

long ProcessId()
{
    return static_cast<long>(GetCurrentProcessId());
}

std::string MachineName()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? name : "";
}

std::string NameAsUtf8(const std::string& name)
{
    int wide = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (wide <= 0)
        return name;
    std::wstring text(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), text.data(), wide);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}
