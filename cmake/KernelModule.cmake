# vorn_add_kernel_module(<name> SOURCES <file.cu>... [OPTIONS <vorn-kcc option>...] [UNMETERED] [CHECKED])
#
# Builds CUDA C++ sources into a kernel module with vorn-kcc, for both
# targets (all sources form one module):
#  - the CPU module <name>.so that the software GPU loads with cuModuleLoad or
#    cuModuleLoadData;
#  - the PTX <name>.ptx (sm_80, PTX ISA 7.2) that a real GPU loads: the GPU
#    form of the sources (VORN_GPU_FORM_ON_CPU, kernels/kernel_form.h; a
#    source with one form compiles the same either way), its math calls
#    resolved with the toolkit's libdevice where there is one.
# CHECKED builds the checked CPU module only (vorn-kcc --check: accesses,
# barriers and shared-memory races checked as it runs), no PTX.
# Both are metered (vorn-kcc --meter with the build seed) unless UNMETERED is
# given: each PTX charges what a CPU module built from the same form with the
# same options charges on the software GPU. Where nvcc exists, the sources are
# also compiled by it to unmetered PTX (<name>.nvcc.ptx), for comparison only.
#
# Outputs, as target properties of <name> and as variables in the caller:
#   VORN_CPU_MODULE     / <name>_CPU_MODULE    path of the CPU module (a generator expression)
#   VORN_PTX_FILE       / <name>_PTX           path of the PTX for a GPU, metered unless UNMETERED
#   VORN_METERED_PTX    / <name>_METERED_PTX   the same path, empty when UNMETERED
#   VORN_NVCC_PTX       / <name>_NVCC_PTX      path of nvcc's unmetered PTX, empty without nvcc
# and the target <name>_ptx (part of the default build) that makes the PTX.
if(NOT DEFINED _vorn_softgpu_root)  # VornConfig.cmake sets the installed copy
  set(_vorn_softgpu_root ${CMAKE_CURRENT_LIST_DIR}/../softgpu)
endif()
# The kernel metering pass (kernel-metering-pass/), loaded into clang's CUDA
# device compilation.
if(NOT DEFINED VORN_KERNEL_METERING_PASS)  # VornConfig.cmake sets the installed one
  set(VORN_KERNEL_METERING_PASS_DIR ${CMAKE_BINARY_DIR}/kernel-metering-pass)
  set(VORN_KERNEL_METERING_PASS ${VORN_KERNEL_METERING_PASS_DIR}/VornKernelMeteringPass.so)
endif()
find_program(VORN_NVCC nvcc HINTS /usr/local/cuda/bin DOC "nvcc, for the unmetered PTX of kernel modules")
if(VORN_NVCC)
  message(STATUS "Kernel modules: unmetered PTX for comparison through ${VORN_NVCC}")
else()
  message(STATUS "Kernel modules: nvcc not found, no unmetered nvcc PTX (vorn-kcc writes the metered PTX)")
endif()

