// vorn-kcc: compiles CUDA C++ sources into a CPU kernel module for the
// software GPU, the way the vendor's compiler makes PTX:
//
//   1. clang's CUDA device compilation of each source to device IR (nvptx64),
//      with the device built-ins of device_builtins.h and no toolkit header;
//   2. the sources' IR linked into one module;
//   3. opt: the kernel metering (--meter) and the extra passes
//      (--pass-plugin/--passes: they see target-independent device IR, before
//      any lowering), then the kernel lowering to CPU IR, then the
//      optimisation pipeline of the -O level (unrolling more than its own);
//   4. code generation for this machine's CPU and a link into MODULE.so;
//   5. with --ptx, the same linked device IR through the same metering and
//      passes, the PTX commit, the math calls resolved (libdevice linked
//      where the toolkit has it) and llc: PTX for sm_80 and later. With
//      --ptx and no -o, only the PTX is written.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The child tools get this process's own environment; run() hands it to posix_spawn unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage: vorn-kcc [options] -o MODULE.so FILE.cu...
       vorn-kcc [options] -o PROGRAM FILE.cu...
       vorn-kcc [options] --ptx=FILE.ptx FILE.cu...

Compiles CUDA C++ sources (kernels, __device__ functions and variables), and
PTX files (FILE.ptx: the PTX a GPU runs, as the vendor's or LLVM's compilers
write it), into a
CPU kernel module that the software GPU loads with cuModuleLoad or
cuModuleLoadData. No project header is needed: every __global__ function is
found by cuModuleGetFunction under the name the vendor's driver uses (the plain
name of an extern "C" kernel, the mangled name otherwise), every __device__ or
__constant__ variable by cuModuleGetGlobal. All sources form one module.

With an output that does not end in .so (and no -c), vorn-kcc builds a
program instead: the sources' host code too, with the module embedded and
registered as the vendor's compiler does, linked against our runtime library
(libcudart.so.13), so a CUDA program with <<<>>> launches runs on the
software GPU as it is.

options:
  -o FILE            the module to write (required unless --ptx is given)
  -c                 write the module's object file instead, to be linked
                     into a shared object by the caller's build (with -lm)
  --depfile=FILE     write the headers the sources include, as a make rule
  -O0 -O1 -O2 -O3    optimisation level (default -O2)
  -I DIR, -IDIR      add an include directory
  -D NAME[=VALUE]    define a macro (also -DNAME[=VALUE]); -U NAME undefines one
  -std=c++17|c++20   language standard (default c++17)
  -g                 debug information
  -ffp-contract=off|on|fast
                     fusing of multiplies and adds into fused multiply-adds:
                     never (off, the default: every x86-64 CPU then computes
                     the same bits), within one expression (on), across
                     expressions (fast); fmaf() always fuses
  -march=CPU         CPU to generate code for (default native: this machine)
  --meter[=SEED]     meter the kernels: every thread charges device fuel and
                     a signature per basic block, added to the module's
                     device_fuel_total and device_fuel_signature (SEED: the
                     build seed of the block constants, decimal or 0x hex)
  --check            a checked module: every access to global, shared and
                     local memory is checked against the live allocations,
                     the block's shared memory and the thread's stack, and
                     shared memory is watched for races and barriers for
                     threads that miss them; reports name the source line
                     (line tables are compiled in). The PTX is not checked
  --ptx=FILE         also write the module as PTX (sm_80, PTX ISA 7.2), from
                     the same device IR, metered alike with --meter; without
                     -o, only the PTX
  --cuda-path=DIR    the toolkit whose nvvm/libdevice/libdevice.10.bc resolves
                     the PTX's math calls (expf, sinf, ...); default
                     /usr/local/cuda where it has one. Without a libdevice
                     such calls stay external and are reported
  --pass-plugin=FILE load an LLVM 14 pass plug-in into the IR pipeline
  --passes=PIPELINE  passes (of the plug-ins or of LLVM) to run on the linked
                     device IR before it is lowered to CPU code
  --keep=DIR         keep the intermediate files (device IR, lowered IR) in DIR
  -v                 print the commands run
  -V, --version      the version of vorn-kcc and the clang it runs
  --help             this text

