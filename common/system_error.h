// A failure as the system reported it, kept where it happened so that the caller can explain it.
#pragma once

struct SystemError {
    int code = 0;       // errno, or GetLastError() on Windows; 0 for a fault of our own finding
    char text[256] = ""; // "what (the system's reason)", the system's reason alone, or empty when nothing failed
};

// Fills error with the system's text for code, after what failed when what is given. With code 0,
// what alone.
void NoteSystemError(SystemError* error, int code, const char* what);

inline void ClearSystemError(SystemError* error)
{
    error->code = 0;
    error->text[0] = '\0';
}
