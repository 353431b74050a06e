// What kavo-upload says of its own command line: the usage lines and --help, made from the table of
// options it is given.
#include <cstdio>
#include <string>

#include "cli/options.h"

namespace {

// The usage lines are wrapped at this width.
constexpr size_t USAGE_WIDTH = 96;
// Column where the help of an option starts.
constexpr size_t HELP_COLUMN = 26;

// For usage, the short form is used when there is one, else the long one. For help, it is "-x,
// --long", or four spaces in place of "-x, " so that long names line up. For example, 'p', "port"
// and "PORT" give "-p PORT" and "-p, --port PORT".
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

// Appends shown to a usage line, wrapped at width under the line's first option.
void AppendWrapped(std::string* line, size_t* lineStart, size_t indent, const std::string& shown, size_t width)
{
    // *lineStart is where the current physical line begins within *line, so the left side is that
    // line's length with shown added. Setting it to size()+1 skips the '\n', so the indent counts
    // toward the new line. With a width of npos the sum can never exceed it, and nothing is
    // wrapped.
    if (line->size() + shown.size() - *lineStart > width) {
        *lineStart = line->size() + 1;
        *line += "\n" + std::string(indent, ' ');
    }
    *line += shown;
}

// "Usage: kavo-upload [-p PORT]... [-t SECONDS] ... FILE", "  or:  kavo-upload --info ... FILE",
// "  or:  kavo-upload @FILE [OPTION]... [FILE]" and "  or:  kavo-upload -l | -h | -V".
std::string UsageText(const OptionSpec* options, size_t count, size_t width = USAGE_WIDTH)
{
    // Three lines are built side by side, each with its own wrap start. The upload line's
    // continuations are indented 18 columns, the length of "Usage: kavo-upload".
    std::string upload = "Usage: kavo-upload";
    std::string image = "  or:  kavo-upload --info";
    std::string alone;
    size_t uploadStart = 0;
    size_t imageStart = 0;
    for (size_t i = 0; i < count; ++i) {
        const OptionSpec& spec = options[i];
        std::string shown = " [" + OptionNames(spec, true) + "]" + (spec.repeats ? "..." : "");
        // ForUpload and ForImage options go on the upload line, and ForImage ones also go on the
        // --info line. Alone options other than --info are joined with " | " into the last line.
        // Any other use appears in no usage line.
        if (spec.use == ForUpload || spec.use == ForImage)
            AppendWrapped(&upload, &uploadStart, 18, shown, width);
        if (spec.use == ForImage)
            AppendWrapped(&image, &imageStart, 24, shown, width);
        else if (spec.use == Alone && std::string(spec.longName) != "info")
            alone += (alone.empty() ? "" : " | ") + OptionNames(spec, true);
    }
    return upload + " FILE\n" + image + " FILE\n  or:  kavo-upload @FILE [OPTION]... [FILE]\n  or:  kavo-upload " +
           alone + "\n";
}

void PrintOptionHelp(const OptionSpec& spec)
{
    std::string names = "  " + OptionNames(spec, false);
    std::string help = spec.help;
    std::string pad(HELP_COLUMN, ' ');
    // When the names and two spaces would reach column 26, the help starts on the next line at
    // column 26. Otherwise the names are padded to it. For example, "  -p, --port PORT" is 17
    // characters and gets 9 spaces.
    if (names.size() + 2 > HELP_COLUMN)
        names += "\n" + pad;
    else
        names += std::string(HELP_COLUMN - names.size(), ' ');
    // Each newline in the help gets the 26-space pad after it, so continuation lines align. The
    // search resumes at at+1, and since the inserted spaces hold no newline, each newline is
    // visited once.
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
        help.insert(at + 1, pad);
    std::printf("%s%s\n", names.c_str(), help.c_str());
}

} // namespace

void PrintUsageHint(const OptionSpec* options, size_t count, const std::string& problem)
{
    // The problem, the usage and the pointer to --help all go to stderr, leaving stdout untouched.
    std::fprintf(stderr, "kavo-upload: %s\n", problem.c_str());
    std::fputs(UsageText(options, count).c_str(), stderr);
    std::fprintf(stderr, "Try 'kavo-upload --help' for more information.\n");
}

