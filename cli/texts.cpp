// The texts both displays of kavo-upload show: progress lines, the closing line, JSON values and status words.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/host.h"
#include "cli/options.h"
#include "cli/texts.h"
#include "engine/protocol.h"

namespace {

// Above 1024 B/s the rate is shown in KiB with one decimal (11162 B/s becomes "10.9 KiB/s"); below
// that it is shown in whole bytes.
void FormatRate(char* text, size_t size, double bytesPerSecond)
{
    if (bytesPerSecond >= 1024.0)
        std::snprintf(text, size, "%.1f KiB/s", bytesPerSecond / 1024.0);
    else
        std::snprintf(text, size, "%.0f B/s", bytesPerSecond);
}

} // namespace

int PercentSent(int32_t sent, int32_t length)
{
    // The product is widened to long long so that sent * 100 cannot overflow for large images.
    // Division truncates: 1280 of 2048 gives 62, not 62.5. A length of zero or less counts as
    // complete.
    return length > 0 ? static_cast<int>(static_cast<long long>(sent) * 100 / length) : 100;
}

bool ReachesNextTenth(int32_t sent, int32_t length, int* lastTenth)
{
    // Tenths run from 0 to 10. Starting from -1, the first call always reports tenth 0. A jump
    // from 3 to 6 reports once, and only 6 is kept.
    int tenth = PercentSent(sent, length) / 10;
    if (tenth <= *lastTenth)
        return false;
    *lastTenth = tenth;
    return true;
}

const char* StatusName(int status)
{
    // Any status not listed here, including negatives, gives "failed".
    switch (status) {
    case ExitSuccess: return "done";
    case ExitUsage: return "usage";
    case ExitFile: return "file";
    case ExitPort: return "port";
    case ExitChecksum: return "checksum";
    case ExitSyncTimeout: return "sync-timeout";
    case ExitNoAnswer: return "timeout";
    case ExitSerial: return "serial";
    case ExitInterrupted: return "interrupted";
    default: return "failed";
    }
}

// Length of the valid UTF-8 sequence at text[at], or 0 when the byte there does not start one.
size_t Utf8Length(const std::string& text, size_t at)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    // Lead bytes 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx start sequences of 1 to 4 bytes.
    // Continuation bytes and 0xF8 or above give 0. So does a sequence that would run past the end
    // of text.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    // The mask keeps only the lead's payload bits: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    unsigned code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode's end are not UTF-8 either.
    static const unsigned SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below 0x80, so it is rejected as an overlong form.
    if (code < SMALLEST[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

std::string JsonString(const std::string& name)
{
    // Conversion to UTF-8 comes first, so the checks below run on the converted bytes.
    std::string text = NameAsUtf8(name);
    std::string json = "\"";
    for (size_t at = 0; at < text.size();) {
        unsigned char u = static_cast<unsigned char>(text[at]);
        size_t length = Utf8Length(text, at);
        // Only the rejected byte is skipped, and decoding resumes at the very next byte. A
        // truncated three-byte sequence therefore yields one U+FFFD per byte.
        if (length == 0) {
            json += "\\ufffd"; // a byte that is not UTF-8: the replacement character, one per byte
            at += 1;
            continue;
        }
        // Quotes, backslashes and control bytes can only be one-byte sequences, since every
        // multi-byte lead is 0xC0 or above.
        if (u == '"' || u == '\\') {
            json += '\\';
            json += static_cast<char>(u);
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            json += escape;
        } else {
            json.append(text, at, length);
        }
        at += length;
    }
    return json + "\"";
}

std::string Printable(const std::string& name)
{
    std::string text;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        // DEL is escaped along with the C0 controls. Bytes of 0x80 and above pass through
        // untouched.
        if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", u);
            text += escape;
        } else {
            text += c;
        }
    }
    return text;
}

