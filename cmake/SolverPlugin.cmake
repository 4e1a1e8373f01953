# vorn_add_solver_plugin(<target>
#     SOLVER_HEADER <header> SOLVER_NAMESPACE <namespace>
#     [SOURCES <file>...] [LIBRARIES <target>...])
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
# code-generation flags, VORN_PLUGIN_CODE_FLAGS, whatever CMAKE_BUILD_TYPE
# says: the flags come after the build type's, so only its debug information
# (-g) stays. Fuel and signatures are then those of the source, not of the
# build type an author picked.
# An installed package (VornConfig.cmake) sets the boundary's sources, the
# runtime libraries and the challenge's sources first.
if(NOT DEFINED VORN_ENTRY_POINT_DIR)
  set(VORN_ENTRY_POINT_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/entry_point)
endif()
if(NOT DEFINED VORN_PLUGIN_RUNTIME_LIBRARIES)
  set(VORN_PLUGIN_RUNTIME_LIBRARIES vorn_metering vorn_gpu vorn_common)
endif()
set(VORN_PLUGIN_CODE_FLAGS -O3 -DNDEBUG)
set(VORN_PLUGIN_EXPORTS ${VORN_ENTRY_POINT_DIR}/vector_finder_multi.map)
set(VORN_PLUGIN_EXPORTED_COUNTERS __fuel_remaining __runtime_signature __curr_memory_usage __total_memory_usage
    __max_memory_usage __korvex_fuel_used __korvex_runtime_signature __korvex_host_memory_used
    __korvex_device_memory_used)

# The fixed code generation of metered plug-in code, once per target.
function(vorn_plugin_code_generation target)
  get_target_property(fixed ${target} VORN_PLUGIN_CODE)
  if(NOT fixed)
    set_property(TARGET ${target} PROPERTY VORN_PLUGIN_CODE TRUE)
    target_compile_options(${target} PRIVATE ${VORN_PLUGIN_CODE_FLAGS})
  endif()
endfunction()

function(vorn_add_solver_plugin target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SOLVER_HEADER;SOLVER_NAMESPACE" "SOURCES;LIBRARIES")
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
    vorn_plugin_code_generation(vorn_challenge_metered)
  endif()
  vorn_meter_target(${target})
  vorn_plugin_code_generation(${target})
  foreach(library IN LISTS ARG_LIBRARIES)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      get_target_property(aliased ${library} ALIASED_TARGET)
      if(aliased)
        vorn_plugin_code_generation(${aliased})
      elseif(NOT imported)
        vorn_plugin_code_generation(${library})
      endif()
    endif()
  endforeach()

  # Exactly the eleven names are exported: hidden visibility for our code and a
  # version script that makes everything else (inline library code included) local.
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${VORN_PLUGIN_EXPORTS})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${VORN_PLUGIN_EXPORTS}")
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
endfunction()
