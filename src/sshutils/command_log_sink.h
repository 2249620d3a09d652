#pragma once

#include <string>

namespace tarvex {

// Where a scheduler connection hands the output of each finished command.
// Called on the connection's read loop thread; the sink outlives the
// connection and must be safe against calls from several read loops at once.
class CommandLogSink {
  public:
    virtual ~CommandLogSink() = default;
    virtual void command_finished(const std::string& result) = 0;
};

}  // namespace tarvex
