// The station window's dialog: the station file's settings, read-only; a row per port with its state
// in a colour an operator sees from the fixture; Start, Stop, and a close that asks while boards are
// being uploaded.
#include "ui/station.h"

#include <commctrl.h>
#include <commdlg.h>

#include <string>

#include "cli/report.h"
#include "ui/resources/resource.h"

namespace {

// Where the rows go, and each row's height, in dialog units.
constexpr int ROWS_TOP = 74;
// Each row's controls are 20 units high, so 24 leaves a gap of 4; for example, the row at index 2
// starts at 74 + 2 * 24 = 122 dialog units.
constexpr int ROW_HEIGHT = 24;
// Exit statuses of a port's process that say something of the session, not of a board.
constexpr int STATUS_INTERRUPTED = 130;

// Indexed by RowLook, in the order idle, waiting, uploading, done, failed; the same index picks
// the brush in Station::brushes.
const COLORREF LOOK_COLOURS[] = {RGB(240, 240, 240), RGB(200, 200, 200), RGB(0, 90, 200), RGB(0, 140, 60),
                                 RGB(200, 30, 30)};

// Reads back the pointer that OnInit stored; every handler except WM_INITDIALOG depends on that
// having happened.
Station* StationOf(HWND hwnd)
{
    return reinterpret_cast<Station*>(GetWindowLongPtrA(hwnd, DWLP_USER));
}

// Dialog units become pixels through the dialog's font, so the rows made at run time scale with
// the controls from the resource.
RECT DialogRect(HWND dialog, int x, int y, int width, int height)
{
    RECT rect{x, y, x + width, y + height};
    MapDialogRect(dialog, &rect);
    return rect;
}

// The id makes the control reachable through GetDlgItem. The dialog's font is copied because a
// window made with CreateWindowExA starts with the system font.
HWND MakeControl(Station* station, const char* className, DWORD style, RECT at, int id)
{
    HWND control = CreateWindowExA(0, className, "", WS_CHILD | WS_VISIBLE | style, at.left, at.top,
                                   at.right - at.left, at.bottom - at.top, station->dialog,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
    SendMessageA(control, WM_SETFONT, SendMessageA(station->dialog, WM_GETFONT, 0, 0), FALSE);
    return control;
}

// TRUE repaints the control at its new place.
void MoveItem(HWND dialog, int id, int x, int y, int width, int height)
{
    RECT at = DialogRect(dialog, x, y, width, height);
    MoveWindow(GetDlgItem(dialog, id), at.left, at.top, at.right - at.left, at.bottom - at.top, TRUE);
}

std::string CountsText(const PortRow& row)
{
    return std::to_string(row.done) + " done, " + std::to_string(row.failed) + " failed";
}

// The big state keeps the last board's result until the next board starts: the operator sees it while
// taking the board out. Whether the port is ready for the next one is the cue's.
void ShowRow(PortRow* row, RowLook look, const std::string& text)
{
    // A new state is news of the board: it is not ready for the next one until the uploader says so.
    if (look != LookWaiting)
        SetWindowTextA(row->cue, "");
    // The look is stored before the repaint below, because ColourFor reads it while handling
    // WM_CTLCOLORSTATIC.
    row->look = look;
    SetWindowTextA(row->state, text.c_str());
    // The bar and the cue share one spot (x 264, width 78), and exactly one of them is visible:
    // the bar while uploading, the cue otherwise.
    ShowWindow(row->progress, look == LookUploading ? SW_SHOW : SW_HIDE);
    ShowWindow(row->cue, look == LookUploading ? SW_HIDE : SW_SHOW);
    SetWindowTextA(row->counts, CountsText(*row).c_str());
    // Erasing the background makes the control ask for WM_CTLCOLORSTATIC again, which brings the
    // new look's colour.
    InvalidateRect(row->state, nullptr, TRUE);
}

// Totals over all rows. For example, 30 boards in 600000 ms give 30 * 3600000 / 600000 = 180
// boards per hour.
void ShowSummary(Station* station)
{
    int done = 0;
    int failed = 0;
    for (const PortRow& row : station->rows)
        done += row.done, failed += row.failed;
    std::string text = std::to_string(done) + " done, " + std::to_string(failed) + " failed";
    // The rate appears only while startedMs is set: Start sets it, and LoadStation clears it to 0.
    DWORD elapsed = GetTickCount() - station->startedMs;
    if (station->startedMs != 0 && done + failed > 0 && elapsed > 0)
        text += " - " + std::to_string(static_cast<long long>(done + failed) * 3600000 / elapsed) + " boards per hour";
    SetDlgItemTextA(station->dialog, IDC_ST_SUMMARY, text.c_str());
}

// Stop stays enabled only until one stop has been asked for. Open is disabled while running
// because loading rebuilds the rows that the reader's messages address by index.
void ShowButtons(Station* station)
{
    bool running = station->run != nullptr;
    EnableWindow(GetDlgItem(station->dialog, IDC_ST_START), !running && station->settings.ready);
    EnableWindow(GetDlgItem(station->dialog, IDC_ST_STOP), running && station->run->stop == 0);
    EnableWindow(GetDlgItem(station->dialog, IDC_ST_OPEN), !running);
}

// A row of controls per port, the summary and the buttons below them, and the window fitted around.
void MakeRows(Station* station)
{
    // The old rows' windows are destroyed first, since assign below drops their handles.
    for (PortRow& row : station->rows) {
        for (HWND control : {row.name, row.state, row.progress, row.cue, row.counts})
            DestroyWindow(control);
    }
    // Fresh PortRow values: null handles, zero counts, idle look.
    station->rows.assign(station->settings.ports.size(), PortRow{});
    HWND dialog = station->dialog;
    for (size_t i = 0; i < station->rows.size(); ++i) {
        PortRow& row = station->rows[i];
        // The index is added to each IDC_ROW_* base; row 3's state is 1223. The bases are 20
        // apart, more than the 16 ports allowed.
        int id = static_cast<int>(i);
        int y = ROWS_TOP + id * ROW_HEIGHT;
        row.port = station->settings.ports[i];
        row.name = MakeControl(station, "STATIC", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, DialogRect(dialog, 5, y, 50, 20),
                               IDC_ROW_NAME + id);
        SetWindowTextA(row.name, row.port.c_str());
        row.state = MakeControl(station, "STATIC", SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX,
                                DialogRect(dialog, 58, y, 200, 20), IDC_ROW_STATE + id);
        // The bold state font replaces the dialog font that MakeControl set.
        SendMessageA(row.state, WM_SETFONT, reinterpret_cast<WPARAM>(station->stateFont), FALSE);
        // An 8-unit bar 6 units down sits in the middle of the 20-unit row.
        row.progress = MakeControl(station, PROGRESS_CLASSA, WS_BORDER, DialogRect(dialog, 264, y + 6, 78, 8),
                                   IDC_ROW_PROGRESS + id);
        row.cue = MakeControl(station, "STATIC", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX,
                              DialogRect(dialog, 264, y, 78, 20), IDC_ROW_CUE + id);
        row.counts = MakeControl(station, "STATIC", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX,
                                 DialogRect(dialog, 346, y, 70, 20), IDC_ROW_COUNTS + id);
        ShowRow(&row, LookIdle, "");
    }
    // With 3 ports, below = 74 + 72 + 4 = 150: the summary at 152, the buttons at 150, and a
    // client area 170 units high.
    int below = ROWS_TOP + static_cast<int>(station->rows.size()) * ROW_HEIGHT + 4;
    MoveItem(dialog, IDC_ST_SUMMARY, 5, below + 2, 300, 10);
    MoveItem(dialog, IDC_ST_START, 310, below, 50, 14);
    MoveItem(dialog, IDC_ST_STOP, 365, below, 50, 14);
    // The width of 420 covers the counts column, which ends at 346 + 70 = 416.
    RECT client = DialogRect(dialog, 0, 0, 420, below + 20);
    DWORD style = static_cast<DWORD>(GetWindowLongPtrA(dialog, GWL_STYLE));
    DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrA(dialog, GWL_EXSTYLE));
    // Turns the wanted client size into a window size that includes the frame and caption; FALSE
    // because the dialog has no menu.
    AdjustWindowRectEx(&client, style, FALSE, exStyle);
    SetWindowPos(dialog, nullptr, 0, 0, client.right - client.left, client.bottom - client.top,
                 SWP_NOMOVE | SWP_NOZORDER);
}

// Runs the uploader's --info on the file, then refills every read-only field and rebuilds the
// rows.
void LoadStation(Station* station, const std::string& file)
{
    station->file = file;
    station->settings = ReadStationSettings(UploaderPath(), file);
    const StationSettings& settings = station->settings;
    HWND dialog = station->dialog;
    SetWindowTextA(dialog, ("KAVO Station - " + FileName(file)).c_str());
    SetDlgItemTextA(dialog, IDC_ST_FILE, file.c_str());
    // A problem takes the image field's place, and ColourFor shows it in red.
    SetDlgItemTextA(dialog, IDC_ST_IMAGE, (settings.problem.empty() ? settings.image : settings.problem).c_str());
    SetDlgItemTextA(dialog, IDC_ST_EXPECTED, settings.expected.empty() ? "(any image)" : settings.expected.c_str());
    SetDlgItemTextA(dialog, IDC_ST_LOG, settings.log.empty() ? "(none)" : settings.log.c_str());
    SetDlgItemTextA(dialog, IDC_ST_SERIAL, settings.serial.empty() ? "(none)" : settings.serial.c_str());
    // Clears the old session's start, so a newly loaded file shows no rate.
    station->startedMs = 0;
    MakeRows(station);
    ShowSummary(station);
    // Replaces the text ShowSummary just wrote with the reason the station cannot start.
    if (!settings.ready)
        SetDlgItemTextA(dialog, IDC_ST_SUMMARY, settings.expectedDiffers ? "Not the image expected: the station cannot start."
                                                                         : "The station cannot start: see above.");
    ShowButtons(station);
}

void OpenStation(Station* station)
{
    char path[MAX_PATH] = "";
    OPENFILENAMEA chooser{};
    // The full structure size, unlike the loader dialog's chooser.
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = station->dialog;
    chooser.lpstrFilter = "Station files (*.kavo-station)\0*.kavo-station\0All files (*.*)\0*.*\0\0";
    chooser.lpstrFile = path;
    chooser.nMaxFile = sizeof path;
    chooser.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (GetOpenFileNameA(&chooser))
        LoadStation(station, path);
}

// Ignored while a session runs or while the settings are not ready.
void Start(Station* station)
{
    if (station->run != nullptr || !station->settings.ready)
        return;
    PortsRun* run = new PortsRun;
    run->dialog = station->dialog;
    run->uploader = UploaderPath();
    run->stationFile = station->file;
    run->ports = station->settings.ports;
    // Counts are cleared before the reader starts, so its first reports land on clean rows.
    for (PortRow& row : station->rows) {
        row.done = row.failed = 0;
        row.firstError.clear();
        ShowRow(&row, LookIdle, "Starting...");
    }
    // If the reader cannot start, the run is deleted here; otherwise the dialog keeps it until
    // TakeSessionOver.
    if (!StartPortsRun(run)) {
        delete run;
        return;
    }
    station->run = run;
    station->startedMs = GetTickCount();
    ShowSummary(station);
    ShowButtons(station);
}

// Ends the board in progress as Ctrl-C does, and the session after it.
void Stop(Station* station)
{
    // Asks only once: the flag is what the reader thread checks on each pass.
    if (station->run == nullptr || station->run->stop != 0)
        return;
    station->run->stop = 1;
    for (PortRow& row : station->rows) {
        // Rows showing Done or Failed keep their board's result.
        if (row.look == LookWaiting || row.look == LookUploading || row.look == LookIdle)
            ShowRow(&row, LookIdle, "Stopping...");
    }
    ShowButtons(station);
}

// With no session the window ends at once. Otherwise it ends only at WM_SESSION_OVER, so no
// message arrives for a window that is gone.
void Close(Station* station)
{
    if (station->run == nullptr) {
        EndDialog(station->dialog, 0);
        return;
    }
    bool uploading = false;
    for (const PortRow& row : station->rows)
        uploading = uploading || row.look == LookUploading;
    // The question is asked only while some board is mid-upload; waiting rows stop without asking.
    if (uploading && MessageBoxA(station->dialog, "Boards are being uploaded. Stop them and close the window?",
                                 "KAVO Station", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // Set even when a stop was already asked for, so a second close still ends the window once the
    // session is over.
    station->closeWhenOver = true;
    Stop(station);
}

// The number in a board's record: "serial":17.
std::string SerialOf(const std::string& json)
{
    // For example, {"port":"COM3","serial":17,...}: the 9 characters of "serial": are skipped, the
    // digits up to the comma give "17", and no key or no digits gives "".
    size_t at = json.find("\"serial\":");
    if (at == std::string::npos)
        return "";
    at += 9;
    size_t end = json.find_first_not_of("0123456789", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Exit 0 counts as done and 130 (interrupted) counts as neither; any other status counts as failed
// and shows the board's first error.
void TakeBoardEnd(Station* station, PortRow* row, int status)
{
    if (status == 0) {
        row->done += 1;
        ShowRow(row, LookDone, row->serial.empty() ? "Done" : "Done - serial " + row->serial);
    } else if (status == STATUS_INTERRUPTED) {
        ShowRow(row, LookIdle, "Stopped");
    } else {
        row->failed += 1;
        ShowRow(row, LookFailed, row->firstError.empty() ? "Failed (exit " + std::to_string(status) + ")" : row->firstError);
    }
    // Cleared so the next board's first error is its own.
    row->firstError.clear();
    ShowSummary(station);
}

void TakeReport(Station* station, PortRow* row, const PortReport& event)
{
    switch (event.kind) {
    // A prompt means the uploader waits for the next board. The old board's details go, but its
    // result stays on the big state.
    case ReportPrompt:
        row->serial.clear();
        row->firstError.clear();
        if (station->run == nullptr || station->run->stop != 0)
            break;
        SetWindowTextA(row->cue, "Reset the board...");
        // Only an idle row turns grey; a Done or Failed row keeps its colour while the cue says
        // the port is ready.
        if (row->look == LookIdle)
            ShowRow(row, LookWaiting, "Waiting for the board");
        break;
    case ReportStart:
        // The range runs from 0 to the board's total, which ReportSent positions count up to.
        SendMessageA(row->progress, PBM_SETRANGE32, 0, event.number);
        SendMessageA(row->progress, PBM_SETPOS, 0, 0);
        ShowRow(row, LookUploading, "Uploading...");
        break;
    case ReportSent: SendMessageA(row->progress, PBM_SETPOS, static_cast<WPARAM>(event.number), 0); break;
    case ReportError: {
        // The port's name is in front already: the row says whose it is.
        std::string prefix = row->port + ": ";
        // For example, "COM3: Timeout" on row COM3 becomes "Timeout".
        std::string text = event.text.compare(0, prefix.size(), prefix) == 0 ? event.text.substr(prefix.size()) : event.text;
        // These two lines come from a stop, not from a fault of the board.
        if (row->firstError.empty() && text != "Stopping..." && text != "Aborted!")
            row->firstError = text;
        break;
    }
    case ReportJson: row->serial = SerialOf(event.text); break;
    case ReportEnd: TakeBoardEnd(station, row, event.number); break;
    case ReportImage: break;
    }
}

// A port's process has ended: after a stop, or with a reason of its own (its port gone, the log, the
// numbering, a kill), which shows in red while the other ports go on.
void TakePortEnd(Station* station, PortRow* row, int status)
{
    // Exit statuses 4 to 6 after a failed board are read as that board's failure, which the row
    // already shows, not as a fault of the port.
    bool stopped = station->run != nullptr && station->run->stop != 0;
    bool boardStatus = status >= 4 && status <= 6 && row->failed > 0;
    if (status == -1)
        ShowRow(row, LookFailed, "Can't start kavo-upload.exe");
    else if (stopped && (status == 0 || status == STATUS_INTERRUPTED || boardStatus))
        ShowRow(row, LookIdle, "Stopped");
    else if (status == 0 || boardStatus)
        ShowRow(row, row->look, "Finished");
    else
        ShowRow(row, LookFailed, row->firstError.empty() ? "Ended (exit " + std::to_string(status) + ")" : row->firstError);
}

// The reader returns right after posting, so the wait is short; it must finish before run, which
// the thread uses, is deleted.
void TakeSessionOver(Station* station)
{
    PortsRun* run = station->run;
    WaitForSingleObject(run->thread, INFINITE);
    CloseHandle(run->thread);
    delete run;
    station->run = nullptr;
    ShowSummary(station);
    ShowButtons(station);
    if (station->closeWhenOver)
        EndDialog(station->dialog, 0);
}

// Answers WM_CTLCOLORSTATIC: a state control of a non-idle row gets its look's brush, with white
// text, or black on the grey of waiting. Returning FALSE leaves the default colours.
INT_PTR ColourFor(Station* station, HWND control, HDC dc)
{
    for (const PortRow& row : station->rows) {
        if (control != row.state || row.look == LookIdle)
            continue;
        SetTextColor(dc, row.look == LookWaiting ? RGB(0, 0, 0) : RGB(255, 255, 255));
        SetBkColor(dc, LOOK_COLOURS[row.look]);
        return reinterpret_cast<INT_PTR>(station->brushes[row.look]);
    }
    // The expected field and the image field turn red when the settings report a mismatch or a
    // problem.
    bool red = (control == GetDlgItem(station->dialog, IDC_ST_EXPECTED) && station->settings.expectedDiffers) ||
               (control == GetDlgItem(station->dialog, IDC_ST_IMAGE) && !station->settings.problem.empty());
    if (!red)
        return FALSE;
    SetTextColor(dc, RGB(200, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
}

void OnInit(HWND hwnd, Station* station)
{
    // Stored first, so every later message finds the Station.
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(station));
    station->dialog = hwnd;
    // A negative height asks for a character height of 16 pixels.
    station->stateFont = CreateFontA(-16, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
    // One brush per look; OnDestroy deletes them along with the font.
    for (int look = 0; look < 5; ++look)
        station->brushes[look] = CreateSolidBrush(LOOK_COLOURS[look]);
    // The file name comes from the command line, if one was given.
    if (!station->file.empty())
        LoadStation(station, station->file);
    else
        SetDlgItemTextA(hwnd, IDC_ST_FILE, "(none: Open... one)");
}

void OnDestroy(Station* station)
{
    DeleteObject(station->stateFont);
    for (HBRUSH brush : station->brushes)
        DeleteObject(brush);
}

} // namespace

INT_PTR CALLBACK StationDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Station* station = StationOf(hwnd);
    switch (message) {
    // lParam is the Station that WinMain passed to DialogBoxParamA.
    case WM_INITDIALOG: OnInit(hwnd, reinterpret_cast<Station*>(lParam)); return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_ST_OPEN: OpenStation(station); return TRUE;
        case IDC_ST_START: Start(station); return TRUE;
        case IDC_ST_STOP: Stop(station); return TRUE;
        // Esc goes through the same close as the title bar.
        case IDCANCEL: Close(station); return TRUE;
        }
        return FALSE;
    case WM_CLOSE: Close(station); return TRUE;
    case WM_PORT_REPORT: {
        PortReport* event = reinterpret_cast<PortReport*>(lParam);
        // Reports for a row index outside the current rows are dropped, but the report is still
        // deleted, since the dialog owns each one it receives.
        if (wParam < station->rows.size())
            TakeReport(station, &station->rows[wParam], *event);
        delete event;
        return TRUE;
    }
    case WM_PORT_ENDED:
        if (wParam < station->rows.size())
            TakePortEnd(station, &station->rows[wParam], static_cast<int>(lParam));
        return TRUE;
    case WM_SESSION_OVER: TakeSessionOver(station); return TRUE;
    // The HDC comes in wParam and the control in lParam.
    case WM_CTLCOLORSTATIC: return ColourFor(station, reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam));
    case WM_DESTROY: OnDestroy(station); return FALSE;
    }
    return FALSE;
}
