// Runs one upload on its own thread, so that the dialog stays free for Stop and Close meanwhile.
#include "ui/upload_worker.h"

#include <commctrl.h>

#include "common/state.h"
#include "engine/image.h"
#include "engine/protocol.h"
#include "serial/serial_port.h"
#include "ui/resources/resource.h"

namespace {

constexpr UINT MAX_FILE_NAME = 255;

// The status line and the progress bar, found when the worker starts and handed to the transfer's
// hooks as their context. Every call on them from this thread is a message sent to the dialog thread,
// which carries it out before the call returns.
struct WorkerWindows {
    HWND status;
    HWND progress;
};

void ShowTransferStarted(void* context, int32_t paddedLength)
{
    const WorkerWindows* windows = static_cast<const WorkerWindows*>(context);
    SendMessageA(windows->progress, PBM_SETRANGE32, 0, paddedLength);
    SendMessageA(windows->progress, PBM_SETPOS, 0, 0);
    ShowWindow(windows->status, SW_HIDE);
    ShowWindow(windows->progress, SW_SHOW);
}

void ShowBlockSent(void* context, int32_t offset)
{
    SendMessageA(static_cast<const WorkerWindows*>(context)->progress, PBM_SETPOS, offset, 0);
}

void ShowFinalStatus(const WorkerWindows& windows, const char* text)
{
    ShowWindow(windows.progress, SW_HIDE);
    ShowWindow(windows.status, SW_SHOW);
    SetWindowTextA(windows.status, text);
}

void ShowFailure(UploadOutcome outcome)
{
    MessageBoxA(g_hDlg, OutcomeMessage(outcome), OutcomeCaption(outcome), MB_ICONERROR);
}

// Loads, opens, prompts and transfers; an early failure returns before the status line is touched.
UploadOutcome RunUpload(WorkerWindows* windows)
{
    // Room for one character more than a name may have: a longer name would be cut, and a file
    // that happens to exist at the cut path would be uploaded in its place.
    char fileName[MAX_FILE_NAME + 2];
    if (GetDlgItemTextA(g_hDlg, IDC_FILENAME, fileName, sizeof fileName) > MAX_FILE_NAME)
        return FileNotReadable;
    FirmwareImage image;
    UploadOutcome failure;
    if (!LoadFirmwareImage(fileName, &image, &failure))
        return failure;

    // Read only now: the file has been loaded and closed.
    char portName[16];
    GetDlgItemTextA(g_hDlg, IDC_PORT, portName, sizeof portName);
    if (!OpenSerialPort(portName))
        return PortNotOpened;
    RaiseDtr();
    SetWindowTextA(windows->status, "Reset the board...");
    ShowWindow(windows->status, SW_SHOW);

    TransferHooks hooks;
    hooks.context = windows;
    hooks.started = ShowTransferStarted;
    hooks.blockSent = ShowBlockSent;
    return RunTransfer(image.paddedLength, hooks);
}

} // namespace

DWORD WINAPI UploadWorker(LPVOID)
{
    g_pImage = nullptr;
    WorkerWindows windows{GetDlgItem(g_hDlg, IDC_STATUS), GetDlgItem(g_hDlg, IDC_PROGRESS)};

    UploadOutcome outcome = RunUpload(&windows);
    switch (outcome) {
    case Completed:
        ShowFinalStatus(windows, "Done.");
        break;
    case ChecksumMismatch:
        // The port stays open with DTR raised until the box is dismissed.
        ShowFinalStatus(windows, "Bad checksum!");
        ShowFailure(outcome);
        break;
    default:
        ShowFailure(outcome);
        break;
    }
    ResetUpload();
    return 0;
}

void ResetUpload()
{
    DropDtr();
    CloseSerialPort();
    ReleaseFirmwareImage();

    // g_hWorker and the button belong to the dialog thread, where presses are handled: a worker
    // hands them over and waits until the dialog has taken them.
    if (GetWindowThreadProcessId(g_hDlg, nullptr) != GetCurrentThreadId()) {
        SendMessageA(g_hDlg, WM_UPLOAD_ENDED, 0, 0);
        return;
    }
    if (g_hWorker != INVALID_HANDLE_VALUE) {
        // The worker has ended or is just returning from its last message.
        WaitForSingleObject(g_hWorker, 1000);
        CloseHandle(g_hWorker);
        g_hWorker = INVALID_HANDLE_VALUE;
    }
    SetDlgItemTextA(g_hDlg, IDC_UPLOAD, "Upload");
}

void OnUploadEnded()
{
    // Lets the worker return from its message, so that the wait in ResetUpload sees it end.
    ReplyMessage(0);
    ResetUpload();
}
