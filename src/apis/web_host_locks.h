#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tarvex {

// The process-wide lock that orders the writes to one web host's files (its
// credentials and team files), named by the web host's `tbh`. A holder keeps
// it across the SFTP requests of one read-change-write, so two saves to one
// web host never interleave; nothing else is locked while it is waited for.
// Any thread.
std::shared_ptr<std::mutex> web_host_write_mutex(const std::string& tbh);

}  // namespace tarvex
