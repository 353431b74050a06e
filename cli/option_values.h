// The values of kavo-upload's options, one function each, as the table of options (options.cpp) calls
// them: -1 when taken, else ExitUsage with the problem.
#pragma once

#include <string>

#include "cli/options.h"

// Each function takes one option's text, which must not be null. On -1 the value is stored in
// options and problem is untouched. On ExitUsage, problem holds the message.
int TakePort(const char* value, Options* options, std::string* problem);
// Accepts 0 as no limit. A limit under 0.01 seconds is kept as 0.01.
int TakeTimeout(const char* value, Options* options, std::string* problem);
// Like TakeTimeout, but 0 is refused.
int TakeSyncTimeout(const char* value, Options* options, std::string* problem);
int TakeFormat(const char* value, Options* options, std::string* problem);
int TakeGapFill(const char* value, Options* options, std::string* problem);
int TakeMaxSize(const char* value, Options* options, std::string* problem);
// Besides count, it also sets loop.
int TakeCount(const char* value, Options* options, std::string* problem);
int TakeRemoveSection(const char* value, Options* options, std::string* problem);
int TakeOnlySection(const char* value, Options* options, std::string* problem);
int TakeLog(const char* value, Options* options, std::string* problem);
// Takes decimal, 0x hex or a K, M or G suffix.
int TakeSerialAt(const char* value, Options* options, std::string* problem);
int TakeSerialSize(const char* value, Options* options, std::string* problem);
int TakeSerialFormat(const char* value, Options* options, std::string* problem);
int TakeSerialFile(const char* value, Options* options, std::string* problem);
int TakeSerialStart(const char* value, Options* options, std::string* problem);
// Reads hex up to 32 bits and records that a CRC was given.
int TakeExpectCrc(const char* value, Options* options, std::string* problem);
int TakeStationName(const char* value, Options* options, std::string* problem);
