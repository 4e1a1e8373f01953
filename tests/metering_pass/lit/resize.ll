; A resize is accounted with __account_realloc from the block's usable size
; to the new size, right before the resize.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

declare i8* @realloc(i8*, i64)
declare i8* @reallocarray(i8*, i64, i64)

; CHECK-LABEL: define i8* @grow(
; CHECK: %[[OLD:.*]] = call i64 @malloc_usable_size(i8* %p)
; CHECK-NEXT: call void @__account_realloc(i64 %[[OLD]], i64 %n)
; CHECK-NEXT: call i8* @realloc(i8* %p, i64 %n)
; CHECK: %[[OLDER:.*]] = call i64 @malloc_usable_size(i8* %q)
; CHECK-NEXT: %[[BYTES:.*]] = mul i64 %n, 12
; CHECK-NEXT: call void @__account_realloc(i64 %[[OLDER]], i64 %[[BYTES]])
; CHECK-NEXT: call i8* @reallocarray(i8* %q, i64 %n, i64 12)
define i8* @grow(i8* %p, i64 %n) {
  %q = call i8* @realloc(i8* %p, i64 %n)
  %r = call i8* @reallocarray(i8* %q, i64 %n, i64 12)
  ret i8* %r
}
