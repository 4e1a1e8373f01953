// threadIdx, blockIdx, blockDim, gridDim and warpSize: declared in vorn-kcc's
// device built-ins, read before every source.
#pragma once
