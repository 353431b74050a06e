// The few process-wide variables that the dialog, the engine and the serial link share.
#pragma once

#include <atomic>

#include "common/system_error.h"

#ifdef _WIN32
#include <windows.h>
typedef HANDLE PortHandle;
#define NO_PORT INVALID_HANDLE_VALUE
#else
typedef int PortHandle;
#define NO_PORT (-1)
#endif

// The open serial port, or NO_PORT. Only the serial link writes it.
extern PortHandle g_hPort;

// Stopping an upload: the one handshake between threads in this program. The worker (the dialog's
// UploadWorker, kavo-upload's transfer thread) may wait on the board without limit, so it is asked,
// never forced:
//  1. The stopping thread (Stop in the dialog, Ctrl-C or a time-out in kavo-upload) sets g_bAbort
//     to 1; kavo-upload through AskPortStop, which also wakes a worker's wait where the link can, and
//     on Windows its console handler asks too, as the main thread may be held up writing to the console.
//  2. The worker sees it in ReadPortByte, on entry and whenever its wait ends (on Windows after
//     every read slice: the dialog's 10 ms, the uploader's 500 ms, or, while kavo-upload awaits the
//     board's announcement on a quiet line, one read up to its limit for that: PortReadIsQuiet),
//     and ends its thread right there, holding the port and the image. The dialog's writes never
//     look at the flag, so a block being written is finished first; the uploader's end where the
//     port takes no more for now, and what is left unsent is purged.
//  3. The stopping thread waits for that end, 1000 ms at most; kavo-upload's Ctrl-C not at all for
//     a worker in that long read, as the process ends and takes the port with it. The dialog carries
//     out the worker's dialog operations (messages sent to it) meanwhile, or the worker could never
//     reach its read. A worker still running after the wait is stuck in a write: the program ends
//     rather than release the port and the image from under it.
//  4. Once the worker is seen to end, the stopping thread clears the flag and releases the port and
//     the image on its behalf (ResetUpload in the dialog).
//  5. A worker that ends by itself releases them itself; the dialog's worker then hands g_hWorker
//     and the button to the dialog thread with WM_UPLOAD_ENDED, sent and not posted, so that a Stop
//     handled meanwhile finds the worker already gone.
// 1 from step 1 until step 4, or until the process ends for a worker it leaves in its read.
extern std::atomic<int> g_bAbort;

// Why the serial link last failed: the system's own reason, after what failed when that was not
// the open itself ("not a serial port (Inappropriate ioctl for device)"); empty when nothing has.
// Written by the link on the thread that met the failure; the dialog ignores it, kavo-upload reads
// it once that thread has ended.
extern SystemError g_portError;

// Sees every byte the link writes (written true) or reads, in wire order, on the calling thread;
// null (the dialog's case) for none. Set before an upload starts and left alone while it runs.
typedef void (*PortTap)(bool written, unsigned char value);
extern PortTap g_pPortTap;

// The image of the running upload (padded to whole blocks), or null.
extern unsigned char* g_pImage;

#ifdef _WIN32
extern HINSTANCE g_hInst;
// The dialog: owner of every message box and parent of every control.
extern HWND g_hDlg;
// The running upload worker, or INVALID_HANDLE_VALUE (not null) when none runs.
extern HANDLE g_hWorker;
#endif
