; Instrumented inline functions and template instances become local to their
; unit, so that the linker can never merge a metered copy with an unmetered
; one; functions with their own external definition keep their linkage.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

$inline_fn = comdat any
$ctor_base = comdat any

; CHECK-NOT: $inline_fn = comdat
; CHECK: @ctor_complete = internal alias void (), void ()* @ctor_base
@ctor_complete = linkonce_odr alias void (), void ()* @ctor_base

; CHECK: define internal i32 @inline_fn(i32 %x) {
define linkonce_odr hidden i32 @inline_fn(i32 %x) comdat {
  %y = add i32 %x, 1
  ret i32 %y
}

; CHECK: define internal void @ctor_base() {
define linkonce_odr void @ctor_base() comdat {
  ret void
}

; CHECK: define internal i32 @weak_fn(
define weak_odr i32 @weak_fn(i32 %x) {
  ret i32 %x
}

; CHECK: define internal i32 @available(
define available_externally i32 @available(i32 %x) {
  %y = mul i32 %x, %x
  ret i32 %y
}

; CHECK: define i32 @external_fn(
; CHECK: define internal i32 @local_fn(
define i32 @external_fn(i32 %x) {
  %r = call i32 @local_fn(i32 %x)
  ret i32 %r
}
define internal i32 @local_fn(i32 %x) {
  ret i32 %x
}
