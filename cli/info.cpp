// --info: what would be sent of a file, with no port opened: its format and addresses, its size and
// CRC-32, and with the station's options, whether it is the image expected and where each board's
// serial number would go.
#include <cstdio>
#include <string>

#include "cli/image_file.h"
#include "cli/serial_number.h"
#include "cli/texts.h"
#include "engine/image.h"
#include "engine/protocol.h"

namespace {

// The lines of the station's checks; the exit status (2 when the image or the numbering is refused).
int DescribeStation(const Options& options, const LoadedImage& loaded)
{
    int status = ExitSuccess;
    if (options.expectCrcGiven) {
        bool same = ImageCrc(loaded) == options.expectCrc;
        std::printf("expected crc32: %s (%s)\n", CrcText(options.expectCrc).c_str(), same ? "matches" : "differs");
        status = same ? status : ExitFile;
    }
    if (!options.serialAtGiven)
        return status;
    SerialPlan plan;
    uint64_t next = 0;
    std::string problem;
    if (!PlanSerialNumbers(options, loaded, false, &plan, &next, &problem)) {
        std::fprintf(stderr, "Can't number the boards.\nkavo-upload: %s\n", problem.c_str());
        return ExitFile;
    }
    std::printf("serial: %s, next %llu from %s\n", SerialPlanText(options, plan).c_str(),
                static_cast<unsigned long long>(next), Printable(options.serialFile).c_str());
    return status;
}

} // namespace

int DescribeImage(const Options& options)
{
    LoadedImage loaded;
    int status = ExitSuccess;
    if (!LoadImageFile(options, &loaded)) {
        std::fprintf(stderr, "%s\nkavo-upload: %s: %s\n", OutcomeMessage(loaded.failure), Printable(options.file).c_str(),
                     loaded.reason.c_str());
        status = ExitFile;
    } else {
        int32_t padded = loaded.image.paddedLength;
        for (const std::string& warning : loaded.warnings)
            std::fprintf(stderr, "kavo-upload: %s: warning: %s\n", Printable(options.file).c_str(), warning.c_str());
        std::printf("file: %s\nformat: %s%s\n", Printable(options.file).c_str(), FormatName(loaded.format),
                    loaded.formatByContent ? " (by what it holds, whatever its name)" : "");
        if (loaded.format != FormatBinary)
            std::printf("addresses: %s\n", AddressRange(loaded).c_str());
        std::printf("bytes: %d (padded to %d, %s)\ncrc32: %s (of the padded image)\n",
                    static_cast<int>(loaded.image.fileLength), static_cast<int>(padded),
                    BlocksText(padded / BLOCK_SIZE).c_str(), ImageCrcText(loaded).c_str());
        status = DescribeStation(options, loaded);
    }
    // Where a station would run, whatever its image: a settings file's ports and log.
    for (const std::string& port : options.ports)
        std::printf("port: %s\n", Printable(port).c_str());
    if (!options.log.empty())
        std::printf("log: %s\n", Printable(options.log).c_str());
    std::fflush(stdout);
    ReleaseFirmwareImage();
    return status;
}
