// FormatMessage's texts for SystemError.
#include "common/system_error.h"

#include <windows.h>

#include <cstdio>

void NoteSystemError(SystemError* error, int code, const char* what)
{
    error->code = code;
    if (code == 0) {
        std::snprintf(error->text, sizeof error->text, "%s", what);
        return;
    }
    char reason[200] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, reason, sizeof reason, nullptr);
    // The system's texts end in a line break (and often a full stop), and the uploader's line ends there too.
    while (length > 0 && (reason[length - 1] == '\n' || reason[length - 1] == '\r' || reason[length - 1] == ' '))
        reason[--length] = '\0';
    if (length == 0)
        std::snprintf(reason, sizeof reason, "error %lu", static_cast<unsigned long>(code));
    if (what == nullptr)
        std::snprintf(error->text, sizeof error->text, "%s", reason);
    else
        std::snprintf(error->text, sizeof error->text, "%s (%s)", what, reason);
}
