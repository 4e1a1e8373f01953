; __commit_tls sits immediately before every return and every musttail call,
; and nowhere else: not before other calls, not on the unwinding path, not
; where the function ends the process. Every call still finds the
; accumulators up to date.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare void @work()
declare i32 @other(i32)
declare void @exit(i32) noreturn
declare i32 @__gxx_personality_v0(...)

; A function that only returns a constant charges nothing but commits.
; CHECK-LABEL: define i32 @constant(
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: ret i32 7
define i32 @constant() {
  ret i32 7
}

; Two returns, two commits; the call in between gets the accumulators
; updated first and no commit.
; CHECK-LABEL: define i32 @two_returns(
; CHECK: store i64 {{.*}} @__thread_local_runtime_signature
; CHECK-NEXT: call void @work()
; CHECK-NOT: __commit_tls
; CHECK: early:
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret i32 0
; CHECK: late:
; CHECK: call void @__commit_tls()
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

; A musttail call is a return: the commit comes right before it.
; CHECK-LABEL: define i32 @tail(
; CHECK: call void @__commit_tls()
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
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
; CHECK: lpad:
; CHECK-NOT: __commit_tls
; CHECK: store i64 {{.*}} @__thread_local_fuel_used
; CHECK-NOT: __commit_tls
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
; CHECK: store i64 {{.*}} @__thread_local_runtime_signature
; CHECK-NEXT: call void @exit(i32 3)
; CHECK-NEXT: unreachable
; CHECK-NOT: __commit_tls
; CHECK: }
define void @ends_process(i32 %x) {
  %y = mul i32 %x, 3
  call void @exit(i32 3)
  unreachable
}

; An existing commit right before the return is kept, not doubled.
; CHECK-LABEL: define void @commits_itself(
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
; CHECK-NOT: __commit_tls
; CHECK: }
define void @commits_itself() {
  call void @work()
  call void @__commit_tls()
  ret void
}
declare void @__commit_tls()
