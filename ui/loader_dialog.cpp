// The loader dialog: starts and stops upload workers, offers the file chooser, ends the program on close.
#include "ui/loader_dialog.h"

#include <commctrl.h>
#include <commdlg.h>

#include <cstddef>

#include "common/state.h"
#include "ui/upload_worker.h"
#include "ui/resources/resource.h"
#include "ui/stop_upload.h"

#if defined(__i386__)
// OPENFILENAME_SIZE_VERSION_400A: the structure without the fields later platform versions added.
static_assert(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR) == 76, "the chooser's original size");
#endif

namespace {

// The worker moves the bar once a block with a message that the dialog thread carries out before the
// worker goes on. The bar repaints itself inside that message (it calls UpdateWindow), which under
// Wine costs about 3 ms a block, more than half a block's time on the line, all of it spent while
// the worker waits. The position still changes at once; the paint it asked for is left pending and
// done when the dialog thread is next idle, from the same state, so the bar looks the same. A move
// that leaves the filled part on the same pixel (most of them: a 1 MiB image is 16384 blocks on a bar
// some 200 pixels wide) would paint the same picture, so it is not painted at all.
bool s_bSettingPosition = false;

// The filled part's end for each inner width the bar may draw in (its client width less borders).
bool SameFilledPixels(HWND bar, int from, int to)
{
    PBRANGE range{};
    SendMessageA(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    RECT client{};
    GetClientRect(bar, &client);
    int span = range.iHigh - range.iLow;
    for (int width = client.right - 8; span > 0 && width <= client.right; ++width) {
        if (MulDiv(from - range.iLow, width, span) != MulDiv(to - range.iLow, width, span))
            return false;
    }
    return span > 0;
}

LRESULT CALLBACK ProgressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (message == WM_PAINT && s_bSettingPosition)
        return 0; // not validated: the message loop sends WM_PAINT again when it is idle
    if (message != PBM_SETPOS)
        return DefSubclassProc(hwnd, message, wParam, lParam);
    bool pending = GetUpdateRect(hwnd, nullptr, FALSE);
    s_bSettingPosition = true;
    LRESULT previous = DefSubclassProc(hwnd, message, wParam, lParam);
    s_bSettingPosition = false;
    if (!pending && SameFilledPixels(hwnd, static_cast<int>(previous), static_cast<int>(SendMessageA(hwnd, PBM_GETPOS, 0, 0))))
        ValidateRect(hwnd, nullptr);
    return previous;
}

BOOL OnInitDialog(HWND hwnd)
{
    g_hDlg = hwnd;
    SetWindowSubclass(GetDlgItem(hwnd, IDC_PROGRESS), ProgressProc, 0, 0);
    SetDlgItemTextA(hwnd, IDC_PORT, "COM1");
    // TRUE: the dialog manager puts the focus on the first tab stop, the file name field.
    return TRUE;
}

void StartUpload()
{
    SetDlgItemTextA(g_hDlg, IDC_UPLOAD, "Stop");
    // The worker's first dialog operation waits for this thread, so g_hWorker is set before the worker
    // can hand its end back through WM_UPLOAD_ENDED.
    HANDLE worker = CreateThread(NULL, 0, UploadWorker, NULL, 0, NULL);
    if (worker == NULL) {
        // No upload runs: the button and g_hWorker must say so, or the next press would try to stop it.
        MessageBoxA(g_hDlg, "Can't start the upload.", "KAVO - Error", MB_ICONERROR);
        SetDlgItemTextA(g_hDlg, IDC_UPLOAD, "Upload");
        return;
    }
    g_hWorker = worker;
}

BOOL OnCommand(WPARAM wParam)
{
    switch (LOWORD(wParam)) {
    case IDC_UPLOAD:
        OnUploadPressed();
        break;
    case IDC_BROWSE:
        BrowseForImage();
        break;
    default:
        // IDCANCEL from Esc among them: only WM_CLOSE ends the dialog.
        break;
    }
    return TRUE;
}

} // namespace

void OnUploadPressed()
{
    if (g_hWorker == INVALID_HANDLE_VALUE) {
        StartUpload();
        return;
    }
    StopUpload();
    g_hWorker = INVALID_HANDLE_VALUE;
    SetDlgItemTextA(g_hDlg, IDC_UPLOAD, "Upload");
}

void BrowseForImage()
{
    char path[256] = "";
    OPENFILENAMEA chooser;
    ZeroMemory(&chooser, sizeof chooser);
    chooser.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    chooser.hwndOwner = g_hDlg;
    chooser.hInstance = g_hInst;
    chooser.lpstrFilter = "Binaries (*.bin)\0*.bin\0\0";
    chooser.lpstrFile = path;
    chooser.nMaxFile = sizeof path;
    if (GetOpenFileNameA(&chooser))
        SetDlgItemTextA(g_hDlg, IDC_FILENAME, path);
}

INT_PTR CALLBACK LoaderDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog(hwnd);
    case WM_CLOSE:
        // Also while an upload runs: the worker ends with the process.
        EndDialog(hwnd, 0);
        return TRUE;
    case WM_COMMAND:
        return OnCommand(wParam);
    case WM_UPLOAD_ENDED:
        OnUploadEnded();
        return TRUE;
    default:
        return FALSE;
    }
}
