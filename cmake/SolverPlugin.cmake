# vorn_add_solver_plugin(<target>
#     SOLVER_HEADER <header> SOLVER_NAMESPACE <namespace> [UNPOLICED]
#     [SOURCES <file>...] [LIBRARIES <target>...] [KERNELS <file.cu>...]
#     [DESTINATION <dir>])
#
# A solver plug-in: the shared library lib<target>.so with the plug-in
# boundary of src/entry_point (the exported entry_point and help, the failure
# barrier, the hyperparameter reader) around the solver that <header>
# declares in <namespace> (its solve_challenge and help). It carries the
# metering runtime, the GPU layer and the metered copy of the challenge, is
# metered throughout (vorn_meter_target), and exports exactly the eleven
# names of the boundary. SOURCES are the solver's own files (metered with the
# rest), LIBRARIES further metered object libraries it is made of.
# Metered code is compiled with one optimisation level and one set of
# code-generation flags, VORN_PLUGIN_CODE_FLAGS, whatever CMAKE_BUILD_TYPE,
# CMAKE_CXX_FLAGS or the target's own compile options say: the flags come
# after all of them, so only their debug information (-g) stays. Fuel and
# signatures are then those of the source, not of the build an author picked.
#
# KERNELS are the solver's CUDA C++ sources. They are built, with the host's
# kernels (generation, evaluation, "finalize_kernel", the exact baseline's
# search) and the same device metering, into the plug-in's kernel module
# lib<target>.kernels: the CPU module lib<target>.kernels.so for the software
# GPU, the metered PTX lib<target>.kernels.ptx for a GPU (assembled by ptxas
# for sm_80 and sm_90 where the toolkit has it) and the manifest
# lib<target>.kernels.json (package version, metering seed, kernels, PTX
# targets), all in the current binary folder beside the plug-in, and the
# checked CPU module lib<target>.kernels.checked.so (vorn-kcc --check) that
# `vorn-host run --check` runs the round on. The host
# finds the manifest beside the plug-in and runs the round on that module;
# a plug-in without KERNELS gets the host's module. The host's kernel
# headers (nearest_common.h, ...) are on the kernels' include path.
#
# Metered code is built under the metering policy (vorn_meter_policy): inline
# assembly, references to the metering counters and accumulators, and calls
# of dlopen, dlmopen and dlsym are compile errors naming the construct and
# its line. UNPOLICED builds the plug-in without it; such a plug-in exports
# the marker __vorn_metering_unpoliced (a const char of 1).
#
# DESTINATION installs the plug-in, and its kernel module beside it, there.
# An installed package (VornConfig.cmake) sets the boundary's sources, the
# runtime libraries and the challenge's sources first.
if(NOT DEFINED VORN_ENTRY_POINT_DIR)
  set(VORN_ENTRY_POINT_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/entry_point)
endif()
if(NOT DEFINED VORN_PLUGIN_RUNTIME_LIBRARIES)
  set(VORN_PLUGIN_RUNTIME_LIBRARIES vorn_metering vorn_gpu vorn_common)
endif()
set(VORN_PLUGIN_CODE_FLAGS -O3 -DNDEBUG)
if(NOT DEFINED VORN_PACKAGE_VERSION)  # in the tree
  set(VORN_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(VORN_KERNEL_MANIFEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KernelManifest.cmake)
find_program(VORN_PTXAS ptxas HINTS /usr/local/cuda/bin DOC "ptxas, to assemble plug-ins' PTX for sm_80 and sm_90")
set(VORN_PLUGIN_EXPORTS ${VORN_ENTRY_POINT_DIR}/vector_finder_multi.map)
set(VORN_PLUGIN_EXPORTED_COUNTERS __fuel_remaining __runtime_signature __curr_memory_usage __total_memory_usage
    __max_memory_usage __korvex_fuel_used __korvex_runtime_signature __korvex_host_memory_used
    __korvex_device_memory_used)

# The fixed code generation of metered plug-in code, once per target, and
# the metering policy unless the plug-in opted out (policed FALSE). The
# flags are added when the top-level folder has been read, after every
# option the project gave the target itself (target_compile_options, in any
# order): the last -O on the command line is the one that counts.
function(vorn_plugin_code_generation target policed)
  get_target_property(fixed ${target} VORN_PLUGIN_CODE)
  if(NOT fixed)
    set_property(TARGET ${target} PROPERTY VORN_PLUGIN_CODE TRUE)
    set_property(TARGET ${target} PROPERTY VORN_PLUGIN_CODE_FLAGS ${VORN_PLUGIN_CODE_FLAGS})
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vorn_fix_plugin_code [[${target}]])")
  endif()
  get_target_property(checked ${target} VORN_METERING_POLICED)
  if(policed AND NOT checked)
    set_property(TARGET ${target} PROPERTY VORN_METERING_POLICED TRUE)
    vorn_meter_policy(${target})
  endif()
endfunction()

function(vorn_fix_plugin_code target)
  get_target_property(flags ${target} VORN_PLUGIN_CODE_FLAGS)
  set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS ${flags})
endfunction()

