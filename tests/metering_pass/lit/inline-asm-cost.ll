; An inline assembly statement costs the number of instructions in its text:
; labels, directives, comments and empty statements emit nothing.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

; Three instructions, one per line, behind a label and a directive.
; CHECK-LABEL: define void @lines(
; CHECK: %metering.commit.fuel = add i64 %{{[0-9]+}}, 3
define void @lines(i64 %n) {
  call void asm sideeffect ".p2align 4\0A1: dec $0 # count down\0A\09test $0, $0\0A\09jnz 1b", "r"(i64 %n)
  ret void
}

; Statements separated by ';' count one each; a segment prefix is no label.
; CHECK-LABEL: define i64 @statements(
; CHECK: %metering.commit.fuel = add i64 %{{[0-9]+}}, 2
define i64 @statements() {
  %v = call i64 asm "mov %fs:0, $0; add $$1, $0", "=r"()
  ret i64 %v
}

; A compiler barrier emits no instruction and charges nothing.
; CHECK-LABEL: define void @barrier(
; CHECK-NOT: add i64 %{{[0-9]+}}, {{[1-9]}}
; CHECK: ret void
define void @barrier() {
  call void asm sideeffect "", "~{memory}"()
  ret void
}
