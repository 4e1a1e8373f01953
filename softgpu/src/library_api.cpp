// Libraries and kernels: a library is one CPU kernel module, loaded when the
// library is; its kernels are the module's functions, so a CUkernel is also
// the CUfunction of the one context and launches as one. Also the function
// and module queries: names, parameter layout, counts and enumeration.
#include <algorithm>
#include <memory>

#include "api_support.h"
#include "call_gate.h"
#include "handle_registry.h"
#include "module.h"

using namespace softgpu;

namespace {

// Ties a library handle to the module behind it. It holds a plain handle with no destructor of its
// own, so dropping a Library does not unload the module; cuLibraryUnload has to do that as a
// separate step.
struct Library {
  CUmodule module = nullptr;
};

// Built on the first call and never destroyed, so a library call made while static objects are
// torn down at exit still finds a working registry.
HandleRegistry<Library, CUlibrary>& libraries() {
  static auto* registry = new HandleRegistry<Library, CUlibrary>;  // reachable until the process ends
  return *registry;
}

// The module of a live library, or null.
CUmodule module_of(CUlibrary handle) {
  // Stays null when the handle is not registered, because the callback then never runs. Callers
  // read null as an invalid library handle.
  CUmodule module = nullptr;
  libraries().with(handle, [&](Library& library) { module = library.module; });
  return module;
}

// A null handle is answered here without asking the registry. Callers look the function up afresh
// on each call and do not keep the pointer.
Function* function_of(CUfunction handle) { return handle ? ModuleRegistry::instance().find_function(handle) : nullptr; }
CUfunction as_function(CUkernel kernel) { return reinterpret_cast<CUfunction>(kernel); }

// JIT options steer a compiler CPU modules never meet; library options
// (keeping the image, host tables) change nothing for them.
CUresult check_options(unsigned jit_count, const void* jit_options, const void* jit_values, unsigned library_count,
                       const void* library_options, const void* library_values) {
  // A count of zero makes its arrays irrelevant, so null is accepted for them; a count above zero
  // needs both the options and the values array. The entries themselves are never read, so unknown
  // options pass unnoticed.
  if ((jit_count > 0 && (!jit_options || !jit_values)) || (library_count > 0 && (!library_options || !library_values)))
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Takes the status of a load that has already been tried. On failure it passes that status on,
// registers nothing and leaves *library as it was.
CUresult load_library(CUlibrary* library, CUresult loaded, CUmodule module) {
  if (loaded) return loaded;
  *library = libraries().add(std::make_unique<Library>(Library{module}));
  return CUDA_SUCCESS;
}

// The byte offset and size of parameter `index` in the kernel's argument buffer.
CUresult param_info(CUfunction handle, std::size_t index, std::size_t* offset, std::size_t* size) {
  // The handle is judged before the index, so a bad handle is reported as such whatever the index
  // is.
  Function* function = function_of(handle);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  const VornKernelEntry& entry = *function->entry;
  // Either output may be null, but not both, since the call would then have nothing to report. The
  // index check also guarantees that the endless loop below reaches its break.
  if (index >= entry.param_count || (!offset && !size)) return CUDA_ERROR_INVALID_VALUE;
  // Walks the parameters in order, rounding the offset up to each one's alignment before adding
  // its size. With sizes 4, 8, 4 and alignments 4, 8, 4, index 1 goes from 0 to 4 and is rounded
  // up to 8, and index 2 lands on 16.
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    // An alignment of 0 is treated as 1, since the rounding below divides by it.
    const std::size_t align = std::max<std::size_t>(entry.params[i].align, 1);
    at = (at + align - 1) / align * align;
    // Leaves after the rounding but before the size is added, so the result is where the parameter
    // starts and includes the padding in front of it.
    if (i == index) break;
    at += entry.params[i].size;
  }
  if (offset) *offset = at;
  if (size) *size = entry.params[index].size;
  return CUDA_SUCCESS;
}

// Shared by the kernel and function queries. The name is handed out without a copy: it belongs to
// the kernel's entry, so the caller must not free it or use it once that entry is gone.
CUresult function_name(CUfunction handle, const char** name) {
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  Function* function = function_of(handle);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  *name = function->entry->name;
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult cuLibraryLoadData(CUlibrary* library, const void* code, CUjit_option* jitOptions, void** jitOptionsValues,
                           unsigned int numJitOptions, CUlibraryOption* libraryOptions, void** libraryOptionValues,
                           unsigned int numLibraryOptions) {
  SOFTGPU_ENTER();
  if (!library || !code) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_options(numJitOptions, jitOptions, jitOptionsValues, numLibraryOptions, libraryOptions,
                            libraryOptionValues));
  CUmodule module = nullptr;
  return load_library(library, load_module_data(code, module), module);
}

CUresult cuLibraryLoadFromFile(CUlibrary* library, const char* fileName, CUjit_option* jitOptions,
                               void** jitOptionsValues, unsigned int numJitOptions, CUlibraryOption* libraryOptions,
                               void** libraryOptionValues, unsigned int numLibraryOptions) {
  SOFTGPU_ENTER();
  if (!library || !fileName) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_options(numJitOptions, jitOptions, jitOptionsValues, numLibraryOptions, libraryOptions,
                            libraryOptionValues));
  CUmodule module = nullptr;
  return load_library(library, load_module_file(fileName, module), module);
}

