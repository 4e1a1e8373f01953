// make_char1 ... make_double4: declared with their types in vorn-kcc's device
// built-ins, read before every source.
#pragma once
#include "vector_types.h"
