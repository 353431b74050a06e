// The station window: an operator's view of a production station, board after board on each port of a
// station file. The uploading is kavo-upload.exe's, one process per port, so that the records, serial
// numbers, limits and statuses are the command-line station's own.
//
// Two threads. The dialog thread owns Station and every control. While a session runs, the reader
// thread (station_ports.cpp) owns the port processes: it alone starts them, reads their reports,
// notices their ends and closes their stop pipes. It tells the dialog only by PostMessage:
//   WM_PORT_REPORT   wParam the row, lParam a new PortReport that the dialog deletes
//   WM_PORT_ENDED    wParam the row, lParam the process's exit status (-1: it could not be started)
//   WM_SESSION_OVER  every process has ended and been let go; the thread returns next
// The dialog asks for a stop through PortsRun::stop, which the reader looks at on each pass. The
// dialog is not destroyed before WM_SESSION_OVER, so no message is posted to a window that is gone.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

constexpr int MAX_STATION_PORTS = 16;

constexpr UINT WM_PORT_REPORT = WM_APP + 1;
constexpr UINT WM_PORT_ENDED = WM_APP + 2;
constexpr UINT WM_SESSION_OVER = WM_APP + 3;

// What the uploader's --info says of a station file.
struct StationSettings {
    bool ready = false;           // the image is readable and, when one is expected, the expected one
    std::string image;            // "firmware.hex - ihex 0x08000000-0x080012ff, 4800 bytes, CRC-32 0x1a2b3c4d"
    std::string expected;         // "0x1a2b3c4d (matches)", or empty when none is named
    bool expectedDiffers = false;
    std::string serial;           // the numbering, or empty
    std::string log;
    std::vector<std::string> ports;
    std::string problem;          // why it cannot start: the uploader's own lines
};

// One session's port processes, shared by the dialog and the reader thread as the protocol above says.
struct PortsRun {
    HWND dialog = nullptr;
    std::string uploader;          // kavo-upload.exe beside this program
    std::string stationFile;
    std::string session;           // the id every port's records carry
    std::vector<std::string> ports;
    std::atomic<int> stop{0};      // set by the dialog: the processes are to stop
    HANDLE thread = nullptr;
};

enum RowLook { LookIdle, LookWaiting, LookUploading, LookDone, LookFailed };

struct PortRow {
    std::string port;
    RowLook look = LookIdle;
    int done = 0;
    int failed = 0;
    std::string firstError; // the board's first error line, for a red row
    std::string serial;     // the board's number, from its record
    HWND name = nullptr;
    HWND state = nullptr;
    HWND progress = nullptr;
    HWND cue = nullptr;     // "Reset the board..." where the bar is while no board is uploading
    HWND counts = nullptr;
};

struct Station {
    HWND dialog = nullptr;
    std::string file;              // the station file, as given
    StationSettings settings;
    std::vector<PortRow> rows;
    PortsRun* run = nullptr;       // while a session runs
    bool closeWhenOver = false;
    DWORD startedMs = 0;
    HFONT stateFont = nullptr;
    HBRUSH brushes[5] = {};        // one per RowLook
};

// station_ports.cpp: the uploader behind the window.

// The uploader's description of a station file (kavo-upload.exe --info @FILE).
StationSettings ReadStationSettings(const std::string& uploader, const std::string& file);

// kavo-upload.exe in this program's folder.
std::string UploaderPath();

// The last part of a path: "line3.kavo-station" of "C:\\line3\\line3.kavo-station".
std::string FileName(const std::string& path);

// Starts the session's reader thread, which starts a port process per port; false when it cannot.
bool StartPortsRun(PortsRun* run);

// station_dialog.cpp
INT_PTR CALLBACK StationDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
