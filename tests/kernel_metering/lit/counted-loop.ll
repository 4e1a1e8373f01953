; A loop of one block that calls nothing and whose trip count is known is
; charged once, n times its cost and its constant when n is odd: before it
; runs, on the way in from its one entering block, where the thread then
; checks the bound (back-edge-commit.ll); one that calls a function keeps its
; charge per turn.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>' -S %s | FileCheck %s
target triple = "nvptx64-nvidia-cuda"

; CHECK-LABEL: define void @counted(
; CHECK: br i1 %c, label %metering.loop.entry, label %done
; CHECK: metering.loop.entry:
; CHECK: %[[TRIP:.*]] = add i64 %{{.*}}, 1
; CHECK-NEXT: %[[FUEL:.*]] = mul i64 %[[TRIP]], [[COST:[0-9]+]]
; CHECK-NEXT: %[[CHARGED:.*]] = add i64 {{.*}}%[[FUEL]]
; CHECK-NEXT: %[[ODD:.*]] = trunc i64 %[[TRIP]] to i1
; CHECK-NEXT: %[[CONSTANT:.*]] = select i1 %[[ODD]], i64 {{-?[1-9][0-9]*}}, i64 0
; CHECK-NEXT: xor i64 {{.*}}%[[CONSTANT]]
; CHECK-NEXT: br label %metering.check
; CHECK: metering.check:
; CHECK-NEXT: icmp uge i64 %[[CHARGED]], 65536
; CHECK: loop:
; CHECK-NOT: add i64
; CHECK: br i1 %more, label %loop, label %metering.loop.exit
; CHECK: metering.loop.exit:
; CHECK-NEXT: br label %done
; CHECK: call void @__vorn_kernel_fuel_commit(
define void @counted(i32* %p, i32 %n) {
entry:
  %c = icmp sgt i32 %n, 0
  br i1 %c, label %loop, label %done
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %slot = getelementptr i32, i32* %p, i32 %i
  store i32 %i, i32* %slot
  %next = add nsw i32 %i, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %loop, label %done
done:
  ret void
}

; CHECK-LABEL: define void @calling(
; CHECK: loop:
; CHECK: add i64 %metering.fuel
; CHECK-NOT: metering.loop.exit
; CHECK: call void @__vorn_kernel_fuel_commit(
declare void @work(i32)
define void @calling(i32 %n) {
entry:
  %c = icmp sgt i32 %n, 0
  br i1 %c, label %loop, label %done
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  call void @work(i32 %i)
  %next = add nsw i32 %i, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %loop, label %done
done:
  ret void
}

!nvvm.annotations = !{!0, !1}
!0 = !{void (i32*, i32)* @counted, !"kernel", i32 1}
!1 = !{void (i32)* @calling, !"kernel", i32 1}