CUresult cuLibraryUnload(CUlibrary library) {
  SOFTGPU_ENTER();
  // Taking the entry out first means a repeated unload of the same handle finds nothing and gets
  // an invalid handle error, so the module is unloaded just once through it. The handle is gone
  // even if the unload below reports an error.
  std::unique_ptr<Library> removed = libraries().remove(library);
  if (!removed) return CUDA_ERROR_INVALID_HANDLE;
  return ModuleRegistry::instance().unload(removed->module);
}

// The module still belongs to the library: once cuLibraryUnload has run, the handle given out here
// refers to an unloaded module.
CUresult cuLibraryGetModule(CUmodule* pMod, CUlibrary library) {
  SOFTGPU_ENTER();
  if (!pMod) return CUDA_ERROR_INVALID_VALUE;
  CUmodule module = module_of(library);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  *pMod = module;
  return CUDA_SUCCESS;
}

CUresult cuLibraryGetKernel(CUkernel* pKernel, CUlibrary library, const char* name) {
  SOFTGPU_ENTER();
  if (!pKernel || !name) return CUDA_ERROR_INVALID_VALUE;
  CUmodule module = module_of(library);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  // Looked up into a local, so *pKernel is written only when the name was found.
  CUfunction function = nullptr;
  SOFTGPU_TRY(ModuleRegistry::instance().get_function(module, name, function));
  *pKernel = reinterpret_cast<CUkernel>(function);
  return CUDA_SUCCESS;
}

CUresult cuLibraryGetKernelCount(unsigned int* count, CUlibrary lib) {
  SOFTGPU_ENTER();
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  CUmodule module = module_of(lib);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  return ModuleRegistry::instance().function_count(module, *count);
}

// A null array is accepted when numKernels is 0. The array can be filled as CUfunction because
// both handle types carry the same value here.
CUresult cuLibraryEnumerateKernels(CUkernel* kernels, unsigned int numKernels, CUlibrary lib) {
  SOFTGPU_ENTER();
  if (!kernels && numKernels > 0) return CUDA_ERROR_INVALID_VALUE;
  CUmodule module = module_of(lib);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  return ModuleRegistry::instance().enumerate_functions(module, reinterpret_cast<CUfunction*>(kernels), numKernels);
}

CUresult cuLibraryGetGlobal(CUdeviceptr* dptr, std::size_t* bytes, CUlibrary library, const char* name) {
  SOFTGPU_ENTER();
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  CUmodule module = module_of(library);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  // Both results go to locals first, so a failed lookup writes neither output, and a caller may
  // pass null for whichever it does not want.
  CUdeviceptr address = 0;
  std::size_t size = 0;
  SOFTGPU_TRY(ModuleRegistry::instance().get_global(module, name, address, size));
  if (dptr) *dptr = address;
  if (bytes) *bytes = size;
  return CUDA_SUCCESS;
}

// CPU modules hold no __managed__ variables.
CUresult cuLibraryGetManaged(CUdeviceptr* dptr, std::size_t* bytes, CUlibrary library, const char* name) {
  // dptr and bytes are never written. A live library gives "not found" for whatever name is asked,
  // so the library is looked up only to tell that answer from a bad handle.
  SOFTGPU_ENTER();
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  return module_of(library) ? CUDA_ERROR_NOT_FOUND : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuKernelGetFunction(CUfunction* pFunc, CUkernel kernel) {
  SOFTGPU_ENTER();
  // The other kernel queries here do not ask for a context; this one does, as it hands out a
  // function ready to launch in it.
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pFunc) return CUDA_ERROR_INVALID_VALUE;
  if (!function_of(as_function(kernel))) return CUDA_ERROR_INVALID_HANDLE;
  *pFunc = as_function(kernel);
  return CUDA_SUCCESS;
}

