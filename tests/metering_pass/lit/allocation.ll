; Every allocator call is preceded immediately by its accounting call, after
; the accumulators have been brought up to date.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

%nothrow = type { i8 }
@nt = external global %nothrow

declare i8* @_Znwm(i64)
declare i8* @_Znam(i64)
declare i8* @_ZnwmRKSt9nothrow_t(i64, %nothrow*)
declare i8* @_ZnwmSt11align_val_t(i64, i64)
declare void @_ZdlPvm(i8*, i64)
declare void @_ZdaPvm(i8*, i64)
declare void @_ZdlPvmSt11align_val_t(i8*, i64, i64)
declare i8* @malloc(i64)
declare i8* @calloc(i64, i64)
declare i8* @aligned_alloc(i64, i64)
declare i32 @posix_memalign(i8**, i64, i64)

; CHECK-LABEL: define void @forms_of_new(
; CHECK: call void @__account_alloc(i64 %n)
; CHECK-NEXT: call i8* @_Znwm(i64 %n)
; CHECK: call void @__account_alloc(i64 24)
; CHECK-NEXT: call i8* @_Znam(i64 24)
; CHECK: call void @__account_alloc(i64 8)
; CHECK-NEXT: call i8* @_ZnwmRKSt9nothrow_t(i64 8,
; CHECK: call void @__account_alloc(i64 64)
; CHECK-NEXT: call i8* @_ZnwmSt11align_val_t(i64 64, i64 32)
; CHECK: call void @__account_alloc(i64 %n)
; CHECK-NEXT: call i8* @malloc(i64 %n)
; CHECK: %[[BYTES:.*]] = mul i64 %n, 16
; CHECK-NEXT: call void @__account_alloc(i64 %[[BYTES]])
; CHECK-NEXT: call i8* @calloc(i64 %n, i64 16)
; CHECK: call void @__account_alloc(i64 %n)
; CHECK-NEXT: call i8* @aligned_alloc(i64 64, i64 %n)
; CHECK: call void @__account_alloc(i64 %n)
; CHECK-NEXT: call i32 @posix_memalign(i8** %slot, i64 32, i64 %n)
define void @forms_of_new(i64 %n, i8** %slot) {
  %a = call i8* @_Znwm(i64 %n)
  %b = call i8* @_Znam(i64 24)
  %c = call i8* @_ZnwmRKSt9nothrow_t(i64 8, %nothrow* @nt)
  %d = call i8* @_ZnwmSt11align_val_t(i64 64, i64 32)
  %e = call i8* @malloc(i64 %n)
  %f = call i8* @calloc(i64 %n, i64 16)
  %g = call i8* @aligned_alloc(i64 64, i64 %n)
  %h = call i32 @posix_memalign(i8** %slot, i64 32, i64 %n)
  ret void
}

; CHECK-LABEL: define void @sized_releases(
; CHECK: store i64 {{.*}}, i64* %metering.signature.address
; CHECK-NEXT: call void @__account_dealloc(i64 %n)
; CHECK-NEXT: call void @_ZdlPvm(i8* %p, i64 %n)
; CHECK: call void @__account_dealloc(i64 12)
; CHECK-NEXT: call void @_ZdaPvm(i8* %p, i64 12)
; CHECK: call void @__account_dealloc(i64 48)
; CHECK-NEXT: call void @_ZdlPvmSt11align_val_t(i8* %p, i64 48, i64 16)
define void @sized_releases(i8* %p, i64 %n) {
  %m = mul i64 %n, 2
  call void @_ZdlPvm(i8* %p, i64 %n)
  call void @_ZdaPvm(i8* %p, i64 12)
  call void @_ZdlPvmSt11align_val_t(i8* %p, i64 48, i64 16)
  ret void
}

; The same allocation inside an invoke is accounted before it.
; CHECK-LABEL: define i8* @new_in_invoke(
; CHECK: call void @__account_alloc(i64 40)
; CHECK-NEXT: invoke i8* @_Znwm(i64 40)
define i8* @new_in_invoke() personality i32 (...)* @__gxx_personality_v0 {
entry:
  %p = invoke i8* @_Znwm(i64 40) to label %ok unwind label %lpad
ok:
  ret i8* %p
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}
declare i32 @__gxx_personality_v0(...)
