// The options of kavo-upload, each once with what it takes and whether a port's process gets it, and
// the parser that getopt_long is given from the same table.
#include "cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/host.h"
#include "cli/image_file.h"
#include "cli/option_values.h"
#include "cli/settings_file.h"
#include "cli/texts.h"
#include "serial/serial_port.h"

#ifndef KAVO_VERSION
// Without a version from the build, --version prints "kavo-upload unknown".
#define KAVO_VERSION "unknown"
#endif

namespace {

#ifdef _WIN32
// The doubled backslashes in the literal print as \\.\COM10 in --help.
#define PORT_EXAMPLES "COM1, COM10, ... (or \\\\.\\COM10)"
// This and PORT_EXAMPLES are string literals, so adjacent-literal concatenation splices them into
// --port's help text at compile time.
#define PORT_VARIABLE "%KAVO_PORT%"
#else
#define PORT_EXAMPLES "/dev/ttyUSB0, /dev/ttyACM0, ..."
#define PORT_VARIABLE "$KAVO_PORT"
#endif

// Prints the problem with the usage lines and hands back ExitUsage, so a caller can write return
// UsageError(...) to end parsing with that status.
int UsageError(const std::string& problem)
{
    PrintUsageHint(OPTIONS, OPTION_COUNT, problem);
    return ExitUsage;
}

// Writes the port list to stdout, a port's details after two spaces. An empty list only puts a
// note on stderr; the caller still ends with ExitSuccess.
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

// getopt_long's tables are built in this order, and a long-only option's value is 256 plus its
// index here. The trailing true on --log and --serial-file fills OptionSpec::path. A take function
// returns -1 to go on, or an exit status to end the run. Each lambda captures nothing, so it
// converts to that function pointer. The hidden entries use REPORT_OPTION + 2 and SESSION_OPTION +
// 2, which skip the leading "--", so getopt_long sees "report-to-parent" and "session-id".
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
     [](const char*, Options* options, std::string*) { options->loop = true; return -1; }},
    {0, "count", "N", ForUpload, Forwarded, false, "end the loop once N boards are done (implies --loop)", TakeCount},
    {0, "log", "FILE", ForUpload, Forwarded, false,
     "append a JSON line per board to FILE (created if missing): time\n"
     "(UTC, when it ended), started (when it was asked for), session,\n"
     "station, port, board (its number in the session), serial, file,\n"
     "crc32, board_crc32, what --json gives, and version; each line is\n"
     "on the disk before the next board is asked for, and several ports\n"
     "or sessions may share FILE. A FILE removed or renamed (rotated)\n"
     "is begun anew",
     TakeLog, true},
    {0, "serial-at", "ADDRESS", ForImage, Forwarded, false,
     "give each board a serial number of its own, written into its copy\n"
     "of the image at ADDRESS (its address in an ihex, srec or elf file,\n"
     "its offset in a raw one) before its first block goes out; needs\n"
     "--serial-file",
     TakeSerialAt},
    {0, "serial-size", "BYTES", ForImage, Forwarded, false, "the serial number's size, 1 to 8 bytes (default 4)",
     TakeSerialSize},
    {0, "serial-format", "FORMAT", ForImage, Forwarded, false,
     "le (default) or be: an integer, low or high byte first; ascii:\n"
     "decimal digits padded with zeros to the size",
     TakeSerialFormat},
    {0, "serial-file", "FILE", ForImage, Forwarded, false,
     "the counter: a text file holding the next number, in decimal,\n"
     "taken and rewritten (on the disk first, under a lock) by each\n"
     "board, so that no number is given twice by any port or session of\n"
     "this machine; a failed board keeps its number. Made if missing",
     TakeSerialFile, true},
    {0, "serial-start", "N", ForImage, Forwarded, false, "the first number of a new --serial-file (default 1)",
     TakeSerialStart},
    {0, "expect-crc32", "HEX", ForImage, Forwarded, false,
     "refuse to start, opening no port, unless the padded image's CRC-32\n"
     "(as --info prints it) is HEX: the right image, as the release says",
     TakeExpectCrc},
    {0, "station-name", "NAME", ForUpload, Forwarded, false,
     "the station's name in each board's record (default: this\n"
     "machine's name)",
     TakeStationName},
    {0, "format", "FORMAT", ForImage, Forwarded, false,
     "how to read FILE: auto (default), bin, ihex, srec or elf. auto\n"
     "takes ELF by its magic number, Intel HEX by .hex .ihex .ihx,\n"
     "S-record by .srec .s19 .s28 .s37 .mot, a file whose every line\n"
     "is an Intel HEX or S-record record as that, whatever its name,\n"
     "and anything else as raw bytes",
     TakeFormat},
    {'R', "remove-section", "NAME", ForImage, Forwarded, true,
     "leave ELF section NAME out (as objcopy -R does; an AVR's .eeprom)", TakeRemoveSection},
    {'j', "only-section", "NAME", ForImage, Forwarded, true,
     "take only ELF section NAME (as objcopy -j does; give it once per\nsection)",
     TakeOnlySection},
    {0, "gap-fill", "BYTE", ForImage, Forwarded, false,
     "fill the gaps between data in ihex, srec and elf files with BYTE\n"
     "(default 0; 0xff for erased flash)",
     TakeGapFill},
    {0, "max-size", "BYTES", ForImage, Forwarded, false,
     "refuse an image larger than BYTES: a raw file's size, or the span\n"
     "of addresses in an ihex, srec or elf file (default 16M; suffixes\n"
     "K, M and G; up to 2G)",
     TakeMaxSize},
    {'q', "quiet", nullptr, ForUpload, Kept, false, "print nothing on stdout; errors still go to stderr",
     [](const char*, Options* options, std::string*) { options->quiet = true; return -1; }},
    {0, "json", nullptr, ForUpload, Kept, false,
     "no progress; one JSON object per port on stdout when it ends:\n"
     "port, file, bytes (padded), blocks, seconds (of the transfer),\n"
     "outcome (done, checksum, timeout, sync-timeout, file, port, serial,\n"
     "interrupted), status; the block for a checksum failure (with\n"
     "expected and received), a time-out or a stop. With several ports, a\n"
     "port whose process ended without a result (it was killed) is\n"
     "\"failed\", its status 128 + the signal's number. With --loop,\n"
     "one object per board as it ends, with --log's fields",
     [](const char*, Options* options, std::string*) { options->json = true; return -1; }},
    {0, "trace", nullptr, ForUpload, Forwarded, false,
     "every byte on the wire on stderr, one line per block and per\n"
     "reply: milliseconds since the port was opened, '>' sent or\n"
     "'<' received, the bytes in hex",
     [](const char*, Options* options, std::string*) { options->trace = true; return -1; }},
    {0, "info", nullptr, Alone, Kept, false,
     "print what would be sent of FILE (format, addresses, bytes,\n"
     "blocks, CRC-32 of the padded image), and the ports and log a\n"
     "settings file names; open no port",
     [](const char*, Options* options, std::string*) { options->info = true; return -1; }},
    {'l', "list-ports", nullptr, Alone, Kept, false,
     "print the serial ports of this machine, one per line, with\nwhat tells them apart; no port is opened",
     [](const char*, Options* options, std::string*) { options->listPorts = true; return -1; }},
    {'h', "help", nullptr, Alone, Kept, false, "print this help",
     [](const char*, Options*, std::string*) {
         // Returning ExitSuccess rather than -1 makes ParsePass stop at once, so arguments after
         // --help are not examined, not even bad ones.
         PrintHelp(OPTIONS, OPTION_COUNT);
         return static_cast<int>(ExitSuccess);
     }},
    {'V', "version", nullptr, Alone, Kept, false, "print the version",
     [](const char*, Options*, std::string*) {
         std::printf("kavo-upload %s\n", KAVO_VERSION);
         return static_cast<int>(ExitSuccess);
     }},
    {0, "help-man", nullptr, Hidden, Kept, false, nullptr,
     [](const char*, Options*, std::string*) {
         // The true asks PrintHelp for its man-page form.
         PrintHelp(OPTIONS, OPTION_COUNT, true);
         return static_cast<int>(ExitSuccess);
     }},
    {0, REPORT_OPTION + 2, nullptr, Hidden, Kept, false, nullptr,
     [](const char*, Options* options, std::string*) { options->reportToParent = true; return -1; }},
    {0, SESSION_OPTION + 2, "ID", Hidden, Kept, false, nullptr,
     [](const char* value, Options* options, std::string*) { options->sessionId = value; return -1; }},
};

