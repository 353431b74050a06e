// A program under test run as a child process, its stdout and stderr read through pipes, on both builds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

struct Child {
#ifdef _WIN32
    HANDLE process = nullptr;
    HANDLE outPipe = nullptr;
    HANDLE errPipe = nullptr;
#else
    pid_t pid = -1;
    int outPipe = -1;
    int errPipe = -1;
#endif
    bool running = false;
    int status = -1; // exit code; 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Starts program with args; its stdin is the null device (the console's on Windows).
bool StartChild(const std::string& program, const std::vector<std::string>& args, Child* child);

// Reads what has arrived and notices the end of the child; never blocks.
void PumpChild(Child* child);

// Ends the child at once, as a crash would, leaving its pipes to be read.
void KillChild(Child* child);

// True once nothing can write to the child's stderr any more: it and every process it started have ended.
bool ErrorStreamEnded(Child* child);

// Ends the child by force if it still runs, and closes its pipes. Safe to repeat.
void EndChild(Child* child);

// Reads the child's output until condition holds (true) or timeoutMs have passed (false).
bool WaitForOutput(Child* child, const std::function<bool()>& condition, unsigned timeoutMs);

// True once text is in the child's stdout or stderr; false when the child ended or the time ran out first.
bool WaitForText(Child* child, const char* text, unsigned timeoutMs);

bool WaitForExit(Child* child, unsigned timeoutMs);

// The lines of a captured stream, without the carriage returns a Windows console program adds.
std::vector<std::string> Lines(const std::string& text);

bool HasLine(const std::string& text, const std::string& wanted);

// Both streams and the exit status, for a failure message.
std::string Transcript(const Child& child);
