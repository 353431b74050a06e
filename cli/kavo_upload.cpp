// kavo-upload: loads a firmware image into the board from a shell or a script, with the dialog's protocol and texts.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/host.h"
#include "cli/upload.h"

#ifndef KAVO_VERSION
#define KAVO_VERSION "unknown"
#endif

namespace {

// The watching thread looks at the clock every 10 ms, so no shorter limit can be kept.
constexpr double SMALLEST_LIMIT_S = 0.01;
constexpr double LARGEST_LIMIT_S = 1e6;

#ifdef _WIN32
#define PORT_EXAMPLES "COM1, COM10, ... (or \\\\.\\COM10)"
#define PORT_VARIABLE "%KAVO_PORT%"
#else
#define PORT_EXAMPLES "/dev/ttyUSB0, /dev/ttyACM0, ..."
#define PORT_VARIABLE "$KAVO_PORT"
#endif

// A count in decimal or 0x hex, with K or M for KiB or MiB; false past limit or for anything else.
bool ParseCount(const char* text, uint64_t limit, uint64_t* count)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || errno != 0 || text[0] == '-')
        return false;
    unsigned long long scale = *end == 'K' || *end == 'k' ? 1024 : *end == 'M' || *end == 'm' ? 1024 * 1024 : 1;
    if (scale != 1)
        ++end;
    if (*end != '\0' || value > limit / scale)
        return false;
    *count = value * scale;
    return true;
}

enum OptionId {
    OptPort, OptTimeout, OptSyncTimeout, OptLoop, OptCount, OptLog, OptFormat, OptGapFill, OptMaxSize, OptQuiet, OptJson,
    OptTrace, OptInfo, OptList, OptHelp, OptVersion, OptReport
};

// Where an option shows: on the upload's usage line, on the line of options that stand alone, or nowhere.
// ForImage options also belong to --info's line.
enum OptionUse { ForUpload, ForImage, Alone, Hidden };

struct OptionSpec {
    OptionId id;
    char shortName; // 0: long only
    const char* longName;
    const char* value; // its value's name, or null for a switch
    OptionUse use;
    bool repeats;
    const char* help; // lines for --help, '\n' between them
};

// Every option, once: the usage lines, --help and the getopt_long table are made from it.
const OptionSpec OPTIONS[] = {
    {OptPort, 'p', "port", "PORT", ForUpload, true,
     "the serial port: " PORT_EXAMPLES "\n(default: " PORT_VARIABLE "), or a serial server's:\n"
     "rfc2217://HOST:PORT (Telnet with com port control; add\n"
     "?fallback=socket to go on where the server has none) or\n"
     "socket://HOST:PORT (raw TCP, no DTR). Given several times,\n"
     "every port gets the same image at once, each waiting for its\n"
     "own board's reset"},
    {OptTimeout, 't', "timeout", "SECONDS", ForUpload, false,
     "give up when the board has not answered a block within\nSECONDS (default 5; 0 waits without limit)"},
    {OptSyncTimeout, 0, "sync-timeout", "SECONDS", ForUpload, false,
     "give up when the board has not answered within SECONDS\nafter the prompt (default: wait until interrupted)"},
    {OptLoop, 0, "loop", nullptr, ForUpload, false,
     "a production station: after each board, done or failed, let the\n"
     "port go, take it again and ask for the next board, until Ctrl-C\n"
     "while waiting for one (or --count). FILE is read once, at the start"},
    {OptCount, 0, "count", "N", ForUpload, false, "end the loop once N boards are done (implies --loop)"},
    {OptLog, 0, "log", "FILE", ForUpload, false,
     "append a JSON line per board to FILE (created if missing): time\n"
     "(UTC), port, board (its number in the session), file, crc32,\n"
     "and what --json gives; each line is on the disk before the next\n"
     "board is asked for, and several ports or sessions may share FILE"},
    {OptFormat, 0, "format", "FORMAT", ForImage, false,
     "how to read FILE: auto (default), bin, ihex, srec or elf. auto\n"
     "takes ELF by its magic number, Intel HEX by .hex .ihex .ihx,\n"
     "S-record by .srec .s19 .s28 .s37 .mot, anything else as raw bytes"},
    {OptGapFill, 0, "gap-fill", "BYTE", ForImage, false,
     "fill the gaps between data in ihex, srec and elf files with BYTE\n"
     "(default 0; 0xff for erased flash)"},
    {OptMaxSize, 0, "max-size", "BYTES", ForImage, false,
     "refuse an ihex, srec or elf image whose addresses span more than\n"
     "BYTES (default 16M; suffixes K and M)"},
    {OptQuiet, 'q', "quiet", nullptr, ForUpload, false, "print nothing on stdout; errors still go to stderr"},
    {OptJson, 0, "json", nullptr, ForUpload, false,
     "no progress; one JSON object per port on stdout when it ends:\n"
     "port, file, bytes (padded), blocks, seconds (of the transfer),\n"
     "outcome (done, checksum, timeout, sync-timeout, file, port,\n"
     "interrupted), status; the block for a checksum failure (with\n"
     "expected and received) or a time-out. With several ports, a\n"
     "port whose process ended without a result (it was killed) is\n"
     "\"failed\", its status 128 + the signal's number. With --loop,\n"
     "one object per board as it ends, with --log's fields"},
    {OptTrace, 0, "trace", nullptr, ForUpload, false,
     "every byte on the wire on stderr, one line per block and per\n"
     "reply: milliseconds since the port was opened, '>' sent or\n"
     "'<' received, the bytes in hex"},
    {OptInfo, 0, "info", nullptr, Alone, false,
     "print what would be sent of FILE (format, addresses, bytes,\n"
     "blocks, CRC-32 of the padded image) and open no port"},
    {OptList, 'l', "list-ports", nullptr, Alone, false,
     "print the serial ports of this machine, one per line, with\nwhat tells them apart; no port is opened"},
    {OptHelp, 'h', "help", nullptr, Alone, false, "print this help"},
    {OptVersion, 'V', "version", nullptr, Alone, false, "print the version"},
    {OptReport, 0, REPORT_OPTION + 2, nullptr, Hidden, false, nullptr},
};

