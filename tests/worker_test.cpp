// Drives the upload worker and the Stop button through the loader dialog's own procedure, against the simulated board.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/state.h"
#include "ui/upload_worker.h"
#include "tests/sim_client.h"
#include "tests/test_kit.h"
#include "ui/loader_dialog.h"
#include "ui/resources/resource.h"

namespace {

const char* const kOopsCaption = "KAVO Uploader - Oops";
const char* const kOopsText = "Uploader thread failed to terminate - Tell Zuldo and restart the program.";

// ---- The loader's own dialog, made from its template and run by its procedure in this process.

HWND CreateTestDialog()
{
    g_hInst = GetModuleHandleA(nullptr);
    InitCommonControls();
    // WM_INITDIALOG sets g_hDlg.
    HWND dlg = CreateDialogParamA(g_hInst, "Main", nullptr, LoaderDlgProc, 0);
    if (dlg == nullptr)
        return nullptr;
    ShowWindow(dlg, SW_SHOW);
    SetForegroundWindow(dlg);
    return dlg;
}

// A click on Upload/Stop, handled by the dialog procedure before it returns.
void PressUpload()
{
    SendMessageA(GetDlgItem(g_hDlg, IDC_UPLOAD), BM_CLICK, 0, 0);
}

// ---- Reading the dialog and waiting on it.

HWND Control(int id) { return GetDlgItem(g_hDlg, id); }

std::string Text(int id)
{
    char text[300] = "";
    GetDlgItemTextA(g_hDlg, id, text, sizeof text);
    return text;
}

bool Shown(int id) { return (GetWindowLongA(Control(id), GWL_STYLE) & WS_VISIBLE) != 0; }

int ProgressPos() { return static_cast<int>(SendMessageA(Control(IDC_PROGRESS), PBM_GETPOS, 0, 0)); }

PBRANGE ProgressRange()
{
    PBRANGE range = {};
    SendMessageA(Control(IDC_PROGRESS), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    return range;
}

bool Waiting() { return Text(IDC_STATUS) == "Reset the board..." && Shown(IDC_STATUS); }
bool NoWorker() { return g_hWorker == INVALID_HANDLE_VALUE; }

// ---- Message boxes, of this process only (a child process may show its own).

HWND FindBox(const char* caption, DWORD process = GetCurrentProcessId())
{
    HWND box = nullptr;
    while ((box = FindWindowExA(nullptr, box, "#32770", caption)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(box, &owner);
        if (owner == process)
            return box;
    }
    return nullptr;
}

std::string BoxText(HWND box)
{
    char text[300] = "";
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    return text;
}

void DismissBox(HWND box) { PostMessageA(box, WM_COMMAND, IDOK, 0); }

// An unintended fatal stop would end the process with exit code 0, a silent pass: end it with 1 instead.
DWORD WINAPI WatchForOops(LPVOID)
{
    for (;;) {
        if (FindBox(kOopsCaption) != nullptr) {
            std::fprintf(stderr, "FATAL: the stop gave up on the worker (\"%s\" box)\n", kOopsCaption);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
        Sleep(20);
    }
}

std::string TempPath(const char* name)
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "kavo-worker-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

// A handle to the running worker that outlives g_hWorker, to see it end and to check that its own
// handle was released.
struct WorkerWatch {
    HANDLE original = INVALID_HANDLE_VALUE;
    HANDLE copy = nullptr;
};

WorkerWatch Watch()
{
    WorkerWatch watch;
    watch.original = g_hWorker;
    DuplicateHandle(GetCurrentProcess(), g_hWorker, GetCurrentProcess(), &watch.copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return watch;
}

// The worker ended with exit code 0 and nothing holds its handle but the copy.
void ExpectEndedAndReleased(WorkerWatch& watch)
{
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(watch.original, &flags)) << "the worker's handle was not closed";
    ASSERT_NE(watch.copy, nullptr);
    EXPECT_EQ(WaitForSingleObject(watch.copy, 5000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(watch.copy, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(watch.copy);
    watch.copy = nullptr;
}

// After every kind of end: nothing held, button back, no stop pending.
void ExpectIdle()
{
    EXPECT_EQ(g_hWorker, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_hPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_pImage, nullptr);
    EXPECT_EQ(g_bAbort.load(), 0);
    EXPECT_EQ(Text(IDC_UPLOAD), "Upload");
    EXPECT_TRUE(IsWindowEnabled(Control(IDC_UPLOAD)));
}

class WorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static HANDLE watcher = CreateThread(nullptr, 0, WatchForOops, nullptr, 0, nullptr);
        (void)watcher;
    }

    void SetUp() override
    {
        SimDefaults();
        ASSERT_NE(CreateTestDialog(), nullptr) << "no window: is there an X display?";
        SetDlgItemTextA(g_hDlg, IDC_PORT, SimPort());
        SetFocus(Control(IDC_FILENAME));
    }

    void TearDown() override
    {
        // A failed test may leave a worker behind: let it end without the fatal path.
        PumpUntil([] {
            for (const char* caption : {"KAVO - Error", "KAVO Uploader - Error"})
                if (HWND box = FindBox(caption))
                    DismissBox(box);
            return NoWorker();
        }, 3000);
        if (!NoWorker()) {
            HANDLE worker = g_hWorker;
            g_bAbort = 1;
            PumpUntil([worker] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0 || NoWorker(); });
            g_bAbort = 0;
            ResetUpload();
        }
        DestroyWindow(g_hDlg);
        g_hDlg = nullptr;
        for (const std::string& path : files_)
            DeleteFileA(path.c_str());
    }

    // Writes image to a fresh file and puts its name in the file name field.
    void UseImage(const std::vector<unsigned char>& image)
    {
        std::string path = TempPath((std::to_string(files_.size()) + ".bin").c_str());
        files_.push_back(path);
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        if (!image.empty())
            std::fwrite(image.data(), 1, image.size(), file);
        std::fclose(file);
        SetDlgItemTextA(g_hDlg, IDC_FILENAME, path.c_str());
    }

    // A name of 256 characters whose first 255 name a good image: the field must not be cut to it.
    void UseOverlongName()
    {
        std::string path = TempPath("long-");
        path.append(255 - path.size() - 4, 'n');
        path += ".bin";
        files_.push_back(path);
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        std::fputc(1, file);
        std::fclose(file);
        SetDlgItemTextA(g_hDlg, IDC_FILENAME, (path + "x").c_str());
    }

    // Upload pressed; returns once the worker prompts for the board's reset.
    WorkerWatch StartAndWaitForBoard()
    {
        PressUpload();
        WorkerWatch watch = Watch();
        EXPECT_EQ(Text(IDC_UPLOAD), "Stop");
        EXPECT_TRUE(PumpUntil(Waiting)) << "status: " << Text(IDC_STATUS);
        return watch;
    }

    // A whole upload of image that the board confirms.
    void UploadToDone(const std::vector<unsigned char>& image)
    {
        UseImage(image);
        WorkerWatch watch = StartAndWaitForBoard();
        EXPECT_NE(g_hPort, INVALID_HANDLE_VALUE);
        SimCommand("reset");
        ASSERT_TRUE(PumpUntil(NoWorker)) << "status: " << Text(IDC_STATUS);
        ExpectEndedAndReleased(watch);

        std::vector<unsigned char> padded = Padded(image);
        EXPECT_EQ(Text(IDC_STATUS), "Done.");
        EXPECT_TRUE(Shown(IDC_STATUS));
        EXPECT_FALSE(Shown(IDC_PROGRESS));
        PBRANGE range = ProgressRange();
        EXPECT_EQ(range.iLow, 0);
        EXPECT_EQ(range.iHigh, static_cast<int>(padded.size()));
        EXPECT_EQ(ProgressPos(), static_cast<int>(padded.size()));
        ExpectIdle();
        EXPECT_EQ(SimAwaitReceived(2 + padded.size()), WireBytes(image));
    }

    std::vector<std::string> files_;
};

// ---- Uploads that end by themselves.

class CompletedUpload : public WorkerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CompletedUpload, ShowsDoneAndReleasesEverything)
{
    UploadToDone(TestImage(GetParam(), 1));
}

// Empty, one partial block, several blocks ending in a partial one.
INSTANTIATE_TEST_SUITE_P(FileLengths, CompletedUpload, ::testing::Values(0, 1, 200));

TEST_F(WorkerTest, SecondUploadShowsDoneUntilThePrompt)
{
    ASSERT_NO_FATAL_FAILURE(UploadToDone(TestImage(130, 2)));
    SimDefaults();
    std::vector<unsigned char> second = TestImage(300, 3);
    UseImage(second);

    PressUpload();
    WorkerWatch watch = Watch();
    // The worker's status change needs this thread: until it pumps, the old status stands.
    EXPECT_EQ(Text(IDC_STATUS), "Done.");
    ASSERT_TRUE(PumpUntil(Waiting));
    SimCommand("reset");
    ASSERT_TRUE(PumpUntil(NoWorker));
    ExpectEndedAndReleased(watch);
    EXPECT_EQ(Text(IDC_STATUS), "Done.");
    ExpectIdle();
    EXPECT_EQ(SimAwaitReceived(2 + Padded(second).size()), WireBytes(second));
}

enum FileField { EmptyName, MissingFile, GoodFile, DeviceFile, OverlongName };

struct EarlyFailure {
    const char* name;
    FileField file;
    const char* port;  // null: the simulator's
    bool imageHeldInBox;
    const char* text;
};

void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.name; }

class EarlyFailureTest : public WorkerTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailureTest, ShowsItsBoxAndLeavesTheStatus)
{
    const EarlyFailure& c = GetParam();
    if (c.file == GoodFile)
        UseImage(TestImage(100, 4));
    else if (c.file == MissingFile)
        SetDlgItemTextA(g_hDlg, IDC_FILENAME, TempPath("missing.bin").c_str());
    else if (c.file == DeviceFile)
        SetDlgItemTextA(g_hDlg, IDC_FILENAME, "NUL");
    else if (c.file == OverlongName)
        UseOverlongName();
    if (c.port != nullptr)
        SetDlgItemTextA(g_hDlg, IDC_PORT, c.port);
    // What a previous upload left.
    SetDlgItemTextA(g_hDlg, IDC_STATUS, "Aborted!");
    ShowWindow(Control(IDC_STATUS), SW_SHOW);

