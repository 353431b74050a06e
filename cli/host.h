// What kavo-upload needs from the operating system beyond the serial link: stop requests, the terminal,
// port names, the station's log and counter files. (The child processes of a several-port run:
// cli/port_child.h.)
#pragma once

#include <string>
#include <vector>

#include "common/system_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

// Ctrl-C (and SIGTERM, SIGHUP, or a console close on Windows) only sets a flag and wakes the main
// thread from WaitForWake; the main thread acts on it.
void InstallStopHandler();
bool StopRequested();
// How many stop requests have come so far: one that comes while the end waits for something ends it sooner.
int StopCount();

// Names the calling thread for tools that list threads (top -H, /proc/PID/task/*/comm); a no-op where
// there is no such name.
void NameThisThread(const char* name);

// Wakes the main thread from WaitForWake: the transfer thread calls it when it ends.
void WakeMain();

// Sleeps until a stop is requested, WakeMain is called or timeoutMs (-1: no limit) have passed.
// Only InstallStopHandler's caller may wait.
void WaitForWake(int timeoutMs);

// Ends the process with status once all output is written; returns status where main's return
// does the rest. On Windows nothing of ours runs after it, so a late Ctrl-C finds nothing half torn down.
int EndProcess(int status);

// With descriptor 0, 1 or 2 closed, the port would be opened onto it and our own text written into
// the board: each closed one is taken by the null device first. Call before anything is opened.
void KeepStandardStreamsTaken();

// In a child of a several-port run: a parent that has gone, or that asks for a stop, counts as a
// stop request too (natively the fork arranges this already).
void WatchParent();

// Keeps stop signals away from threads started while held, so that they always reach the main
// thread and never interrupt a port write. Returns whether this thread held them already, for
// putting that back. A no-op (false) where signals are not used.
bool HoldStopSignals(bool hold);

// True when stdout is an interactive terminal (the progress bar is redrawn in place there); on a
// Windows console this also turns on the cursor movements the several-port display uses.
bool StdoutIsTerminal();

struct SerialPortInfo {
    std::string name;    // as --port takes it
    std::string details; // what tells it apart (USB ids, maker, serial number, ...), or empty
};

// A line that tells the user what to do about the port name that could not be opened with the
// system's error code ("kavo-upload: hint: ..."), or empty.
std::string PortFailureHint(const std::string& device, int code);

// Whether the local port named device (as PortDeviceName makes it) is certainly not there, found
// without opening it (opening a tty raises DTR); the system's reason in error. A name that may be a
// port, or a serial server's, is not missing.
bool PortIsMissing(const std::string& device, SystemError* error);

// This machine's serial ports in natural order, found without opening any of them.
std::vector<SerialPortInfo> ListSerialPorts();
#ifndef _WIN32
// The processes that hold device open, found through procRoot ("/proc") without opening the device:
// "1234 (minicom)", comma-separated; empty when none can be seen.
std::string HoldersOf(const std::string& device, const std::string& procRoot);

// A device this user may not open, as the system has it.
struct DeviceAccess {
    std::string owner;
    std::string group;
    unsigned mode = 0;          // its permission bits
    bool inGroupNow = false;    // this login is in its group
    bool listedInGroup = false; // the user is listed in its group (in effect from the next login)
};

// What to do about it: where its group may read and write (and is not root's), log in again when the
// user is listed in the group but this login is not in it yet, else be added to it; otherwise no
// group helps, and the hint says that the device's permissions do not let this user open it.
std::string PermissionHint(const DeviceAccess& access);

// The same from another tree: sysfs at sysRoot, device nodes at devRoot ("/sys" and "/dev" above).
std::vector<SerialPortInfo> ListSerialPortsIn(const std::string& sysRoot, const std::string& devRoot);
#endif

// The station's log, which several processes may append to at once: each line goes in whole or not at
// all (a short write, as on a full disk, is taken back), one process at a time, and is on the disk
// when AppendLogLine returns. A log that was removed or renamed since (log rotation) is begun anew at
// its path, and *renewed says so. False with the system's reason in error.
struct LogFile {
    std::string path;
#ifdef _WIN32
    HANDLE handle = nullptr;
    DWORD volume = 0;       // the file the path named when it was opened
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
#else
    int fd = -1;
    unsigned long long device = 0; // the file the path named when it was opened
    unsigned long long inode = 0;
#endif
};
bool OpenLogFile(const std::string& path, LogFile* log, SystemError* error);
bool AppendLogLine(LogFile* log, const std::string& line, bool* renewed, SystemError* error);
// Harmless when it is not open.
void CloseLogFile(LogFile* log);

// A file that one process at a time holds (the serial numbers' lock), created when missing: the
// take waits while another process holds it. Released by ReleaseFileLock, or by the process's end.
struct FileLock {
#ifdef _WIN32
    HANDLE handle = nullptr;
#else
    int fd = -1;
#endif
};
bool TakeFileLock(const std::string& path, FileLock* lock, SystemError* error);
void ReleaseFileLock(FileLock* lock);

// Makes text the whole of path in one step (a new file, on the disk, renamed over the old one): a
// crash or a power cut leaves the old text or the new, never a mix.
bool ReplaceFileSynced(const std::string& path, const std::string& text, SystemError* error);

// This process's number, as the system gives it.
long ProcessId();

// This machine's name, for a station's records.
std::string MachineName();

// A name from the command line in UTF-8: converted from the ANSI code page on Windows, as is elsewhere.
std::string NameAsUtf8(const std::string& name);

// What names one port however it was typed: two names with the same identity are the same port
// ("/dev/ttyUSB0" and a link to it; "com3" and "\\.\COM3").
std::string PortIdentity(const std::string& name);

// The name to open for a port name as the user typed it: on Windows "COM" and digits get the
// device namespace prefix, which COM10 and up need; anything else is left alone.
std::string PortDeviceName(const std::string& name);