// The definition just above completes OPTIONS' type, so sizeof here counts its entries even though
// the header declares it with no bound.
const size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

namespace {

// getopt_long's value for the option at index: its letter, or a number past every letter.
int ChoiceOf(size_t index)
{
    // Letters stay below 256, so 256 + index never collides with one. Example: 'p' gives 112, and
    // "timeout" at index 1 gives 257.
    return OPTIONS[index].shortName != 0 ? OPTIONS[index].shortName : 256 + static_cast<int>(index);
}

// The getopt_long tables made from OPTIONS: the short letters and the long names.
std::string ShortOptions()
{
    // With the current table this builds ":p:R:j:qlhV": a colon follows each letter that takes a
    // value.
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
    // getopt_long finds the end of the long table by this all-zero entry. Each other entry has a
    // null flag, so getopt_long returns its val, the choice.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// A linear search mapping getopt_long's return value back to its spec. It gives null for ':', '?'
// or anything the table did not produce.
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
    // This is the command-line word getopt_long has just stepped past, which is where the refused
    // option was.
    std::string typed = argv[optind - 1];
    // A long option is named by what was typed up to any '=', e.g. "--timeut=5" gives "--timeut".
    // A short one is named by its letter, e.g. "-x" out of "-qx". optopt outside 1..255 means no
    // single letter was at fault.
    std::string name = typed.rfind("--", 0) == 0 || optopt <= 0 || optopt >= 256
                           ? typed.substr(0, typed.find('='))
                           : std::string("-") + static_cast<char>(optopt);
    // getopt_long reports a value given to a switch as one or the other, by platform.
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        // Example: "--quiet=1" becomes "--quiet takes no value", whichever of ':' or '?'
        // getopt_long returned for it.
        if (OPTIONS[i].value == nullptr && typed.find('=') != std::string::npos && name == std::string("--") + OPTIONS[i].longName)
            return name + " takes no value";
    }
    // ':' is returned only because ShortOptions begins with ':'. Without that prefix a missing
    // value would also come back as '?'.
    return choice == ':' ? name + " needs a value" : "unknown option " + name;
}