    PressUpload();
    WorkerWatch watch = Watch();
    HWND box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = FindBox("KAVO - Error")) != nullptr; }));
    EXPECT_EQ(BoxText(box), c.text);
    EXPECT_EQ(g_hPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_pImage != nullptr, c.imageHeldInBox);
    EXPECT_EQ(Text(IDC_UPLOAD), "Stop");

    DismissBox(box);
    ASSERT_TRUE(PumpUntil(NoWorker));
    ExpectEndedAndReleased(watch);
    EXPECT_EQ(FindBox("KAVO - Error"), nullptr);
    EXPECT_EQ(Text(IDC_STATUS), "Aborted!");
    EXPECT_TRUE(Shown(IDC_STATUS));
    EXPECT_FALSE(Shown(IDC_PROGRESS));
    ExpectIdle();
    EXPECT_TRUE(SimReceived().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"EmptyFileName", EmptyName, nullptr, false, "You must select a file to upload first."},
        EarlyFailure{"UnreadableFile", MissingFile, nullptr, false, "Can't read from the specified file."},
        EarlyFailure{"DeviceAsFile", DeviceFile, nullptr, false, "Can't read from the specified file."},
        EarlyFailure{"NameLongerThan255", OverlongName, nullptr, false, "Can't read from the specified file."},
        EarlyFailure{"NonexistentPort", GoodFile, "COM9", true, "Can't open the serial port."}),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, MismatchHoldsThePortUntilTheBoxIsDismissed)
{
    std::vector<unsigned char> image = TestImage(200, 5);
    UseImage(image);
    SimCommand("bad-checksum 0");
    WorkerWatch watch = StartAndWaitForBoard();
    SimCommand("reset");

    HWND box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = FindBox("KAVO Uploader - Error")) != nullptr; }));
    EXPECT_EQ(BoxText(box), "Checksum failed - try again");
    EXPECT_EQ(Text(IDC_STATUS), "Bad checksum!");
    EXPECT_TRUE(Shown(IDC_STATUS));
    EXPECT_FALSE(Shown(IDC_PROGRESS));
    EXPECT_NE(g_hPort, INVALID_HANDLE_VALUE);
    EXPECT_NE(g_pImage, nullptr);
    EXPECT_NE(g_hWorker, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SimAwaitReceived(2 + 64), WireBytes(image, 64));

    DismissBox(box);
    ASSERT_TRUE(PumpUntil(NoWorker));
    ExpectEndedAndReleased(watch);
    EXPECT_EQ(Text(IDC_STATUS), "Bad checksum!");
    ExpectIdle();
}

