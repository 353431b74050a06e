// Settings files: `kavo-upload @FILE` takes options from FILE, so that a station's settings travel in
// its folder beside its image. One option a line, with its value after a space or '=' ("--port COM3",
// "--log=station.log"), or the image's file name alone; '#' begins a comment line; blank lines are
// left out. A file name in it (the image, --log, --serial-file) is taken relative to FILE's folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/options.h"

// Appends FILE's options to args as the command line would give them (long names; the image after
// "--"), looked up in the table of options; false with the problem, naming FILE and its line.
bool ReadSettingsFile(const std::string& path, const OptionSpec* table, size_t count, std::vector<std::string>* args,
                      std::string* problem);
