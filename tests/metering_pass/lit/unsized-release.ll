; A release whose size the accounting cannot know stops the compilation with
; an error that says how to fix the code.
; RUN: %not %opt-metering -passes=vorn-metering -disable-output %s 2>&1 | FileCheck %s

; CHECK: error: {{.*}}in function release {{.*}}: metered code calls '_ZdlPv', whose size the memory accounting cannot know; release it with its size: build with -fsized-deallocation
declare void @_ZdlPv(i8*)
define void @release(i8* %p) {
  call void @_ZdlPv(i8* %p)
  ret void
}
