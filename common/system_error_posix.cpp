// strerror's texts for SystemError.
#include "common/system_error.h"

#include <cstdio>
#include <cstring>

// snprintf cuts a text longer than the 256-byte buffer short, but always ends it with a null, so
// text stays a proper string.
void NoteSystemError(SystemError* error, int code, const char* what)
{
    error->code = code;
    // Code 0 is tested before what is checked for null, because there is then no strerror reason
    // to add.
    if (code == 0)
        std::snprintf(error->text, sizeof error->text, "%s", what);
    else if (what == nullptr)
        std::snprintf(error->text, sizeof error->text, "%s", std::strerror(code));
    else
        std::snprintf(error->text, sizeof error->text, "%s (%s)", what, std::strerror(code));
}
