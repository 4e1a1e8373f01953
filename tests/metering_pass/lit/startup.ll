; The library's initialisers are metered like any function: loading is
; charged to the round. What runs when it is unloaded, the resolvers of
; indirect functions (before its thread-local storage exists) and what they
; call, and a sanitizer's module constructor are not.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

@llvm.global_ctors = appending global [2 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @_GLOBAL__sub_I_unit, i8* null }, { i32, void ()*, i8* } { i32 1, void ()* @asan.module_ctor, i8* null }]
@llvm.global_dtors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @unit_dtor, i8* null }]
@chosen = ifunc void (), void ()* ()* @resolve

; CHECK-LABEL: define internal void @_GLOBAL__sub_I_unit(
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: ret void
define internal void @_GLOBAL__sub_I_unit() {
  call void @__cxx_global_var_init()
  ret void
}

; CHECK-LABEL: define internal void @asan.module_ctor(
; CHECK-NOT: metering
; CHECK: ret void
define internal void @asan.module_ctor() {
  ret void
}

; CHECK-LABEL: define internal void @unit_dtor(
; CHECK-NOT: metering
; CHECK: ret void
define internal void @unit_dtor() {
  ret void
}

; CHECK-LABEL: define internal void ()* @resolve(
; CHECK-NOT: metering
; CHECK: ret void ()*
define internal void ()* @resolve() {
  call void @pick()
  ret void ()* @ordinary
}

; CHECK-LABEL: define internal void @pick(
; CHECK-NOT: metering
; CHECK: ret void
define internal void @pick() {
  ret void
}

; CHECK-LABEL: define void @ordinary(
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: metering.committed:
; CHECK-NEXT: ret void
define void @ordinary() {
  ret void
}

; A local function called only directly: it takes its caller's accumulators
; and moves to the end of the module.
; CHECK-LABEL: define internal void @__cxx_global_var_init(i64* %metering.fuel.address, i64* %metering.signature.address)
; CHECK: %metering.commit.fuel = add i64
; CHECK: ret void
define internal void @__cxx_global_var_init() {
  %a = alloca i32
  store volatile i32 1, i32* %a
  ret void
}