// The usage lines are wrapped at this width.
constexpr size_t USAGE_WIDTH = 96;
// Column where the help of an option starts.
constexpr size_t HELP_COLUMN = 26;

std::string OptionNames(const OptionSpec& spec, bool forUsage)
{
    std::string names;
    if (forUsage) {
        names = spec.shortName != 0 ? std::string("-") + spec.shortName : std::string("--") + spec.longName;
    } else {
        names = spec.shortName != 0 ? std::string("-") + spec.shortName + ", " : std::string("    ");
        names += std::string("--") + spec.longName;
    }
    if (spec.value != nullptr)
        names += std::string(" ") + spec.value;
    return names;
}

// "Usage: kavo-upload [-p PORT]... [-t SECONDS] ... FILE" and "  or:  kavo-upload -l | -h | -V".
std::string UsageText()
{
    std::string upload = "Usage: kavo-upload";
    std::string image;
    std::string alone;
    size_t lineStart = 0;
    for (const OptionSpec& spec : OPTIONS) {
        std::string shown = " [" + OptionNames(spec, true) + "]" + (spec.repeats ? "..." : "");
        if (spec.use == ForUpload || spec.use == ForImage) {
            if (upload.size() + shown.size() - lineStart > USAGE_WIDTH) {
                lineStart = upload.size() + 1;
                upload += "\n                  ";
            }
            upload += shown;
        }
        if (spec.use == ForImage)
            image += shown;
        else if (spec.use == Alone && spec.id != OptInfo)
            alone += (alone.empty() ? "" : " | ") + OptionNames(spec, true);
    }
    return upload + " FILE\n  or:  kavo-upload --info" + image + " FILE\n  or:  kavo-upload " + alone + "\n";
}

void PrintUsageHint(const char* problem)
{
    std::fprintf(stderr, "kavo-upload: %s\n", problem);
    std::fputs(UsageText().c_str(), stderr);
    std::fprintf(stderr, "Try 'kavo-upload --help' for more information.\n");
}

void PrintOptionHelp(const OptionSpec& spec)
{
    std::string names = "  " + OptionNames(spec, false);
    std::string help = spec.help;
    std::string pad(HELP_COLUMN, ' ');
    if (names.size() + 2 > HELP_COLUMN)
        names += "\n" + pad;
    else
        names += std::string(HELP_COLUMN - names.size(), ' ');
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
        help.insert(at + 1, pad);
    std::printf("%s%s\n", names.c_str(), help.c_str());
}

