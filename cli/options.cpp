// The options of kavo-upload, each once with what it takes and whether a port's process gets it, and
// the parser that getopt_long is given from the same table.
#include "cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/host.h"
#include "cli/image_file.h"
#include "cli/texts.h"

#ifndef KAVO_VERSION
#define KAVO_VERSION "unknown"
#endif

namespace {

// Limits are waited for in whole milliseconds by a thread that may wake a few of them late: a shorter
// limit than this cannot be kept as asked, and is kept as this one.
constexpr double SMALLEST_LIMIT_S = 0.01;
constexpr double LARGEST_LIMIT_S = 1e6;

#ifdef _WIN32
#define PORT_EXAMPLES "COM1, COM10, ... (or \\\\.\\COM10)"
#define PORT_VARIABLE "%KAVO_PORT%"
#else
#define PORT_EXAMPLES "/dev/ttyUSB0, /dev/ttyACM0, ..."
#define PORT_VARIABLE "$KAVO_PORT"
#endif

int UsageError(const std::string& problem)
{
    PrintUsageHint(OPTIONS, OPTION_COUNT, problem);
    return ExitUsage;
}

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

int TakePort(const char* value, Options* options)
{
    if (value[0] == '\0')
        return UsageError("the port name is empty");
    for (const std::string& given : options->ports) {
        if (PortIdentity(given) == PortIdentity(value))
            return UsageError("the port " + Printable(value) + " is given twice" +
                              (given == value ? "" : " (as " + Printable(given) + ")"));
    }
    options->ports.push_back(value);
    return -1;
}

int TakeTimeout(const char* value, Options* options)
{
    if (!ParseSeconds(value, true, &options->timeout))
        return UsageError("--timeout takes a number of seconds, 0 for no limit");
    return -1;
}

int TakeSyncTimeout(const char* value, Options* options)
{
    if (!ParseSeconds(value, false, &options->syncTimeout))
        return UsageError("--sync-timeout takes a number of seconds greater than 0");
    return -1;
}

int TakeFormat(const char* value, Options* options)
{
    if (!FormatFromName(value, &options->format))
        return UsageError("--format takes auto, bin, ihex, srec or elf");
    return -1;
}

int TakeGapFill(const char* value, Options* options)
{
    uint64_t count = 0;
    if (!ParseCount(value, 255, &count))
        return UsageError("--gap-fill takes a byte value, 0 to 255 (0xff in hex)");
    options->gapFill = static_cast<unsigned char>(count);
    return -1;
}

int TakeMaxSize(const char* value, Options* options)
{
    uint64_t count = 0;
    if (!ParseCount(value, 1ull << 31, &count) || count == 0)
        return UsageError("--max-size takes a number of bytes (K and M for KiB and MiB), up to 2G");
    options->maxSize = count;
    return -1;
}

int TakeCount(const char* value, Options* options)
{
    uint64_t count = 0;
    if (!ParseCount(value, 1u << 30, &count) || count == 0)
        return UsageError("--count takes a number of boards greater than 0");
    options->count = count;
    options->loop = true;
    return -1;
}

int TakeLog(const char* value, Options* options)
{
    if (value[0] == '\0')
        return UsageError("the log file name is empty");
    options->log = value;
    return -1;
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

} // namespace

const OptionSpec OPTIONS[] = {
    {'p', "port", "PORT", ForUpload, Kept, true,
     "the serial port: " PORT_EXAMPLES "\n(default: " PORT_VARIABLE "), or a serial server's:\n"
     "rfc2217://HOST:PORT (Telnet with com port control; add\n"
     "?fallback=socket to go on where the server has none) or\n"
     "socket://HOST:PORT (raw TCP, no DTR). Given several times,\n"
     "every port gets the same image at once, each waiting for its\n"
     "own board's reset",
     TakePort},
    {'t', "timeout", "SECONDS", ForUpload, Forwarded, false,
     "give up when the board has not answered a block within\nSECONDS (default 5; 0 waits without limit)", TakeTimeout},
    {0, "sync-timeout", "SECONDS", ForUpload, Forwarded, false,
     "give up when the board has not answered within SECONDS\nafter the prompt (default: wait until interrupted)",
     TakeSyncTimeout},
    {0, "loop", nullptr, ForUpload, Forwarded, false,
     "a production station: after each board, done or failed, let the\n"
     "port go, take it again and ask for the next board, until Ctrl-C\n"
     "while waiting for one (or --count). FILE is read once, at the start",
     [](const char*, Options* options) { options->loop = true; return -1; }},
    {0, "count", "N", ForUpload, Forwarded, false, "end the loop once N boards are done (implies --loop)", TakeCount},
    {0, "log", "FILE", ForUpload, Forwarded, false,
     "append a JSON line per board to FILE (created if missing): time\n"
     "(UTC), port, board (its number in the session), file, crc32,\n"
     "and what --json gives; each line is on the disk before the next\n"
     "board is asked for, and several ports or sessions may share FILE.\n"
     "A FILE removed or renamed (rotated) is begun anew",
     TakeLog},
    {0, "format", "FORMAT", ForImage, Forwarded, false,
     "how to read FILE: auto (default), bin, ihex, srec or elf. auto\n"
     "takes ELF by its magic number, Intel HEX by .hex .ihex .ihx,\n"
     "S-record by .srec .s19 .s28 .s37 .mot, anything else as raw bytes",
     TakeFormat},
    {0, "gap-fill", "BYTE", ForImage, Forwarded, false,
     "fill the gaps between data in ihex, srec and elf files with BYTE\n"
     "(default 0; 0xff for erased flash)",
     TakeGapFill},
    {0, "max-size", "BYTES", ForImage, Forwarded, false,
     "refuse an image larger than BYTES: a raw file's size, or the span\n"
     "of addresses in an ihex, srec or elf file (default 16M; suffixes\n"
     "K and M)",
     TakeMaxSize},
    {'q', "quiet", nullptr, ForUpload, Kept, false, "print nothing on stdout; errors still go to stderr",
     [](const char*, Options* options) { options->quiet = true; return -1; }},
    {0, "json", nullptr, ForUpload, Kept, false,
     "no progress; one JSON object per port on stdout when it ends:\n"
     "port, file, bytes (padded), blocks, seconds (of the transfer),\n"
     "outcome (done, checksum, timeout, sync-timeout, file, port,\n"
     "interrupted), status; the block for a checksum failure (with\n"
     "expected and received) or a time-out. With several ports, a\n"
     "port whose process ended without a result (it was killed) is\n"
     "\"failed\", its status 128 + the signal's number. With --loop,\n"
     "one object per board as it ends, with --log's fields",
     [](const char*, Options* options) { options->json = true; return -1; }},
    {0, "trace", nullptr, ForUpload, Forwarded, false,
     "every byte on the wire on stderr, one line per block and per\n"
     "reply: milliseconds since the port was opened, '>' sent or\n"
     "'<' received, the bytes in hex",
     [](const char*, Options* options) { options->trace = true; return -1; }},
    {0, "info", nullptr, Alone, Kept, false,
     "print what would be sent of FILE (format, addresses, bytes,\n"
     "blocks, CRC-32 of the padded image) and open no port",
     [](const char*, Options* options) { options->info = true; return -1; }},
    {'l', "list-ports", nullptr, Alone, Kept, false,
     "print the serial ports of this machine, one per line, with\nwhat tells them apart; no port is opened",
     [](const char*, Options*) { ListPorts(); return static_cast<int>(ExitSuccess); }},
    {'h', "help", nullptr, Alone, Kept, false, "print this help",
     [](const char*, Options*) {
         PrintHelp(OPTIONS, OPTION_COUNT);
         return static_cast<int>(ExitSuccess);
     }},
    {'V', "version", nullptr, Alone, Kept, false, "print the version",
     [](const char*, Options*) {
         std::printf("kavo-upload %s\n", KAVO_VERSION);
         return static_cast<int>(ExitSuccess);
     }},
    {0, REPORT_OPTION + 2, nullptr, Hidden, Kept, false, nullptr,
     [](const char*, Options* options) { options->reportToParent = true; return -1; }},
};

const size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

namespace {

// getopt_long's value for the option at index: its letter, or a number past every letter.
int ChoiceOf(size_t index)
{
    return OPTIONS[index].shortName != 0 ? OPTIONS[index].shortName : 256 + static_cast<int>(index);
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
    for (size_t i = 0; i < OPTION_COUNT; ++i)
        table.push_back({OPTIONS[i].longName, OPTIONS[i].value != nullptr ? required_argument : no_argument, nullptr,
                         ChoiceOf(i)});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

const OptionSpec* FindOption(int choice)
{
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        if (choice == ChoiceOf(i))
            return &OPTIONS[i];
    }
    return nullptr;
}

// What is wrong with the option getopt_long just refused, named as the user typed it ("-x", "--what"):
// a value missing, a value given to a switch, or an option there is none of.
std::string RefusedOption(char** argv, int choice)
{
    std::string typed = argv[optind - 1];
    std::string name = typed.rfind("--", 0) == 0 || optopt <= 0 || optopt >= 256
                           ? typed.substr(0, typed.find('='))
                           : std::string("-") + static_cast<char>(optopt);
    // getopt_long reports a value given to a switch as one or the other, by platform.
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        if (OPTIONS[i].value == nullptr && typed.find('=') != std::string::npos && name == std::string("--") + OPTIONS[i].longName)
            return name + " takes no value";
    }
    return choice == ':' ? name + " needs a value" : "unknown option " + name;
}

// Takes one option and keeps it for the port processes when the table forwards it.
int TakeOption(const OptionSpec& spec, const char* value, Options* options)
{
    int status = spec.take(value, options);
    if (status < 0 && spec.forward == Forwarded) {
        options->forwarded.push_back(std::string("--") + spec.longName);
        if (value != nullptr)
            options->forwarded.push_back(value);
    }
    return status;
}

// The file to upload or describe, and the port from the environment when none was given; -1 when
// an upload follows.
int TakeOperands(int argc, char** argv, Options* options)
{
    if (argc - optind > 1)
        return UsageError("only one FILE can be uploaded at a time");
    if (options->info) {
        if (optind >= argc || argv[optind][0] == '\0')
            return UsageError("--info needs the FILE to describe");
        options->file = argv[optind];
        return DescribeImage(*options);
    }
    if (options->ports.empty()) {
        const char* fromEnvironment = std::getenv("KAVO_PORT");
        if (fromEnvironment == nullptr || fromEnvironment[0] == '\0')
            return UsageError("no serial port given (--port NAME, or KAVO_PORT)");
        options->ports.push_back(fromEnvironment);
    }
    if (optind >= argc || argv[optind][0] == '\0')
        return UsageError("no FILE to upload given");
    options->file = argv[optind];
    return -1;
}

} // namespace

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
        if (choice == ':' || choice == '?' || spec == nullptr)
            return UsageError(RefusedOption(argv, choice));
        int status = TakeOption(*spec, spec->value != nullptr ? optarg : nullptr, options);
        if (status >= 0)
            return status;
    }
    return TakeOperands(argc, argv, options);
}

std::vector<std::string> ChildArguments(const Options& options, const char* argv0, const std::string& port)
{
    std::vector<std::string> args = {argv0, REPORT_OPTION, "--port", port};
    args.insert(args.end(), options.forwarded.begin(), options.forwarded.end());
    args.insert(args.end(), {"--", options.file});
    return args;
}
