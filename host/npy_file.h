#pragma once
// The NumPy array file format (.npy, version 1.0), for the arrays the host
// shares with other tools: instances written as float32 matrices, solutions
// read as vectors of database positions.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_object.h"

namespace vorn::host {

// Whether `bytes` begin like a .npy file.
bool looks_like_npy(std::string_view bytes);

// The start of a .npy file holding a C-ordered little-endian float32 array
// of shape (rows, columns): the values' bytes follow it, so a large array
// can be written piece by piece.
std::string npy_float32_matrix_header(std::uint64_t rows, std::uint64_t columns);

// A one-dimensional array of non-negative integers (uint32, as NumPy's
// np.uint32 writes it; int32, uint64 and int64, NumPy's default integer,
// are taken as well when no value is negative). `what` names the file in
// error messages.
Outcome<std::vector<std::uint64_t>> read_npy_indices(std::string_view bytes, std::string_view what);

}  // namespace vorn::host