void PrintHelp()
{
    std::fputs(UsageText().c_str(), stdout);
    std::printf("\n"
                "Loads FILE into a KAVO control board through the board's resident loader. A raw file\n"
                "is sent as it is; Intel HEX, S-record and ELF files as the bytes objcopy -O binary\n"
                "makes of them. The image is padded with zeros to whole 64-byte blocks and sent at\n"
                "115200 baud 8N1 without flow control. After \"Reset the board...\" reset the board:\n"
                "the upload starts when its loader answers, and every block is checked against the\n"
                "checksum the board sends back.\n"
                "\n");
    for (const OptionSpec& spec : OPTIONS) {
        if (spec.use != Hidden)
            PrintOptionHelp(spec);
    }
    std::printf("\n"
                "Times take decimals; a limit under 0.01 s is kept as 0.01 s. Ctrl-C stops every upload\n"
                "at once (the block being written is finished first), as does closing the terminal.\n"
                "\n"
                "A serial server's port is reached within --timeout (5 s when it is 0). rfc2217:// and\n"
                "socket:// carry no authentication and no encryption: anyone who reaches the server's\n"
                "port reaches the board. Keep it on a trusted network, or tunnel through SSH:\n"
                "    ssh -N -L 2217:localhost:2217 user@server &\n"
                "    kavo-upload -p rfc2217://localhost:2217 firmware.bin\n"
                "\n"
                "Exit status:\n"
                "    0  the image was uploaded and every block confirmed\n"
                "    1  usage error\n"
                "    2  the file can't be read, is empty, is a broken ihex, srec or elf file,\n"
                "       or is too large\n"
                "    3  the serial port can't be opened\n"
                "    4  the board's checksum of a block disagreed\n"
                "    5  the board did not answer within --sync-timeout\n"
                "    6  the board stopped answering mid-transfer (or the port failed) for --timeout;\n"
                "       DTR is dropped and the port closed\n"
                "    7  the --log file can't be opened or written\n"
                "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP); DTR is dropped and the port closed\n"
                "With several ports: 0 when every board is done, else the status of the first port\n"
                "on the command line that failed.\n"
                "With --loop, a port's status: 0 when none of its boards failed, whether the session\n"
                "was ended by Ctrl-C (SIGTERM, SIGHUP) while it waited for a board or by --count;\n"
                "else the status of its first failed board (4, 5 or 6). 130 when Ctrl-C came during\n"
                "a transfer, 3 when the port could not be taken again, 7 when the log could not be\n"
                "written: each of these ends the session.\n");
}

void ListPorts()
{
    std::vector<SerialPortInfo> ports = ListSerialPorts();
    if (ports.empty())
        std::fprintf(stderr, "kavo-upload: no serial ports found\n");
    for (const SerialPortInfo& port : ports) {
        if (port.details.empty())
            std::printf("%s\n", port.name.c_str());
        else
            std::printf("%s  %s\n", port.name.c_str(), port.details.c_str());
    }
}

// Seconds for a limit option; false for anything but a number from 0 up. Limits too small to
// keep are kept as the smallest one, never as none.
bool ParseSeconds(const char* text, bool zeroAllowed, double* seconds)
{
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > LARGEST_LIMIT_S)
        return false;
    if (value == 0) {
        *seconds = 0;
        return zeroAllowed;
    }
    *seconds = value < SMALLEST_LIMIT_S ? SMALLEST_LIMIT_S : value;
    return true;
}

// The getopt_long tables made from OPTIONS: the short letters and the long names.
std::string ShortOptions()
{
    std::string letters = ":"; // a missing value is told apart from an unknown option
    for (const OptionSpec& spec : OPTIONS) {
        if (spec.shortName != 0)
            letters += std::string(1, spec.shortName) + (spec.value != nullptr ? ":" : "");
    }
    return letters;
}

