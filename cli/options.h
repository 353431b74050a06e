// kavo-upload's command line: one table of options, from which the parser, the usage lines, --help
// and the command line of a several-port run's port processes are all made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/firmware_formats.h"

// How a serial number is written into the image: an integer, low byte first or high byte first, or
// decimal digits padded with zeros to the size.
enum SerialFormat { SerialLittleEndian, SerialBigEndian, SerialAscii };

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
    ExitSerial = 8,
    ExitInterrupted = 130,
};

struct Options {
    std::vector<std::string> ports; // as the user typed them, in command-line order
    bool portsFromSettings = false; // the ports came from a settings file: the command line's replace them
    bool portFromEnvironment = false; // the port came from KAVO_PORT
    std::string file;
    double syncTimeout = 0; // seconds for the board's 'T' '1'; 0 waits without limit
    double timeout = 5;     // seconds for each block's answer; 0 waits without limit
    bool quiet = false;
    bool json = false;
    bool trace = false;
    FirmwareFormat format = FormatAuto;
    unsigned char gapFill = 0x00;           // between pieces of data at their addresses
    bool gapFillGiven = false;
    uint64_t maxSize = 16u << 20;           // largest span of addresses taken without --max-size
    std::vector<std::string> removeSections; // -R: ELF sections left out
    std::vector<std::string> onlySections;   // -j: the only ELF sections taken, when any
    bool info = false;                      // --info: describe FILE, open no port
    bool listPorts = false;                 // -l: list this machine's ports, upload nothing
    bool loop = false;                      // --loop: board after board until stopped
    uint64_t count = 0;                     // --count: end the loop after this many boards done; 0: no end
    std::string log;                        // --log: a JSON line appended per board
    // Serial numbers: each board's own, written into its copy of the image.
    bool serialAtGiven = false;
    uint64_t serialAt = 0;                  // --serial-at: the address (the offset in a raw image)
    int serialSize = 4;                     // --serial-size: 1 to 8 bytes
    SerialFormat serialFormat = SerialLittleEndian;
    std::string serialFile;                 // --serial-file: the counter, the next number in decimal
    uint64_t serialStart = 1;               // --serial-start: the counter's first number
    bool expectCrcGiven = false;
    uint32_t expectCrc = 0;                 // --expect-crc32: of the padded image
    std::string stationName;                // --station-name; empty: this machine's name
    // Hidden: this process is one port of a several-port run and reports to its parent on stdout,
    // under the parent's session.
    bool reportToParent = false;
    std::string sessionId;
    // What a port's process of a several-port run is given of this command line: every option the
    // table forwards, as the user gave it.
    std::vector<std::string> forwarded;
};

// The options that mark a child of a several-port run, and give it its parent's session.
constexpr const char* REPORT_OPTION = "--report-to-parent";
constexpr const char* SESSION_OPTION = "--session-id";

// Where an option shows: on the upload's usage line, on the line of options that stand alone, or nowhere.
// ForImage options also belong to --info's line.
enum OptionUse { ForUpload, ForImage, Alone, Hidden };

// What a port's process is given of an option: nothing (it is the parent's alone, or each process
// has its own, as the port), or the option as the user gave it.
enum OptionForward { Kept, Forwarded };

struct OptionSpec {
    char shortName; // 0: long only
    const char* longName;
    const char* value; // its value's name, or null for a switch
    OptionUse use;
    OptionForward forward;
    bool repeats;
    const char* help; // lines for --help, '\n' between them
    // Takes the option (value is null for a switch): -1 to go on, or the exit status when the
    // command line is all there is to do, or ExitUsage with the problem when it is wrong.
    int (*take)(const char* value, Options* options, std::string* problem);
    // Its value is a file's name: in a settings file, relative to the settings file's folder.
    bool path = false;
};

// Every option, once.
extern const OptionSpec OPTIONS[];
extern const size_t OPTION_COUNT;

// An exit status when the command line is all there is to do (help, version, the port list, --info,
// a usage error), or -1 when an upload should follow. An argument @FILE stands for the options in the
// settings file FILE (cli/settings_file.h); the command line's own are taken after them.
int ParseArguments(int argc, char** argv, Options* options);

// The command line of the process that uploads to port in a several-port run, in the run's session.
std::vector<std::string> ChildArguments(const Options& options, const char* argv0, const std::string& port,
                                        const std::string& session);

// ---- help.cpp: what kavo-upload says of a table of options ----

// The problem, the usage lines and where to find more, on stderr.
void PrintUsageHint(const OptionSpec* options, size_t count, const std::string& problem);

// --help; forManPage (help2man's --help-option) gives each usage line whole for help2man to wrap, and
// leaves out the examples and the exit status the man page has sections of its own for.
void PrintHelp(const OptionSpec* options, size_t count, bool forManPage = false);