function(vorn_add_solver_plugin target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "UNPOLICED" "SOLVER_HEADER;SOLVER_NAMESPACE;DESTINATION"
                        "SOURCES;LIBRARIES;KERNELS")
  if(NOT ARG_SOLVER_HEADER OR NOT ARG_SOLVER_NAMESPACE)
    message(FATAL_ERROR "vorn_add_solver_plugin(${target}): SOLVER_HEADER and SOLVER_NAMESPACE are required")
  endif()
  add_library(${target} SHARED ${VORN_ENTRY_POINT_DIR}/entry_point.cpp
                               ${VORN_ENTRY_POINT_DIR}/hyperparameter_reader.cpp ${ARG_SOURCES}
                               ${VORN_CHALLENGE_SOURCES})
  target_compile_definitions(${target} PRIVATE
    VORN_SOLVER_HEADER="${ARG_SOLVER_HEADER}" VORN_SOLVER_NAMESPACE=${ARG_SOLVER_NAMESPACE})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} ${VORN_PLUGIN_RUNTIME_LIBRARIES}
                        nlohmann_json::nlohmann_json)
  if(VORN_CHALLENGE_SOURCES)
    target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
  else()  # in the tree
    target_link_libraries(${target} PRIVATE vorn_challenge_metered)
    vorn_plugin_code_generation(vorn_challenge_metered TRUE)
  endif()
  vorn_meter_target(${target})
  if(ARG_UNPOLICED)
    set(_policed FALSE)
  else()
    set(_policed TRUE)
  endif()
  vorn_plugin_code_generation(${target} ${_policed})
  foreach(library IN LISTS ARG_LIBRARIES)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      get_target_property(aliased ${library} ALIASED_TARGET)
      if(aliased)
        vorn_plugin_code_generation(${aliased} ${_policed})
      elseif(NOT imported)
        vorn_plugin_code_generation(${library} ${_policed})
      endif()
    endif()
  endforeach()

  # Exactly the eleven names are exported: hidden visibility for our code and a
  # version script that makes everything else (inline library code included) local.
  # An UNPOLICED plug-in exports one name more, the marker
  # __vorn_metering_unpoliced, by which the host tells such a plug-in.
  set(_exports ${VORN_PLUGIN_EXPORTS})
  if(ARG_UNPOLICED)
    set(_exports ${CMAKE_CURRENT_BINARY_DIR}/${target}_unpoliced.map)
    file(READ ${VORN_PLUGIN_EXPORTS} _map)
    string(REPLACE "global:" "global:\n    __vorn_metering_unpoliced;" _map "${_map}")
    file(WRITE ${_exports} "${_map}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_unpoliced.cpp
         "// Marks the plug-in as built without the metering policy.\n"
         "extern \"C\" __attribute__((visibility(\"default\"))) const char __vorn_metering_unpoliced = 1;\n")
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_unpoliced.cpp)
    # Metered like the other sources: it waits for the pass as they do.
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}_unpoliced.cpp TARGET_DIRECTORY ${target} APPEND PROPERTY
      OBJECT_DEPENDS ${VORN_METERING_PASS})
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${_exports})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${_exports}")
  # Sanitizer runtimes come with the host executable, so only plain builds can
  # insist that every reference is resolved at link time.
  if(NOT VORN_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  # The counters live in static archives; pull their objects in even where
  # nothing in the plug-in refers to them.
  foreach(_counter IN LISTS VORN_PLUGIN_EXPORTED_COUNTERS)
    target_link_options(${target} PRIVATE "LINKER:--undefined=${_counter}")
  endforeach()
  if(ARG_KERNELS)
    _vorn_add_plugin_kernels(${target} ${ARG_KERNELS})
  endif()
  if(ARG_DESTINATION)
    install(TARGETS ${target} LIBRARY DESTINATION ${ARG_DESTINATION})
    if(ARG_KERNELS)
      get_target_property(_module_files ${target} VORN_KERNEL_MODULE_FILES)
      install(FILES ${_module_files} DESTINATION ${ARG_DESTINATION})
    endif()
  endif()
endfunction()

# The plug-in's kernel module lib<target>.kernels and its manifest.
function(_vorn_add_plugin_kernels target)
  set(_module lib${target}.kernels)
  vorn_add_kernel_module(${_module} SOURCES ${VORN_HOST_KERNEL_SOURCES} ${ARGN} OPTIONS -I${VORN_HOST_KERNEL_DIR})
  vorn_add_kernel_module(${_module}.checked CHECKED SOURCES ${VORN_HOST_KERNEL_SOURCES} ${ARGN}
                         OPTIONS -I${VORN_HOST_KERNEL_DIR})
  set(_manifest ${CMAKE_CURRENT_BINARY_DIR}/${_module}.json)
  set(_ptxas "")
  if(VORN_PTXAS)
    set(_ptxas -DPTXAS=${VORN_PTXAS})
  endif()
  add_custom_command(OUTPUT ${_manifest}
    COMMAND ${CMAKE_COMMAND} -DPTX=${${_module}_PTX} -DCPU_MODULE=$<TARGET_FILE_NAME:${_module}> -DOUTPUT=${_manifest}
            -DVERSION=${VORN_PACKAGE_VERSION} -DSEED=${VORN_SIGNATURE_SEED} ${_ptxas} -P ${VORN_KERNEL_MANIFEST_SCRIPT}
    DEPENDS ${${_module}_PTX} ${VORN_KERNEL_MANIFEST_SCRIPT}
    COMMENT "Kernel module manifest of ${target}"
    VERBATIM)
  add_custom_target(${_module}_manifest ALL DEPENDS ${_manifest})
  add_dependencies(${target} ${_module} ${_module}.checked ${_module}_manifest)
  set_target_properties(${target} PROPERTIES
    VORN_KERNEL_MODULE ${_module}
    VORN_KERNEL_MANIFEST ${_manifest}
    VORN_KERNEL_MODULE_FILES "$<TARGET_FILE:${_module}>;$<TARGET_FILE:${_module}.checked>;${${_module}_PTX};${_manifest}")
endfunction()
