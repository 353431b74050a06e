// Firmware files as builds make them turned into the bytes the board gets: the format told, the
// pieces read by their format's reader, and laid out as objcopy -O binary does.
#include "engine/firmware_formats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/firmware_pieces.h"

std::string HexAddress(uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

namespace {

// ---- Laying the pieces out ----

// At most this many overlaps are named; the rest are counted.
constexpr size_t WARNINGS_NAMED = 8;
// An ELF image larger than this because of one far section is worth a word.
constexpr uint64_t FAR_SECTION_SPAN = 1u << 20;

// Where two overlapping pieces hold different bytes, the first such address; false when they agree.
bool FirstDifference(const Piece& a, const Piece& b, uint64_t* address)
{
    uint64_t from = std::max(a.address, b.address);
    uint64_t to = std::min(a.address + a.bytes.size(), b.address + b.bytes.size());
    for (uint64_t at = from; at < to; ++at) {
        if (a.bytes[at - a.address] != b.bytes[at - b.address]) {
            *address = at;
            return true;
        }
    }
    return false;
}

// Overlapping records, as objcopy takes them: identical bytes are let be; where they differ, the later
// record of the file wins, and a warning names both. Pieces in file order; order: their indices by
// address.
void NoteOverlaps(const std::vector<Piece>& pieces, const std::vector<size_t>& order, FirmwareContents* contents)
{
    std::vector<size_t> active; // earlier pieces (by address) that reach past the current one's start
    size_t more = 0;
    for (size_t index : order) {
        const Piece& piece = pieces[index];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](size_t a) { return pieces[a].address + pieces[a].bytes.size() <= piece.address; }),
                     active.end());
        for (size_t other : active) {
            uint64_t at = 0;
            if (!FirstDifference(pieces[other], piece, &at))
                continue;
            const Piece& later = pieces[std::max(other, index)];
            const Piece& earlier = pieces[std::min(other, index)];
            if (contents->warnings.size() < WARNINGS_NAMED)
                contents->warnings.push_back(later.where + ": data at " + HexAddress(at, 8) +
                                             " takes the place of different data from " + earlier.where);
            else
                ++more;
        }
        active.push_back(index);
    }
    if (more > 0)
        contents->warnings.push_back("and " + std::to_string(more) + " more overlaps, the later data taken each time");
}

// An ELF image made large by one section far from the rest (an AVR's .eeprom at 0x810000): it takes
// as long to send as it is large, so it is worth a word and a way out.
void NoteFarSection(const std::vector<Piece>& pieces, const std::vector<size_t>& order, uint64_t gapAfter,
                    FirmwareContents* contents)
{
    uint64_t span = contents->bytes.size();
    size_t beyond = 0;
    for (size_t index : order)
        beyond += pieces[index].address >= gapAfter;
    bool farIsLast = beyond == 1;
    bool farIsFirst = beyond == order.size() - 1;
    if (span <= FAR_SECTION_SPAN || order.size() < 2 || (!farIsLast && !farIsFirst))
        return;
    const Piece& far = pieces[farIsLast ? order.back() : order.front()];
    uint64_t restFirst = UINT64_MAX, restEnd = 0;
    for (const Piece& piece : pieces) {
        if (&piece == &far)
            continue;
        restFirst = std::min(restFirst, piece.address);
        restEnd = std::max(restEnd, piece.address + piece.bytes.size());
    }
    if (restEnd - restFirst > FAR_SECTION_SPAN)
        return;
    std::string name = far.where.substr(far.where.find(' ') + 1);
    contents->warnings.push_back(far.where + " at " + HexAddress(far.address, 8) + ", far from the rest, makes the image " +
                                 SizeText(span) + ": -R " + name + " leaves it out");
}

