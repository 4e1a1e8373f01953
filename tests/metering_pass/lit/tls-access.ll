; The accumulators are reached through dynamic thread-local access in the
; local-dynamic model: one lookup of the module's TLS block per function,
; however many places store the charges back.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s --check-prefix=IR
; RUN: %opt-metering -passes=vorn-metering %s | %llc -O2 -relocation-model=pic -o - | FileCheck %s --check-prefix=ASM

; IR: @__thread_local_fuel_used = external hidden thread_local(localdynamic) global i64, align 8
; IR: @__thread_local_runtime_signature = external hidden thread_local(localdynamic) global i64, align 8

target triple = "x86_64-unknown-linux-gnu"
declare void @work(i64)

; ASM-LABEL: three_calls:
; ASM: __tls_get_addr
; ASM-NOT: __tls_get_addr
; ASM: .cfi_endproc
define void @three_calls(i64 %x) {
  %a = mul i64 %x, %x
  call void @work(i64 %a)
  %b = add i64 %a, %x
  call void @work(i64 %b)
  %c = xor i64 %b, 5
  call void @work(i64 %c)
  ret void
}
