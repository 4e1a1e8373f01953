; The PTX target's commit: a full warp sums its fuel and XORs its signatures
; over five butterfly steps (lane masks 16 to 1) shuffling both 32-bit
; halves, and lane 0 adds the
; result to the totals; a partly active warp's threads add their own. Nothing
; is added when both amounts are 0. The atomic commit is the same without the
; warp.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>,vorn-kernel-commit<warp>' -S %s | FileCheck %s
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>,vorn-kernel-commit<atomic>' -S %s | FileCheck %s --check-prefix=ATOMIC
target triple = "nvptx64-nvidia-cuda"

define void @kernel(i32* %p) {
  store i32 0, i32* %p
  ret void
}

!nvvm.annotations = !{!0}
!0 = !{void (i32*)* @kernel, !"kernel", i32 1}

; CHECK-LABEL: define internal void @__vorn_kernel_fuel_commit(i64 %0, i64 %1)
; CHECK: entry:
; CHECK-NEXT: %[[ACTIVE:[0-9]+]] = call i32 asm sideeffect "activemask.b32 $0;", "=r"()
; CHECK-NEXT: %[[FULL:[0-9]+]] = icmp eq i32 %[[ACTIVE]], -1
; CHECK-NEXT: br i1 %[[FULL]], label %warp, label %add
; CHECK: warp:
; CHECK-NEXT: %lane_mask = phi i32 [ 16, %entry ], [ %[[NEXT:[0-9]+]], %warp ]
; CHECK-NEXT: %warp_fuel = phi i64 [ %0, %entry ], [ %[[SUM:[0-9]+]], %warp ]
; CHECK-NEXT: %warp_signature = phi i64 [ %1, %entry ], [ %[[MIX:[0-9]+]], %warp ]
; CHECK-COUNT-2: call i32 @llvm.nvvm.shfl.sync.bfly.i32(i32 -1, i32 %{{[0-9]+}}, i32 %lane_mask, i32 31)
; CHECK: %[[SUM]] = add i64 %warp_fuel,
; CHECK-COUNT-2: call i32 @llvm.nvvm.shfl.sync.bfly.i32(i32 -1, i32 %{{[0-9]+}}, i32 %lane_mask, i32 31)
; CHECK: %[[MIX]] = xor i64 %warp_signature,
; CHECK-NEXT: %[[NEXT]] = lshr i32 %lane_mask, 1
; CHECK-NEXT: %[[LAST:[0-9]+]] = icmp eq i32 %[[NEXT]], 0
; CHECK-NEXT: br i1 %[[LAST]], label %leader, label %warp
; CHECK: leader:
; CHECK-NEXT: %[[LANE:[0-9]+]] = call i32 @llvm.nvvm.read.ptx.sreg.laneid()
; CHECK-NEXT: %[[LEADER:[0-9]+]] = icmp eq i32 %[[LANE]], 0
; CHECK-NEXT: br i1 %[[LEADER]], label %add, label %done
; CHECK: add:
; CHECK-NEXT: %fuel = phi i64 [ %0, %entry ], [ %[[SUM]], %leader ]
; CHECK-NEXT: %signature = phi i64 [ %1, %entry ], [ %[[MIX]], %leader ]
; CHECK-NEXT: %[[ANY:[0-9]+]] = or i64 %fuel, %signature
; CHECK-NEXT: %[[NONZERO:[0-9]+]] = icmp ne i64 %[[ANY]], 0
; CHECK-NEXT: br i1 %[[NONZERO]], label %charge, label %done
; CHECK: charge:
; CHECK-NEXT: atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 %fuel monotonic
; CHECK-NEXT: atomicrmw xor i64 addrspace(1)* @device_fuel_signature, i64 %signature monotonic

; ATOMIC-LABEL: define internal void @__vorn_kernel_fuel_commit(i64 %0, i64 %1)
; ATOMIC-NEXT: entry:
; ATOMIC-NEXT: br label %add
; ATOMIC: add:
; ATOMIC-NEXT: %fuel = phi i64 [ %0, %entry ]
; ATOMIC-NEXT: %signature = phi i64 [ %1, %entry ]
; ATOMIC-NOT: shfl
; ATOMIC: charge:
; ATOMIC-NEXT: atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 %fuel monotonic
; ATOMIC-NEXT: atomicrmw xor i64 addrspace(1)* @device_fuel_signature, i64 %signature monotonic
