// Outside view of the loader program: its process, its dialog's controls, its message boxes, screenshots.
#include "tests/gui/gui_driver.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ui/resources/resource.h"

namespace {

// The caption StartLoader waits for; FindTopLevel compares it with the whole window title, so a
// dialog titled otherwise is never found and the start fails after kWaitLimitMs.
const char kDialogCaption[] = "KAVO Control Board Loader";
// Each cross-process message gets this long before the dialog counts as hung.
constexpr UINT kSendLimitMs = 10000;

// Holds the Windows form of the path given to SetLoaderPath, so SetLoaderPath has to run before
// StartLoader reads it.
std::string g_loaderPath;

// Wine programs see the unix file system as drive Z:.
std::string WindowsPath(const char* path)
{
    std::string result = path;
    // For example "/opt/kavo/loader.exe" becomes "Z:/opt/kavo/loader.exe"; a path already in that
    // form no longer starts with '/', so converting it twice changes nothing.
    if (!result.empty() && result[0] == '/')
        result = "Z:" + result;
    return result;
}

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR result = 0;
    // On timeout the failure is recorded but the call returns 0, so a hung dialog yields empty
    // text or position 0 instead of blocking the test.
    if (!SendMessageTimeoutA(window, message, wParam, lParam, SMTO_NORMAL, kSendLimitMs, &result))
        ADD_FAILURE() << "message " << message << " was not answered within " << kSendLimitMs << " ms";
    return static_cast<LRESULT>(result);
}

DWORD ProcessOf(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

HWND FindTopLevel(DWORD pid, const char* className, const char* caption)
{
    HWND window = nullptr;
    // Each call continues after the previous hit, so windows of the same class and caption owned
    // by other processes are skipped; a null class matches any class.
    while ((window = FindWindowExA(nullptr, window, className, caption)) != nullptr) {
        if (ProcessOf(window) == pid)
            return window;
    }
    return nullptr;
}

void CloseHandles(LoaderRun* run)
{
    CloseHandle(run->process.hThread);
    CloseHandle(run->process.hProcess);
    // Zeroing the handles makes a later EndLoader return at once, which is what lets it be called
    // again safely.
    run->process = PROCESS_INFORMATION{};
    run->dialog = nullptr;
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// True once neither the window nor any of its children waits to be painted.
bool Painted(HWND window)
{
    if (GetUpdateRect(window, nullptr, FALSE))
        return false;
    // GW_CHILD then GW_HWNDNEXT walks only the direct children; grandchildren are not checked.
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetUpdateRect(child, nullptr, FALSE))
            return false;
    }
    return true;
}

} // namespace

void SetLoaderPath(const char* path)
{
    g_loaderPath = WindowsPath(path);
}

bool StartLoader(LoaderRun* run)
{
    return StartWindowProgram(g_loaderPath, "", kDialogCaption, run);
}

bool StartWindowProgram(const std::string& program, const std::string& arguments, const char* caption, LoaderRun* run)
{
    std::string path = WindowsPath(program.c_str());
    // For program "Z:/a b.exe" and arguments "x" this gives "\"Z:/a b.exe\" x"; the quotes keep a
    // path with spaces as one word.
    std::string commandLine = "\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &run->process)) {
        ADD_FAILURE() << "cannot start " << path << " (error " << GetLastError() << ")";
        return false;
    }
    DWORD pid = run->process.dwProcessId;
    WaitUntil([&] {
        run->dialog = FindTopLevel(pid, nullptr, caption);
        return run->dialog != nullptr && IsWindowVisible(run->dialog);
    });
    if (run->dialog == nullptr) {
        ADD_FAILURE() << "the dialog did not appear within " << kWaitLimitMs << " ms";
        // Ends the just-started process so no stray program outlives the failed start.
        EndLoader(run);
        return false;
    }
    return true;
}

void EndLoader(LoaderRun* run)
{
    if (run->process.hProcess == nullptr)
        return;
    // WM_CLOSE is posted, not sent, so a dialog busy with a modal box cannot block this call; the
    // process then gets kWaitLimitMs to end.
    if (WaitForSingleObject(run->process.hProcess, 0) == WAIT_TIMEOUT && run->dialog != nullptr) {
        PostMessageA(run->dialog, WM_CLOSE, 0, 0);
        WaitForSingleObject(run->process.hProcess, kWaitLimitMs);
    }
    // Still running, either because the close was ignored or because no dialog was known: a
    // failure is recorded and the process is ended with exit code 1.
    if (WaitForSingleObject(run->process.hProcess, 0) == WAIT_TIMEOUT) {
        ADD_FAILURE() << "the program did not end by itself: ended by force";
        TerminateProcess(run->process.hProcess, 1);
        WaitForSingleObject(run->process.hProcess, kWaitLimitMs);
    }
    CloseHandles(run);
}

