; Kernels charge each block's cost (the host code's rule) and XOR its
; constant in registers, and hand the thread's totals to the commit once, at
; one exit. A block that costs nothing charges nothing.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>' -S %s | FileCheck %s
; The constants follow the build seed.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>' -S %s | FileCheck %s --check-prefix=SEED1
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=2>' -S %s | FileCheck %s --check-prefix=SEED2
target triple = "nvptx64-nvidia-cuda"

; The module's totals: the existing definition is kept, the signature's is added.
; CHECK: @device_fuel_total = addrspace(1) externally_initialized global i64 0
; CHECK: @device_fuel_signature = weak addrspace(1) externally_initialized global i64 0
@device_fuel_total = addrspace(1) externally_initialized global i64 0, align 8

; The entry costs 1 (the compare), the work block 3, the return block 0.
; CHECK-LABEL: define void @kernel(
; CHECK-NOT: __vorn_kernel_fuel_commit
; CHECK: done:
; CHECK-NEXT: %[[SIG:.*]] = phi i64 [ {{-?[1-9][0-9]*}}, %work ], [ {{-?[1-9][0-9]*}}, %entry ]
; CHECK-NEXT: %[[FUEL:.*]] = phi i64 [ 4, %work ], [ 1, %entry ]
; CHECK: call void @__vorn_kernel_fuel_commit(i64 %[[FUEL]], i64 %[[SIG]])
; CHECK-NEXT: ret void
; SEED1: phi i64 [ -3422646517515305955, %work ], [ -3145712692353180815, %entry ]
; SEED2-NOT: -3145712692353180815
define void @kernel(i32* %p, i32 %n) {
entry:
  %c = icmp sgt i32 %n, 0
  br i1 %c, label %work, label %done
work:
  %v = load i32, i32* %p
  %w = mul i32 %v, %v
  store i32 %w, i32* %p
  br label %done
done:
  ret void
}

; Both returns reach the one commit.
; CHECK-LABEL: define void @two_returns(
; CHECK: left:
; CHECK-NEXT: store i32 1
; CHECK-NEXT: br label %metering.exit
; CHECK: right:
; CHECK-NEXT: br label %metering.exit
; CHECK: metering.exit:
; CHECK-NEXT: phi i64 [ {{-?[1-9][0-9]*}}, %left ], [ 0, %right ]
; CHECK-NEXT: %[[FUEL2:.*]] = phi i64 [ 1, %left ], [ 0, %right ]
; CHECK-NEXT: call void @__vorn_kernel_fuel_commit(i64 %[[FUEL2]],
; CHECK-NEXT: ret void
; CHECK-NOT: __vorn_kernel_fuel_commit
; CHECK-LABEL: define void @loop(
define void @two_returns(i32* %p, i1 %c) {
entry:
  br i1 %c, label %left, label %right
left:
  store i32 1, i32* %p
  ret void
right:
  ret void
}

; The header (cost 1) is charged on every test, the last one included, the
; body (2) on every turn: n turns charge 1 + 3n, all in registers (the back
; edge's commit, back-edge-commit.ll, starts them again from 0).
; CHECK: header:
; CHECK-NEXT: %[[HSIG:.*]] = phi i64 [ 0, %entry ], [ 0, %metering.flush ], [ %[[BSIG:[0-9]+]], %metering.check ]
; CHECK-NEXT: %[[HFUEL:.*]] = phi i64 [ 0, %entry ], [ 0, %metering.flush ], [ %[[BFUEL:[0-9]+]], %metering.check ]
; CHECK-NEXT: %i = phi
; CHECK-NEXT: %[[HFUEL1:[0-9]+]] = add i64 %[[HFUEL]], 1
; CHECK-NEXT: %[[HSIG1:[0-9]+]] = xor i64 %[[HSIG]], {{-?[1-9][0-9]*}}
; CHECK: body:
; CHECK-NEXT: %[[BFUEL]] = add i64 %[[HFUEL1]], 2
; CHECK-NEXT: %[[BSIG]] = xor i64 %[[HSIG1]], {{-?[1-9][0-9]*}}
; CHECK-NOT: load i64, i64*
; CHECK: metering.exit:
; CHECK-NEXT: %[[XSIG:.*]] = phi i64 [ 0, %metering.stop ], [ %[[HSIG1]], %exit ]
; CHECK-NEXT: %[[XFUEL:.*]] = phi i64 [ 0, %metering.stop ], [ %[[HFUEL1]], %exit ]
; CHECK-NEXT: call void @__vorn_kernel_fuel_commit(i64 %[[XFUEL]], i64 %[[XSIG]])
define void @loop(i32* %p, i32 %n) {
entry:
  br label %header
header:
  %i = phi i32 [ 0, %entry ], [ %next, %body ]
  %more = icmp slt i32 %i, %n
  br i1 %more, label %body, label %exit
body:
  store volatile i32 %i, i32* %p
  %next = add i32 %i, 1
  br label %header
exit:
  ret void
}

; CHECK: declare void @__vorn_kernel_fuel_commit(i64, i64) #[[COMMIT:[0-9]+]]
; CHECK: attributes #[[COMMIT]] = { convergent nounwind }

!nvvm.annotations = !{!0, !1, !2}
!0 = !{void (i32*, i32)* @kernel, !"kernel", i32 1}
!1 = !{void (i32*, i1)* @two_returns, !"kernel", i32 1}
!2 = !{void (i32*, i32)* @loop, !"kernel", i32 1}
