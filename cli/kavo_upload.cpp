// kavo-upload: loads a firmware image into the board from a shell or a script, with the dialog's protocol and texts.
#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/host.h"
#include "cli/upload.h"

#ifndef KAVO_VERSION
#define KAVO_VERSION "unknown"
#endif

namespace {

// The watching thread looks at the clock every 10 ms, so no shorter limit can be kept.
constexpr double SMALLEST_LIMIT_S = 0.01;
constexpr double LARGEST_LIMIT_S = 1e6;

const char* const USAGE =
    "Usage: kavo-upload [-p PORT]... [-t SECONDS] [--sync-timeout SECONDS] [-q] [--json] [--trace] FILE\n";

void PrintUsageHint(const char* problem)
{
    std::fprintf(stderr, "kavo-upload: %s\n", problem);
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "Try 'kavo-upload --help' for more information.\n");
}

void PrintHelp()
{
#ifdef _WIN32
    const char* portExample = "COM1, COM10, ... (or \\\\.\\COM10)";
#else
    const char* portExample = "/dev/ttyUSB0, /dev/ttyACM0, ...";
#endif
    std::fputs(USAGE, stdout);
    std::printf(
        "  or:  kavo-upload -l | -h | -V\n"
        "\n"
        "Loads FILE into a KAVO control board through the board's resident loader. The whole\n"
        "file is sent as raw bytes, padded with zeros to whole 64-byte blocks, at 115200 baud\n"
        "8N1 without flow control. After \"Reset the board...\" reset the board: the upload\n"
        "starts when its loader answers, and every block is checked against the checksum the\n"
        "board sends back.\n"
        "\n"
        "  -p, --port PORT         the serial port: %s\n"
        "                          (default: $KAVO_PORT). Given several times, every port gets\n"
        "                          the same image at once, each waiting for its own board's reset\n"
        "  -t, --timeout SECONDS   give up when the board has not answered a block within\n"
        "                          SECONDS (default 5; 0 waits without limit)\n"
        "      --sync-timeout SECONDS\n"
        "                          give up when the board has not answered within SECONDS\n"
        "                          after the prompt (default: wait until interrupted)\n"
        "  -q, --quiet             print nothing on stdout; errors still go to stderr\n"
        "      --json              no progress; one JSON object per port on stdout when it ends:\n"
        "                          port, file, bytes (padded), blocks, seconds (of the transfer),\n"
        "                          outcome (done, checksum, timeout, sync-timeout, file, port,\n"
        "                          interrupted), status; the block for a checksum failure (with\n"
        "                          expected and received) or a time-out\n"
        "      --trace             every byte on the wire on stderr, one line per block and per\n"
        "                          reply: milliseconds since the port was opened, '>' sent or\n"
        "                          '<' received, the bytes in hex\n"
        "  -l, --list-ports        print the serial ports of this machine, one per line, with\n"
        "                          what tells them apart; no port is opened\n"
        "  -h, --help              print this help\n"
        "  -V, --version           print the version\n"
        "\n"
        "Times take decimals; a limit under 0.01 s is kept as 0.01 s. Ctrl-C stops every upload\n"
        "at once (the block being written is finished first), as does closing the terminal.\n"
        "\n"
        "Exit status (with several ports: 0 when every board is done, else the status of the\n"
        "first port on the command line that failed):\n"
        "    0  the image was uploaded and every block confirmed\n"
        "    1  usage error\n"
        "    2  the file can't be read, or there is no memory for it\n"
        "    3  the serial port can't be opened\n"
        "    4  the board's checksum of a block disagreed\n"
        "    5  the board did not answer within --sync-timeout\n"
        "    6  the board stopped answering mid-transfer (or the port failed) for --timeout\n"
        "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP)\n",
        portExample);
}

void ListPorts()
{
    for (const SerialPortInfo& port : ListSerialPorts()) {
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

enum LongOnly { OptSyncTimeout = 256, OptJson, OptTrace, OptReport };

// Returns an exit status when the command line is all there is to do (help, version, list, a
// usage error), or -1 when an upload should follow.
int ParseArguments(int argc, char** argv, Options* options)
{
    static const option LONG_OPTIONS[] = {
        {"port", required_argument, nullptr, 'p'},
        {"timeout", required_argument, nullptr, 't'},
        {"sync-timeout", required_argument, nullptr, OptSyncTimeout},
        {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, OptJson},
        {"trace", no_argument, nullptr, OptTrace},
        {"list-ports", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {REPORT_OPTION + 2, no_argument, nullptr, OptReport},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // our own texts, in our own form
#ifndef _WIN32
    optind = 0; // a forked child parses afresh
#endif
    int choice;
    while ((choice = getopt_long(argc, argv, ":p:t:qlhV", LONG_OPTIONS, nullptr)) != -1) {
        switch (choice) {
        case 'p':
            if (optarg[0] == '\0') {
                PrintUsageHint("the port name is empty");
                return ExitUsage;
            }
            options->ports.push_back(optarg);
            break;
        case 't':
            if (!ParseSeconds(optarg, true, &options->timeout)) {
                PrintUsageHint("--timeout takes a number of seconds, 0 for no limit");
                return ExitUsage;
            }
            break;
        case OptSyncTimeout:
            if (!ParseSeconds(optarg, false, &options->syncTimeout)) {
                PrintUsageHint("--sync-timeout takes a number of seconds greater than 0");
                return ExitUsage;
            }
            break;
        case 'q': options->quiet = true; break;
        case OptJson: options->json = true; break;
        case OptTrace: options->trace = true; break;
        case OptReport: options->reportToParent = true; break;
        case 'l': ListPorts(); return ExitSuccess;
        case 'h': PrintHelp(); return ExitSuccess;
        case 'V': std::printf("kavo-upload %s\n", KAVO_VERSION); return ExitSuccess;
        case ':': {
            std::string problem = std::string(argv[optind - 1]) + " needs a value";
            PrintUsageHint(problem.c_str());
            return ExitUsage;
        }
        default: {
            std::string problem = "unknown option " + std::string(argv[optind - 1]);
            PrintUsageHint(problem.c_str());
            return ExitUsage;
        }
        }
    }
    if (argc - optind > 1) {
        PrintUsageHint("only one FILE can be uploaded at a time");
        return ExitUsage;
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
    return RunUploader(argc, argv);
}
