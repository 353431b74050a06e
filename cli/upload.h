// What the parts of kavo-upload share: its options, its exit statuses and the texts both displays use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/firmware_formats.h"
#include "engine/image.h"
#include "engine/outcome.h"

// The documented exit status of each way an upload can end.
enum ExitStatus {
    ExitSuccess = 0,
    ExitUsage = 1,
    ExitFile = 2,
    ExitPort = 3,
    ExitChecksum = 4,
    ExitSyncTimeout = 5,
    ExitNoAnswer = 6,
    ExitLog = 7,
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
    FirmwareFormat format = FormatAuto;
    unsigned char gapFill = 0x00;           // between pieces of data at their addresses
    uint64_t maxSize = 16u << 20;           // largest span of addresses taken without --max-size
    bool info = false;                      // --info: describe FILE, open no port
    bool loop = false;                      // --loop: board after board until stopped
    uint64_t count = 0;                     // --count: end the loop after this many boards done; 0: no end
    const char* log = nullptr;              // --log: a JSON line appended per board
    // Hidden: this process is one port of a several-port run and reports to its parent on stdout.
    bool reportToParent = false;
};

// The option that marks a child of a several-port run.
constexpr const char* REPORT_OPTION = "--report-to-parent";

// The first line when the --log file cannot be opened, before any board.
constexpr const char* LOG_NOT_OPENED = "Can't open the log.";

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
// "3 done, 1 failed" and, at a station session's end, "3 done, 1 failed in 0:04:10, 43 boards/hour"
// (boards done per hour of the session).
std::string CountsText(int done, int failed);
std::string SessionText(int done, int failed, double seconds);

// FILE as the upload sends it: in g_pImage, padded, with what it came from.
struct LoadedImage {
    FirmwareImage image;
    FirmwareFormat format = FormatBinary;
    uint64_t firstAddress = 0; // the address of the image's first byte in the file (0 for raw bytes)
    UploadOutcome failure = Completed;
    std::string reason;        // why it could not be loaded: the system's reason, or where and what
};

// Loads options.file into g_pImage as its format says; false with loaded->failure and ->reason set
// (g_pImage may then hold a buffer for the caller's clean-up).
bool LoadImageFile(const Options& options, LoadedImage* loaded);

// "ihex 0x08000000-0x080012ff" for the progress line; "bin" for raw bytes.
std::string ImageOrigin(const LoadedImage& loaded);

// "0x1a2b3c4d": the CRC-32 of the padded image in g_pImage, which production lines compare with
// their release records. Worked out only where it is shown.
std::string ImageCrcText(const LoadedImage& loaded);

// --info FILE: what would be sent, with no port opened; the exit status.
int DescribeImage(const Options& options);

// One port's upload in this process: load, open, prompt, transfer, clean up; returns the exit status.
int UploadToPort(const Options& options, const std::string& port);

// Each port in a child process of its own, one display line per port, then a summary.
// argv0 is this program, so that a child can be this program again.
int UploadToSeveralPorts(const Options& options, const char* argv0);

// The whole program from its command line; a forked child runs it again with its own arguments.
int RunUploader(int argc, char** argv);
