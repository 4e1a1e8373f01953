; The malloc family and free are accounted alike, so a block taken with
; malloc and given back with free leaves the current usage where it was:
; free accounts the block's usable size, as an unsized operator delete does.
; What the C library allocates itself (strdup) is not accounted, so its
; release lowers the current usage, like any release of memory that metered
; code did not allocate.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare i8* @strdup(i8*)
declare i8* @malloc(i64)
declare void @free(i8*)

; CHECK-LABEL: define void @copy_and_release(
; CHECK-NOT: __account
; CHECK: call i8* @strdup(i8* %text)
; CHECK-NEXT: %[[SIZE:.*]] = call i64 @malloc_usable_size(i8* %copy)
; CHECK-NEXT: call void @__account_dealloc(i64 %[[SIZE]])
; CHECK-NEXT: call void @free(i8* %copy)
; CHECK: ret void
define void @copy_and_release(i8* %text) {
  %copy = call i8* @strdup(i8* %text)
  call void @free(i8* %copy)
  ret void
}

; CHECK-LABEL: define void @pair(
; CHECK: call void @__account_alloc(i64 %n)
; CHECK-NEXT: %block = call i8* @malloc(i64 %n)
; CHECK: %[[SIZE:.*]] = call i64 @malloc_usable_size(i8* %block)
; CHECK-NEXT: call void @__account_dealloc(i64 %[[SIZE]])
; CHECK-NEXT: call void @free(i8* %block)
define void @pair(i64 %n) {
  %block = call i8* @malloc(i64 %n)
  call void @free(i8* %block)
  ret void
}