// Takes one option and keeps it for the port processes when the table forwards it.
int TakeOption(const OptionSpec& spec, const char* value, Options* options)
{
    std::string problem;
    int status = spec.take(value, options, &problem);
    // A take function that returns ExitUsage only fills in the problem. The usage hint is printed
    // here, once for every option.
    if (status == ExitUsage)
        return UsageError(problem);
    // Only options taken successfully, and marked Forwarded, are passed on, always under their
    // long name. Example: "-R .eeprom" adds "--remove-section" and ".eeprom".
    if (status < 0 && spec.forward == Forwarded) {
        options->forwarded.push_back(std::string("--") + spec.longName);
        if (value != nullptr)
            options->forwarded.push_back(value);
    }
    return status;
}

// The file to upload or describe, and the port from the environment when none was given; -1 when
// an upload follows.
int TakeOperands(const std::vector<std::string>& operands, Options* options)
{
    // Handled before the FILE and serial-number checks, so -l works with a settings file that
    // names ports or serial options.
    if (options->listPorts) {
        // Ports from a settings file are the station's, not a question about them.
        if (!operands.empty() || (!options->ports.empty() && !options->portsFromSettings))
            return UsageError("--list-ports lists every port of this machine: it takes no --port and no FILE");
        ListPorts();
        return ExitSuccess;
    }
    if (operands.size() > 1)
        return UsageError("only one FILE can be uploaded at a time");
    // The two serial options must come as a pair: --serial-at without --serial-file, or the
    // reverse, is refused.
    if (options->serialAtGiven != !options->serialFile.empty())
        return UsageError("serial numbers need both --serial-at and --serial-file");
    // An empty FILE argument ("") counts as no FILE.
    bool none = operands.empty() || operands[0].empty();
    if (options->info) {
        if (none)
            return UsageError("--info needs the FILE to describe");
        options->file = operands[0];
        // --info ends here with DescribeImage's status. KAVO_PORT and the port checks below are
        // never consulted.
        return DescribeImage(*options);
    }
    // KAVO_PORT is read only when neither a settings file nor the command line gave a port. An
    // empty value counts as unset.
    if (options->ports.empty()) {
        const char* fromEnvironment = std::getenv("KAVO_PORT");
        if (fromEnvironment == nullptr || fromEnvironment[0] == '\0')
            return UsageError("no serial port given (--port NAME, or KAVO_PORT)");
        options->ports.push_back(fromEnvironment);
        options->portFromEnvironment = true;
    }
    for (const std::string& port : options->ports) {
        // A scheme we do not know would otherwise be looked for as a file, "No such file or directory".
        if (port.find("://") != std::string::npos && !IsNetworkPortName(port.c_str()))
            return UsageError(Printable(port) + (options->portFromEnvironment ? " (from KAVO_PORT)" : "") +
                              ": no such kind of port; a serial server's port is socket://HOST:PORT (raw TCP) "
                              "or rfc2217://HOST:PORT (RFC 2217)");
    }
    // This is checked after the port checks, so a missing port is reported before a missing FILE.
    if (none)
        return UsageError("no FILE to upload given");
    options->file = operands[0];
    return -1;
}

