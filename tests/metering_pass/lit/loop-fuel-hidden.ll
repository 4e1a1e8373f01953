; The pending fuel carried around a loop passes a freeze at each loop
; header, so the backend's loop strength reduction does not turn it into
; extra induction variables. In this partition step (std::sort's inner
; loops), each search loop then steps its pointer and the two pending
; charges and nothing else; without the freeze the first loop carries two more
; copies of the fuel.
; (The checks of the bound on uncommitted fuel, which bound.ll shows, are left out.)
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -vorn-metering-bound=0 -S %s | FileCheck %s --check-prefix=IR
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -vorn-metering-bound=0 %s -o - | %llc -O2 -relocation-model=pic -o - | FileCheck %s --check-prefix=ASM

; IR-LABEL: define i32* @partition(
; IR: forward:
; IR: %[[FUEL:metering.fuel[.0-9]*]] = phi i64
; IR: %[[FUEL]].hidden = freeze i64 %[[FUEL]]
; IR: add i64 %[[FUEL]].hidden, 3

; ASM-LABEL: partition:
; ASM: [[FORWARD:.LBB0_[0-9]+]]: # %forward
; ASM-NOT: {{^[[:space:]]+[a-z]}}
; ASM: xorq
; ASM-NEXT: addq $3,
; ASM-NEXT: movl
; ASM-NEXT: addq $4,
; ASM-NEXT: cmpl
; ASM-NEXT: jb [[FORWARD]]
target triple = "x86_64-pc-linux-gnu"

define i32* @partition(i32* %first, i32* %last, i32 %pivot) {
entry:
  br label %outer
outer:
  %back.start = phi i32* [ %last, %entry ], [ %back.next, %swap ]
  %front.start = phi i32* [ %first, %entry ], [ %front.next, %swap ]
  br label %forward
forward:
  %front = phi i32* [ %front.start, %outer ], [ %front.next, %forward ]
  %x = load i32, i32* %front, align 4
  %x.less = icmp ult i32 %x, %pivot
  %front.next = getelementptr inbounds i32, i32* %front, i64 1
  br i1 %x.less, label %forward, label %backward
backward:
  %back = phi i32* [ %back.next, %backward ], [ %back.start, %forward ]
  %back.next = getelementptr inbounds i32, i32* %back, i64 -1
  %y = load i32, i32* %back.next, align 4
  %y.greater = icmp ugt i32 %y, %pivot
  br i1 %y.greater, label %backward, label %check
check:
  %crossed = icmp ult i32* %front, %back.next
  br i1 %crossed, label %swap, label %done
done:
  ret i32* %front
swap:
  store i32 %y, i32* %front, align 4
  store i32 %x, i32* %back.next, align 4
  br label %outer
}
