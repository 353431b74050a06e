// What the Stop button does: the stopping side of the stop handshake (common/state.h).
#pragma once

// Dialog thread only, while g_hWorker is a running worker.
void StopUpload();
