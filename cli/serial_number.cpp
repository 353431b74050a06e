// Serial numbers: the counter file under its lock, and the number in the image's bytes.
#include "cli/serial_number.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/host.h"
#include "cli/texts.h"
#include "engine/image_platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// In ASCII, size digits hold numbers below 10^size, so 3 digits take 0 to 999. In binary, size
// bytes hold numbers below 2^(8*size). Eight bytes or more take any uint64_t, which also keeps the
// shift under 64 bits.
bool Fits(uint64_t number, int size, SerialFormat format)
{
    if (format == SerialAscii) {
        uint64_t limit = 1;
        for (int digit = 0; digit < size; ++digit)
            limit *= 10;
        return number < limit;
    }
    return size >= 8 || number < (uint64_t{1} << (8 * size));
}

// A file that is not there, as opposed to one that cannot be read.
bool IsMissing(const SystemError& error)
{
#ifdef _WIN32
    return error.code == ERROR_FILE_NOT_FOUND;
#else
    return error.code == ENOENT;
#endif
}

std::string DoesNotFit(uint64_t number, const SerialPlan& plan)
{
    return "the serial number " + std::to_string(number) + " does not fit in " + std::to_string(plan.size) +
           (plan.format == SerialAscii ? " digits" : plan.size == 1 ? " byte" : " bytes");
}

// The counter's number; false with the problem. missing: it does not exist.
bool ReadCounter(const std::string& path, uint64_t* number, bool* missing, std::string* problem)
{
    SystemError error;
    FILE* file = OpenRegularFile(path.c_str(), &error);
    *missing = file == nullptr && IsMissing(error);
    if (file == nullptr) {
        *problem = path + ": " + error.text;
        return false;
    }
    char text[64] = "";
    // At most 63 bytes are read. Trailing newlines, carriage returns and spaces are stripped, and
    // what is left must be decimal digits only. "42\n" gives 42, while an empty file, "-1" or "4
    // 2" is refused.
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    std::string digits(text, got);
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
        digits.pop_back();
    char* end = nullptr;
    *number = std::strtoull(digits.c_str(), &end, 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || *end != '\0') {
        *problem = path + ": not the next serial number in decimal: \"" + digits.substr(0, 40) + "\"";
        return false;
    }
    return true;
}

// The counter read (and made, when missing and create says so) under its lock.
bool ReadOrMakeCounter(const SerialPlan& plan, uint64_t start, bool create, uint64_t* next, std::string* problem)
{
    FileLock lock;
    SystemError error;
    // The lock is taken only when the counter may be created. A plain read goes without it.
    if (create && !TakeFileLock(plan.counter + ".lock", &lock, &error)) {
        *problem = plan.counter + ".lock: " + error.text;
        return false;
    }
    bool missing = false;
    bool read = ReadCounter(plan.counter, next, &missing, problem);
    // A missing counter is not an error: the next number becomes start. With create, start and a
    // newline are written to the file; without it, start is only reported.
    if (missing) {
        problem->clear();
        *next = start;
        read = !create || ReplaceFileSynced(plan.counter, std::to_string(start) + "\n", &error);
        if (!read)
            *problem = plan.counter + ": " + error.text;
    }
    ReleaseFileLock(&lock);
    return read;
}

} // namespace

bool PlanSerialNumbers(const Options& options, const LoadedImage& image, bool create, SerialPlan* plan, uint64_t* next,
                       std::string* problem)
{
    *plan = SerialPlan{true, 0, options.serialSize, options.serialFormat, options.serialFile};
    uint64_t first = image.firstAddress;
    uint64_t end = first + static_cast<uint64_t>(image.image.fileLength);
    // The whole serial number must lie inside the image. For an image of 0x100 bytes at 0x1000
    // with size 4, 0x10FC is accepted and 0x10FD is refused.
    if (options.serialAt < first || options.serialAt > end || end - options.serialAt < static_cast<uint64_t>(plan->size)) {
        *problem = "the serial number's place, " + AddressText(options.serialAt) + " and " + std::to_string(plan->size) +
                   " bytes on, is not inside the image (" + AddressText(first) + "-" + AddressText(end - 1) + ")";
        return false;
    }
    plan->offset = static_cast<int64_t>(options.serialAt - first);
    if (!ReadOrMakeCounter(*plan, options.serialStart, create, next, problem))
        return false;
    if (!Fits(*next, plan->size, plan->format)) {
        *problem = plan->counter + ": " + DoesNotFit(*next, *plan);
        return false;
    }
    return true;
}

bool TakeSerialNumber(const SerialPlan& plan, uint64_t* number, std::string* problem)
{
    FileLock lock;
    SystemError error;
    // The read, the check and the write of number + 1 all happen under one lock. So takers holding
    // the lock in turn each get a different number.
    if (!TakeFileLock(plan.counter + ".lock", &lock, &error)) {
        *problem = plan.counter + ".lock: " + error.text;
        return false;
    }
    bool missing = false;
    bool taken = ReadCounter(plan.counter, number, &missing, problem);
    if (missing)
        *problem = plan.counter + ": the counter is gone (it is made only when a session starts)";
    else if (taken && (!Fits(*number, plan.size, plan.format) || *number == UINT64_MAX))
        *problem = plan.counter + ": " + DoesNotFit(*number, plan);
    else if (taken && !ReplaceFileSynced(plan.counter, std::to_string(*number + 1) + "\n", &error))
        *problem = plan.counter + ": " + error.text;
    ReleaseFileLock(&lock);
    // Success is judged by problem being empty, so the caller must pass problem in empty.
    return problem->empty();
}

void WriteSerialNumber(const SerialPlan& plan, uint64_t number, unsigned char* image)
{
    unsigned char* at = image + plan.offset;
    for (int i = 0; i < plan.size; ++i) {
        // Little-endian puts the lowest byte at the lowest address. Big-endian and ASCII put the
        // lowest byte or digit at the highest address, so the digits read left to right. For 258,
        // two bytes big-endian give 0x01 0x02, and four ASCII digits give "0258". Higher digits
        // that do not fit are dropped without notice.
        int place = plan.format == SerialLittleEndian ? i : plan.size - 1 - i;
        if (plan.format == SerialAscii) {
            at[place] = static_cast<unsigned char>('0' + number % 10);
            number /= 10;
        } else {
            at[place] = static_cast<unsigned char>(number & 0xFF);
            number >>= 8;
        }
    }
}

std::string SerialPlanText(const Options& options, const SerialPlan& plan)
{
    // Any format other than ASCII or big-endian is shown as "le".
    const char* format = plan.format == SerialAscii ? "ascii" : plan.format == SerialBigEndian ? "be" : "le";
    return std::to_string(plan.size) + (plan.size == 1 ? " byte, " : " bytes, ") + format + ", at " +
           AddressText(options.serialAt);
}