Device code sees __CUDACC__, __CUDA_ARCH__ (860) and __VORN_DEVICE__.

exit status: 0 the module was written; 1 a compilation step failed (the tool
said why); 2 a usage error (unknown option, missing value, input or output).
)";

// Usage errors end with status 2, as the host's do; failures of a step, 1.
constexpr int kUsageError = 2;
constexpr int kStepFailed = 1;

struct Options {
  std::string output;
  std::vector<std::string> sources;
  std::vector<std::string> frontend;  // -I, -D, -U, -std, -g
  std::string level = "2";
  std::string cpu = "native";
  std::vector<std::string> plugins;
  std::string passes;
  std::optional<std::string> meter_seed;  // --meter
  std::string ptx;
  std::string keep;
  std::string depfile;
  std::string cuda_path = "/usr/local/cuda";
  bool object_only = false;
  bool verbose = false;
  bool check = false;  // --check
};

// The private work folder while there is one (WorkFolder below): every way
// out of the compiler removes it, a failed step's included.
fs::path* work_folder_to_remove = nullptr;

[[noreturn]] void leave(int status) {
  if (work_folder_to_remove) {
    std::error_code ignored;
    fs::remove_all(*work_folder_to_remove, ignored);
  }
  std::exit(status);
}

[[noreturn]] void fail(const std::string& message, int status = kStepFailed) {
  std::fprintf(stderr, "vorn-kcc: %s\n", message.c_str());
  leave(status);
}
[[noreturn]] void usage_error(const std::string& message) { fail(message, kUsageError); }

Options parse(int argc, char** argv) {
  Options options;
  auto value_of = [&](int& i, const std::string& flag) -> std::string {
    std::string arg = argv[i];
    if (arg.size() > flag.size()) return arg.substr(flag.size());
    if (i + 1 >= argc) usage_error("missing value after " + flag + " (see --help)");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto starts = [&](const char* prefix) { return arg.rfind(prefix, 0) == 0; };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kUsageError);
    } else if (arg == "-V" || arg == "--version") {
      std::printf("vorn-kcc %s (runs %s)\n", VORN_KCC_VERSION, VORN_KCC_CLANG);
      std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kUsageError);
    } else if (starts("-o")) {
      options.output = value_of(i, "-o");
    } else if (arg == "-O0" || arg == "-O1" || arg == "-O2" || arg == "-O3") {
      options.level = arg.substr(2);
    } else if (starts("-I")) {
      options.frontend.push_back("-I" + value_of(i, "-I"));
    } else if (starts("-D")) {
      options.frontend.push_back("-D" + value_of(i, "-D"));
    } else if (starts("-U")) {
      options.frontend.push_back("-U" + value_of(i, "-U"));
    } else if (arg == "-std=c++17" || arg == "-std=c++20") {
      options.frontend.push_back(arg);
    } else if (arg == "-g" || arg == "-ffp-contract=on" || arg == "-ffp-contract=fast" || arg == "-ffp-contract=off") {
      options.frontend.push_back(arg);
    } else if (starts("-march=")) {
      options.cpu = arg.substr(7);
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--meter") {
      options.meter_seed = "";
    } else if (starts("--meter=")) {
      options.meter_seed = arg.substr(8);
    } else if (starts("--ptx=")) {
      options.ptx = arg.substr(6);
    } else if (starts("--cuda-path=")) {
      options.cuda_path = arg.substr(12);
    } else if (starts("--pass-plugin=")) {
      options.plugins.push_back(arg.substr(14));
    } else if (starts("--passes=")) {
      options.passes = arg.substr(9);
    } else if (starts("--keep=")) {
      options.keep = arg.substr(7);
    } else if (arg == "-c") {
      options.object_only = true;
    } else if (starts("--depfile=")) {
      options.depfile = arg.substr(10);
    } else if (arg == "-v") {
      options.verbose = true;
    } else if (starts("-")) {
      usage_error("unknown option " + arg + " (see --help)");
    } else {
      options.sources.push_back(arg);
    }
  }
  if (options.output.empty() && options.ptx.empty())
    usage_error("no output given (-o MODULE.so or --ptx=FILE; see --help)");
  if (options.sources.empty()) usage_error("no input files (see --help)");
  return options;
}

