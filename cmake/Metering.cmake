# vorn_meter_target(<target>): marks <target> as metered code. Its C++ sources
# are compiled through the metering pass (metering-pass/): the pass plug-in is
# loaded into clang, the build seed is handed to it, sized deallocation is on
# (metered code must release memory with its size), and libstdc++'s extern
# templates are switched off by a force-included prelude so that the standard
# templates metered code uses are instantiated, metered and accounted inside
# the metered unit. The target rebuilds whenever the pass changes.
# An installed package (VornConfig.cmake) sets the pass and prelude first.
if(NOT DEFINED VORN_METERING_PASS)
  set(VORN_METERING_PASS_DIR ${CMAKE_BINARY_DIR}/metering-pass)
  set(VORN_METERING_PASS ${VORN_METERING_PASS_DIR}/VornMeteringPass.so)
  set(VORN_METERED_PRELUDE ${VORN_METERING_PASS_DIR}/metered_prelude.h)
  set(VORN_METERING_PASS_TARGET vorn_metering_pass)  # built in this tree
endif()

function(vorn_meter_target target)
  set_property(TARGET ${target} PROPERTY VORN_METERED TRUE)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -load -Xclang ${VORN_METERING_PASS}>"
    "$<$<COMPILE_LANGUAGE:CXX>:-fpass-plugin=${VORN_METERING_PASS}>"
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-mllvm -vorn-signature-seed=${VORN_SIGNATURE_SEED}>"
    "$<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>"
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${VORN_METERED_PRELUDE}>")
  if(VORN_METERING_PASS_TARGET)
    add_dependencies(${target} ${VORN_METERING_PASS_TARGET})
  endif()
  # Ninja compiles a target's objects without waiting for its dependencies to
  # link, so each source names the plug-in file itself: a clean build then
  # loads a pass that exists, and a changed pass rebuilds the unit.
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY
        OBJECT_DEPENDS ${VORN_METERING_PASS})
    endif()
  endforeach()
endfunction()

# vorn_meter_policy(<target>): <target>'s metered code is built under the
# plug-ins' metering policy (metering-pass/metering_policy.h): inline
# assembly, references to the metering counters and accumulators, and calls
# of dlopen, dlmopen and dlsym are compile errors naming the construct.
function(vorn_meter_policy target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-mllvm -vorn-metering-policy>")
endfunction()

# vorn_metering_runtime_objects(<name>): the metering runtime compiled again
# from its own sources as object library <name>, without sanitizers, for
# metered libraries built outside the sanitized build's rules.
function(vorn_metering_runtime_objects name)
  get_target_property(sources vorn_metering SOURCES)
  get_target_property(source_dir vorn_metering SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/)
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE VORN_SIGNATURE_SEED=${VORN_SIGNATURE_SEED}ull)
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
endfunction()
