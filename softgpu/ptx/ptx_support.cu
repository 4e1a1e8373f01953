// PTX operations without a form in LLVM's IR, as device functions that the
// PTX front end's output calls: float arithmetic with the directed roundings
// (rz toward zero, rd down, ru up) and the global timer. vorn-kcc links only
// the ones a module calls.
#define VORN_PTX_DIRECTED(suffix)                                                                                     \
  extern "C" __device__ float __vorn_ptx_add_##suffix(float a, float b) { return __fadd_##suffix(a, b); }             \
  extern "C" __device__ float __vorn_ptx_mul_##suffix(float a, float b) { return __fmul_##suffix(a, b); }             \
  extern "C" __device__ float __vorn_ptx_div_##suffix(float a, float b) { return __fdiv_##suffix(a, b); }             \
  extern "C" __device__ float __vorn_ptx_rcp_##suffix(float a) { return __frcp_##suffix(a); }                         \
  extern "C" __device__ float __vorn_ptx_sqrt_##suffix(float a) { return __fsqrt_##suffix(a); }                       \
  extern "C" __device__ float __vorn_ptx_fma_##suffix(float a, float b, float c) { return __fmaf_##suffix(a, b, c); } \
  extern "C" __device__ float __vorn_ptx_f32_from_f64_##suffix(double a) { return __double2float_##suffix(a); }
VORN_PTX_DIRECTED(rz)
VORN_PTX_DIRECTED(rd)
VORN_PTX_DIRECTED(ru)
#undef VORN_PTX_DIRECTED

struct __vorn_timespec {
  long seconds, nanoseconds;
};
extern "C" __device__ int clock_gettime(int clock, __vorn_timespec* time);

// Nanoseconds of the machine's monotonic clock, as a GPU's global timer counts.
extern "C" __device__ unsigned long long __vorn_ptx_globaltimer() {
  __vorn_timespec now;
  clock_gettime(1, &now);
  return (unsigned long long)now.seconds * 1000000000ull + (unsigned long long)now.nanoseconds;
}
