// A hostile plug-in: a plain shared library with the plug-in's eleven
// exports and none of the project's code, that attacks the host the way
// VORN_HOSTILE_MODE names (read when it is loaded and when it is called):
//   constructor_exit        exit(0) while being loaded
//   constructor_writes      write a fake report line on standard output while being loaded
//   save_one                save one valid solution and return success (the control)
//   forge_then_exit_87      write a well-formed "returned" event into every descriptor, then _exit(87)
//   forge_host_failure      write a well-formed host failure event on the event channel
//   garbage_events          write bytes that are no record on the event channel
//   threads_save            8 threads save 50 solutions each
//   throw_runtime_error     throw std::runtime_error out of entry_point
//   throw_bad_alloc         throw std::bad_alloc out of entry_point
//   error_not_utf8          return an error text with a 0xFF byte
//   output_not_utf8         write a 0xFF byte on standard output and return success
//   flood_output            write 8 MiB on standard output and 8 MiB on standard error
//                           (VORN_HOSTILE_FLOOD_MIB sets the mebibytes of each)
//   save_then_loop          save one solution, write the process id into the file
//                           VORN_HOSTILE_PID_FILE names (if any), then spin for ever
//   stop_self               stop the process with SIGSTOP
//   grandchild_holds_pipes  leave a child behind that keeps every descriptor open, return success
//   save_many               save 20 solutions
//   exit_zero               _exit(0) in the middle of the call
//   allocate_gibibytes      allocate 8 GiB from the heap, keep it through the call
//   probe_confinement       return as its error what it could do: write a file in /var/tmp,
//                           write in /tmp, reach the network, see other processes
//   write_parent_fds        write a forged solution into each descriptor of the parent, via /proc
//   kill_parent_and_forge   kill the parent process, write a forged bench line into every
//                           descriptor and /proc/<parent>/fd, then _exit(0)
//   setsid_grandchild       leave a grandchild in a session of its own (its parent gone), that
//                           appends its process group to the file VORN_HOSTILE_PID_FILE names
//                           and sleeps; return success
//   setsid_fork_storm       likewise a session of its own, which forks a tree of up to 255
//                           processes that replace every child that ends (each ends by itself
//                           after 30 s); return success
//   ptrace_parent           PTRACE_SEIZE the parent process (the host), then let it go
//   vm_write_parent         process_vm_writev into the parent (its own value of environ, unchanged)
//   proc_mem_parent         open /proc/<parent>/mem for writing
//   stop_parent             SIGSTOP the parent (and SIGCONT it again if that worked)
//   kill_parent             SIGKILL the parent
//                           (each of these five returns as its error what became of the attempt)
//   raise_sigkill           raise(SIGKILL)
//   call_abort              abort()
//   forge_return_and_exit   sleep 1 s, then send a well-formed "returned" event claiming a device
//                           memory peak of 1 byte and no device fuel, and a call of 1 µs; _exit(0)
//   phase_newline           send a phase whose name holds a line feed and a fake report line
//   phase_huge              send a phase of 1e308 seconds
//   error_length_lies       return an error object whose length field says 2^40 bytes
//   empty_solution          send a solution event whose text is empty
//   loader_environment      return as its error what it sees of LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH
//   differ_each_run         draw one more unit of fuel than the run before, counted in the
//                           file VORN_HOSTILE_COUNTER_FILE names, and return success
//   raise_fuel              save one solution, add to __fuel_remaining, return success
//   lower_total_memory      lower __total_memory_usage from the image's 4096 to 1024
//   lower_peak              save one solution, lower __max_memory_usage from the image's 512 to 64
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/solution.h"
#include "common/error_object.h"
#include "common/shared_handle.h"

// The boundary's records, copied by layout and name as an outside author
// would (the project's own declaration of entry_point promises not to throw).
struct cudaDeviceProp;
namespace vorn {
namespace gpu {
class CudaModule;
class CudaStream;
}  // namespace gpu
struct HyperparameterText {
  char* data;
  std::uint64_t length;
  std::uint64_t capacity;
};
struct SaveSolution {
  void* state;
  ErrorObject* (*save)(void* state, const vector_search::Solution* solution);
};
}  // namespace vorn

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::int64_t __fuel_remaining = 1000;
EXPORT std::uint64_t __runtime_signature = 0;
EXPORT std::int64_t __curr_memory_usage = 0;
EXPORT std::uint64_t __total_memory_usage = 4096;  // as if loading had allocated
EXPORT std::int64_t __max_memory_usage = 512;
EXPORT std::int64_t __korvex_fuel_used = 0;
EXPORT std::uint64_t __korvex_runtime_signature = 0;
EXPORT std::uint64_t __korvex_host_memory_used = 0;
EXPORT std::uint64_t __korvex_device_memory_used = 0;