// ---- Stopping.

void ExpectAborted()
{
    EXPECT_EQ(Text(IDC_STATUS), "Aborted!");
    EXPECT_TRUE(Shown(IDC_STATUS));
    EXPECT_FALSE(Shown(IDC_PROGRESS));
    EXPECT_EQ(GetFocus(), Control(IDC_UPLOAD));
    ExpectIdle();
}

TEST_F(WorkerTest, StopWhileWaitingForTheBoardThenUploadAgain)
{
    std::vector<unsigned char> image = TestImage(150, 6);
    UseImage(image);
    WorkerWatch watch = StartAndWaitForBoard();

    PressUpload();
    ExpectAborted();
    ExpectEndedAndReleased(watch);
    EXPECT_TRUE(SimReceived().empty());

    ASSERT_NO_FATAL_FAILURE(UploadToDone(image));
}

TEST_F(WorkerTest, StopRightAfterUploadWhileLoading)
{
    UseImage(TestImage(150, 7));
    // No message runs in between: the worker's field reads and the prompt happen inside the stop's wait.
    PressUpload();
    WorkerWatch watch = Watch();
    PressUpload();
    ExpectAborted();
    ExpectEndedAndReleased(watch);
    EXPECT_TRUE(SimReceived().empty());
}

struct SlowBoard {
    const char* name;
    const char* command;
    size_t length;
};

