; A block whose charge only feeds the charges of the blocks it branches to
; charges nothing itself: each of them adds the sum from the pending value
; before it. Here the loop's header (cost 3) moves into both arms, and the
; latch rides on the arms' updates, so each turn makes one update per path.
; (The checks of the bound on uncommitted fuel, which bound.ll shows, are left out.)
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -vorn-metering-bound=0 -S %s | FileCheck %s

; CHECK-LABEL: define i64 @merge(
; CHECK: header:
; CHECK: %[[FUEL:metering.fuel[.0-9]*]] = phi i64
; CHECK: %[[HIDDEN:.*]] = freeze i64 %[[FUEL]]
; CHECK-NOT: add i64 %[[HIDDEN]]
; CHECK: left:
; CHECK-NEXT: add i64 %[[HIDDEN]], 8
; CHECK-NEXT: xor i64
; CHECK-NOT: xor i64 %metering
; CHECK: right:
; CHECK-NEXT: add i64 %[[HIDDEN]], 7
; CHECK-NEXT: xor i64
; CHECK-NOT: xor i64 %metering
; CHECK: latch:
; CHECK-NOT: add i64 %metering
; CHECK-NOT: xor i64 %metering
; CHECK: br i1
define i64 @merge(i64* %a, i64* %b, i64 %n) {
entry:
  br label %header
header:
  %i = phi i64 [ 0, %entry ], [ %next, %latch ]
  %acc = phi i64 [ 0, %entry ], [ %acc2, %latch ]
  %pa = getelementptr i64, i64* %a, i64 %i
  %x = load i64, i64* %pa
  %less = icmp ult i64 %x, %n
  br i1 %less, label %left, label %right
left:
  %l1 = mul i64 %x, 3
  %l2 = add i64 %l1, %acc
  %l3 = xor i64 %l2, 5
  br label %latch
right:
  %r1 = sub i64 %acc, %x
  %r2 = shl i64 %r1, 1
  br label %latch
latch:
  %acc2 = phi i64 [ %l3, %left ], [ %r2, %right ]
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %header, label %exit
exit:
  ret i64 %acc2
}