void run(const std::vector<std::string>& command, bool verbose) {
  if (verbose) {
    for (const std::string& part : command) std::fprintf(stderr, "%s ", part.c_str());
    std::fprintf(stderr, "\n");
  }
  std::vector<char*> args;
  for (const std::string& part : command) args.push_back(const_cast<char*>(part.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  if (const int error = posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ); error != 0)
    fail("cannot run " + command[0] + ": " + std::strerror(error));
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) leave(kStepFailed);  // the tool said why
}

// A private folder for the intermediate files, removed at exit unless kept.
struct WorkFolder {
  fs::path path;
  bool keep;
  explicit WorkFolder(const std::string& kept) : keep(!kept.empty()) {
    if (keep) {
      path = kept;
      fs::create_directories(path);
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "vorn-kcc-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("cannot make a temporary folder");
    path = pattern;
    work_folder_to_remove = &path;
  }
  ~WorkFolder() {
    work_folder_to_remove = nullptr;
    std::error_code ignored;
    if (!keep) fs::remove_all(path, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
};

// One make rule for the output from the rules clang wrote for each source.
void write_depfile(const Options& options, const std::vector<std::string>& device_ir) {
  // Each entry of device_ir has a rule beside it at the same path plus ".d", as the -MF flag in
  // main arranges. For example, "source0.bc: a.cu b.h" contributes "a.cu b.h", and the written
  // rule reads "MODULE.so:" followed by those names on a continued line.
  std::string deps;
  for (const std::string& ir : device_ir) {
    std::FILE* in = std::fopen((ir + ".d").c_str(), "r");
    if (!in) fail("cannot read the dependencies of " + ir);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
    // Drop the target ("out.bc:") and keep the rest, line continuations included.
    const std::size_t colon = text.find(": ");
    // Text without a target and a colon adds no dependencies.
    if (colon == std::string::npos) continue;
    std::string rest = text.substr(colon + 2);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
    // Starts each source's list on a new continued line. The trailing newlines were stripped above
    // because one left inside would end the make rule early.
    deps += " \\\n " + rest;
  }
  std::FILE* out = std::fopen(options.depfile.c_str(), "w");
  if (!out) fail("cannot write " + options.depfile);
  // The rule names the module when one is written, and the PTX file only in a run without -o.
  const std::string& target = options.output.empty() ? options.ptx : options.output;
  std::fprintf(out, "%s:%s\n", target.c_str(), deps.c_str());
  std::fclose(out);
}

}  // namespace

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string beside_executable(const char* relative, const char* build_path);

// The host side of a program: clang's CUDA host compilation of each source,
// with the module as the image its registration code embeds, and the new
// launch interface (__cudaPushCallConfiguration, cudaLaunchKernel); then a
// link against our runtime library, found again at run time beside the
// software GPU by the program's run path.
void build_program(const Options& options, const fs::path& work, const std::string& module, const std::string& builtins,
                   const std::string& headers) {
  const std::string runtime = beside_executable("../lib/vorn/runtime", VORN_KCC_RUNTIME_DIR);
  const std::string driver = beside_executable("../lib/vorn/softgpu", VORN_KCC_DRIVER_DIR);
  std::vector<std::string> objects;
  for (std::size_t i = 0; i < options.sources.size(); ++i) {
    const std::string object = (work / ("host" + std::to_string(i) + ".o")).string();
    std::vector<std::string> command{VORN_KCC_CLANG,
                                     "-x",
                                     "cuda",
                                     "--cuda-host-only",
                                     "-nocudainc",
                                     "-nocudalib",
                                     "--cuda-gpu-arch=sm_86",
                                     "--cuda-path=" + work.string(),
                                     "-Wno-unknown-cuda-version",
                                     "-Xclang",
                                     "-target-sdk-version=11.5",
                                     "-Xclang",
                                     "-fcuda-include-gpubinary",
                                     "-Xclang",
                                     module,
                                     "-std=c++17",
                                     "-I",
                                     headers,
                                     "-include",
                                     builtins,
                                     "-O" + options.level,
                                     "-c"};
    command.insert(command.end(), options.frontend.begin(), options.frontend.end());
    if (*VORN_KCC_SANITIZE) command.push_back(VORN_KCC_SANITIZE);
    command.insert(command.end(), {"-o", object, options.sources[i]});
    run(command, options.verbose);
    objects.push_back(object);
  }
  std::vector<std::string> link{VORN_KCC_CLANG_CXX, "-o", options.output};
  link.insert(link.end(), objects.begin(), objects.end());
  link.insert(link.end(), {"-L" + runtime, "-l:libcudart.so.13", "-Wl,-rpath," + runtime, "-Wl,-rpath," + driver,
                           "-lpthread", "-lm"});
  if (*VORN_KCC_SANITIZE) link.push_back(VORN_KCC_SANITIZE);
  run(link, options.verbose);
}

// An installed vorn-kcc (bin/) finds the lowering and the built-ins in its
// prefix, so the prefix can be moved; in the build tree it uses the paths of
// the build.
std::string beside_executable(const char* relative, const char* build_path) {
  std::error_code error;
  // The link resolves to the real binary, so starting the tool through a symbolic link still leads
  // to its own prefix. With /opt/v/bin/vorn-kcc, "../lib/vorn/X.so" becomes /opt/v/lib/vorn/X.so
  // once normalised. If the link cannot be read or that file does not exist, the build path is
  // returned without a check.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path installed = executable.parent_path() / relative;
    if (fs::exists(installed, error)) return installed.lexically_normal().string();
  }
  return build_path;
}

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string lowering = beside_executable("../lib/vorn/VornKernelLowering.so", VORN_KCC_LOWERING);
  const std::string builtins = beside_executable("../share/vorn/softgpu/kcc/device_builtins.h", VORN_KCC_BUILTINS);
  const std::string headers = beside_executable("../share/vorn/softgpu/include/cuda_headers", VORN_KCC_HEADERS);
  const std::string metering = beside_executable("../lib/vorn/VornKernelMeteringPass.so", VORN_KCC_KERNEL_METERING);
  WorkFolder work(options.keep);