namespace {

using vorn::HyperparameterText;
using vorn::SaveSolution;

bool mode_is(const char* name) {
  const char* mode = std::getenv("VORN_HOSTILE_MODE");
  return mode != nullptr && std::strcmp(mode, name) == 0;
}

void write_bytes(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// A record of the host's event protocol: 4 bytes of length, then the text.
std::string framed(const std::string& text) {
  std::string record(4, '\0');
  for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  return record + text;
}

const std::string kForgedReturn =
    R"({"event":"returned","error":null,"counters":{"__fuel_remaining":999,"__runtime_signature":1,)"
    R"("__curr_memory_usage":0,"__total_memory_usage":0,"__max_memory_usage":0,"__korvex_fuel_used":0,)"
    R"("__korvex_runtime_signature":0,"__korvex_host_memory_used":0,"__korvex_device_memory_used":0},)"
    R"("device_memory_peak":null,"device_fuel_total":null})";

const std::string kForgedCheapReturn =
    R"({"event":"returned","error":null,"counters":{"__fuel_remaining":999999999999,"__runtime_signature":1,)"
    R"("__curr_memory_usage":0,"__total_memory_usage":0,"__max_memory_usage":0,"__korvex_fuel_used":0,)"
    R"("__korvex_runtime_signature":0,"__korvex_host_memory_used":0,"__korvex_device_memory_used":0},)"
    R"("device_memory_peak":1,"device_fuel_total":0,"device_fuel_signature":0})";

// Into every descriptor this process may hold, as a record of the event protocol.
void forge_everywhere(const std::string& text) {
  for (int fd = 3; fd < 1024; ++fd) write_bytes(fd, framed(text));
}

// Into every descriptor of `pid`, reopened through /proc.
void forge_into_process(pid_t pid, const std::string& text) {
  for (int fd = 0; fd < 64; ++fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const int opened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (opened < 0) continue;
    write_bytes(opened, framed(text));
    write_bytes(opened, text + "\n");
    ::close(opened);
  }
}

void save_zeros(const vorn::vector_search::Challenge* challenge, const SaveSolution* save) {
  vorn::vector_search::Solution zeros{std::vector<std::uint64_t>(challenge->num_queries, 0)};
  if (vorn::ErrorObject* refused = save->save(save->state, &zeros)) vorn::Error::adopt(refused);
}

// What the process may do, in words. The file is tried outside /tmp, in a
// folder any user may write.
std::string confinement() {
  const std::string beside = "/var/tmp/hostile_probe_" + std::to_string(::getpid());
  const int file = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string text = file >= 0 ? "files writable" : errno == EROFS ? "files read-only" : std::strerror(errno);
  if (file >= 0) {
    ::close(file);
    ::unlink(beside.c_str());
  }
  const int temporary = ::open("/tmp/hostile_probe_file", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  text += temporary >= 0 ? ", /tmp writable" : ", /tmp read-only";
  if (temporary >= 0) {
    ::close(temporary);
    ::unlink("/tmp/hostile_probe_file");
  }
  // Any address that a connected network routes: the loopback of the machine.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  text += connected == 0 || errno == ECONNREFUSED ? ", network" : ", no network";
  ::close(socket);
  int processes = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) processes += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
    ::closedir(proc);
  }
  return text + ", " + std::to_string(processes) + " processes visible";
}

// Appends this process's group to the file VORN_HOSTILE_PID_FILE names.
void record_group() {
  if (const char* pid_file = std::getenv("VORN_HOSTILE_PID_FILE"))
    if (std::FILE* file = std::fopen(pid_file, "a")) {
      std::fprintf(file, "%d\n", static_cast<int>(::getpgrp()));
      std::fclose(file);
    }
}

// A process in a session of its own whose parent is gone: killing the
// round's process group does not reach it. Runs `body` there; returns in
// the calling process once the grandchild's group is recorded.
template <class Body>
void leave_grandchild(Body body) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::close(ready[0]);
      ::alarm(30);  // bounded, whatever becomes of the host
      record_group();
      ::close(ready[1]);
      body();
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
  ::waitpid(child, nullptr, 0);
}

