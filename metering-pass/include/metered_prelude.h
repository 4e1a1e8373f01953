// Force-included into every metered C++ unit. libstdc++ declares explicit
// instantiations (extern templates) of many of its templates and ships their
// code precompiled; metered code calling them would allocate where the pass
// never sees it. Switching the declarations off makes those templates
// instantiate, and so get metered and accounted, inside the metered unit.
#pragma once
#if defined(__cplusplus) && __has_include(<bits/c++config.h>)
#include <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
#endif
