// The uploader behind the station window: what it says of a station file, and the reader thread that
// runs one kavo-upload.exe per port and passes their reports on to the dialog.
#include "ui/station.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli/port_child.h"
#include "cli/report.h"

namespace {

// How often the reader looks at the pipes: well under a block's time on the line.
constexpr DWORD POLL_MS = 10;
// A port process stops within a second of being asked; one that has not after this is ended.
constexpr DWORD FORCE_STOP_AFTER_MS = 5000;
// --info reads the image and the counter; a slow network share may take a while, not for ever.
constexpr DWORD INFO_LIMIT_MS = 30000;

// What --info said: its "key: value" lines ("port" ones gathered), and the rest but warnings: the
// uploader's own words for why it cannot describe the station.
struct InfoLines {
    std::map<std::string, std::string> values;
    std::vector<std::string> ports;
    std::string other;
};

InfoLines ReadInfoLines(const std::string& text)
{
    InfoLines info;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(": ");
        std::string key = colon == std::string::npos ? "" : line.substr(0, colon);
        if (key == "port")
            info.ports.push_back(line.substr(colon + 2));
        else if (key == "file" || key == "format" || key == "addresses" || key == "bytes" || key == "crc32" ||
                 key == "expected crc32" || key == "serial" || key == "log")
            info.values[key] = line.substr(colon + 2);
        else if (!line.empty() && line.find(": warning: ") == std::string::npos)
            info.other += (info.other.empty() ? "" : "\n") + line;
    }
    return info;
}

// "value" up to its first space: "1000" of "1000 (padded to 1024, 16 blocks)".
std::string FirstWord(const std::string& value)
{
    return value.substr(0, value.find(' '));
}

// What the child wrote until it ended, or false when it could not be run or did not end in time.
bool RunToEnd(const std::string& uploader, const std::vector<std::string>& args, std::string* text, int* status)
{
    PortChild child;
    if (!StartProgramChild(uploader, args, &child, true))
        return false;
    DWORD started = GetTickCount();
    while (child.running && GetTickCount() - started < INFO_LIMIT_MS) {
        WaitForSingleObject(child.process, POLL_MS);
        ReadPortChild(&child, text);
        PollPortChild(&child);
    }
    ReadPortChild(&child, text);
    bool ended = !child.running;
    *status = child.status;
    ReleasePortChild(&child);
    return ended;
}

// A new session's id, as the uploader makes its own: the time and this process.
std::string NewSession()
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    char id[64];
    std::snprintf(id, sizeof id, "%04u%02u%02uT%02u%02u%02uZ-%lu", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, GetCurrentProcessId());
    return id;
}

void Post(PortsRun* run, UINT message, size_t row, LPARAM value)
{
    PostMessageA(run->dialog, message, static_cast<WPARAM>(row), value);
}

// Each report of a row's process to the dialog, as a PortReport of its own.
void PassReports(PortsRun* run, size_t row, std::string* pending)
{
    PortReport event;
    while (NextReport(pending, &event)) {
        PortReport* copy = new PortReport(event);
        if (!PostMessageA(run->dialog, WM_PORT_REPORT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(copy)))
            delete copy;
    }
}

DWORD WINAPI ReadPorts(LPVOID context)
{
    PortsRun* run = static_cast<PortsRun*>(context);
    size_t count = run->ports.size();
    std::vector<PortChild> children(count);
    std::vector<std::string> pending(count);
    std::vector<bool> live(count, false);
    for (size_t i = 0; i < count; ++i) {
        // The station file's settings, this port in place of its ports, board after board.
        std::vector<std::string> args = {run->uploader, "--report-to-parent", "--session-id", run->session,
                                         "@" + run->stationFile, "--port", run->ports[i], "--loop"};
        live[i] = StartProgramChild(run->uploader, args, &children[i]);
        if (!live[i])
            Post(run, WM_PORT_ENDED, i, -1);
    }
    bool stopping = false;
    DWORD stopAt = 0;
    for (size_t running = count; running > 0;) {
        if (!stopping && run->stop.load() != 0) {
            stopping = true;
            stopAt = GetTickCount();
            for (size_t i = 0; i < count; ++i)
                if (live[i])
                    StopPortChild(&children[i], false);
        }
        bool force = stopping && GetTickCount() - stopAt > FORCE_STOP_AFTER_MS;
        running = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!live[i])
                continue;
            if (force)
                StopPortChild(&children[i], true);
            PollPortChild(&children[i]);
            ReadPortChild(&children[i], &pending[i]);
            PassReports(run, i, &pending[i]);
            if (children[i].running) {
                ++running;
                continue;
            }
            Post(run, WM_PORT_ENDED, i, children[i].status);
            ReleasePortChild(&children[i]);
            live[i] = false;
        }
        if (running > 0)
            Sleep(POLL_MS);
    }
    Post(run, WM_SESSION_OVER, 0, 0);
    return 0;
}

} // namespace

std::string FileName(const std::string& path)
{
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UploaderPath()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return "kavo-upload.exe";
    std::string self(path, length);
    return self.substr(0, self.size() - FileName(self).size()) + "kavo-upload.exe";
}

StationSettings ReadStationSettings(const std::string& uploader, const std::string& file)
{
    StationSettings settings;
    std::string text;
    int status = -1;
    if (!RunToEnd(uploader, {uploader, "--info", "@" + file}, &text, &status)) {
        settings.problem = "Can't run " + uploader + " beside this program: the station needs it.";
        return settings;
    }
    InfoLines info = ReadInfoLines(text);
    std::map<std::string, std::string>& value = info.values;
    // The folder is the station file's own; the name is what tells images apart.
    if (!value["file"].empty())
        settings.image = FileName(value["file"]) + " - " + value["format"] +
                         (value["addresses"].empty() ? "" : " " + value["addresses"]) + ", " +
                         FirstWord(value["bytes"]) + " bytes, CRC-32 " + FirstWord(value["crc32"]);
    settings.expected = value["expected crc32"];
    settings.expectedDiffers = settings.expected.find("(differs)") != std::string::npos;
    settings.serial = value["serial"];
    settings.log = value["log"];
    settings.ports = info.ports;
    settings.problem = info.other;
    if (settings.ports.empty() && status == 0)
        settings.problem = "The station file names no port (--port NAME).";
    if (settings.ports.size() > MAX_STATION_PORTS)
        settings.problem = "The station file names more than 16 ports.";
    settings.ready = status == 0 && settings.problem.empty();
    return settings;
}

bool StartPortsRun(PortsRun* run)
{
    run->session = NewSession();
    run->stop = 0;
    run->thread = CreateThread(nullptr, 0, ReadPorts, run, 0, nullptr);
    return run->thread != nullptr;
}
