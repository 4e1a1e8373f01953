; A landing block whose only work is to end the process costs 4, whatever
; its instructions; its charge is stored before the process ends.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare void @work()
declare void @terminate_with(i8*) noreturn nounwind
declare i32 @__gxx_personality_v0(...)

; CHECK-LABEL: define void @guarded(
; CHECK: terminate:
; CHECK-NEXT: landingpad
; CHECK: %[[F:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %[[F]], 4
; CHECK: call void @terminate_with(
; CHECK-NEXT: unreachable
define void @guarded() personality i32 (...)* @__gxx_personality_v0 {
entry:
  invoke void @work() to label %ok unwind label %terminate
ok:
  ret void
terminate:
  %lp = landingpad { i8*, i32 } catch i8* null
  %exception = extractvalue { i8*, i32 } %lp, 0
  call void @terminate_with(i8* %exception)
  unreachable
}

; A cleanup landing block that goes on unwinding is charged by the rule
; (landingpad, extractvalue, add: 3).
; CHECK-LABEL: define void @cleanup(
; CHECK: lpad:
; CHECK: %[[G:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %[[G]], 3
; CHECK: resume
define void @cleanup(i32 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  invoke void @work() to label %ok unwind label %lpad
ok:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  %sel = extractvalue { i8*, i32 } %lp, 1
  %y = add i32 %sel, %x
  resume { i8*, i32 } %lp
}
