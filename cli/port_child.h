// A port's upload run as a child process that reports on its stdout (cli/report.h): the several-port
// uploader's children, and the station window's. Windows: port_child_win32.cpp, where the stop travels
// on the child's stdin. POSIX: host_posix.cpp, where the forked child must let go of this process's
// wake pipe, and the stop is a signal.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

// One port's upload running as a child process; its stdout comes back through a pipe.
struct PortChild {
#ifdef _WIN32
    HANDLE process = nullptr;
    HANDLE pipe = nullptr;
    HANDLE stopPipe = nullptr; // the child's stdin: closing it asks the child to stop
#else
    pid_t pid = -1;
    int pipe = -1;
#endif
    bool running = false;
    int status = -1; // exit status once ended; 128 + signal for one killed by a signal
};

// Starts this program again as a child with args (args[0] is the program). Natively a fork runs
// program(args) in the child; on Windows the executable itself is started.
bool StartPortChild(const std::vector<std::string>& args, int (*program)(int argc, char** argv), PortChild* child);

#ifdef _WIN32
// Starts the executable at path with args (args[0] is left out for path), its stdout the child's pipe
// (its stderr too with errorsToo, else ours) and its stdin the stop pipe; without a console of ours,
// no console window shows for it.
bool StartProgramChild(const std::string& path, const std::vector<std::string>& args, PortChild* child,
                       bool errorsToo = false);
#endif

// Appends what the child has written so far; never blocks.
void ReadPortChild(PortChild* child, std::string* text);

// Notices the end of the child (child->running, child->status); never blocks.
void PollPortChild(PortChild* child);

// Asks the child to stop as Ctrl-C would; with force, ends it at once.
void StopPortChild(PortChild* child, bool force);

// Releases the pipe and the process once the child has ended.
void ReleasePortChild(PortChild* child);
