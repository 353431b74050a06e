// The values of kavo-upload's options: each taken into Options, or refused with the problem, so that
// the parser says it in its own form.
#include "cli/option_values.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/host.h"
#include "cli/texts.h"

namespace {

// Limits are waited for in whole milliseconds by a thread that may wake a few of them late: a shorter
// limit than this cannot be kept as asked, and is kept as this one.
constexpr double SMALLEST_LIMIT_S = 0.01;
// Seconds above this are refused by ParseSeconds rather than cut down to it.
constexpr double LARGEST_LIMIT_S = 1e6;

// Stores the message in problem, which must not be null, and returns ExitUsage, so that each Take
// function can refuse in a single return statement.
int Refuse(std::string* problem, const std::string& text)
{
    *problem = text;
    return ExitUsage;
}

// A count in decimal or 0x hex, with K, M or G for KiB, MiB or GiB; false past limit or for anything else.
bool ParseCount(const char* text, uint64_t limit, uint64_t* count)
{
    char* end = nullptr;
    errno = 0;
    // Base 0 lets strtoull read decimal, 0x hex and also a leading 0 as octal, so "010" is read as
    // 8.
    unsigned long long value = std::strtoull(text, &end, 0);
    // The minus sign is checked by hand because strtoull takes "-1" and wraps it to a huge value.
    // errno catches values beyond unsigned long long.
    if (end == text || errno != 0 || text[0] == '-')
        return false;
    unsigned long long scale = 1;
    // The '\0' test must come first because strchr also finds the terminator, which would
    // otherwise count as a suffix.
    if (*end != '\0' && std::strchr("KkMmGg", *end) != nullptr)
        scale = 1ull << (*end == 'K' || *end == 'k' ? 10 : *end == 'M' || *end == 'm' ? 20 : 30);
    if (scale != 1)
        ++end;
    // The limit is divided, not value multiplied, so the test cannot overflow. With limit 2^31,
    // "2G" gives 2 <= 2 and passes, while "3G" is refused. Any text after the suffix, as in "4KB",
    // is refused too.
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
    // Refuses trailing text, NaN, infinity, negatives and anything over LARGEST_LIMIT_S. In these
    // cases seconds is left untouched.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > LARGEST_LIMIT_S)
        return false;
    // Zero is handled before the clamp so that it never becomes SMALLEST_LIMIT_S. It is still
    // written when zeroAllowed is false and the call fails.
    if (value == 0) {
        *seconds = 0;
        return zeroAllowed;
    }
    *seconds = value < SMALLEST_LIMIT_S ? SMALLEST_LIMIT_S : value;
    return true;
}

} // namespace

int TakePort(const char* value, Options* options, std::string* problem)
{
    if (value[0] == '\0')
        return Refuse(problem, "the port name is empty");
    // The first port given here replaces every port taken from the settings. Clearing the flag
    // makes the ports after it append instead.
    if (options->portsFromSettings) {
        options->ports.clear();
        options->portsFromSettings = false;
    }
    for (const std::string& given : options->ports) {
        // Ports are compared by PortIdentity, so two spellings of one port are caught. The message
        // then names the earlier spelling.
        if (PortIdentity(given) == PortIdentity(value))
            return Refuse(problem, "the port " + Printable(value) + " is given twice" +
                              (given == value ? "" : " (as " + Printable(given) + ")"));
    }
    options->ports.push_back(value);
    // -1 tells the caller that the value was taken and problem was left alone.
    return -1;
}

int TakeTimeout(const char* value, Options* options, std::string* problem)
{
    // 0 is accepted here and means no limit.
    if (!ParseSeconds(value, true, &options->timeout))
        return Refuse(problem, "--timeout takes a number of seconds, 0 for no limit");
    return -1;
}

int TakeSyncTimeout(const char* value, Options* options, std::string* problem)
{
    if (!ParseSeconds(value, false, &options->syncTimeout))
        return Refuse(problem, "--sync-timeout takes a number of seconds greater than 0");
    return -1;
}

int TakeFormat(const char* value, Options* options, std::string* problem)
{
    if (!FormatFromName(value, &options->format))
        return Refuse(problem, "--format takes auto, bin, ihex, srec or elf");
    return -1;
}

