; Memory of the C library released with its own release function is not
; accounted: free and what the C library allocates itself (strdup) leave
; the memory counters alone.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare i8* @strdup(i8*)
declare void @free(i8*)

; CHECK-LABEL: define void @copy_and_release(
; CHECK-NOT: __account
; CHECK: call i8* @strdup(i8* %text)
; CHECK-NOT: __account
; CHECK: call void @free(
; CHECK-NOT: __account
; CHECK: ret void
define void @copy_and_release(i8* %text) {
  %copy = call i8* @strdup(i8* %text)
  call void @free(i8* %copy)
  ret void
}
