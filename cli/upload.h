// The ways kavo-upload uploads: one port in this process, or several in processes of their own.
#pragma once

#include <string>

#include "cli/options.h"

// One port's upload in this process, or a station's boards one after the other: load, open, prompt,
// transfer, clean up; returns the exit status.
int UploadToPort(const Options& options, const std::string& port);

// Each port in a child process of its own, one display line per port, then a summary.
// argv0 is this program, so that a child can be this program again.
int UploadToSeveralPorts(const Options& options, const char* argv0);

// The whole program from its command line; a forked child runs it again with its own arguments.
int RunUploader(int argc, char** argv);
