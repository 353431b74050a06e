// One port's process: its session's image and log taken once, then one board, or for a station board
// after board, until the session ends.
#include <cstdio>

#include "cli/board.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/texts.h"
#include "cli/upload.h"
#include "common/clock.h"
#include "common/state.h"
#include "serial/serial_port.h"

namespace {

// Board after board while looping, else one; the session's status.
int RunSession(Session* session, Display* display)
{
    const Options& options = session->options;
    session->startUs = NowUs();
    for (;;) {
        bool counted = false;
        int status = FlashBoard(session, display, &counted);
        if (!counted)
            return status == ExitInterrupted ? session->firstFailure : status;
        if (status == ExitLog || !options.loop || status == ExitInterrupted)
            return status;
        if (options.count > 0 && static_cast<uint64_t>(session->done) >= options.count)
            return session->firstFailure;
    }
}

// "Image: ..." before the first board, so that the format taken is always seen: a station names the
// file too, as it flashes it for the whole session; a file told by what it holds rather than by its
// name says so. What the image's reader found worth a word follows it.
void ShowSessionImage(Session* session, Display* display)
{
    const Options& options = session->options;
    const LoadedImage& image = session->image;
    std::string described = std::to_string(image.image.fileLength) + " bytes, CRC-32 " +
                            (session->crc.empty() ? ImageCrcText(image) : session->crc) + " padded";
    if (image.formatByContent)
        described += std::string("; ") + (image.format == FormatIntelHex ? "Intel HEX" : "S-record") +
                     " by what it holds, whatever its name";
    std::string text = options.loop ? Printable(options.file) + ": " + session->origin + ", " + described
                                    : session->origin + " (" + described + ")";
    ShowImage(display, text, options.loop);
    for (const std::string& warning : image.warnings)
        Explain(display, session->port, options.file, "warning: " + warning);
}

// A large image takes a while to read: a local port that is not there is said first.
bool PortSaidMissing(Session* session, Display* display)
{
    constexpr int64_t LARGE_IMAGE = 1 << 20;
    SystemError error;
    if (IsNetworkPortName(session->port.c_str()) || ImageFileLength(session->options.file.c_str()) <= LARGE_IMAGE ||
        !PortIsMissing(PortDeviceName(session->port), &error))
        return false;
    ReportPortFailure(display, session->port, error);
    return true;
}

// The image the release names, and the boards' numbers, checked before any port is opened; an exit
// status when either is refused.
int CheckImage(Session* session, Display* display)
{
    const Options& options = session->options;
    uint32_t crc = ImageCrc(session->image);
    if (options.expectCrcGiven && crc != options.expectCrc) {
        Complain(display, "Not the image expected.");
        Explain(display, session->port, options.file, "the padded image's CRC-32 is " + CrcText(crc) + ", not " +
                                                          CrcText(options.expectCrc) + " (--expect-crc32)");
        return ExitFile;
    }
    uint64_t next = 0;
    std::string problem;
    if (options.serialAtGiven && !PlanSerialNumbers(options, session->image, true, &session->serial, &next, &problem)) {
        Complain(display, "Can't number the boards.");
        ExplainLine(display, problem);
        return ExitFile;
    }
    return -1;
}

// The image and the log, taken once before the first board; an exit status when either fails.
int PrepareSession(Session* session, Display* display)
{
    const Options& options = session->options;
    if (PortSaidMissing(session, display))
        return ExitPort;
    bool imageLoaded = LoadImageFile(options, &session->image);
    if (!imageLoaded) {
        Complain(display, OutcomeMessage(session->image.failure));
        Explain(display, session->port, options.file, session->image.reason);
        return ExitFile;
    }
    session->origin = ImageOrigin(session->image);
    if (int refused = CheckImage(session, display); refused >= 0)
        return refused;
    SystemError error;
    if (!options.log.empty() && !OpenLogFile(options.log, &session->log, &error)) {
        Complain(display, LOG_NOT_OPENED);
        Explain(display, session->port, options.log, error.text);
        return ExitLog;
    }
    if (IsStation(options))
        session->crc = ImageCrcText(session->image);
    ShowSessionImage(session, display);
    return -1;
}

} // namespace

int UploadToPort(const Options& options, const std::string& port)
{
    InstallStopHandler();
    if (options.reportToParent)
        WatchParent();
    Display display = MakeDisplay(options.reportToParent, options.json, options.quiet,
                                  options.reportToParent ? Printable(port) + ": " : "");
    g_pImage = nullptr;
    Session session{.options = options, .port = port};
    session.id = options.sessionId.empty() ? NewSessionId() : options.sessionId;
    session.station = options.stationName.empty() ? MachineName() : options.stationName;
    int status = PrepareSession(&session, &display);
    bool ran = status < 0;
    if (ran) {
        StartOutput();
        status = RunSession(&session, &display);
    } else {
        BoardRecord record;
        record.status = status;
        record.paddedLength = session.image.image.paddedLength;
        ShowResult(&display, BoardJson(session, record, session.boards > 0));
    }
    ReleaseFirmwareImage();
    CloseLogFile(&session.log);
    if (ran && options.loop && (display.kind == DisplayBar || display.kind == DisplayLines))
        Print(stdout, "Session: " + SessionText(session.done, session.failed,
                                                static_cast<double>(NowUs() - session.startUs) / 1e6) + "\n");
    if (status == ExitInterrupted)
        Complain(&display, "Aborted!");
    FinishOutput(status);
    return status;
}
