// What kavo-upload prints while an upload runs: written by a thread of its own, so that a reader who
// does not keep up (a pager left open, a terminal paused with Ctrl-S) never holds up the transfer,
// its time-outs or a stop. On Windows the main thread writes (output.cpp says why).
#pragma once

#include <cstdio>
#include <string>

// Starts the writer. Until then (and after FinishOutput, and always on Windows) Print writes at once.
void StartOutput();

// Queues text for stream (stdout or stderr); never waits. Text that may be lost (progress, trace)
// is dropped when the queue is full, and the loss said at the end; other text is always kept.
void Print(FILE* stream, const std::string& text, bool mayDrop = false);

// Waits until what is queued on both streams has gone out, so that what comes next (the prompt for
// the next board) follows it where stdout and stderr share one pipe; bounded (a reader that takes
// nothing for two seconds is not waited for longer) and cut short by a stop.
void AwaitOutput();

// Writes what is queued and stops the writers, giving slow readers a bounded time (a few seconds, cut
// short by a stop asked meanwhile) and counting what they lost. A writer whose reader still takes
// nothing then is left in its write, and the process ends here with status.
void FinishOutput(int status);
