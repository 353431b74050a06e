// The file kavo-upload sends: read whole, then turned from Intel HEX, S-record or ELF into the bytes
// objcopy -O binary would make, before any port is opened.
#include "cli/image_file.h"

#include <cstdio>
#include <string>

#include "cli/texts.h"
#include "common/state.h"
#include "engine/protocol.h"

namespace {

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// "0x08000000-0x080012ff": the addresses the image's own bytes (not the padding) came from.
std::string AddressRange(const LoadedImage& loaded)
{
    return Hex(loaded.firstAddress) + "-" + Hex(loaded.firstAddress + static_cast<uint64_t>(loaded.image.fileLength) - 1);
}

} // namespace

bool LoadImageFile(const Options& options, LoadedImage* loaded)
{
    if (!LoadFirmwareImage(options.file, &loaded->image, &loaded->failure)) {
        loaded->reason = loaded->image.error.text;
        return false;
    }
    int32_t length = loaded->image.fileLength;
    loaded->format = options.format != FormatAuto ? options.format
                                                  : DetectFormat(options.file, g_pImage, static_cast<size_t>(length));
    if (loaded->format != FormatBinary) {
        FirmwareContents contents;
        if (!ConvertFirmware(g_pImage, static_cast<size_t>(length), loaded->format, options.gapFill, options.maxSize,
                             &contents)) {
            loaded->failure = FileNotReadable;
            loaded->reason = contents.error;
            return false;
        }
        ReleaseFirmwareImage();
        if (!SetFirmwareImage(contents.bytes.data(), contents.bytes.size(), &loaded->image)) {
            loaded->failure = OutOfMemory;
            loaded->reason = loaded->image.error.text;
            return false;
        }
        loaded->firstAddress = contents.firstAddress;
    }
    if (loaded->image.fileLength == 0) {
        // A build step that left an empty file must not pass on a production line.
        loaded->failure = FileNotReadable;
        loaded->reason = "the file is empty";
        return false;
    }
    return true;
}

std::string ImageOrigin(const LoadedImage& loaded)
{
    if (loaded.format == FormatBinary)
        return FormatName(loaded.format);
    return std::string(FormatName(loaded.format)) + " " + AddressRange(loaded);
}

std::string ImageCrcText(const LoadedImage& loaded)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x",
                  static_cast<unsigned>(Crc32(g_pImage, static_cast<size_t>(loaded.image.paddedLength))));
    return text;
}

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
        std::printf("file: %s\nformat: %s\n", Printable(options.file).c_str(), FormatName(loaded.format));
        if (loaded.format != FormatBinary)
            std::printf("addresses: %s\n", AddressRange(loaded).c_str());
        std::printf("bytes: %d (padded to %d, %d blocks)\ncrc32: %s (of the padded image)\n",
                    static_cast<int>(loaded.image.fileLength), static_cast<int>(padded),
                    static_cast<int>(padded / BLOCK_SIZE), ImageCrcText(loaded).c_str());
    }
    ReleaseFirmwareImage();
    return status;
}