void PrintTo(const SlowBoard& c, std::ostream* os) { *os << c.name; }

class StopDuringTransfer : public WorkerTest, public ::testing::WithParamInterface<SlowBoard> {};

TEST_P(StopDuringTransfer, EndsAfterTheBlockBeingWritten)
{
    const SlowBoard& c = GetParam();
    std::vector<unsigned char> image = TestImage(c.length, 8);
    UseImage(image);
    SimCommand(c.command);
    WorkerWatch watch = StartAndWaitForBoard();
    SimCommand("reset");
    ASSERT_TRUE(PumpUntil([] { return Shown(IDC_PROGRESS) && ProgressPos() >= 2 * 64; }));

    PressUpload();
    ExpectAborted();
    ExpectEndedAndReleased(watch);
    // The bar stopped where the last block written was counted.
    int sent = ProgressPos();
    EXPECT_EQ(sent % 64, 0);
    EXPECT_GE(sent, 2 * 64);
    EXPECT_LT(sent, static_cast<int>(image.size()));
    EXPECT_EQ(SimAwaitReceived(2 + sent), WireBytes(image, static_cast<size_t>(sent)));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, StopDuringTransfer,
    ::testing::Values(SlowBoard{"SlowAnswers", "delay 20", 64 * 256}, SlowBoard{"LineRate", "line-rate", 64 * 1024}),
    [](const ::testing::TestParamInfo<SlowBoard>& info) { return std::string(info.param.name); });

// ---- A press at a given point of the worker's dialog operations: it is held in the next one, sent to
// this thread, when the press is handled. At the natural end: the worker has read its last byte.

struct PressPoint {
    const char* name;
    int control;
    UINT message;
};

WNDPROC s_original = nullptr;
PressPoint s_point = {};
bool s_armed = false;
bool s_pressed = false;
bool s_workerHeld = false;
size_t s_padded = 0;

bool IsPressPoint(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!s_armed || GetDlgCtrlID(hwnd) != s_point.control || message != s_point.message)
        return false;
    if (message == PBM_SETRANGE32)
        return true;
    if (message == PBM_SETPOS)
        return wParam == s_padded;
    return message == WM_SETTEXT && lstrcmpA(reinterpret_cast<const char*>(lParam), "Done.") == 0;
}

void PrintTo(const PressPoint& c, std::ostream* os) { *os << c.name; }

// At the press point: let the worker go on, wait until its next operation is pending here, press.
LRESULT CALLBACK PressAtPointProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!IsPressPoint(hwnd, message, wParam, lParam))
        return CallWindowProcA(s_original, hwnd, message, wParam, lParam);
    s_armed = false;
    LRESULT result = CallWindowProcA(s_original, hwnd, message, wParam, lParam);
    ReplyMessage(result);
    s_workerHeld = WaitUntil([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; });
    PressUpload();
    s_pressed = true;
    return result;
}

// Has the press made at point during an upload of image; returns the control to give back to Unhook.
HWND ArmPress(const PressPoint& point, const std::vector<unsigned char>& image)
{
    s_padded = Padded(image).size();
    s_point = point;
    s_armed = true;
    s_pressed = false;
    s_workerHeld = false;
    HWND hooked = Control(s_point.control);
    s_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hooked, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PressAtPointProc)));
    return hooked;
}

void Unhook(HWND hooked)
{
    SetWindowLongPtrA(hooked, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(s_original));
}

