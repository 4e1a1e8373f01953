; A function whose only work is to call another and return charges nothing
; itself; it still commits.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare void @solver_help()
declare i64 @compute(i64)

; Nothing is stored before the call and the commit adds nothing of its own.
; CHECK-LABEL: define void @help(
; CHECK-NOT: store
; CHECK: call void @solver_help()
; CHECK-NEXT: %[[F:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: %metering.commit.fuel = add i64 %[[F]], 0
; CHECK-NEXT: %[[S:[0-9]+]] = load i64, i64* %metering.signature.address
; CHECK-NEXT: %metering.commit.signature = xor i64 %[[S]], 0
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: metering.committed:
; CHECK-NEXT: ret void
define void @help() {
  call void @solver_help()
  ret void
}

; CHECK-LABEL: define i64 @forward_value(
; CHECK-NOT: store
; CHECK: call i64 @compute(i64 %x)
; CHECK-NEXT: load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %{{[0-9]+}}, 0
define i64 @forward_value(i64 %x) {
  %r = tail call i64 @compute(i64 %x)
  ret i64 %r
}

; Work before the forwarding call is charged (1 unit), the call itself not.
; CHECK-LABEL: define i64 @prepare_and_forward(
; CHECK: %[[F:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %[[F]], 1
; CHECK: call i64 @compute(
define i64 @prepare_and_forward(i64 %x) {
  %y = shl i64 %x, 2
  %r = call i64 @compute(i64 %y)
  ret i64 %r
}

; A call whose result is not what is returned is ordinary work.
; CHECK-LABEL: define i64 @call_then_constant(
; CHECK: %[[G:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %[[G]], 1
; CHECK: call i64 @compute(
define i64 @call_then_constant(i64 %x) {
  %r = call i64 @compute(i64 %x)
  ret i64 0
}
