; Device functions that are only called directly add their charges to the
; pair of words {fuel, signature} of their caller, passed as a last
; parameter; one whose address is taken adds them to the module's totals
; atomically. The kernel adds what its callees charged before it commits.
; The finalize kernel is the metering itself and charges nothing. A call of
; a device function without a loop is not followed by a check of the stop
; word.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>' -S %s | FileCheck %s

; Without a definition in this unit the totals are weak, for the finalize
; kernel's unit to replace.
; CHECK: @device_fuel_total = weak addrspace(1) externally_initialized global i64 0
; CHECK: @device_fuel_signature = weak addrspace(1) externally_initialized global i64 0

; CHECK-LABEL: define internal i32 @by_pointer(i32 %x) {
; CHECK-NEXT: add i32 %x, 3
; CHECK-NEXT: atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 1 monotonic
; CHECK-NEXT: atomicrmw xor i64 addrspace(1)* @device_fuel_signature, i64 {{-?[1-9][0-9]*}} monotonic
; CHECK-NEXT: ret i32

; CHECK-LABEL: define void @kernel(
; CHECK: %metering.callee_pair = alloca [3 x i64]
; CHECK: %[[PAIR:[0-9]+]] = getelementptr inbounds [3 x i64], [3 x i64]* %metering.callee_pair, i32 0, i32 0
; CHECK-NEXT: store i64 0, i64* %[[PAIR]]
; CHECK: store i64 0
; CHECK: store i64 0
; CHECK: call i32 @twice_square(i32 %v, i64* %[[PAIR]]){{$}}
; CHECK-NOT: icmp eq i64 %{{[0-9]+}}, 1
; CHECK: call i32 %f(i32 %s){{$}}
; CHECK: metering.exit:
; CHECK-NEXT: %[[CALLEES:[0-9]+]] = load i64, i64* %[[PAIR]]
; CHECK-NEXT: %[[FUEL:[0-9]+]] = add i64 5, %[[CALLEES]]
; CHECK: %[[SIG:[0-9]+]] = xor i64
; CHECK-NEXT: call void @__vorn_kernel_fuel_commit(i64 %[[FUEL]], i64 %[[SIG]])

; CHECK-LABEL: define void @finalize_kernel(
; CHECK-NOT: __vorn_kernel_fuel_commit
; CHECK-NOT: atomicrmw
; CHECK: call i32 @square(i32 7, i64* %{{[0-9]+}})
; CHECK-NEXT: ret void

; The charges of a device function are no longer free of memory effects.
; CHECK-LABEL: define internal i32 @square(i32 %x, i64* %metering.pair) {
; CHECK-NEXT: mul i32 %x, %x
; CHECK-NEXT: %[[SQF:[0-9]+]] = load i64, i64* %metering.pair
; CHECK-NEXT: %[[SQF1:[0-9]+]] = add i64 %[[SQF]], 1
; CHECK-NEXT: store i64 %[[SQF1]], i64* %metering.pair
; CHECK-NEXT: %[[SQS:[0-9]+]] = getelementptr inbounds i64, i64* %metering.pair, i32 1
; CHECK-NEXT: %[[SQS0:[0-9]+]] = load i64, i64* %[[SQS]]
; CHECK-NEXT: %[[SQS1:[0-9]+]] = xor i64 %[[SQS0]], {{-?[1-9][0-9]*}}
; CHECK-NEXT: store i64 %[[SQS1]], i64* %[[SQS]]
; CHECK-NEXT: ret i32

; CHECK-LABEL: define i32 @twice_square(i32 %x, i64* %metering.pair) {
; CHECK-NEXT: call i32 @square(i32 %x, i64* %metering.pair){{$}}
; CHECK: add i64 %{{[0-9]+}}, 2
; CHECK: ret i32 %b
; CHECK-NOT: readnone
target triple = "nvptx64-nvidia-cuda"

define internal i32 @square(i32 %x) readnone {
  %y = mul i32 %x, %x
  ret i32 %y
}

define i32 @twice_square(i32 %x) readnone {
  %a = call i32 @square(i32 %x) readnone
  %b = add i32 %a, %a
  ret i32 %b
}

define internal i32 @by_pointer(i32 %x) {
  %y = add i32 %x, 3
  ret i32 %y
}

@table = internal addrspace(1) global i32 (i32)* @by_pointer

define void @kernel(i32* %p) {
  %v = load i32, i32* %p
  %s = call i32 @twice_square(i32 %v)
  %f = load i32 (i32)*, i32 (i32)* addrspace(1)* @table
  %t = call i32 %f(i32 %s)
  store i32 %t, i32* %p
  ret void
}

define void @finalize_kernel(i64* %fuel, i64* %scratch, i64* %verdict) {
  %v = load i64, i64* %fuel
  store i64 %v, i64* %scratch
  %s = call i32 @square(i32 7)
  ret void
}

!nvvm.annotations = !{!0, !1}
!0 = !{void (i32*)* @kernel, !"kernel", i32 1}
!1 = !{void (i64*, i64*, i64*)* @finalize_kernel, !"kernel", i32 1}
