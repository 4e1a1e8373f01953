; A thread never holds much uncommitted fuel: on every back edge of a loop
; charged per turn it checks what it holds (its own and its callees' pair)
; against the bound, 65536, and from there adds both to the module's totals
; and starts again from 0. A kernel's thread whose commit takes the total past
; device_fuel_budget stops through the kernel's exit. A device function's
; thread below a kernel marks the third word of the pair stopped and returns,
; and its caller, checking that word after the call, stops in turn. A counted
; loop, charged once before it runs, is checked there.
; RUN: %opt-kernel-metering -passes='vorn-kernel-metering<seed=1>' -S %s | FileCheck %s
target triple = "nvptx64-nvidia-cuda"

; Without a definition in this unit the budget is weak and sets no limit.
; CHECK: @device_fuel_budget = weak addrspace(1) externally_initialized global i64 -1

; CHECK-LABEL: define void @spin(
; CHECK: loop:
; CHECK-NEXT: %[[SIG:.*]] = phi i64 [ {{-?[0-9]+}}, %entry ], [ 0, %metering.flush ], [ %[[TURN_SIG:[0-9]+]], %metering.check ]
; CHECK-NEXT: %[[FUEL:.*]] = phi i64 [ {{[0-9]+}}, %entry ], [ 0, %metering.flush ], [ %[[TURN:[0-9]+]], %metering.check ]
; CHECK: %[[TURN]] = add i64 %[[FUEL]], [[COST:[0-9]+]]
; CHECK: %[[TURN_SIG]] = xor i64 %[[SIG]],
; CHECK: br i1 %more, label %metering.check, label %done
; CHECK: metering.check:
; CHECK-NEXT: %[[OVER_BOUND:[0-9]+]] = icmp uge i64 %[[TURN]], 65536
; CHECK-NEXT: br i1 %[[OVER_BOUND]], label %metering.flush, label %loop
; CHECK: metering.flush:
; CHECK-NEXT: %[[BEFORE:[0-9]+]] = atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 %[[TURN]] monotonic
; CHECK-NEXT: atomicrmw xor i64 addrspace(1)* @device_fuel_signature, i64 %[[TURN_SIG]] monotonic
; CHECK-NEXT: %[[AFTER:[0-9]+]] = add i64 %[[BEFORE]], %[[TURN]]
; CHECK-NEXT: %[[BUDGET:[0-9]+]] = load i64, i64 addrspace(1)* @device_fuel_budget
; CHECK-NEXT: %[[OVER:[0-9]+]] = icmp ugt i64 %[[AFTER]], %[[BUDGET]]
; CHECK-NEXT: br i1 %[[OVER]], label %metering.stop, label %loop
; CHECK: metering.stop:
; CHECK-NEXT: br label %metering.exit
; CHECK: metering.exit:
; CHECK-NEXT: phi i64 [ 0, %metering.stop ],
; CHECK-NEXT: phi i64 [ 0, %metering.stop ],
; CHECK-NEXT: call void @__vorn_kernel_fuel_commit(
define void @spin(i32* %p, i32 %n) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  store volatile i32 %i, i32* %p
  %next = add i32 %i, 1
  %stop = load volatile i32, i32* %p
  %more = icmp ne i32 %stop, %n
  br i1 %more, label %loop, label %done
done:
  ret void
}

; What the callees added to the kernel's pair counts, and is committed and
; cleared with the kernel's own.
; CHECK-LABEL: define void @calls(
; CHECK: %[[PAIR:[0-9]+]] = getelementptr inbounds [3 x i64], [3 x i64]* %metering.callee_pair, i32 0, i32 0
; CHECK: %[[STOP:[0-9]+]] = getelementptr inbounds i64, i64* %[[PAIR]], i32 2
; CHECK-NEXT: store i64 0, i64* %[[STOP]]
; CHECK: call i32 @step(i32 %i, i64* %[[PAIR]])
; CHECK-NEXT: %[[STOP_AGAIN:[0-9]+]] = getelementptr inbounds i64, i64* %[[PAIR]], i32 2
; CHECK-NEXT: %[[WORD:[0-9]+]] = load i64, i64* %[[STOP_AGAIN]]
; CHECK-NEXT: %[[STOPPED:[0-9]+]] = icmp eq i64 %[[WORD]], 1
; CHECK-NEXT: br i1 %[[STOPPED]], label %metering.stopped, label %loop.going_on
; CHECK: metering.stopped:
; CHECK-NEXT: br label %metering.exit
; CHECK: metering.check:
; CHECK-NEXT: %[[PAIR_SIG:[0-9]+]] = getelementptr inbounds i64, i64* %[[PAIR]], i32 1
; CHECK-NEXT: %[[CALLEES:[0-9]+]] = load i64, i64* %[[PAIR]]
; CHECK-NEXT: %[[HELD:[0-9]+]] = add i64 %{{[0-9]+}}, %[[CALLEES]]
; CHECK-NEXT: icmp uge i64 %[[HELD]], 65536
; CHECK: metering.flush:
; CHECK-NEXT: load i64, i64* %[[PAIR_SIG]]
; CHECK-NEXT: xor i64
; CHECK-NEXT: store i64 0, i64* %[[PAIR]]
; CHECK-NEXT: store i64 0, i64* %[[PAIR_SIG]]
; CHECK-NEXT: atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 %[[HELD]] monotonic
define void @calls(i32* %p, i32 %n) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %v = call i32 @step(i32 %i)
  store volatile i32 %v, i32* %p
  %next = add i32 %i, 1
  %more = icmp ne i32 %next, %n
  br i1 %more, label %loop, label %done
done:
  ret void
}

; A counted loop is charged before it runs, and checked there, not per turn.
; CHECK-LABEL: define void @counted(
; CHECK: metering.loop.entry:
; CHECK: br label %metering.check
; CHECK: loop:
; CHECK: br i1 %more, label %loop, label %metering.loop.exit
; CHECK-NOT: metering.check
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

; Device functions gain the pair parameter and move to the end of the module.
; A device function's loop commits from the pair it was given too; past the
; budget, when the pair's stop word lets it (0: below a kernel), it sets the
; word to 1 and returns what it has left to the pair.
; CHECK-LABEL: define internal i32 @step(i32 %x, i64* %metering.pair)
; CHECK: metering.check:
; CHECK-NEXT: getelementptr inbounds i64, i64* %metering.pair, i32 1
; CHECK-NEXT: load i64, i64* %metering.pair
; CHECK: metering.flush:
; CHECK: store i64 0, i64* %metering.pair
; CHECK: %[[BEFORE:[0-9]+]] = atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 %[[HELD:[0-9]+]]
; CHECK: %[[AFTER:[0-9]+]] = add i64 %[[BEFORE]], %[[HELD]]
; CHECK-NEXT: %[[BUDGET:[0-9]+]] = load i64, i64 addrspace(1)* @device_fuel_budget
; CHECK-NEXT: %[[OVER:[0-9]+]] = icmp ugt i64 %[[AFTER]], %[[BUDGET]]
; CHECK-NEXT: %[[WORD:[0-9]+]] = getelementptr inbounds i64, i64* %metering.pair, i32 2
; CHECK-NEXT: %[[MAY:[0-9]+]] = load i64, i64* %[[WORD]]
; CHECK-NEXT: %[[MAY_STOP:[0-9]+]] = icmp eq i64 %[[MAY]], 0
; CHECK-NEXT: %[[STOPS:[0-9]+]] = and i1 %[[OVER]], %[[MAY_STOP]]
; CHECK-NEXT: br i1 %[[STOPS]], label %metering.stop, label %loop
; CHECK: ret i32 %acc.next
; CHECK: metering.stop:
; CHECK-NEXT: store i64 1, i64* %[[WORD]]
; CHECK: store i64 %{{[0-9]+}}, i64* %metering.pair
; CHECK: ret i32 undef
define internal i32 @step(i32 %x) {
entry:
  br label %loop
loop:
  %k = phi i32 [ 0, %entry ], [ %k.next, %loop ]
  %acc = phi i32 [ %x, %entry ], [ %acc.next, %loop ]
  %acc.next = mul i32 %acc, 3
  %k.next = add i32 %k, 1
  %more = icmp ult i32 %acc.next, 1000
  br i1 %more, label %loop, label %done
done:
  ret i32 %acc.next
}

!nvvm.annotations = !{!0, !1, !2}
!0 = !{void (i32*, i32)* @spin, !"kernel", i32 1}
!1 = !{void (i32*, i32)* @calls, !"kernel", i32 1}
!2 = !{void (i32*, i32)* @counted, !"kernel", i32 1}
