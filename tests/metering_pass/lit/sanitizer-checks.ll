; Sanitizer checks (instructions marked !nosanitize) cost nothing, so a
; block made of them charges nothing. The dynamic type check's miss path,
; taken or not depending on a cache that every thread shares, then leaves
; fuel and signature the same on every path: one constant charge of the
; program's own work (the call and the add, 2), stored before the call.
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -S %s | FileCheck %s

@type_cache = external global [128 x i64]
declare void @type_cache_miss(i64, i64)
declare i32 @work(i64*)

; CHECK-LABEL: define i32 @checked_call(
; CHECK: miss:
; CHECK-NEXT: ptrtoint
; CHECK-NEXT: call void @type_cache_miss(
; CHECK-NEXT: br label %checked
; CHECK: checked:
; CHECK-NEXT: %[[FUEL:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %[[FUEL]], 2
; CHECK-NEXT: store
; CHECK-NEXT: %[[SIG:[0-9]+]] = load i64, i64* %metering.signature.address
; CHECK-NEXT: xor i64 %[[SIG]], {{-?[1-9][0-9]*}}
; CHECK-NEXT: store
; CHECK-NEXT: call i32 @work(
; CHECK: %metering.commit.fuel = add i64 %{{[0-9]+}}, 0
define i32 @checked_call(i64* %object) {
entry:
  %vptr = load i64, i64* %object, align 8, !nosanitize !0
  %hash = mul i64 %vptr, -7070675565921424023, !nosanitize !0
  %slot = and i64 %hash, 127, !nosanitize !0
  %entry.address = getelementptr inbounds [128 x i64], [128 x i64]* @type_cache, i64 0, i64 %slot, !nosanitize !0
  %cached = load i64, i64* %entry.address, align 8, !nosanitize !0
  %hit = icmp eq i64 %cached, %hash, !nosanitize !0
  br i1 %hit, label %checked, label %miss, !nosanitize !0
miss:
  %address = ptrtoint i64* %object to i64, !nosanitize !0
  call void @type_cache_miss(i64 %address, i64 %hash), !nosanitize !0
  br label %checked, !nosanitize !0
checked:
  %result = call i32 @work(i64* %object)
  %more = add i32 %result, 1
  ret i32 %more
}

!0 = !{}