std::string ProgressBarText(int32_t sent, int32_t length, double seconds)
{
    constexpr int BAR_WIDTH = 20;
    // With no elapsed time the rate is 0, which FormatRate shows as "0 B/s" and which suppresses
    // the time left.
    double rate = seconds > 0 ? sent / seconds : 0;
    char rateText[32];
    FormatRate(rateText, sizeof rateText, rate);
    char bar[BAR_WIDTH + 1];
    // For example, 1280 of 2048 bytes fills 1280 * 20 / 2048 = 12 cells. An empty image shows a
    // full bar.
    int filled = length > 0 ? static_cast<int>(static_cast<long long>(sent) * BAR_WIDTH / length) : BAR_WIDTH;
    for (int i = 0; i < BAR_WIDTH; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[BAR_WIDTH] = '\0';
    char left[32] = "";
    // Time left is shown only while bytes remain and the rate is known, rounded to the nearest
    // second. With 768 bytes left at 512 B/s, 1.5 + 0.5 gives 2, shown as "0:02 left".
    if (rate > 0 && sent < length) {
        long secondsLeft = static_cast<long>((length - sent) / rate + 0.5);
        std::snprintf(left, sizeof left, "  %ld:%02ld left", secondsLeft / 60, secondsLeft % 60);
    }
    char line[160];
    std::snprintf(line, sizeof line, "[%s] %d/%d bytes %3d%%  %s%s", bar, static_cast<int>(sent),
                  static_cast<int>(length), PercentSent(sent, length), rateText, left);
    return line;
}

std::string ProgressLogText(int32_t sent, int32_t length, double seconds)
{
    char rateText[32];
    FormatRate(rateText, sizeof rateText, seconds > 0 ? sent / seconds : 0);
    char line[128];
    std::snprintf(line, sizeof line, "%3d%%  %d/%d bytes  %s", PercentSent(sent, length), static_cast<int>(sent),
                  static_cast<int>(length), rateText);
    return line;
}

std::string BlocksText(int32_t count)
{
    return std::to_string(count) + (count == 1 ? " block" : " blocks");
}

std::string SendingText(int32_t length)
{
    // The block count uses integer division, so a partial block at the end is not counted.
    return "Sending " + std::to_string(length) + " bytes (" + BlocksText(length / BLOCK_SIZE) + ")";
}

std::string DoneText(int32_t length, double seconds)
{
    char rateText[32];
    FormatRate(rateText, sizeof rateText, seconds > 0 ? length / seconds : 0);
    char line[128];
    std::snprintf(line, sizeof line, "Done. %d bytes in %.2f s, %s", static_cast<int>(length), seconds, rateText);
    return line;
}

std::string PromptText(int done, int failed, bool withCounts)
{
    // No boards counted yet means this is the first prompt.
    if (done + failed == 0)
        return "Reset the board...";
    // The empty std::string() gives both arms of the conditional the same type, so the
    // concatenation compiles.
    return "Reset the next board..." + (withCounts ? " (" + CountsText(done, failed) + ")" : std::string());
}

std::string CrcText(uint32_t crc)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(crc));
    return text;
}

std::string AddressText(uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(address));
    return text;
}

std::string UtcText(std::chrono::system_clock::time_point moment)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    // Only the milliseconds within the current second are kept; to_time_t supplies the whole
    // seconds.
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count() % 1000;
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
    // The fractional part is appended after strftime's seconds. Eight bytes hold ".123Z" and its
    // terminator.
    std::snprintf(text + std::strlen(text), 8, ".%03dZ", static_cast<int>(ms));
    return text;
}

std::string CountsText(int done, int failed)
{
    return std::to_string(done) + " done, " + std::to_string(failed) + " failed";
}

std::string SessionText(int done, int failed, double seconds)
{
    // Seconds are split into h:mm:ss, so 250 s becomes 0:04:10. The rate is boards done per hour:
    // 3 boards in 250 s gives 43.2, printed as 43.
    long whole = static_cast<long>(seconds);
    char line[128];
    std::snprintf(line, sizeof line, " in %ld:%02ld:%02ld, %.0f boards/hour", whole / 3600, whole / 60 % 60, whole % 60,
                  seconds > 0 ? done * 3600.0 / seconds : 0.0);
    return CountsText(done, failed) + line;
}
