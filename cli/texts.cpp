// The texts both displays of kavo-upload show: progress lines, the closing line, JSON values and status words.
#include <cstdio>
#include <string>

#include "cli/upload.h"
#include "engine/protocol.h"

namespace {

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
    return length > 0 ? static_cast<int>(static_cast<long long>(sent) * 100 / length) : 100;
}

const char* StatusName(int status)
{
    switch (status) {
    case ExitSuccess: return "done";
    case ExitUsage: return "usage";
    case ExitFile: return "file";
    case ExitPort: return "port";
    case ExitChecksum: return "checksum";
    case ExitSyncTimeout: return "sync-timeout";
    case ExitNoAnswer: return "timeout";
    case ExitInterrupted: return "interrupted";
    default: return "failed";
    }
}

std::string JsonString(const std::string& text)
{
    std::string json = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::string ProgressBarText(int32_t sent, int32_t length, double seconds)
{
    constexpr int BAR_WIDTH = 20;
    double rate = seconds > 0 ? sent / seconds : 0;
    char rateText[32];
    FormatRate(rateText, sizeof rateText, rate);
    char bar[BAR_WIDTH + 1];
    int filled = length > 0 ? static_cast<int>(static_cast<long long>(sent) * BAR_WIDTH / length) : BAR_WIDTH;
    for (int i = 0; i < BAR_WIDTH; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[BAR_WIDTH] = '\0';
    char left[32] = "";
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

std::string SendingText(int32_t length)
{
    char line[96];
    std::snprintf(line, sizeof line, "Sending %d bytes (%d blocks)", static_cast<int>(length),
                  static_cast<int>(length / BLOCK_SIZE));
    return line;
}

std::string DoneText(int32_t length, double seconds)
{
    char rateText[32];
    FormatRate(rateText, sizeof rateText, seconds > 0 ? length / seconds : 0);
    char line[128];
    std::snprintf(line, sizeof line, "Done. %d bytes in %.2f s, %s", static_cast<int>(length), seconds, rateText);
    return line;
}
