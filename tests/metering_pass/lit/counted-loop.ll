; A loop of one block that makes no call and whose trip count n is known
; when it is entered is charged once, on the edge into it, before it runs: n
; times its cost, and its constant when n is odd; when that takes the
; uncommitted fuel past half the bound, the charges are committed before the
; loop starts. A loop whose count depends on the data keeps its
; per-iteration charge.
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -S %s | FileCheck %s

; CHECK-LABEL: define i64 @counted(
; CHECK: metering.loop.entry:
; CHECK-NEXT: %metering.trip.count = add i64 %{{.*}}, 1
; CHECK-NEXT: %[[FUEL:.*]] = mul i64 %metering.trip.count, 5
; CHECK-NEXT: %[[PENDING:.*]] = add i64 1, %[[FUEL]]
; CHECK-NEXT: %[[ODD:.*]] = trunc i64 %metering.trip.count to i1
; CHECK-NEXT: select i1 %[[ODD]], i64 {{-?[1-9][0-9]*}}, i64 0
; CHECK-NEXT: xor i64
; CHECK-NEXT: %[[OVER:.*]] = icmp sgt i64 %[[PENDING]], 32768
; CHECK-NEXT: br i1 %[[OVER]], label %metering.bound.commit, label %metering.loop.entry.bounded
; CHECK: metering.bound.commit:
; CHECK: call void @__commit_tls()
; CHECK: body:
; CHECK-NOT: xor i64 %metering
; CHECK: br i1 %more, label %body, label %metering.loop.exit
; CHECK: metering.loop.exit:
; CHECK-NOT: add i64
; CHECK: br label %done
define i64 @counted(i64* %p, i64 %n) {
entry:
  %empty = icmp eq i64 %n, 0
  br i1 %empty, label %done, label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  %acc = phi i64 [ 0, %entry ], [ %acc2, %body ]
  %q = getelementptr i64, i64* %p, i64 %i
  %v = load i64, i64* %q
  %acc2 = add i64 %acc, %v
  %next = add nuw i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %body, label %done
done:
  %r = phi i64 [ 0, %entry ], [ %acc2, %body ]
  ret i64 %r
}

; CHECK-LABEL: define i64* @scan(
; CHECK: body:
; CHECK: add i64 %metering.fuel{{.*}}, 3
; CHECK-NOT: metering.loop.exit
define i64* @scan(i64* %p, i64 %key) {
entry:
  br label %body
body:
  %at = phi i64* [ %p, %entry ], [ %next, %body ]
  %v = load i64, i64* %at
  %next = getelementptr i64, i64* %at, i64 1
  %less = icmp ult i64 %v, %key
  br i1 %less, label %body, label %done
done:
  ret i64* %at
}

; A call in the loop needs the accumulators up to date on every turn.
; CHECK-LABEL: define void @calling(
; CHECK-NOT: metering.loop.exit
define void @calling(i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  call void @work(i64 %i)
  %next = add nuw i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %body, label %done
done:
  ret void
}
declare void @work(i64)

; Entered by two edges of one switch, the loop keeps its per-iteration
; charge: a charge on one edge would let the other case in uncharged.
; CHECK-LABEL: define void @two_edges(
; CHECK-NOT: metering.loop.entry
; CHECK: loop:
; CHECK: add i64 %{{.*}}, 4
; CHECK: ret void
define void @two_edges(i32* %p, i32 %n, i32 %k) {
entry:
  %c = icmp sgt i32 %n, 0
  br i1 %c, label %pick, label %done
pick:
  switch i32 %k, label %done [ i32 1, label %loop
                               i32 2, label %loop ]
loop:
  %i = phi i32 [ 0, %pick ], [ 0, %pick ], [ %next, %loop ]
  %slot = getelementptr i32, i32* %p, i32 %i
  store i32 %i, i32* %slot
  %next = add nsw i32 %i, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %loop, label %done
done:
  ret void
}
