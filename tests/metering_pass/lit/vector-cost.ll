; A vector instruction costs one unit per lane of the widest vector it reads
; or writes; moving one lane in or out and a bit cast cost one.
; RUN: %opt-metering -passes=vorn-metering -S %s | FileCheck %s

; 8 + 8 + 64 (the multiply-add of 64 lanes) + 1 + 1 = 82.
; CHECK-LABEL: define float @lanes(
; CHECK: %metering.commit.fuel = add i64 %{{[0-9]+}}, 82
define float @lanes(<8 x float>* %p, <64 x float> %a, <64 x float> %b, <64 x float> %c) {
  %v = load <8 x float>, <8 x float>* %p
  %w = fmul <8 x float> %v, %v
  %fma = call <64 x float> @llvm.fma.v64f32(<64 x float> %a, <64 x float> %b, <64 x float> %c)
  %bits = bitcast <8 x float> %w to <4 x double>
  %lane = extractelement <64 x float> %fma, i32 3
  ret float %lane
}

; A vector store costs the lanes it writes: 16.
; CHECK-LABEL: define void @store_lanes(
; CHECK: %metering.commit.fuel = add i64 %{{[0-9]+}}, 16
define void @store_lanes(<16 x i32>* %p, <16 x i32> %v) {
  store <16 x i32> %v, <16 x i32>* %p
  ret void
}

declare <64 x float> @llvm.fma.v64f32(<64 x float>, <64 x float>, <64 x float>)
