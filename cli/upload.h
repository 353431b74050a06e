// What the parts of kavo-upload share: its options, its exit statuses and the texts both displays use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The documented exit status of each way an upload can end.
enum ExitStatus {
    ExitSuccess = 0,
    ExitUsage = 1,
    ExitFile = 2,
    ExitPort = 3,
    ExitChecksum = 4,
    ExitSyncTimeout = 5,
    ExitNoAnswer = 6,
    ExitInterrupted = 130,
};

struct Options {
    std::vector<std::string> ports; // as the user typed them, in command-line order
    const char* file = nullptr;
    double syncTimeout = 0; // seconds for the board's 'T' '1'; 0 waits without limit
    double timeout = 5;     // seconds for each block's answer; 0 waits without limit
    bool quiet = false;
    bool json = false;
    bool trace = false;
    // Hidden: this process is one port of a several-port run and reports to its parent on stdout.
    bool reportToParent = false;
};

// The option that marks a child of a several-port run.
constexpr const char* REPORT_OPTION = "--report-to-parent";

// The word --json and the summary use for an exit status: done, checksum, timeout, ...
const char* StatusName(int status);

// Whole percent of length sent; 100 for an empty image.
int PercentSent(int32_t sent, int32_t length);

// A file or port name as a JSON string value, quotes included: always valid UTF-8 (on Windows
// converted from the ANSI code page; elsewhere a byte that is not UTF-8 becomes U+FFFD).
std::string JsonString(const std::string& name);

// A name for a line of text: control characters as \xNN, so that a name cannot split or overwrite a line.
std::string Printable(const std::string& name);

// "[####------] 1280/2048 bytes  62%  10.9 KiB/s  0:01 left" for the bar on a terminal.
std::string ProgressBarText(int32_t sent, int32_t length, double seconds);
// " 60%  1280/2048 bytes  10.9 KiB/s": one line of a log, printed at each tenth.
std::string ProgressLogText(int32_t sent, int32_t length, double seconds);
// "Sending 2048 bytes (32 blocks)" / "Done. 2048 bytes in 0.19 s, 10.5 KiB/s".
std::string SendingText(int32_t length);
std::string DoneText(int32_t length, double seconds);

// One port's upload in this process: load, open, prompt, transfer, clean up; returns the exit status.
int UploadToPort(const Options& options, const std::string& port);

// Each port in a child process of its own, one display line per port, then a summary.
// argv0 is this program, so that a child can be this program again.
int UploadToSeveralPorts(const Options& options, const char* argv0);

// The whole program from its command line; a forked child runs it again with its own arguments.
int RunUploader(int argc, char** argv);