// One pass of getopt_long over args (args[0] the program): its options taken, and what follows them
// in *operands. An exit status when the pass is all there is to do or is wrong, else -1.
int ParsePass(const std::vector<std::string>& args, Options* options, std::vector<std::string>* operands)
{
    const std::string shortOptions = ShortOptions();
    const std::vector<option> longOptions = LongOptions();
    // getopt_long takes a char* array. The pointers point into args' strings, which live on for
    // the whole pass.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // getopt_long expects argv[argc] to be null, as a real argv is.
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    opterr = 0; // our own texts, in our own form
    optind = 0; // each pass (and a forked child's) afresh
    int choice;
    while ((choice = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        const OptionSpec* spec = FindOption(choice);
        // The check must come before *spec is used, since FindOption gives null for ':' and '?'.
        if (choice == ':' || choice == '?' || spec == nullptr)
            return UsageError(RefusedOption(argv.data(), choice));
        // A switch always gets a null value, whatever optarg holds from an earlier option.
        int status = TakeOption(*spec, spec->value != nullptr ? optarg : nullptr, options);
        // An exit status ends the pass there, leaving the remaining arguments untaken.
        if (status >= 0)
            return status;
    }
    // getopt_long has moved non-option words after optind (GNU getopt_long permutes argv by
    // default). The operands are read from these reordered pointers, not from args.
    operands->assign(argv.begin() + optind, argv.begin() + argc);
    return -1;
}

} // namespace

// Passes run in a fixed order: every @FILE, in the order given, then all other arguments. So a
// later command-line option overrides or adds to a settings file's option wherever the @FILE
// stood.
int ParseArguments(int argc, char** argv, Options* options)
{
    // A settings file's options first, and the command line's over them: a port or a FILE given there
    // takes the place of the settings file's.
    std::vector<std::string> commandLine = {argv[0]};
    std::string fileFromSettings;
    for (int i = 1; i < argc; ++i) {
        // Only a word that starts with '@' and has more after it names a settings file. A lone "@"
        // is kept as an ordinary argument.
        if (argv[i][0] != '@' || argv[i][1] == '\0') {
            commandLine.push_back(argv[i]);
            continue;
        }
        // The settings pass starts with argv[0] because getopt_long skips the first element as the
        // program's name.
        std::vector<std::string> settings = {argv[0]}, operands;
        std::string problem;
        if (!ReadSettingsFile(argv[i] + 1, OPTIONS, OPTION_COUNT, &settings, &problem))
            return UsageError(problem);
        int status = ParsePass(settings, options, &operands);
        if (status >= 0)
            return status;
        // With several settings files, the last FILE named wins.
        if (!operands.empty())
            fileFromSettings = operands.back();
    }
    // This is set after every settings file and before the command line's pass, so that pass can
    // still tell the settings files' ports from its own.
    options->portsFromSettings = !options->ports.empty();
    std::vector<std::string> operands;
    int status = ParsePass(commandLine, options, &operands);
    if (status >= 0)
        return status;
    // A FILE on the command line takes the place of any settings file's FILE.
    if (operands.empty() && !fileFromSettings.empty())
        operands.push_back(fileFromSettings);
    return TakeOperands(operands, options);
}

// Example: ChildArguments(o, "kavo-upload", "COM3", "s1") with --timeout 9 gives kavo-upload
// --report-to-parent --session-id s1 --port COM3 --timeout 9 -- FILE. Kept options such as --json
// and --quiet are not passed on.
std::vector<std::string> ChildArguments(const Options& options, const char* argv0, const std::string& port,
                                        const std::string& session)
{
    std::vector<std::string> args = {argv0, REPORT_OPTION, SESSION_OPTION, session, "--port", port};
    args.insert(args.end(), options.forwarded.begin(), options.forwarded.end());
    // The "--" makes the child take FILE as an operand even when its name starts with '-'.
    args.insert(args.end(), {"--", options.file});
    return args;
}
