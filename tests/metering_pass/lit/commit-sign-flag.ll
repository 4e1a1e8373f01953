; On x86-64 the commit draws fuel with one `lock xadd` of the negated fuel,
; whose flags say whether the budget went below zero (less: the exact sign of
; before - fuel) and whose register holds the budget before the draw, which
; the process-ending call is given: only the draw that took the budget from 0
; or more to below 0 prints and ends the process. The draw is one relaxed
; atomic read-modify-write, and an overdraw still ends the process before the
; signature is mixed. The asm has no tied operands (the backend's tail
; duplication would drop the ties).
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s --check-prefix=IR
; RUN: %opt-metering -passes=vorn-metering %s -o - | %llc -O2 -relocation-model=pic -o - | FileCheck %s --check-prefix=ASM
target triple = "x86_64-pc-linux-gnu"

; IR-LABEL: define i32 @work(
; IR: metering.draw:
; IR-NEXT: store i64 0, i64* %metering.fuel.address, align 8
; IR-NEXT: %metering.drawn = call { i64, i8 } asm sideeffect "movq $3, $0\0A\09negq $0\0A\09lock xaddq $0, $2", "=&r,={@ccl},*m,r,~{memory},~{dirflag},~{fpsr},~{flags}"(i64* elementtype(i64) @__fuel_remaining_here, i64 %metering.commit.fuel)
; IR-NEXT: %metering.before = extractvalue { i64, i8 } %metering.drawn, 0
; IR-NEXT: %[[LESS:[0-9]+]] = extractvalue { i64, i8 } %metering.drawn, 1
; IR-NEXT: %metering.overdrawn = icmp ne i8 %[[LESS]], 0
; IR-NEXT: br i1 %metering.overdrawn, label %metering.exhausted, label %metering.settle
; IR: metering.exhausted:
; IR-NEXT: call void @__fuel_exhausted(i64 %metering.before)

; ASM-LABEL: work:
; ASM: metering.draw
; ASM: #APP
; ASM-NEXT: movq %{{r[a-z0-9]+}}, %[[BEFORE:r[a-z0-9]+]]
; ASM-NEXT: negq %[[BEFORE]]
; ASM-NEXT: lock xaddq %[[BEFORE]], __fuel_remaining_here(%rip)
; ASM-NEXT: #NO_APP
; ASM-NEXT: jl
; ASM: lock xorq
define i32 @work(i32 %x) {
  %y = mul i32 %x, %x
  %z = add i32 %y, 3
  ret i32 %z
}