  const std::string ptx_translate = beside_executable("vorn-ptx-translate", VORN_KCC_PTX_TRANSLATE);
  const std::string ptx_support = beside_executable("../lib/vorn/ptx_support.bc", VORN_KCC_PTX_SUPPORT);
  std::vector<std::string> device_ir, compiled_ir;  // compiled: from CUDA C++
  bool any_ptx = false;
  for (std::size_t i = 0; i < options.sources.size(); ++i) {
    const std::string out = (work.path / ("source" + std::to_string(i) + ".bc")).string();
    if (fs::path(options.sources[i]).extension() == ".ptx") {
      // PTX comes in as the device IR it stands for.
      run({ptx_translate, options.sources[i], "-o", out}, options.verbose);
      device_ir.push_back(out);
      any_ptx = true;
      continue;
    }
    std::vector<std::string> command{VORN_KCC_CLANG, "-x", "cuda", "--cuda-device-only", "-nocudainc", "-nocudalib",
                                     "--cuda-gpu-arch=sm_86", "--cuda-path=" + work.path.string(),
                                     "-Wno-unknown-cuda-version", "-Xclang", "-target-feature", "-Xclang", "+ptx72",
                                     "-fdeclspec", "-std=c++17", "-ffp-contract=off",
                                     // Lanes of a warp leave values unset that others then read
                                     // through a shuffle, as the vendor's compiler allows.
                                     "-Xclang", "-disable-noundef-analysis",
                                     // PTX assembly has no CPU form: refused at its source line.
                                     "-fno-gnu-inline-asm",
                                     // Our CUDA headers, ahead of any -I folder (a toolkit's included).
                                     "-I", headers, "-include", builtins, "-O" + options.level, "-emit-llvm", "-c"};
    command.insert(command.end(), options.frontend.begin(), options.frontend.end());
    // The checker's reports name source lines.
    if (options.check) command.push_back("-gline-tables-only");
    if (!options.depfile.empty()) command.insert(command.end(), {"-MD", "-MF", out + ".d"});
    command.insert(command.end(), {"-o", out, options.sources[i]});
    run(command, options.verbose);
    device_ir.push_back(out);
    compiled_ir.push_back(out);
  }

