; A release that does not carry its size (unsized operator delete) accounts
; the allocator's usable size of the block, right before the release.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare void @_ZdlPv(i8*)
declare void @_ZdaPv(i8*)
declare void @_ZdlPvSt11align_val_t(i8*, i64)

; CHECK-LABEL: define void @release(
; CHECK: %[[ONE:.*]] = call i64 @malloc_usable_size(i8* %p)
; CHECK-NEXT: call void @__account_dealloc(i64 %[[ONE]])
; CHECK-NEXT: call void @_ZdlPv(i8* %p)
; CHECK: %[[ARRAY:.*]] = call i64 @malloc_usable_size(i8* %q)
; CHECK-NEXT: call void @__account_dealloc(i64 %[[ARRAY]])
; CHECK-NEXT: call void @_ZdaPv(i8* %q)
; CHECK: %[[ALIGNED:.*]] = call i64 @malloc_usable_size(i8* %p)
; CHECK-NEXT: call void @__account_dealloc(i64 %[[ALIGNED]])
; CHECK-NEXT: call void @_ZdlPvSt11align_val_t(i8* %p, i64 64)
define void @release(i8* %p, i8* %q) {
  call void @_ZdlPv(i8* %p)
  call void @_ZdaPv(i8* %q)
  call void @_ZdlPvSt11align_val_t(i8* %p, i64 64)
  ret void
}