// The sync pair arrives just before Stop: the worker's progress set-up is carried out during the
// stop's wait and must not leave the bar in the place of "Aborted!".
TEST_F(WorkerTest, StopAsTheTransferStartsShowsAborted)
{
    std::vector<unsigned char> image = TestImage(300, 10);
    HWND hooked = ArmPress(PressPoint{"AsTheTransferStarts", IDC_PROGRESS, PBM_SETRANGE32}, image);
    UseImage(image);
    WorkerWatch watch = StartAndWaitForBoard();
    SimCommand("reset");
    ASSERT_TRUE(PumpUntil([] { return s_pressed; }));
    EXPECT_TRUE(s_workerHeld) << "the worker's next operation never came";
    ExpectAborted();
    ExpectEndedAndReleased(watch);
    // The worker writes the first block before it reaches the read that ends it.
    EXPECT_EQ(SimAwaitReceived(2 + 64), WireBytes(image, 64));
    Unhook(hooked);
}

class PressAtNaturalEnd : public WorkerTest, public ::testing::WithParamInterface<PressPoint> {};

TEST_P(PressAtNaturalEnd, KeepsDone)
{
    std::vector<unsigned char> image = TestImage(100, 9);
    HWND hooked = ArmPress(GetParam(), image);
    UseImage(image);
    WorkerWatch watch = StartAndWaitForBoard();
    SimCommand("reset");
    ASSERT_TRUE(PumpUntil([] { return s_pressed; }));
    EXPECT_TRUE(s_workerHeld) << "the worker's next operation never came";
    EXPECT_TRUE(NoWorker());
    ExpectEndedAndReleased(watch);
    EXPECT_EQ(Text(IDC_STATUS), "Done.");
    EXPECT_TRUE(Shown(IDC_STATUS));
    EXPECT_FALSE(Shown(IDC_PROGRESS));
    EXPECT_EQ(GetFocus(), Control(IDC_UPLOAD));
    ExpectIdle();
    EXPECT_EQ(SimAwaitReceived(2 + s_padded), WireBytes(image));
    Unhook(hooked);
}

INSTANTIATE_TEST_SUITE_P(
    Points, PressAtNaturalEnd,
    ::testing::Values(
        // Last checksum read, about to hide the bar and show "Done."
        PressPoint{"BeforeFinalStatus", IDC_PROGRESS, PBM_SETPOS},
        // "Done." shown, about to hand the end over with WM_UPLOAD_ENDED.
        PressPoint{"BeforeUploadEnded", IDC_STATUS, WM_SETTEXT}),
    [](const ::testing::TestParamInfo<PressPoint>& info) { return std::string(info.param.name); });

// ---- The fatal path: a worker held in its error box cannot end; the stop gives up and ends the process.
// Run in a child copy of this program, since it ends the process it runs in.

const char* const kFatalReportVar = "KAVO_WORKER_FATAL_REPORT";

DWORD WINAPI ReportAndDismissOops(LPVOID)
{
    HWND box = nullptr;
    if (!WaitUntil([&] { return (box = FindBox(kOopsCaption)) != nullptr; }))
        return 1; // the parent sees no report
    char path[MAX_PATH] = "";
    GetEnvironmentVariableA(kFatalReportVar, path, sizeof path);
    if (FILE* report = std::fopen(path, "w")) {
        std::fputs(BoxText(box).c_str(), report);
        std::fclose(report);
    }
    DismissBox(box);
    return 0;
}

TEST(FatalStopChild, DISABLED_Run)
{
    ASSERT_NE(CreateTestDialog(), nullptr);
    PressUpload();  // empty file name: the worker stops in its error box
    ASSERT_TRUE(PumpUntil([] { return FindBox("KAVO - Error") != nullptr; }));
    CreateThread(nullptr, 0, ReportAndDismissOops, nullptr, 0, nullptr);
    // The press that was already queued when the box came up.
    PressUpload();
    ADD_FAILURE() << "StopUpload returned although the worker could not end";
}

TEST(FatalStop, ShowsOopsThenExitsWithZero)
{
    std::string report = TempPath("fatal.txt");
    DeleteFileA(report.c_str());
    SetEnvironmentVariableA(kFatalReportVar, report.c_str());
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string command =
        std::string("\"") + exe + "\" --gtest_filter=FatalStopChild.DISABLED_Run --gtest_also_run_disabled_tests";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &child));
    CloseHandle(child.hThread);
    DWORD waited = WaitForSingleObject(child.hProcess, 60000);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(child.hProcess, 2);
    DWORD code = 99;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
    EXPECT_EQ(code, 0u);

    std::string shown;
    if (FILE* file = std::fopen(report.c_str(), "r")) {
        char text[300] = "";
        if (std::fgets(text, sizeof text, file) != nullptr)
            shown = text;
        std::fclose(file);
    }
    DeleteFileA(report.c_str());
    EXPECT_EQ(shown, kOopsText);
}

} // namespace
