// Intel HEX and S-record files: text records, each line one, read into pieces of data at addresses.
#include <cstdio>
#include <cstring>

#include "engine/firmware_pieces.h"

namespace {


// The record's hex pairs after its first `skip` characters, or an error.
bool HexPairs(const std::string& line, size_t skip, std::vector<unsigned char>* bytes, std::string* error)
{
    // Maps one character to its value 0 to 15, upper or lower case, or to -1 for anything else.
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // The output is replaced, not appended to, so one vector can be reused record after record.
    bytes->clear();
    for (size_t at = skip; at < line.size(); at += 2) {
        int high = digit(line[at]);
        // A last lone digit gets low 0 so that a bad digit is reported before an odd count: "0G"
        // fails on 'G', "0A1" on the odd count.
        int low = at + 1 < line.size() ? digit(line[at + 1]) : 0;
        if (high < 0 || low < 0) {
            // A control or non-ASCII byte is shown as its hex value instead of itself.
            char bad = high < 0 ? line[at] : line[at + 1];
            *error = bad >= 0x20 && bad < 0x7F ? std::string("'") + bad + "' is not a hex digit"
                                               : "byte " + HexAddress(static_cast<unsigned char>(bad), 2) + " is not a hex digit";
            return false;
        }
        if (at + 1 >= line.size()) {
            *error = "an odd number of hex digits";
            return false;
        }
        // Two digits make one byte, high first: "3F" gives 3 * 16 + 15 = 63.
        bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// The file's lines without their line ends (LF or CR LF), numbered from 1.
std::vector<std::string> Lines(const unsigned char* file, size_t length)
{
    // Every line end yields an entry, empty ones included, so index plus one is the line number:
    // "a\r\n\nb" gives "a", "" and "b".
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < length; ++i) {
        if (file[i] == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(file[i]);
        }
    }
    // A last line without a line end is kept unless empty, so a file ending in LF gives no extra
    // empty line.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Reads count bytes most significant first: 12 34 gives 0x1234. Callers here pass 2 to 4 bytes.
uint64_t BigEndian(const unsigned char* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}


// The bases of the addresses that follow, as objcopy keeps them: an extended segment record (02) and
// an extended linear one (04) each set their own, and a data record's address is both plus its offset.
struct HexBases {
    // Set by a type 02 record's value shifted left 4 bits: 0x1000 gives 0x10000.
    uint64_t segment = 0;
    // Set by a type 04 record's value shifted left 16 bits: 0x0001 gives 0x10000.
    uint64_t linear = 0;
};

// One record: LL AAAA TT data CC.
bool IntelHexRecord(const std::vector<unsigned char>& record, HexBases* bases, bool* ended, std::vector<Piece>* pieces,
                    const std::string& where, std::string* error)
{
    // LL counts only the data, so a whole record is LL plus 5 bytes (LL, two address bytes, type,
    // checksum); the size test comes first so record[0] is never read from an empty record.
    if (record.size() < 5 || record.size() != 5u + record[0]) {
        *error = where + ": the record is " + (record.size() < 5u + (record.empty() ? 0 : record[0]) ? "shorter" : "longer") +
                 " than its length says";
        return false;
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < record.size(); ++i)
        sum += record[i];
    // All bytes, checksum included, must sum to zero modulo 256: for 02 0000 04 0001 the sum is 7,
    // so 0xF9 is expected.
    unsigned expected = (0x100 - (sum & 0xFF)) & 0xFF;
    if (record.back() != expected) {
        *error = where + ": checksum " + HexAddress(record.back(), 2) + ", expected " + HexAddress(expected, 2);
        return false;
    }
    const unsigned char* data = record.data() + 4;
    size_t count = record[0];
    uint64_t offset = BigEndian(record.data() + 1, 2);
    switch (record[3]) {
    case 0x00:
        if (count > 0)
            pieces->push_back(Piece{bases->linear + bases->segment + offset, std::vector<unsigned char>(data, data + count),
                                    where});
        return true;
    case 0x01: *ended = true; return true;
    case 0x02:
    case 0x04:
        if (count != 2) {
            *error = where + ": an address record holds 2 bytes, this one " + std::to_string(count);
            return false;
        }
        (record[3] == 0x02 ? bases->segment : bases->linear) = BigEndian(data, 2) << (record[3] == 0x02 ? 4 : 16);
        return true;
    case 0x03:
    case 0x05: return true; // where execution starts: nothing to place
    default: *error = where + ": unknown record type " + HexAddress(record[3], 2); return false;
    }
}

} // namespace

bool ReadIntelHex(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error)
{
    std::vector<std::string> lines = Lines(file, length);
    HexBases bases;
    bool ended = false;
    std::vector<unsigned char> record;
    // Reading stops after the end record (01); lines after it are not examined. Blank lines are
    // skipped but still counted, and an empty file gives no pieces and true.
    for (size_t n = 0; n < lines.size() && !ended; ++n) {
        const std::string& line = lines[n];
        std::string where = "line " + std::to_string(n + 1);
        if (line.empty())
            continue;
        if (line[0] != ':') {
            *error = where + ": a record starts with ':'";
            return false;
        }
        if (!HexPairs(line, 1, &record, error)) {
            *error = where + ": " + *error;
            return false;
        }
        if (!IntelHexRecord(record, &bases, &ended, pieces, where, error))
            return false;
    }
    return true;
}

bool ReadSRecord(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error)
{
    // Address width in bytes for each type digit S0 to S9; S4 has none and is rejected.
    static const int ADDRESS_BYTES[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    std::vector<std::string> lines = Lines(file, length);
    std::vector<unsigned char> record;
    uint64_t dataRecords = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        std::string where = "line " + std::to_string(n + 1);
        if (line.empty())
            continue;
        if (line.size() < 2 || (line[0] != 'S' && line[0] != 's') || line[1] < '0' || line[1] > '9') {
            *error = where + ": a record starts with 'S' and its type digit";
            return false;
        }
        // Always 0 to 9, since the check above demands a digit, so the table lookup stays in
        // range.
        int type = line[1] - '0';
        if (ADDRESS_BYTES[type] < 0) {
            *error = where + ": unknown record type S" + std::to_string(type);
            return false;
        }
        if (!HexPairs(line, 2, &record, error)) {
            *error = where + ": " + *error;
            return false;
        }
        size_t addressBytes = static_cast<size_t>(ADDRESS_BYTES[type]);
        // The count byte covers address, data and checksum, so the record is one byte longer than
        // it, and the count must be at least the address width plus one.
        if (record.empty() || record.size() != 1u + record[0] || record[0] < addressBytes + 1) {
            *error = where + ": the record is " +
                     (record.empty() || record.size() < 1u + record[0] ? "shorter" : "longer") + " than its count says";
            return false;
        }
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < record.size(); ++i)
            sum += record[i];
        // The ones' complement of the low byte of the sum of count, address and data: count 03
        // with address 0000 sums to 3, so 0xFC is expected.
        unsigned expected = ~sum & 0xFF;
        if (record.back() != expected) {
            *error = where + ": checksum " + HexAddress(record.back(), 2) + ", expected " + HexAddress(expected, 2);
            return false;
        }
        uint64_t address = BigEndian(record.data() + 1, addressBytes);
        const unsigned char* data = record.data() + 1 + addressBytes;
        // What follows the count byte and address, less the checksum: an S1 record with count 0x13
        // is 20 bytes and holds 16 data bytes.
        size_t count = record.size() - 2 - addressBytes;
        // S1 to S3 carry data and each counts, even empty, toward an S5 or S6 record, whose
        // address field must equal the count so far; S0 matches no branch and places nothing.
        if (type >= 1 && type <= 3) {
            dataRecords += 1;
            if (count > 0)
                pieces->push_back(Piece{address, std::vector<unsigned char>(data, data + count), where});
        } else if ((type == 5 || type == 6) && address != dataRecords) {
            *error = where + ": the count record says " + std::to_string(address) + " data records, the file has " +
                     std::to_string(dataRecords);
            return false;
        } else if (type >= 7) {
            return true; // the start address ends the block
        }
    }
    return true;
}

// Checks only each line's lead characters, that its hex pairs decode and a minimum size, not
// lengths or checksums; true needs at least one record.
bool MadeOfRecords(const unsigned char* file, size_t length, bool intelHex, bool partial)
{
    std::vector<std::string> lines = Lines(file, length);
    // The last line of a part may be cut short anywhere: it tells nothing.
    if (partial && !lines.empty() && length > 0 && file[length - 1] != '\n')
        lines.pop_back();
    std::vector<unsigned char> record;
    std::string error;
    size_t records = 0;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        bool starts = intelHex ? line[0] == ':' : line.size() >= 2 && (line[0] == 'S' || line[0] == 's') &&
                                                      line[1] >= '0' && line[1] <= '9';
        // At least 5 bytes for Intel HEX (LL, address, type, checksum) and 3 for S-records.
        if (!starts || !HexPairs(line, intelHex ? 1 : 2, &record, &error) || record.size() < (intelHex ? 5u : 3u))
            return false;
        ++records;
    }
    return records > 0;
}
