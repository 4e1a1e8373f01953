; Every cycle passes a check of the fuel not yet committed, on a back edge
; of its own after every charge of the turn: past half the bound (2^16) the
; pending charges are flushed and committed there, and the cycle goes on
; with nothing pending. In a cycle without calls the check reads the pending
; charge only; in a cycle with calls (whose callees may be unmetered and not
; commit) it reads the accumulator. A loop with two entries, which no loop
; analysis sees, is checked too. A small innermost loop is unrolled into a
; group of turns, each copy with its own charge and exits, and only the
; first copy keeps the check.
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -S %s | FileCheck %s
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -vorn-metering-bound=1024 -S %s | FileCheck %s --check-prefix=SMALL

; CHECK-LABEL: define void @spin(
; CHECK: loop:
; CHECK: %[[FUEL:.*]] = add i64 %{{.*}}, 3
; CHECK-NOT: load i64, i64* %metering.fuel.address
; CHECK: metering.back.edge:
; CHECK-NEXT: %[[OVER:.*]] = icmp sgt i64 %[[FUEL]], 32768
; CHECK-NEXT: br i1 %[[OVER]], label %metering.bound.commit, label %metering.back.edge.bounded
; CHECK: metering.bound.commit:
; CHECK-NEXT: %[[ACC:.*]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: %[[SUM:.*]] = add i64 %[[ACC]], %[[FUEL]]
; CHECK-NEXT: store i64 %[[SUM]], i64* %metering.fuel.address
; CHECK: store i64 %{{.*}}, i64* %metering.signature.address
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: br label %metering.back.edge.bounded
; CHECK: metering.back.edge.bounded:
; CHECK-NEXT: phi i64 [ 0, %metering.bound.commit ]
; CHECK-NEXT: %[[NEXT:.*]] = phi i64 [ 0, %metering.bound.commit ]
; CHECK-NEXT: add i64 %[[NEXT]], 3
; CHECK: load volatile i64, i64* %p
; CHECK-NOT: icmp sgt
; CHECK-NOT: __commit_tls
; CHECK: br label %loop
; SMALL-LABEL: define void @spin(
; SMALL: icmp sgt i64 %{{.*}}, 512
define void @spin(i64* %p) {
entry:
  br label %loop
loop:
  %v = load volatile i64, i64* %p
  %w = add i64 %v, 1
  store volatile i64 %w, i64* %p
  br label %loop
}

; CHECK-LABEL: define void @calling(
; CHECK: call void @unmetered()
; CHECK: metering.back.edge:
; CHECK-NEXT: %[[ACC:.*]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: icmp sgt i64 %[[ACC]], 32768
declare void @unmetered()
define void @calling() {
entry:
  br label %loop
loop:
  call void @unmetered()
  br label %loop
}

; CHECK-LABEL: define void @two_entries(
; CHECK-COUNT-1: icmp sgt i64 %{{.*}}, 32768
; CHECK-NOT: icmp sgt i64 %{{.*}}, 32768
; CHECK: ret void
define void @two_entries(i1 %start, i64* %p) {
entry:
  br i1 %start, label %first, label %second
first:
  %a = load volatile i64, i64* %p
  store volatile i64 %a, i64* %p
  br label %second
second:
  %b = load volatile i64, i64* %p
  %more = icmp ne i64 %b, 0
  br i1 %more, label %first, label %done
done:
  ret void
}

; Each copy of a grouped loop keeps its exit, and the exit's commit adds the
; fuel of the copy it left from.
; CHECK-LABEL: define i64 @search(
; CHECK: loop:
; CHECK: %[[FIRST:.*]] = add i64 %metering.fuel.0, 4
; CHECK: br i1 %c, label %metering.back.edge, label %exit
; CHECK: icmp sgt i64 %[[FIRST]], 32768
; CHECK: %[[SECOND:.*]] = add i64 %metering.fuel.1, 4
; CHECK: br i1 %c.1, label %metering.back.edge.1, label %exit
; CHECK-NOT: icmp sgt
; CHECK: exit:
; CHECK-NEXT: phi i64 [ %[[FIRST]], %loop ], [ %[[SECOND]], %metering.back.edge.bounded ]
; CHECK: ret i64
define i64 @search(i32* %p, i32 %v) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %n, %loop ]
  %q = getelementptr i32, i32* %p, i64 %i
  %x = load i32, i32* %q
  %n = add i64 %i, 1
  %c = icmp ult i32 %x, %v
  br i1 %c, label %loop, label %exit
exit:
  ret i64 %n
}
