// inclusive_scan and exclusive_scan: declared with the reductions.
#pragma once
#include "reduce.h"
