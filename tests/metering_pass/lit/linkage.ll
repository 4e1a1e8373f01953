; Instrumented inline functions and template instances become local to their
; unit, so that the linker can never merge a metered copy with an unmetered
; one; functions with their own external definition keep their linkage.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

$inline_fn = comdat any
$ctor_base = comdat any

; CHECK-NOT: $inline_fn = comdat
; CHECK: @vtable = internal constant [1 x i8*] [i8* bitcast (i32 (i32)* @virtual_fn to i8*)]
; CHECK: @other_table = linkonce_odr constant [1 x i8*] [i8* bitcast (void ()* @declared_only to i8*)]
; CHECK: @ctor_complete = internal alias void (), void ()* @ctor_base
@ctor_complete = linkonce_odr alias void (), void ()* @ctor_base

; (Copies that only direct calls reach also take the accumulators' addresses.)
; CHECK-DAG: define internal i32 @inline_fn(i32 %x, i64* %metering.fuel.address, i64* %metering.signature.address) {
define linkonce_odr hidden i32 @inline_fn(i32 %x) comdat {
  %y = add i32 %x, 1
  ret i32 %y
}

; CHECK-DAG: define internal void @ctor_base() {
define linkonce_odr void @ctor_base() comdat {
  ret void
}

; CHECK-DAG: define internal i32 @weak_fn(
define weak_odr i32 @weak_fn(i32 %x) {
  ret i32 %x
}

; CHECK-DAG: define internal i32 @available(
define available_externally i32 @available(i32 %x) {
  %y = mul i32 %x, %x
  ret i32 %y
}

; CHECK-DAG: define i32 @external_fn(
; CHECK-DAG: define internal i32 @local_fn(
define i32 @external_fn(i32 %x) {
  %r = call i32 @local_fn(i32 %x)
  ret i32 %r
}
define internal i32 @local_fn(i32 %x) {
  ret i32 %x
}

; A constant table (a vtable) that points at a metered copy stays with it;
; one without metered entries keeps its linkage.
@vtable = linkonce_odr constant [1 x i8*] [i8* bitcast (i32 (i32)* @virtual_fn to i8*)]
@other_table = linkonce_odr constant [1 x i8*] [i8* bitcast (void ()* @declared_only to i8*)]
declare void @declared_only()
define linkonce_odr i32 @virtual_fn(i32 %x) {
  ret i32 %x
}
