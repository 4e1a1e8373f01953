; Block constants come from the build seed, the function's name and the
; block's position: the same input and seed give the same output, another
; seed gives other constants, and two identical functions differ.
; RUN: %opt-metering -passes='vorn-metering<seed=7>' -S %s -o %t.first.ll
; RUN: %opt-metering -passes='vorn-metering<seed=7>' -S %s -o %t.second.ll
; RUN: %opt-metering -passes='vorn-metering<seed=8>' -S %s -o %t.other-seed.ll
; RUN: diff %t.first.ll %t.second.ll
; RUN: %not diff %t.first.ll %t.other-seed.ll
; RUN: FileCheck %s < %t.first.ll
; The seed option reaches the pass the way the build passes it.
; RUN: %opt-metering -vorn-signature-seed=7 -passes=vorn-metering -S %s -o %t.option.ll
; RUN: diff %t.first.ll %t.option.ll

; CHECK-LABEL: define i32 @first(
; CHECK: xor i64 %{{[0-9]+}}, [[FIRST:-?[0-9]+]]
; CHECK-LABEL: define i32 @second(
; CHECK-NOT: [[FIRST]]
; CHECK: xor i64 %{{[0-9]+}}, {{-?[0-9]+}}
define i32 @first(i32 %x) {
  %y = add i32 %x, 1
  ret i32 %y
}
define i32 @second(i32 %x) {
  %y = add i32 %x, 1
  ret i32 %y
}
