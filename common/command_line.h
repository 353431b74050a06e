// Windows command lines: one argument quoted so that the C runtime of the started program splits it back out.
#pragma once

#include <string>

std::string QuoteArgument(const std::string& arg);
