// Every release or resize without a size in metered source is reported at its
// line, with the fix, and the compilation fails.
// RUN: %not %clang-metered -O0 -g -c -o /dev/null %s 2>&1 | FileCheck %s
#include <cstdlib>
#include <new>

void release_raw(void *p) {
  ::operator delete(p);
  // CHECK-DAG: unsized-release.cpp:[[@LINE-1]]:{{.*}}error: {{.*}}metered code calls '_ZdlPv'{{.*}}-fsized-deallocation
}

void release_array(unsigned n) {
  int *values = new int[n];
  delete[] values;
  // CHECK-DAG: unsized-release.cpp:[[@LINE-1]]:{{.*}}error: {{.*}}metered code calls '_ZdaPv'{{.*}}std::vector
}

void release_c(void *p) {
  std::free(p);
  // CHECK-DAG: unsized-release.cpp:[[@LINE-1]]:{{.*}}error: {{.*}}metered code calls 'free'{{.*}}new/delete
}

void *grow_c(void *p) {
  return std::realloc(p, 64);
  // CHECK-DAG: unsized-release.cpp:[[@LINE-1]]:{{.*}}error: {{.*}}metered code calls 'realloc'{{.*}}known size
}
