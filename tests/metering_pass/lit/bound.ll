; Every cycle passes a check of the fuel not yet committed, right after the
; charge of the block a back edge enters: past half the bound (2^16) the
; pending charges are flushed and committed there, and the cycle goes on
; with nothing pending. In a cycle without calls the check reads the pending
; charge only; in a cycle with calls (whose callees may be unmetered and not
; commit) it adds the accumulator. A loop with two entries, which no loop
; analysis sees, is checked too.
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -S %s | FileCheck %s
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -vorn-metering-bound=1024 -S %s | FileCheck %s --check-prefix=SMALL

; CHECK-LABEL: define void @spin(
; CHECK: loop:
; CHECK: %[[FUEL:.*]] = add i64 %{{.*}}, 3
; CHECK-NOT: load i64, i64* %metering.fuel.address
; CHECK: %[[OVER:.*]] = icmp sgt i64 %[[FUEL]], 32768
; CHECK-NEXT: br i1 %[[OVER]], label %metering.bound.commit, label %loop.bounded
; CHECK: metering.bound.commit:
; CHECK-NEXT: %[[ACC:.*]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: %[[SUM:.*]] = add i64 %[[ACC]], %[[FUEL]]
; CHECK-NEXT: store i64 %[[SUM]], i64* %metering.fuel.address
; CHECK: store i64 %{{.*}}, i64* %metering.signature.address
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: br label %loop.bounded
; CHECK: loop.bounded:
; CHECK-NEXT: phi i64 [ 0, %metering.bound.commit ]
; CHECK-NEXT: phi i64 [ 0, %metering.bound.commit ]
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
; CHECK: loop:
; CHECK: %[[ACC:.*]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: %[[SUM:.*]] = add i64 {{.*}}%[[ACC]]
; CHECK-NEXT: icmp sgt i64 %[[SUM]], 32768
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
