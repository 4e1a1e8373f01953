; An indirect function's resolver runs while the loader relocates the
; library, before its thread-local storage exists: neither the resolver nor
; what it calls is metered. The implementations it picks are.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

@pick.ifunc = weak_odr ifunc i32 (i32), i32 (i32)* ()* @pick.resolver

; CHECK-LABEL: define i32 (i32)* @pick.resolver(
; CHECK-NOT: metering
; CHECK: ret i32 (i32)*
define i32 (i32)* @pick.resolver() {
  %wide = call i1 @cpu_is_wide()
  %chosen = select i1 %wide, i32 (i32)* @pick.wide, i32 (i32)* @pick.default
  ret i32 (i32)* %chosen
}

; CHECK-LABEL: define internal i1 @cpu_is_wide(
; CHECK-NOT: metering
; CHECK: ret i1
define internal i1 @cpu_is_wide() {
  %features = load i32, i32* @cpu_features
  %bit = and i32 %features, 1024
  %set = icmp ne i32 %bit, 0
  ret i1 %set
}

; CHECK-LABEL: define i32 @pick.wide(
; CHECK: metering.committed:
define i32 @pick.wide(i32 %x) {
  %y = mul i32 %x, 3
  ret i32 %y
}

; CHECK-LABEL: define i32 @pick.default(
; CHECK: metering.committed:
define i32 @pick.default(i32 %x) {
  %y = shl i32 %x, 1
  ret i32 %y
}

@cpu_features = external global i32