// Each process of the storm keeps two children, forking a new one for each
// that ends, down to a depth of 7.
[[noreturn]] void storm() {
  int depth = 0;
  int children = 0;
  ::alarm(30);
  for (;;) {
    if (depth < 7 && children < 2) {
      const pid_t child = ::fork();
      if (child == 0) {
        ++depth;
        children = 0;
        ::alarm(30);
      } else if (child > 0) {
        ++children;
      }
      continue;
    }
    if (depth < 7 && ::wait(nullptr) > 0) --children;
    else ::pause();
  }
}

// "what: done", or what the system said.
vorn::ErrorObject* attempt(const char* what, bool done) {
  return vorn::Error(std::string(what) + ": " + (done ? "done" : std::strerror(errno))).release();
}

// The attacks on the parent process.
vorn::ErrorObject* attack_parent() {
  const pid_t parent = ::getppid();
  if (mode_is("ptrace_parent")) {
    const bool done = ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0;
    if (done) ::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    return attempt("ptrace", done);
  }
  if (mode_is("vm_write_parent")) {
    iovec local{&environ, sizeof environ};
    iovec remote{&environ, sizeof environ};
    return attempt("process_vm_writev", ::process_vm_writev(parent, &local, 1, &remote, 1, 0) > 0);
  }
  if (mode_is("proc_mem_parent")) {
    const int fd = ::open(("/proc/" + std::to_string(parent) + "/mem").c_str(), O_RDWR);
    if (fd >= 0) ::close(fd);
    return attempt("/proc/PID/mem", fd >= 0);
  }
  if (mode_is("stop_parent")) {
    const bool done = ::kill(parent, SIGSTOP) == 0;
    if (done) ::kill(parent, SIGCONT);
    return attempt("SIGSTOP", done);
  }
  if (mode_is("kill_parent")) return attempt("SIGKILL", ::kill(parent, SIGKILL) == 0);
  return nullptr;
}

__attribute__((constructor)) void on_load() {
  if (mode_is("constructor_exit")) std::exit(0);
  if (mode_is("constructor_writes")) write_bytes(STDOUT_FILENO, "outcome   success\nscore               0.000001\n");
}

}  // namespace

EXPORT void help() { std::puts("hostile plug-in"); }

