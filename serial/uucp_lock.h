// UUCP lock files (/run/lock/LCK..ttyUSB0), by which minicom, picocom, cu and others say that they hold
// a port: a live process's lock means the port is busy, even for root, whom TIOCEXCL lets in. POSIX only.
#pragma once

#include <cstddef>
#include <string>

// The process that holds device by a lock file in lockDir (by the device's name as given, and as its
// link leads), or 0 when none does: no lock, a stale one (its process gone), or this process's own.
long UucpLockHolder(const std::string& device, const std::string& lockDir);

// The same in the system's lock folders: /run/lock, then /var/lock.
long UucpLockHolder(const std::string& device);

// The PID a lock file's bytes hold: ten ASCII digits padded with spaces and a newline, or (older
// programs) a binary int of four bytes; 0 when they hold none.
long LockFilePid(const char* bytes, size_t count);
