; The commit sits immediately before every return and every musttail call,
; and nowhere else: not before other calls, not on the unwinding path, not
; where the function ends the process. It is __commit_tls's steps inlined:
; accumulators plus pending charges; fuel of 1 or more drawn from the budget,
; an overdraw ending the process before the signature is mixed; a signature
; other than 0 mixed in; both accumulators left empty, except fuel that is
; not positive. Every call still finds the accumulators up to date.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare void @work()
declare i32 @other(i32)
declare void @exit(i32) noreturn
declare i32 @__gxx_personality_v0(...)

; A function that only returns a constant charges nothing but commits.
; CHECK-LABEL: define i32 @constant(
; CHECK-NEXT: %metering.fuel.address = call i64* asm "", "=r,0"(i64* @__thread_local_fuel_used)
; CHECK-NEXT: %metering.signature.address = call i64* asm "", "=r,0"(i64* @__thread_local_runtime_signature)
; CHECK-NEXT: %[[F:[0-9]+]] = load i64, i64* %metering.fuel.address, align 8
; CHECK-NEXT: %[[FUEL:.*]] = add i64 %[[F]], 0
; CHECK-NEXT: %[[S:[0-9]+]] = load i64, i64* %metering.signature.address, align 8
; CHECK-NEXT: %[[SIG:.*]] = xor i64 %[[S]], 0
; CHECK-NEXT: store i64 0, i64* %metering.signature.address, align 8
; CHECK-NEXT: %[[POSITIVE:[0-9]+]] = icmp sgt i64 %[[FUEL]], 0
; CHECK-NEXT: br i1 %[[POSITIVE]], label %metering.draw, label %metering.keep
; CHECK: metering.draw:
; CHECK-NEXT: store i64 0, i64* %metering.fuel.address, align 8
; CHECK-NEXT: %[[BEFORE:[0-9]+]] = atomicrmw sub i64* @__fuel_remaining_here, i64 %[[FUEL]] monotonic
; CHECK-NEXT: %[[AFTER:[0-9]+]] = sub i64 %[[BEFORE]], %[[FUEL]]
; CHECK-NEXT: %[[OVER:[0-9]+]] = icmp slt i64 %[[AFTER]], 0
; CHECK-NEXT: br i1 %[[OVER]], label %metering.exhausted, label %metering.settle
; CHECK: metering.keep:
; CHECK-NEXT: store i64 %[[FUEL]], i64* %metering.fuel.address, align 8
; CHECK-NEXT: br label %metering.settle
; CHECK: metering.exhausted:
; CHECK-NEXT: call void @__fuel_exhausted(i64 %[[BEFORE]])
; CHECK-NEXT: unreachable
; CHECK: metering.settle:
; CHECK-NEXT: %[[MIXES:[0-9]+]] = icmp ne i64 %[[SIG]], 0
; CHECK-NEXT: br i1 %[[MIXES]], label %metering.mix, label %metering.committed
; CHECK: metering.mix:
; CHECK-NEXT: atomicrmw xor i64* @__runtime_signature_here, i64 %[[SIG]] monotonic
; CHECK-NEXT: br label %metering.committed
; CHECK: metering.committed:
; CHECK-NEXT: ret i32 7
define i32 @constant() {
  ret i32 7
}

; Two returns, two commits; the call in between gets the accumulators
; updated first and no commit.
; CHECK-LABEL: define i32 @two_returns(
; CHECK: store i64 {{.*}}, i64* %metering.signature.address
; CHECK-NEXT: call void @work()
; CHECK-NOT: atomicrmw
; CHECK: early:
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: metering.committed:
; CHECK-NEXT: ret i32 0
; CHECK: late:
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: metering.committed{{[0-9]+}}:
; CHECK-NEXT: ret i32 %sum
define i32 @two_returns(i32 %x) {
entry:
  %sq = mul i32 %x, %x
  call void @work()
  %small = icmp slt i32 %sq, 10
  br i1 %small, label %early, label %late
early:
  ret i32 0
late:
  %sum = add i32 %sq, %x
  ret i32 %sum
}

; A musttail call is a return: the commit comes right before it and takes
; the pending charge (1) directly.
; CHECK-LABEL: define i32 @tail(
; CHECK-NOT: store
; CHECK: add i64 %{{[0-9]+}}, 1
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: metering.committed:
; CHECK-NEXT: musttail call i32 @other(
; CHECK-NEXT: ret i32
define i32 @tail(i32 %x) {
  %y = add i32 %x, 1
  %r = musttail call i32 @other(i32 %y)
  ret i32 %r
}

; The landing block's charge is stored before the resume, without a commit;
; the normal path commits.
; CHECK-LABEL: define void @unwinding(
; CHECK: invoke void @work()
; CHECK: ok:
; CHECK: atomicrmw sub i64* @__fuel_remaining
; CHECK: lpad:
; CHECK-NOT: atomicrmw
; CHECK: store i64 {{.*}}, i64* %metering.fuel.address
; CHECK-NOT: atomicrmw
; CHECK: resume
define void @unwinding(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %y = mul i32 %x, 3
  invoke void @work() to label %ok unwind label %lpad
ok:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  %z = add i32 %y, 1
  resume { i8*, i32 } %lp
}

; Ending the process is no return: the charges are stored, nothing commits.
; CHECK-LABEL: define void @ends_process(
; CHECK: store i64 {{.*}}, i64* %metering.signature.address
; CHECK-NEXT: call void @exit(i32 3)
; CHECK-NEXT: unreachable
; CHECK-NOT: atomicrmw
; CHECK: }
define void @ends_process(i32 %x) {
  %y = mul i32 %x, 3
  call void @exit(i32 3)
  unreachable
}

; A call of __commit_tls right before the return (the entry point makes one)
; is the commit: it is kept and not doubled.
; CHECK-LABEL: define void @commits_itself(
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
; CHECK-NOT: atomicrmw
; CHECK: }
define void @commits_itself() {
  call void @work()
  call void @__commit_tls()
  ret void
}
declare void @__commit_tls()