bool WaitForExit(LoaderRun* run, DWORD* exitCode, unsigned timeoutMs)
{
    // On timeout the handles stay open, so a later EndLoader can still close or end the process;
    // on success they are closed here.
    if (WaitForSingleObject(run->process.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return false;
    GetExitCodeProcess(run->process.hProcess, exitCode);
    CloseHandles(run);
    return true;
}

std::string WindowText(HWND window)
{
    // Starting empty means a timed-out message still returns ""; text longer than 511 characters
    // is cut short.
    char text[512] = "";
    Send(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    return text;
}

std::string ItemText(HWND dialog, int id)
{
    return WindowText(GetDlgItem(dialog, id));
}

void SetText(HWND field, const char* text)
{
    Send(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void SetItemText(HWND dialog, int id, const char* text)
{
    SetText(GetDlgItem(dialog, id), text);
}

bool ItemShown(HWND dialog, int id)
{
    return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE;
}

bool ItemEnabled(HWND dialog, int id)
{
    return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
}

void Click(HWND dialog, int id)
{
    // Sent, so it returns only after the button's window procedure has handled the click, unlike
    // PostClick.
    Send(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

void PostClick(HWND dialog, int id)
{
    PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

void PostKey(HWND control, WPARAM virtualKey)
{
    // The scan code goes in bits 16 to 23 and the repeat count of 1 in the low bits; the key-up
    // also sets bit 30 (key was down) and bit 31 (being released).
    LPARAM scan = static_cast<LPARAM>(MapVirtualKeyA(static_cast<UINT>(virtualKey), MAPVK_VK_TO_VSC)) << 16;
    PostMessageA(control, WM_KEYDOWN, virtualKey, scan | 1);
    PostMessageA(control, WM_KEYUP, virtualKey, scan | 1 | (1u << 30) | (1u << 31));
}

void PostChar(HWND control, char c)
{
    // The unsigned char cast keeps characters above 127 from becoming huge negative wParam values;
    // lParam 1 is a repeat count of one.
    PostMessageA(control, WM_CHAR, static_cast<unsigned char>(c), 1);
}

HWND FocusedWindow(HWND dialog)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // Looks at the dialog's own thread, because a window of another process cannot be asked with
    // GetFocus.
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info))
        return nullptr;
    return info.hwndFocus;
}

int ProgressPosition(HWND dialog)
{
    return static_cast<int>(Send(GetDlgItem(dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0));
}

int ProgressLow(HWND dialog)
{
    // PBM_GETRANGE returns the low limit when wParam is TRUE and the high limit when it is FALSE.
    return static_cast<int>(Send(GetDlgItem(dialog, IDC_PROGRESS), PBM_GETRANGE, TRUE, 0));
}

int ProgressHigh(HWND dialog)
{
    return static_cast<int>(Send(GetDlgItem(dialog, IDC_PROGRESS), PBM_GETRANGE, FALSE, 0));
}

HWND FindBox(const LoaderRun& run, const char* caption)
{
    // "#32770" is the window class of dialogs, message boxes included; restricting to the run's
    // process ignores boxes of other programs.
    return FindTopLevel(run.process.dwProcessId, "#32770", caption);
}

HWND WaitForBox(const LoaderRun& run, const char* caption)
{
    HWND box = nullptr;
    WaitUntil([&] {
        box = FindBox(run, caption);
        return box != nullptr && IsWindowVisible(box);
    });
    return box;
}

std::string BoxText(HWND box)
{
    // The message text of a message box is its static control 0xFFFF.
    return ItemText(box, 0xFFFF);
}

bool DismissBox(HWND box, int button)
{
    PostClick(box, button);
    // Returns WaitUntil's result, false when the box handle is still valid after the limit.
    return WaitUntil([&] { return !IsWindow(box); });
}

void Screenshot(HWND window, const char* name)
{
    const char* dir = std::getenv("KAVO_SCREENSHOTS");
    // An unset or empty KAVO_SCREENSHOTS turns every shot into a no-op, including the paint wait.
    if (dir == nullptr || *dir == '\0')
        return;
    // What the dialog thread has been asked to show must be on the screen before the shot.
    EXPECT_TRUE(WaitUntil([&] { return Painted(window); })) << "the window was not painted for " << name;
    RECT rect;
    GetWindowRect(window, &rect);
    std::string base = WindowsPath(dir) + "/" + name;
    std::string picture = base + ".png";
    std::string request = base + ".req";
    // The old picture is deleted first so the wait below cannot be satisfied by a picture from an
    // earlier run.
    DeleteFileA(picture.c_str());
    std::string draft = request + ".tmp";
    FILE* f = std::fopen(draft.c_str(), "wb");
    ASSERT_NE(f, nullptr) << "cannot write " << draft;
    // Screen position then size, e.g. a window from (100,50) to (420,290) writes "100 50 320 240".
    std::fprintf(f, "%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    std::fclose(f);
    // Renamed into place, so the server never reads half a request.
    ASSERT_TRUE(MoveFileExA(draft.c_str(), request.c_str(), MOVEFILE_REPLACE_EXISTING));
    // Done only when the picture exists and the request has been removed, i.e. the server has
    // consumed it.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(picture) && !FileExists(request); }))
        << "no screenshot " << picture << ": is the screenshot server of with-xvfb.sh running?";
}

std::string TempPath(const char* name)
{
    char dir[MAX_PATH] = "";
    GetTempPathA(sizeof dir, dir);
    // GetTempPathA ends with a backslash; the process id keeps test processes running side by side
    // apart, e.g. "kavo-e2e-1234-storm.bin".
    return std::string(dir) + "kavo-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

std::string WriteTempFile(const char* name, const std::vector<unsigned char>& bytes)
{
    std::string path = TempPath(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        // The path is still returned after an open failure, with the failure recorded, so callers
        // need no extra branch.
        return path;
    }
    // An empty vector still leaves an empty file behind.
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}