function(vorn_add_kernel_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "UNMETERED;CHECKED" "" "SOURCES;OPTIONS")
  set(_root ${_vorn_softgpu_root})
  set(_sources "")
  foreach(_source IN LISTS ARG_SOURCES)
    get_filename_component(_absolute ${_source} ABSOLUTE)
    list(APPEND _sources ${_absolute})
  endforeach()
  # vorn-kcc writes the module's object; the library links it (with the C math library).
  set(_object ${CMAKE_CURRENT_BINARY_DIR}/${name}.kernels.o)
  if(NOT DEFINED VORN_KCC)  # in the vorn tree
    set(_kcc vorn-kcc)
    set(_kcc_depends vorn-kcc vorn_kernel_lowering vorn_kernel_metering_pass)
  else()  # against an install: VornConfig.cmake names the installed compiler
    set(_kcc ${VORN_KCC})
    set(_kcc_depends ${VORN_KCC})
  endif()
  set(_metering "")
  if(NOT ARG_UNMETERED)
    set(_metering --meter=${VORN_SIGNATURE_SEED})
  endif()
  set(_check "")
  if(ARG_CHECKED)
    set(_check --check)
  endif()
  add_custom_command(OUTPUT ${_object}
    COMMAND ${_kcc} -c -O2 -I${_root}/include ${_metering} ${_check} ${ARG_OPTIONS} --depfile=${_object}.d -o ${_object}
            ${_sources}
    DEPENDS ${_kcc_depends} ${_sources} ${_root}/kcc/device_builtins.h
    DEPFILE ${_object}.d
    COMMENT "CPU kernel module ${name}"
    VERBATIM)
  set(_ptx ${CMAKE_CURRENT_BINARY_DIR}/${name}.ptx)
  if(ARG_CHECKED)
    set(_ptx "")
  else()
    add_custom_command(OUTPUT ${_ptx}
      COMMAND ${_kcc} -O2 -I${_root}/include ${_metering} -DVORN_GPU_FORM_ON_CPU ${ARG_OPTIONS} --depfile=${_ptx}.d
              --ptx=${_ptx} ${_sources}
      DEPENDS ${_kcc_depends} ${_sources} ${_root}/kcc/device_builtins.h
      DEPFILE ${_ptx}.d
      COMMENT "PTX of kernel module ${name}"
      VERBATIM)
    add_custom_target(${name}_ptx ALL DEPENDS ${_ptx})
  endif()
  set(_metered_ptx "")
  if(NOT ARG_UNMETERED AND NOT ARG_CHECKED)
    set(_metered_ptx ${_ptx})
  endif()
  add_library(${name} MODULE ${_object})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LINKER_LANGUAGE C
    VORN_CPU_MODULE "$<TARGET_FILE:${name}>"
    VORN_PTX_FILE "${_ptx}"
    VORN_METERED_PTX "${_metered_ptx}")
  target_link_libraries(${name} PRIVATE m)
  set(${name}_CPU_MODULE "$<TARGET_FILE:${name}>" PARENT_SCOPE)
  set(${name}_PTX "${_ptx}" PARENT_SCOPE)
  set(${name}_METERED_PTX "${_metered_ptx}" PARENT_SCOPE)

  set(_nvcc_ptx "")
  if(VORN_NVCC AND ARG_SOURCES AND NOT ARG_CHECKED)
    # One PTX module from all sources: a generated file that includes each.
    set(_all ${CMAKE_CURRENT_BINARY_DIR}/${name}_ptx_sources.cu)
    set(_content "")
    set(_headers "")  # the headers beside the sources, which they include
    foreach(_absolute IN LISTS _sources)
      string(APPEND _content "#include \"${_absolute}\"\n")
      get_filename_component(_folder ${_absolute} DIRECTORY)
      file(GLOB _beside CONFIGURE_DEPENDS ${_folder}/*.h ${_folder}/*.inc)
      list(APPEND _headers ${_beside})
    endforeach()
    file(GENERATE OUTPUT ${_all} CONTENT "${_content}")
    set(_nvcc_ptx ${CMAKE_CURRENT_BINARY_DIR}/${name}.nvcc.ptx)
    set(_nvcc_options ${ARG_OPTIONS})  # the include folders and macros, which nvcc reads alike
    list(FILTER _nvcc_options INCLUDE REGEX "^-[IDU]")
    add_custom_command(OUTPUT ${_nvcc_ptx}
      COMMAND ${VORN_NVCC} -ptx -arch=sm_80 -I${_root}/include ${_nvcc_options} -o ${_nvcc_ptx} ${_all}
      DEPENDS ${ARG_SOURCES} ${_headers} ${_root}/include/vorn_kernel.h ${_all}
      COMMENT "Unmetered PTX of kernel module ${name} (nvcc)"
      VERBATIM)
    add_custom_target(${name}_nvcc_ptx ALL DEPENDS ${_nvcc_ptx})
  endif()
  set_target_properties(${name} PROPERTIES VORN_NVCC_PTX "${_nvcc_ptx}")
  set(${name}_NVCC_PTX "${_nvcc_ptx}" PARENT_SCOPE)
endfunction()
