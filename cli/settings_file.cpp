// Reading a settings file into the arguments it stands for.
#include "cli/settings_file.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "cli/texts.h"
#include "engine/image_platform.h"

namespace {

// Strips spaces, tabs and carriage returns from both ends, so lines of a file with CRLF endings
// compare as plain text; a line of only blanks gives "".
std::string Trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r");
    size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// A name as the settings file gives it, from the file's own folder.
std::string FromFolder(const std::filesystem::path& folder, const std::string& name)
{
    std::filesystem::path path(name);
    // A name that is absolute, or a settings file named without a folder (parent_path empty),
    // keeps the name as written.
    return path.is_absolute() || folder.empty() ? name : (folder / path).string();
}

// The first entry in table order whose "--long" or "-x" form equals name; a Hidden entry never
// matches, so the caller reports it as an unknown option.
const OptionSpec* FindByName(const OptionSpec* table, size_t count, const std::string& name)
{
    for (size_t i = 0; i < count; ++i) {
        const OptionSpec& spec = table[i];
        bool matches = name == std::string("--") + spec.longName ||
                       (spec.shortName != 0 && name == std::string("-") + spec.shortName);
        if (matches && spec.use != Hidden)
            return &spec;
    }
    return nullptr;
}

// One option's line: "--name value", "--name=value", "-x value"; false with the problem.
bool TakeOptionLine(const std::string& line, const OptionSpec* table, size_t count,
                    const std::filesystem::path& folder, std::vector<std::string>* args, std::string* problem)
{
    // The name ends at the first space, tab or '='; "--log=station.log" gives "--log" and
    // "station.log", and "--port   COM3" gives "COM3" once trimmed.
    size_t end = line.find_first_of(" \t=");
    std::string name = line.substr(0, end);
    std::string value = end == std::string::npos ? "" : Trimmed(line.substr(end + 1));
    const OptionSpec* spec = FindByName(table, count, name);
    if (spec == nullptr)
        *problem = "unknown option " + name;
    else if (spec->value == nullptr && end != std::string::npos && !value.empty())
        *problem = name + " takes no value";
    else if (spec->value != nullptr && value.empty())
        *problem = name + " needs a value";
    // A problem is noticed only by *problem having text, so it must come in empty.
    if (!problem->empty())
        return false;
    // The long name is always pushed, so "-x value" from the file reaches args in the same form as
    // "--long value".
    args->push_back(std::string("--") + spec->longName);
    if (spec->value != nullptr)
        args->push_back(spec->path ? FromFolder(folder, value) : value);
    return true;
}

} // namespace

bool ReadSettingsFile(const std::string& path, const OptionSpec* table, size_t count, std::vector<std::string>* args,
                      std::string* problem)
{
    SystemError error;
    // The whole file is read into memory and closed before any line is parsed.
    FILE* opened = OpenRegularFile(path.c_str(), &error);
    if (opened == nullptr) {
        *problem = "the settings file " + Printable(path) + ": " + error.text;
        return false;
    }
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, opened)) > 0;)
        text.append(buffer, got);
    std::fclose(opened);
    std::istringstream file(text);
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::string image;
    std::string line;
    // Every line is counted, blank and comment lines too, so "line N" in a problem is that line of
    // the file.
    for (int number = 1; std::getline(file, line); ++number) {
        line = Trimmed(line);
        std::string where = Printable(path) + ": line " + std::to_string(number) + ": ";
        if (line.empty() || line[0] == '#')
            continue;
        // A line that starts with '-' is an option; any other line names the image, and only one
        // may.
        if (line[0] == '-') {
            if (!TakeOptionLine(line, table, count, folder, args, problem)) {
                *problem = where + *problem;
                return false;
            }
        } else if (line[0] == '@' || !image.empty()) {
            *problem = where + (line[0] == '@' ? "a settings file cannot name another" : "a second FILE to upload");
            return false;
        } else {
            image = FromFolder(folder, line);
        }
    }
    // The image goes last, after every option the file gave.
    if (!image.empty())
        args->insert(args->end(), {"--", image});
    return true;
}