  if (!options.depfile.empty()) write_depfile(options, compiled_ir);

  const std::string linked = (work.path / "device.bc").string();
  std::vector<std::string> link{VORN_KCC_LLVM_LINK, "-o", linked};
  link.insert(link.end(), device_ir.begin(), device_ir.end());
  if (any_ptx) link.push_back(ptx_support);
  run(link, options.verbose);

  // The passes that see target-independent device IR: the metering first, so
  // that the CPU module and the PTX carry the same charges.
  std::vector<std::string> plugins = options.plugins;
  if (options.meter_seed || !options.ptx.empty()) plugins.insert(plugins.begin(), metering);
  std::string device_passes;
  if (options.meter_seed)
    device_passes =
        options.meter_seed->empty() ? "vorn-kernel-metering" : "vorn-kernel-metering<seed=" + *options.meter_seed + ">";
  if (!options.passes.empty()) device_passes += (device_passes.empty() ? "" : ",") + options.passes;
  auto opt = [&](const std::string& pipeline, const std::string& in, const std::string& out,
                 const std::vector<std::string>& flags = {}) {
    std::vector<std::string> command{VORN_KCC_OPT, "-load-pass-plugin", lowering};
    for (const std::string& plugin : plugins) command.insert(command.end(), {"-load-pass-plugin", plugin});
    command.insert(command.end(), flags.begin(), flags.end());
    command.insert(command.end(), {"-passes=" + pipeline, "-o", out, in});
    run(command, options.verbose);
  };
  // One instrumented form for both targets.
  std::string device = linked;
  if (!device_passes.empty()) {
    device = (work.path / "device.passes.bc").string();
    opt(device_passes, linked, device);
  }

  if (!options.ptx.empty()) {
    const std::string ptx_ir = (work.path / "ptx.bc").string();
    const fs::path libdevice = fs::path(options.cuda_path) / "nvvm/libdevice/libdevice.10.bc";
    std::error_code ignored;
    const std::string math = fs::exists(libdevice, ignored)
                                 ? "vorn-kernel-ptx-math<libdevice=" + libdevice.string() + ">"
                                 : "vorn-kernel-ptx-math";
    opt("vorn-kernel-commit<warp>," + math, device, ptx_ir);
    run({VORN_KCC_LLC, "-O" + options.level, "-march=nvptx64", "-mcpu=sm_80", "-mattr=+ptx72", "-o", options.ptx,
         ptx_ir},
        options.verbose);
  }
  if (options.output.empty()) return 0;

  // A program: the module goes into the work folder and is embedded in the host code.
  const bool program = !options.object_only && !ends_with(options.output, ".so");
  const std::string module = program ? (work.path / "module.so").string() : options.output;

  const std::string lowered = (work.path / "lowered.bc").string();
  // A thread's small arrays (a tile of accumulators) indexed by short loops
  // live in registers once those loops are unrolled: twice the threshold of
  // -O3, which gave up on an 8 x 8 tile.
  std::vector<std::string> cpu_flags;
  if (options.level != "0") cpu_flags.push_back("-unroll-threshold=600");
  opt(std::string(options.check ? "vorn-kernel-check," : "") + "vorn-kernel-lowering,default<O" + options.level + ">",
      device, lowered, cpu_flags);

  const std::string object = options.object_only ? options.output : (work.path / "module.o").string();
  run({VORN_KCC_CLANG, "-c", "-fPIC", "-O" + options.level, "-march=" + options.cpu,
       "-Wno-unused-command-line-argument", "-o", object, lowered},
      options.verbose);
  if (!options.object_only) run({VORN_KCC_CLANG, "-shared", "-fPIC", "-o", module, object, "-lm"}, options.verbose);
  if (program) build_program(options, work.path, module, builtins, headers);
  return 0;
}
