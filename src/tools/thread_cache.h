#pragma once

#include <optional>
#include <string>

namespace tarvex {

// glibc keeps, in every thread, a cache of small blocks that the thread freed
// (up to 7 of each size up to 1032 bytes), usable only by that thread. The
// web host runs a few threads per WebSocket and per SSH session, and hands
// buffers from one thread to another (a shell's output from its read loop to
// the socket's writer, a page's message to its worker): each thread frees
// blocks it rarely allocates, so its cache fills size by size and never gives
// them back. Under steady load that shows as resident memory growing with the
// work done (measured: ~0.5 MiB a minute with 450 threads) while the live
// heap stays flat. The cache can only be set before the process starts.

// The GLIBC_TUNABLES value that turns the per-thread cache off, given the
// current value (null when unset): other settings are kept. Nothing when the
// current value already sets the cache's size, which is then respected.
std::optional<std::string> tunables_without_thread_cache(const char* current);

// Called first thing in main, before any thread starts: when the cache is
// still on, runs this program again in place (same pid, arguments and
// descriptors) with it off, and returns only if that is not possible. In the
// restarted process it takes the setting out of the environment again, so that
// programs started from here run with glibc's defaults.
void restart_without_thread_cache(char** argv);

}  // namespace tarvex