CUresult cuKernelGetLibrary(CUlibrary* pLib, CUkernel kernel) {
  SOFTGPU_ENTER();
  if (!pLib) return CUDA_ERROR_INVALID_VALUE;
  Function* function = function_of(as_function(kernel));
  // A function records its module but not its library, so the library is found by searching for
  // the one that holds the same module. A function whose module was loaded without a library
  // matches none and ends as an invalid handle.
  const auto module = reinterpret_cast<CUmodule>(function ? function->module : nullptr);
  CUlibrary library =
      function ? libraries().find_if([&](const Library& candidate) { return candidate.module == module; }) : nullptr;
  if (!library) return CUDA_ERROR_INVALID_HANDLE;
  *pLib = library;
  return CUDA_SUCCESS;
}

CUresult cuKernelGetAttribute(int* pi, CUfunction_attribute attrib, CUkernel kernel, CUdevice dev) {
  SOFTGPU_ENTER();
  // There is one device, ordinal 0. Other ordinals are refused before the kernel is looked at; pi
  // and the kernel go on unchecked to the function call, whose result is returned as it is.
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  return cuFuncGetAttribute(pi, attrib, as_function(kernel));
}

CUresult cuKernelSetAttribute(CUfunction_attribute attrib, int val, CUkernel kernel, CUdevice dev) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  return cuFuncSetAttribute(as_function(kernel), attrib, val);
}

CUresult cuKernelSetCacheConfig(CUkernel kernel, CUfunc_cache config, CUdevice dev) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  return cuFuncSetCacheConfig(as_function(kernel), config);
}

CUresult cuKernelGetName(const char** name, CUkernel hfunc) {
  SOFTGPU_ENTER();
  return function_name(as_function(hfunc), name);
}

CUresult cuKernelGetParamInfo(CUkernel kernel, std::size_t paramIndex, std::size_t* paramOffset,
                              std::size_t* paramSize) {
  SOFTGPU_ENTER();
  return param_info(as_function(kernel), paramIndex, paramOffset, paramSize);
}

CUresult cuFuncGetName(const char** name, CUfunction hfunc) {
  SOFTGPU_ENTER();
  return function_name(hfunc, name);
}

CUresult cuFuncGetParamInfo(CUfunction func, std::size_t paramIndex, std::size_t* paramOffset, std::size_t* paramSize) {
  SOFTGPU_ENTER();
  return param_info(func, paramIndex, paramOffset, paramSize);
}

// For a kernel from a library this gives the same module as cuLibraryGetModule, since both name
// the module that was loaded for it.
CUresult cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
  SOFTGPU_ENTER();
  if (!hmod) return CUDA_ERROR_INVALID_VALUE;
  Function* function = function_of(hfunc);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  *hmod = reinterpret_cast<CUmodule>(function->module);
  return CUDA_SUCCESS;
}

// Modules load eagerly: every function is loaded with its module.
CUresult cuFuncIsLoaded(CUfunctionLoadingState* state, CUfunction function) {
  SOFTGPU_ENTER();
  constexpr CUfunctionLoadingState kLoaded = 1;
  if (!state) return CUDA_ERROR_INVALID_VALUE;
  if (!function_of(function)) return CUDA_ERROR_INVALID_HANDLE;
  *state = kLoaded;
  return CUDA_SUCCESS;
}

// There is nothing left to load, so the call only checks that the handle is a live function, and
// repeating it has no effect.
CUresult cuFuncLoad(CUfunction function) {
  SOFTGPU_ENTER();
  return function_of(function) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// The answer is the same for the whole process and needs neither a module nor a context.
CUresult cuModuleGetLoadingMode(CUmoduleLoadingMode* mode) {
  SOFTGPU_ENTER();
  constexpr CUmoduleLoadingMode kEagerLoading = 1;
  if (!mode) return CUDA_ERROR_INVALID_VALUE;
  *mode = kEagerLoading;
  return CUDA_SUCCESS;
}

// The module handle goes straight to the registry, whose status is returned; the library version
// first has to turn its handle into a module.
CUresult cuModuleGetFunctionCount(unsigned int* count, CUmodule mod) {
  SOFTGPU_ENTER();
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  return ModuleRegistry::instance().function_count(mod, *count);
}

CUresult cuModuleEnumerateFunctions(CUfunction* functions, unsigned int numFunctions, CUmodule mod) {
  SOFTGPU_ENTER();
  if (!functions && numFunctions > 0) return CUDA_ERROR_INVALID_VALUE;
  return ModuleRegistry::instance().enumerate_functions(mod, functions, numFunctions);
}

}  // extern "C"