// cmd.exe has no '&': the tunnel gets a window of its own, where ssh can ask for a password.
#ifdef _WIN32
#define TUNNEL_EXAMPLE "    start ssh -N -L 2217:localhost:2217 user@server\n"
#else
#define TUNNEL_EXAMPLE "    ssh -N -L 2217:localhost:2217 user@server &\n"
#endif

void PrintHelp(const OptionSpec* options, size_t count, bool forManPage)
{
    // A man page passes npos as the width, which turns off wrapping in AppendWrapped.
    std::fputs(UsageText(options, count, forManPage ? std::string::npos : USAGE_WIDTH).c_str(), stdout);
    std::printf("\n"
                "Loads FILE into a KAVO control board through the board's resident loader. A raw file\n"
                "is sent as it is; Intel HEX, S-record and ELF files as the bytes objcopy -O binary\n"
                "makes of them. The image is padded with zeros to whole 64-byte blocks and sent at\n"
                "115200 baud 8N1 without flow control. After \"Reset the board...\" reset the board:\n"
                "the upload starts when its loader answers, and every block is checked against the\n"
                "checksum the board sends back.\n"
                "\n");
    for (size_t i = 0; i < count; ++i) {
        // Hidden options are left out here, and the usage lines also list only ForUpload, ForImage
        // and Alone options.
        if (options[i].use != Hidden)
            PrintOptionHelp(options[i]);
    }
    std::printf("\n"
                "Times take decimals; a limit under 0.01 s is kept as 0.01 s. Ctrl-C stops every upload\n"
                "at once (the block being written is finished first), as does closing the terminal.\n"
                "\n"
                "kavo-upload @FILE takes options from the settings file FILE, so that a station's\n"
                "settings travel with its image: one option a line with its value after a space or '='\n"
                "('--port COM3', '--log=station.log'), or the FILE to upload alone; a line that begins\n"
                "with '#' is a comment. File names in it (the image, --log, --serial-file) are taken\n"
                "relative to FILE's folder. Options on the command line are taken after FILE's: a\n"
                "port or a FILE given there takes the place of FILE's.\n"
                "\n"
                "A serial server's port is reached within --timeout (5 s when it is 0). rfc2217:// and\n"
                "socket:// carry no authentication and no encryption: anyone who reaches the server's\n"
                "port reaches the board. Keep it on a trusted network, or tunnel through SSH");
    // The man page ends the paragraph with a reference to its SECURITY section and stops here,
    // without the tunnel example or the exit statuses.
    if (forManPage) {
        std::printf(" (see SECURITY).\n");
        return;
    }
    std::printf(":\n"
                TUNNEL_EXAMPLE
                "    kavo-upload -p rfc2217://localhost:2217 firmware.bin\n"
                "\n"
                "Exit status:\n"
                "    0  the image was uploaded and every block confirmed\n"
                "    1  usage error\n"
                "    2  the file can't be read, is empty, is a broken ihex, srec or elf file, is too\n"
                "       large, is not the image --expect-crc32 names, or the serial numbers can't be\n"
                "       placed in it (outside the image, too large, a counter that can't be read)\n"
                "    3  the serial port can't be opened, or it closed before the board answered\n"
                "    4  the board's checksum of a block disagreed\n"
                "    5  the board did not answer within --sync-timeout\n"
                "    6  the board stopped answering mid-transfer (or the port failed) for --timeout;\n"
                "       DTR is dropped and the port closed\n"
                "    7  the --log file can't be opened or written\n"
                "    8  a board could not be given a serial number (the counter can't be written,\n"
                "       or no number is left that fits); nothing was sent to it\n"
                "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP); DTR is dropped and the port closed\n"
                "With several ports: 0 when every board is done, else the status of the first port\n"
                "on the command line that failed.\n"
                "With --loop, a port's status: 0 when none of its boards failed, whether the session\n"
                "was ended by Ctrl-C (SIGTERM, SIGHUP) while it waited for a board or by --count;\n"
                "else the status of its first failed board (4, 5 or 6). 130 when Ctrl-C came during\n"
                "a transfer, 3 when the port could not be taken again, 7 when the log could not be\n"
                "written, 8 when a board could not be given a number: each of these ends the session.\n");
}