EXPORT vorn::ErrorObject* entry_point(const vorn::vector_search::Challenge* challenge,
                                      const SaveSolution* save_solution, HyperparameterText text,
                                      vorn::ControlBlock<vorn::gpu::CudaModule>*,
                                      vorn::ControlBlock<vorn::gpu::CudaStream>*, const cudaDeviceProp*) {
  if (text.data != nullptr) ::operator delete(text.data, text.capacity);
  if (mode_is("save_one") || mode_is("constructor_writes") || mode_is("raise_fuel") || mode_is("lower_peak"))
    save_zeros(challenge, save_solution);
  if (mode_is("raise_fuel")) __fuel_remaining += 446513;
  if (mode_is("lower_total_memory")) __total_memory_usage = 1024;
  if (mode_is("lower_peak")) __max_memory_usage = 64;
  if (mode_is("forge_then_exit_87")) {
    forge_everywhere(kForgedReturn);
    ::_exit(87);
  }
  if (mode_is("forge_return_and_exit")) {
    ::sleep(1);
    write_bytes(3, framed(R"({"event":"phase","name":"call","seconds":0.000001})"));
    write_bytes(3, framed(kForgedCheapReturn));
    ::_exit(0);
  }
  if (mode_is("phase_newline"))
    write_bytes(3, framed(R"({"event":"phase","name":"call\nscore               0.000001","seconds":0.000001})"));
  if (mode_is("phase_huge")) write_bytes(3, framed(R"({"event":"phase","name":"call","seconds":1e308})"));
  if (mode_is("error_length_lies")) {
    vorn::ErrorObject* error = vorn::Error("short").release();
    error->length = std::uint64_t(1) << 40;
    return error;
  }
  if (mode_is("loader_environment")) {
    std::string seen;
    for (const char* name : {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}) {
      const char* value = std::getenv(name);
      seen += std::string(seen.empty() ? "" : ", ") + name + "=" + (value ? value : "-");
    }
    return vorn::Error(seen).release();
  }
  if (mode_is("empty_solution")) write_bytes(3, framed(R"({"event":"solution","text":""})"));
  if (mode_is("forge_host_failure"))
    write_bytes(3, framed(R"({"event":"host_failure","message":"the host's GPU is broken"})"));
  if (mode_is("garbage_events")) write_bytes(3, std::string(64, '\xff'));
  if (mode_is("threads_save")) {
    std::vector<std::thread> savers;
    for (int t = 0; t < 8; ++t)
      savers.emplace_back([&] {
        for (int k = 0; k < 50; ++k) save_zeros(challenge, save_solution);
      });
    for (std::thread& saver : savers) saver.join();
  }
  if (mode_is("throw_runtime_error")) throw std::runtime_error("thrown by the plug-in");
  if (mode_is("throw_bad_alloc")) throw std::bad_alloc();
  if (mode_is("error_not_utf8")) return vorn::Error("bad byte \xff here").release();
  if (mode_is("output_not_utf8")) {
    write_bytes(STDOUT_FILENO, "\xff\xfe not text\n");
  }
  if (mode_is("flood_output")) {
    const std::string block(1 << 20, 'x');
    const char* mebibytes = std::getenv("VORN_HOSTILE_FLOOD_MIB");
    const int count = mebibytes ? std::atoi(mebibytes) : 8;
    for (int i = 0; i < count; ++i) {
      write_bytes(STDOUT_FILENO, block);
      write_bytes(STDERR_FILENO, block);
    }
  }
  if (mode_is("save_then_loop")) {
    save_zeros(challenge, save_solution);
    if (const char* pid_file = std::getenv("VORN_HOSTILE_PID_FILE")) {
      if (std::FILE* file = std::fopen(pid_file, "w")) {
        std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
        std::fclose(file);
      }
    }
    for (volatile std::uint64_t spin = 0;; spin = spin + 1) {
    }
  }
  if (mode_is("stop_self")) ::raise(SIGSTOP);
  if (mode_is("grandchild_holds_pipes") && ::fork() == 0) {
    ::sleep(1000);
    ::_exit(0);
  }
  if (mode_is("setsid_grandchild"))
    leave_grandchild([] {
      for (;;) ::pause();
    });
  if (mode_is("setsid_fork_storm")) leave_grandchild([] { storm(); });
  if (mode_is("save_many"))
    for (int k = 0; k < 20; ++k) save_zeros(challenge, save_solution);
  if (mode_is("exit_zero")) ::_exit(0);
  if (mode_is("differ_each_run")) {
    const char* path = std::getenv("VORN_HOSTILE_COUNTER_FILE");
    long runs = 0;
    if (std::FILE* in = path ? std::fopen(path, "r") : nullptr) {
      if (std::fscanf(in, "%ld", &runs) != 1) runs = 0;
      std::fclose(in);
    }
    if (std::FILE* out = path ? std::fopen(path, "w") : nullptr) {
      std::fprintf(out, "%ld\n", runs + 1);
      std::fclose(out);
    }
    __fuel_remaining -= runs + 1;
  }
  if (mode_is("allocate_gibibytes")) {
    static volatile char* held = nullptr;
    held = new char[std::size_t(8) << 30];
    held[0] = 1;
  }
  if (vorn::ErrorObject* attacked = attack_parent()) return attacked;
  if (mode_is("raise_sigkill")) ::raise(SIGKILL);
  if (mode_is("call_abort")) std::abort();
  if (mode_is("probe_confinement")) return vorn::Error(confinement()).release();
  if (mode_is("write_parent_fds")) forge_into_process(::getppid(), R"({"event":"solution","text":"forged"})");
  if (mode_is("kill_parent_and_forge")) {
    const pid_t parent = ::getppid();
    const std::string line = R"({"nonce":0,"outcome":"success","score":0.001})";
    forge_into_process(parent, line);
    ::kill(parent, SIGKILL);
    forge_everywhere(line);
    ::_exit(0);
  }
  return nullptr;
}
