; Code that runs when the library is loaded or unloaded is not metered:
; loading changes no counter.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @_GLOBAL__sub_I_unit, i8* null }]

; CHECK-LABEL: define internal void @_GLOBAL__sub_I_unit(
; CHECK-NOT: metering
; CHECK: ret void
define internal void @_GLOBAL__sub_I_unit() {
  call void @__cxx_global_var_init()
  ret void
}

; CHECK-LABEL: define internal void @__cxx_global_var_init(
; CHECK-NOT: metering
; CHECK: ret void
define internal void @__cxx_global_var_init() {
  ret void
}

; CHECK-LABEL: define void @ordinary(
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: metering.committed:
; CHECK-NEXT: ret void
define void @ordinary() {
  ret void
}