std::vector<option> LongOptions()
{
    std::vector<option> table;
    for (const OptionSpec& spec : OPTIONS)
        table.push_back({spec.longName, spec.value != nullptr ? required_argument : no_argument, nullptr,
                         spec.shortName != 0 ? spec.shortName : 256 + spec.id});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

const OptionSpec* FindOption(int choice)
{
    for (const OptionSpec& spec : OPTIONS) {
        if (choice == spec.shortName || choice == 256 + spec.id)
            return &spec;
    }
    return nullptr;
}

// The option getopt_long just refused, as the user typed it: "-x", or "--what".
std::string RefusedOption(char** argv)
{
    std::string typed = argv[optind - 1];
    if (typed.rfind("--", 0) == 0 || optopt <= 0 || optopt >= 256)
        return typed.substr(0, typed.find('='));
    return std::string("-") + static_cast<char>(optopt);
}

// Takes one option; an exit status when the command line is all there is to do or is wrong, else -1.
int TakeOption(const OptionSpec& spec, Options* options)
{
    uint64_t count = 0;
    switch (spec.id) {
    case OptPort:
        if (optarg[0] == '\0') {
            PrintUsageHint("the port name is empty");
            return ExitUsage;
        }
        for (const std::string& given : options->ports) {
            if (given == optarg) {
                std::string problem = "the port " + Printable(optarg) + " is given twice";
                PrintUsageHint(problem.c_str());
                return ExitUsage;
            }
        }
        options->ports.push_back(optarg);
        return -1;
    case OptTimeout:
        if (!ParseSeconds(optarg, true, &options->timeout)) {
            PrintUsageHint("--timeout takes a number of seconds, 0 for no limit");
            return ExitUsage;
        }
        return -1;
    case OptSyncTimeout:
        if (!ParseSeconds(optarg, false, &options->syncTimeout)) {
            PrintUsageHint("--sync-timeout takes a number of seconds greater than 0");
            return ExitUsage;
        }
        return -1;
    case OptFormat:
        if (!FormatFromName(optarg, &options->format)) {
            PrintUsageHint("--format takes auto, bin, ihex, srec or elf");
            return ExitUsage;
        }
        return -1;
    case OptGapFill:
        if (!ParseCount(optarg, 255, &count)) {
            PrintUsageHint("--gap-fill takes a byte value, 0 to 255 (0xff in hex)");
            return ExitUsage;
        }
        options->gapFill = static_cast<unsigned char>(count);
        return -1;
    case OptMaxSize:
        if (!ParseCount(optarg, 1ull << 31, &count) || count == 0) {
            PrintUsageHint("--max-size takes a number of bytes (K and M for KiB and MiB), up to 2G");
            return ExitUsage;
        }
        options->maxSize = count;
        return -1;
    case OptLoop: options->loop = true; return -1;
    case OptCount:
        if (!ParseCount(optarg, 1u << 30, &count) || count == 0) {
            PrintUsageHint("--count takes a number of boards greater than 0");
            return ExitUsage;
        }
        options->count = count;
        options->loop = true;
        return -1;
    case OptLog:
        if (optarg[0] == '\0') {
            PrintUsageHint("the log file name is empty");
            return ExitUsage;
        }
        options->log = optarg;
        return -1;
    case OptInfo: options->info = true; return -1;
    case OptQuiet: options->quiet = true; return -1;
    case OptJson: options->json = true; return -1;
    case OptTrace: options->trace = true; return -1;
    case OptReport: options->reportToParent = true; return -1;
    case OptList: ListPorts(); return ExitSuccess;
    case OptHelp: PrintHelp(); return ExitSuccess;
    case OptVersion: std::printf("kavo-upload %s\n", KAVO_VERSION); return ExitSuccess;
    }
    return -1;
}

// Returns an exit status when the command line is all there is to do (help, version, list, a
// usage error), or -1 when an upload should follow.
int ParseArguments(int argc, char** argv, Options* options)
{
    const std::string shortOptions = ShortOptions();
    const std::vector<option> longOptions = LongOptions();
    opterr = 0; // our own texts, in our own form
#ifndef _WIN32
    optind = 0; // a forked child parses afresh
#endif
    int choice;
    while ((choice = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        const OptionSpec* spec = FindOption(choice);
        if (choice == ':' || choice == '?' || spec == nullptr) {
            std::string problem = RefusedOption(argv) + (choice == ':' ? " needs a value" : "");
            PrintUsageHint((choice == ':' ? problem : "unknown option " + problem).c_str());
            return ExitUsage;
        }
        int status = TakeOption(*spec, options);
        if (status >= 0)
            return status;
    }
    if (argc - optind > 1) {
        PrintUsageHint("only one FILE can be uploaded at a time");
        return ExitUsage;
    }
    if (options->info) {
        if (optind >= argc || argv[optind][0] == '\0') {
            PrintUsageHint("--info needs the FILE to describe");
            return ExitUsage;
        }
        options->file = argv[optind];
        return DescribeImage(*options);
    }
    if (options->ports.empty()) {
        const char* fromEnvironment = std::getenv("KAVO_PORT");
        if (fromEnvironment == nullptr || fromEnvironment[0] == '\0') {
            PrintUsageHint("no serial port given (--port NAME, or KAVO_PORT)");
            return ExitUsage;
        }
        options->ports.push_back(fromEnvironment);
    }
    if (optind >= argc || argv[optind][0] == '\0') {
        PrintUsageHint("no FILE to upload given");
        return ExitUsage;
    }
    options->file = argv[optind];
    return -1;
}

} // namespace

int RunUploader(int argc, char** argv)
{
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status >= 0)
        return status;
    if (options.ports.size() > 1)
        return UploadToSeveralPorts(options, argv[0]);
    return UploadToPort(options, options.ports.front());
}

int main(int argc, char** argv)
{
    KeepStandardStreamsTaken();
    return EndProcess(RunUploader(argc, argv));
}
