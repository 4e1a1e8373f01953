// The workloads of the metering benchmark, selected by number through the
// libraries' one entry, metering_bench_workload(workload, text, length).
#pragma once

#include <array>
#include <string_view>
#include <utility>

enum class BenchWorkload { Json, Sort, Allocation, Arithmetic };

inline constexpr std::array<std::pair<BenchWorkload, std::string_view>, 4> kBenchWorkloads{{
    {BenchWorkload::Json, "json"},
    {BenchWorkload::Sort, "sort"},
    {BenchWorkload::Allocation, "allocation"},
    {BenchWorkload::Arithmetic, "arithmetic"},
}};
