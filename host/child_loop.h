#pragma once
// The host's one loop over its children: the streams it reads from them, as
// bytes arrive, and its own interrupt. A round's child (isolation.h) and a
// batch's workers (bench.h) are both watched through it.
//
// When the wait itself fails, every child still in the loop is ended and
// reaped before the error returns, so no caller goes on with children it no
// longer watches, and none is left behind unreaped.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error_object.h"
#include "host/child_process.h"

namespace vorn::host {

class ChildLoop {
 public:
  // What a stream delivers: its bytes as they arrive, an empty view at its end.
  using OnBytes = std::function<void(std::string_view bytes)>;

  // How a child is ended when the loop must end it.
  struct Ending {
    int signal = SIGKILL;
    bool whole_group = false;  // the child leads a process group: signal all of it
  };

  ChildLoop() = default;
  ChildLoop(const ChildLoop&) = delete;
  ChildLoop& operator=(const ChildLoop&) = delete;
  // Children still in the loop are ended and reaped.
  ~ChildLoop() { end_all(); }

  void add_child(pid_t pid, Ending ending);
  // Reads `stream` until its end, then closes it.
  void add_stream(UniqueFd stream, OnBytes on_bytes);
  bool streams_open() const { return !streams_.empty(); }

  struct Wait {
    int timeout_ms = -1;    // -1: until something arrives
    int also = -1;          // a descriptor that wakes the wait without being read (a child's end), -1: none
    bool interrupt = true;  // the host's interrupt wakes the wait
  };
  // Waits for a stream, `also` or the interrupt. Returns how many
  // descriptors are ready (0: the time passed, or a signal woke the wait).
  // Errors: the wait failed; every child was then ended and reaped.
  Outcome<std::size_t> wait(const Wait& how);
  // Reads what arrived on the streams the last wait found ready, at most a
  // buffer each, and hands it to their handlers.
  void read_ready();
  // Reads what is waiting on every stream, at most `limit` bytes each,
  // without waiting.
  void sweep(std::size_t limit);

  // Waits for `pid`, one of the loop's children, and reaps it. Errors: the
  // system refused.
  Outcome<WaitStatus> reap(pid_t pid);
  // Ends and reaps every child still in the loop: each gets its ending's
  // signal first, then each is reaped.
  void end_all();

 private:
  struct Stream {
    UniqueFd fd;
    OnBytes on_bytes;
    bool ready = false;
  };
  struct Child {
    pid_t pid;
    Ending ending;
  };
  // Reads one buffer of `stream`: -1 for nothing, 0 at its end, else the bytes taken.
  long read_once(Stream& stream);
  void forget_ended_streams();

  std::vector<Stream> streams_;
  std::vector<Child> children_;
};

}  // namespace vorn::host
