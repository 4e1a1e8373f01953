// The metering runtime in one unit, for the programs the IR tests build.
#include "metering/metering_counters.cpp"
#include "metering/metering_runtime.cpp"
