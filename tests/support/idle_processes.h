#pragma once

#include <sys/types.h>

#include <vector>

namespace tarvex::test {

// `count` idle processes on this machine (`sleep` children of the test
// process), so that a server reached on loopback lists as many processes as a
// busy host: a status listing that walks every process then takes as long as
// it does there. The constructor returns once all of them run; the destructor
// kills and reaps each one.
//
// They are spawned, not forked: a fork would copy the page tables of the whole
// test process (huge under the sanitizers) once for each of them.
//
// Threads: construct and destroy on one thread.
class IdleProcesses {
  public:
    explicit IdleProcesses(int count);
    ~IdleProcesses();

    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;

    int count() const { return static_cast<int>(pids_.size()); }

  private:
    void stop();

    std::vector<pid_t> pids_;
};

}  // namespace tarvex::test
