// --trace: the bytes on the wire as the link's tap sees them, one line per block, reply or run of noise.
#pragma once

#include <string>

// Starts a trace whose times count from originUs (the port's opening); every line starts with prefix.
void BeginTrace(const std::string& prefix, long long originUs);

// The link's tap (PortTap), on the transfer thread.
void TraceTap(bool written, unsigned char value);

// Ends the line being filled: the engine has said a block or a reply is complete. Nothing when no
// trace runs.
void TraceBreak();

// Appends the finished lines to text, and the line being filled once the wire has been quiet for
// a moment, so that noise shows as it comes. Called by whoever writes the trace out.
void TakeTraceLines(long long nowUs, std::string* text);

// Everything left, the line being filled included; the trace is over.
void EndTrace(std::string* text);