// Lays the pieces (in file order) out as objcopy -O binary does, from the lowest address on, gaps
// filled; laterWins: overlaps as record files have them (NoteOverlaps), else refused.
bool LayOut(const std::vector<Piece>& pieces, bool laterWins, const ConvertSettings& settings,
            FirmwareContents* contents)
{
    if (pieces.empty()) {
        contents->error = "no data records";
        return false;
    }
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pieces[a].address < pieces[b].address; });
    uint64_t first = pieces[order.front()].address;
    uint64_t end = first;
    uint64_t widestGap = 0;
    uint64_t afterWidestGap = first; // where the data beyond the widest gap starts
    const Piece* reacher = nullptr;  // the piece whose end is furthest so far
    for (size_t index : order) {
        const Piece& piece = pieces[index];
        if (piece.address < end && !laterWins) {
            contents->error = piece.where + ": data at " + HexAddress(piece.address, 8) + " overlaps data from " +
                              reacher->where;
            return false;
        }
        if (piece.address > end && piece.address - end > widestGap) {
            widestGap = piece.address - end;
            afterWidestGap = piece.address;
        }
        if (piece.address + piece.bytes.size() > end || reacher == nullptr) {
            end = std::max(end, piece.address + piece.bytes.size());
            reacher = &piece;
        }
    }
    if (end - first > settings.maxSize) {
        contents->error = "data at " + HexAddress(first, 8) + " and at " + HexAddress(afterWidestGap, 8) + " span " +
                          SizeText(end - first) + ", more than the limit of " + SizeText(settings.maxSize) +
                          " (a linker-script mistake? --max-size raises the limit)";
        return false;
    }
    if (laterWins)
        NoteOverlaps(pieces, order, contents);
    contents->firstAddress = first;
    contents->bytes.assign(static_cast<size_t>(end - first), settings.gapFill);
    for (const Piece& piece : pieces)
        std::copy(piece.bytes.begin(), piece.bytes.end(),
                  contents->bytes.begin() + static_cast<std::ptrdiff_t>(piece.address - first));
    if (!laterWins)
        NoteFarSection(pieces, order, afterWidestGap, contents);
    return true;
}

bool EndsWith(const std::string& text, const char* ending)
{
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t size = std::strlen(ending);
    return lower.size() >= size && lower.compare(lower.size() - size, size, ending) == 0;
}

} // namespace

const char* FormatName(FirmwareFormat format)
{
    switch (format) {
    case FormatAuto: return "auto";
    case FormatBinary: return "bin";
    case FormatIntelHex: return "ihex";
    case FormatSRecord: return "srec";
    case FormatElf: return "elf";
    }
    return "?";
}

bool FormatFromName(const std::string& name, FirmwareFormat* format)
{
    for (FirmwareFormat f : {FormatAuto, FormatBinary, FormatIntelHex, FormatSRecord, FormatElf}) {
        if (name == FormatName(f)) {
            *format = f;
            return true;
        }
    }
    return false;
}

FirmwareFormat DetectFormat(const std::string& path, const unsigned char* file, size_t length, bool partial,
                            bool* byContent)
{
    *byContent = false;
    if (length >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F')
        return FormatElf;
    for (const char* ending : {".hex", ".ihex", ".ihx"}) {
        if (EndsWith(path, ending))
            return FormatIntelHex;
    }
    for (const char* ending : {".srec", ".s19", ".s28", ".s37", ".mot"}) {
        if (EndsWith(path, ending))
            return FormatSRecord;
    }
    // A record file under another name (a .bin that is Intel HEX, Arduino's .eep): every line says what it is.
    for (FirmwareFormat format : {FormatIntelHex, FormatSRecord}) {
        if (MadeOfRecords(file, length, format == FormatIntelHex, partial)) {
            *byContent = true;
            return format;
        }
    }
    return FormatBinary;
}

bool ConvertFirmware(const unsigned char* file, size_t length, FirmwareFormat format, const ConvertSettings& settings,
                     FirmwareContents* contents)
{
    std::vector<Piece> pieces;
    bool read = false;
    if (format == FormatIntelHex)
        read = ReadIntelHex(file, length, &pieces, &contents->error);
    else if (format == FormatSRecord)
        read = ReadSRecord(file, length, &pieces, &contents->error);
    else if (format == FormatElf)
        read = ReadElf(file, length, settings.removeSections, settings.onlySections, &pieces, &contents->error);
    else
        contents->error = "not a format with addresses";
    return read && LayOut(pieces, format != FormatElf, settings, contents);
}

std::string SizeText(uint64_t bytes)
{
    char text[32];
    if (bytes >= (1u << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    else if (bytes >= (1u << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

uint32_t Crc32(const unsigned char* bytes, size_t length)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        made = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
