; On x86-64 the commit draws fuel with one `lock sub` whose sign flag says
; whether the budget went below zero: no fetch of the old value and no
; second subtraction. The draw is still one relaxed atomic subtraction, and
; an overdraw still ends the process before the signature is mixed.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s --check-prefix=IR
; RUN: %opt-metering -passes=vorn-metering %s -o - | %llc -O2 -relocation-model=pic -o - | FileCheck %s --check-prefix=ASM
target triple = "x86_64-pc-linux-gnu"

; IR-LABEL: define i32 @work(
; IR: metering.draw:
; IR-NEXT: store i64 0, i64* %metering.fuel.address, align 8
; IR-NEXT: %metering.overdrawn = call i8 asm sideeffect "lock subq $2, $1", "={@ccs},*m,r,~{memory},~{dirflag},~{fpsr},~{flags}"(i64* elementtype(i64) @__fuel_remaining_here, i64 %metering.commit.fuel)
; IR-NEXT: %[[OVER:[0-9]+]] = icmp ne i8 %metering.overdrawn, 0
; IR-NEXT: br i1 %[[OVER]], label %metering.exhausted, label %metering.settle
; IR: metering.exhausted:
; IR-NEXT: call void @__fuel_exhausted()

; ASM-LABEL: work:
; ASM: lock subq %[[FUEL:r[a-z0-9]+]], __fuel_remaining_here(%rip)
; ASM-NEXT: #NO_APP
; ASM-NEXT: js
; ASM: lock xorq
define i32 @work(i32 %x) {
  %y = mul i32 %x, %x
  %z = add i32 %y, 3
  ret i32 %z
}
