; The pass meters device IR once: a second run (opt's default pipelines run
; it again at their end) and IR for another target are left as they are.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering,vorn-kernel-metering' -S %s | FileCheck %s
; RUN: sed -e 's/nvptx64-nvidia-cuda/x86_64-pc-linux-gnu/' %s | %opt-kernel-metering -passes=vorn-kernel-metering -S | FileCheck %s --check-prefix=CPU
target triple = "nvptx64-nvidia-cuda"

; CHECK-LABEL: define void @kernel(
; CHECK-NEXT: store i32 1
; CHECK-NEXT: br label %metering.exit
; CHECK: metering.exit:
; CHECK-NEXT: call void @__vorn_kernel_fuel_commit(i64 1, i64 {{-?[1-9][0-9]*}})
; CHECK-NEXT: ret void
; CHECK: !{i32 7, !"vorn.kernel-metered", i32 1}
; CPU-LABEL: define void @kernel(
; CPU-NEXT: store i32 1
; CPU-NEXT: ret void
; CPU-NOT: __vorn_kernel_fuel_commit
define void @kernel(i32* %p) {
  store i32 1, i32* %p
  ret void
}

!nvvm.annotations = !{!0}
!0 = !{void (i32*)* @kernel, !"kernel", i32 1}