int TakeGapFill(const char* value, Options* options, std::string* problem)
{
    uint64_t count = 0;
    // ParseCount is used, so "0xff" is accepted, and a suffix such as "0K" passes only when the
    // result stays within 255.
    if (!ParseCount(value, 255, &count))
        return Refuse(problem, "--gap-fill takes a byte value, 0 to 255 (0xff in hex)");
    options->gapFill = static_cast<unsigned char>(count);
    // Set so later code can tell that the option was given, which gapFill alone cannot show when
    // its value is 0.
    options->gapFillGiven = true;
    return -1;
}

int TakeMaxSize(const char* value, Options* options, std::string* problem)
{
    uint64_t count = 0;
    // A limit of 1 << 31 makes "2G" the largest size taken. 0 is refused separately.
    if (!ParseCount(value, 1ull << 31, &count) || count == 0)
        return Refuse(problem, "--max-size takes a number of bytes (K, M or G for KiB, MiB or GiB), up to 2G");
    options->maxSize = count;
    return -1;
}

int TakeCount(const char* value, Options* options, std::string* problem)
{
    uint64_t count = 0;
    if (!ParseCount(value, 1u << 30, &count) || count == 0)
        return Refuse(problem, "--count takes a number of boards greater than 0");
    options->count = count;
    // A count also turns on loop, whatever loop was before.
    options->loop = true;
    return -1;
}

int TakeRemoveSection(const char* value, Options* options, std::string* problem)
{
    if (value[0] == '\0')
        return Refuse(problem, "-R takes a section's name");
    // Each -R appends a name. Repeated names are kept as given.
    options->removeSections.push_back(value);
    return -1;
}

int TakeOnlySection(const char* value, Options* options, std::string* problem)
{
    if (value[0] == '\0')
        return Refuse(problem, "-j takes a section's name");
    options->onlySections.push_back(value);
    return -1;
}

int TakeLog(const char* value, Options* options, std::string* problem)
{
    if (value[0] == '\0')
        return Refuse(problem, "the log file name is empty");
    options->log = value;
    return -1;
}

int TakeSerialAt(const char* value, Options* options, std::string* problem)
{
    // Parses straight into serialAt. With UINT64_MAX as the limit, any value fits, and suffixes
    // still work, so "64K" is 0x10000.
    if (!ParseCount(value, UINT64_MAX, &options->serialAt))
        return Refuse(problem, "--serial-at takes an address, in decimal or 0x hex");
    options->serialAtGiven = true;
    return -1;
}

int TakeSerialSize(const char* value, Options* options, std::string* problem)
{
    uint64_t size = 0;
    // The limit of 8 and the zero test keep the size from 1 to 8 bytes.
    if (!ParseCount(value, 8, &size) || size == 0)
        return Refuse(problem, "--serial-size takes a number of bytes from 1 to 8");
    options->serialSize = static_cast<int>(size);
    return -1;
}

int TakeSerialFormat(const char* value, Options* options, std::string* problem)
{
    const std::string format = value;
    if (format != "le" && format != "be" && format != "ascii")
        return Refuse(problem, "--serial-format takes le, be or ascii");
    options->serialFormat = format == "le" ? SerialLittleEndian : format == "be" ? SerialBigEndian : SerialAscii;
    return -1;
}

int TakeSerialFile(const char* value, Options* options, std::string* problem)
{
    if (value[0] == '\0')
        return Refuse(problem, "the serial number file's name is empty");
    options->serialFile = value;
    return -1;
}

int TakeSerialStart(const char* value, Options* options, std::string* problem)
{
    char* end = nullptr;
    errno = 0;
    // Base 10 only, so "0x10" stops at the 'x' and is refused. The field is written before the
    // checks run.
    options->serialStart = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || value[0] == '-')
        return Refuse(problem, "--serial-start takes a number, in decimal");
    return -1;
}

int TakeExpectCrc(const char* value, Options* options, std::string* problem)
{
    char* end = nullptr;
    errno = 0;
    // Base 16 also takes an optional 0x prefix. A value over 32 bits, such as "1FFFFFFFF", is
    // refused by the test below.
    unsigned long long crc = std::strtoull(value, &end, 16);
    if (end == value || *end != '\0' || errno != 0 || value[0] == '-' || crc > 0xFFFFFFFFull)
        return Refuse(problem, "--expect-crc32 takes a CRC-32 in hex, as --info prints it");
    options->expectCrc = static_cast<uint32_t>(crc);
    options->expectCrcGiven = true;
    return -1;
}

int TakeStationName(const char* value, Options* options, std::string* problem)
{
    if (value[0] == '\0')
        return Refuse(problem, "the station's name is empty");
    options->stationName = value;
    return -1;
}
