; A local function that only direct calls reach takes the accumulators'
; addresses from its caller as two trailing parameters and looks nothing up;
; every call passes the caller's own addresses. A function whose address is
; taken, or that is visible outside the unit, looks them up itself; a caller
; that is not metered passes the accumulators themselves.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

@llvm.global_dtors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @unload_unit, i8* null }]
@table = internal constant [1 x i32 (i32)*] [i32 (i32)* @address_taken]

; CHECK-LABEL: define i32 @exported(
; CHECK: entry:
; CHECK-NEXT: %metering.fuel.address = call i64* asm "", "=r,0"(i64* @__thread_local_fuel_used)
; CHECK-NEXT: %metering.signature.address = call i64* asm "", "=r,0"(i64* @__thread_local_runtime_signature)
; CHECK: call i32 @square(i32 %x, i64* %metering.fuel.address, i64* %metering.signature.address)
; CHECK: invoke i32 @square(i32 %y, i64* %metering.fuel.address, i64* %metering.signature.address)
define i32 @exported(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %y = call i32 @square(i32 %x)
  %z = invoke i32 @square(i32 %y) to label %ok unwind label %lpad
ok:
  ret i32 %z
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; CHECK-LABEL: define internal void @unload_unit(
; CHECK-NEXT: call i32 @square(i32 1, i64* @__thread_local_fuel_used, i64* @__thread_local_runtime_signature)
define internal void @unload_unit() {
  %r = call i32 @square(i32 1)
  ret void
}

; CHECK-LABEL: define internal i32 @address_taken(
; CHECK-NEXT: %metering.fuel.address = call i64* asm
define internal i32 @address_taken(i32 %x) {
  ret i32 %x
}

; The recursive call passes the addresses on.
; CHECK-LABEL: define internal i32 @square(i32 %x, i64* %metering.fuel.address, i64* %metering.signature.address)
; CHECK-NOT: asm
; CHECK: call i32 @square(i32 %less, i64* %metering.fuel.address, i64* %metering.signature.address)
; CHECK: load i64, i64* %metering.fuel.address
; CHECK: atomicrmw sub i64* @__fuel_remaining_here
define linkonce_odr i32 @square(i32 %x) {
entry:
  %small = icmp slt i32 %x, 2
  br i1 %small, label %done, label %recurse
recurse:
  %less = sub i32 %x, 1
  %inner = call i32 @square(i32 %less)
  %r = mul i32 %inner, %x
  br label %done
done:
  %v = phi i32 [ %x, %entry ], [ %r, %recurse ]
  ret i32 %v
}
declare i32 @__gxx_personality_v0(...)
