; Each block charges its cost (code-generating instructions, terminator
; excluded) and XORs its constant; a block that only returns charges nothing.
; (The checks of the bound on uncommitted fuel, which bound.ll shows, are left out.)
; RUN: %opt-metering -passes='vorn-metering<seed=1>' -vorn-metering-bound=0 -S %s | FileCheck %s

; Three instructions and a return: the whole charge is one constant, which
; the commit adds to the accumulators. Their addresses are looked up once, in
; the entry block.
; CHECK-LABEL: define i32 @straight(
; CHECK-NEXT: %metering.fuel.address = call i64* asm "", "=r,0"(i64* @__thread_local_fuel_used)
; CHECK-NEXT: %metering.signature.address = call i64* asm "", "=r,0"(i64* @__thread_local_runtime_signature)
; CHECK-NOT: @__thread_local
; CHECK: %[[FUEL:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: %metering.commit.fuel = add i64 %[[FUEL]], 3
; CHECK-NEXT: %[[SIG:[0-9]+]] = load i64, i64* %metering.signature.address
; CHECK-NEXT: %metering.commit.signature = xor i64 %[[SIG]], {{-?[1-9][0-9]*}}
define i32 @straight(i32 %x) {
  %a = add i32 %x, 1
  %b = mul i32 %a, %x
  %c = sub i32 %b, 7
  ret i32 %c
}

; The entry block costs 0 (only its branch), the work block 2, the return
; block 0 (a PHI and the return): the pending fuel at the return is 0 or 2.
; CHECK-LABEL: define i32 @branchy(
; CHECK: done:
; CHECK-NEXT: phi i64 [ {{-?[1-9][0-9]*}}, %work ], [ 0, %entry ]
; CHECK-NEXT: %[[PENDING:.*]] = phi i64 [ 2, %work ], [ 0, %entry ]
; CHECK: add i64 %{{[0-9]+}}, %[[PENDING]]
define i32 @branchy(i1 %c, i32 %x) {
entry:
  br i1 %c, label %work, label %done
work:
  %y = mul i32 %x, %x
  %z = add i32 %y, 1
  br label %done
done:
  %r = phi i32 [ %x, %entry ], [ %z, %work ]
  ret i32 %r
}

; Debug and lifetime markers and pointer casts generate no code and cost
; nothing: only the load is charged.
; CHECK-LABEL: define i32 @markers(
; CHECK: %[[MFUEL:[0-9]+]] = load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %[[MFUEL]], 1
define i32 @markers(i32* %p) !dbg !2 {
  %raw = bitcast i32* %p to i8*
  call void @llvm.lifetime.start.p0i8(i64 4, i8* %raw)
  call void @llvm.dbg.value(metadata i32* %p, metadata !1, metadata !DIExpression()), !dbg !5
  %v = load i32, i32* %p
  call void @llvm.lifetime.end.p0i8(i64 4, i8* %raw)
  ret i32 %v
}

; A loop keeps its charges in registers: no thread-local access inside it.
; The header (cost 1) is charged on every test: its charge rides on the
; incoming edges, 1 on entry and, on the back edge, together with the body's
; 3 in one update of 4. The total is stored once, at the return.
; CHECK-LABEL: define i64 @loop(
; CHECK: header:
; CHECK-NEXT: %[[SIGPHI:.*]] = phi i64 [ {{-?[1-9][0-9]*}}, %entry ], [ %[[SIGNEXT:[0-9]+]], %body ]
; CHECK-NEXT: %[[FUELPHI:.*]] = phi i64 [ 1, %entry ], [ %[[FUELNEXT:[0-9]+]], %body ]
; CHECK-NOT: add i64
; CHECK: body:
; CHECK-NEXT: %[[FUELNEXT]] = add i64 %[[FUELPHI]].hidden, 4
; CHECK-NEXT: %[[SIGNEXT]] = xor i64 %[[SIGPHI]], {{-?[1-9][0-9]*}}
; CHECK-NOT: .address
; CHECK: exit:
; CHECK-NEXT: load i64, i64* %metering.fuel.address
; CHECK-NEXT: add i64 %{{[0-9]+}}, %[[FUELPHI]].hidden
define i64 @loop(i64 %n) {
entry:
  br label %header
header:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  %acc = phi i64 [ 0, %entry ], [ %acc2, %body ]
  %more = icmp ult i64 %i, %n
  br i1 %more, label %body, label %exit
body:
  %sq = mul i64 %i, %i
  %acc2 = add i64 %acc, %sq
  %next = add i64 %i, 1
  br label %header
exit:
  ret i64 %acc
}

declare void @llvm.lifetime.start.p0i8(i64, i8*)
declare void @llvm.lifetime.end.p0i8(i64, i8*)
declare void @llvm.dbg.value(metadata, metadata, metadata)

!llvm.module.flags = !{!0}
!0 = !{i32 2, !"Debug Info Version", i32 3}
!1 = !DILocalVariable(name: "p", scope: !2)
!2 = distinct !DISubprogram(name: "markers", unit: !3)
!3 = distinct !DICompileUnit(language: DW_LANG_C_plus_plus, file: !4)
!4 = !DIFile(filename: "markers.cpp", directory: "/")
!5 = !DILocation(line: 1, scope: !2)

; A block whose pending charge is known on every path into it (here 1 or 2)
; folds its own cost into the incoming constants: the join adds nothing.
; CHECK-LABEL: define i32 @joined(
; CHECK: join:
; CHECK-NEXT: phi i64 [ {{-?[1-9][0-9]*}}, %left ], [ {{-?[1-9][0-9]*}}, %right ]
; CHECK-NEXT: phi i64 [ 2, %left ], [ 3, %right ]
; CHECK-NOT: add i64
; CHECK: %metering.commit.fuel = add i64
define i32 @joined(i1 %c, i32 %x) {
entry:
  br i1 %c, label %left, label %right
left:
  %a = mul i32 %x, 3
  br label %join
right:
  %b = add i32 %x, 7
  %b2 = shl i32 %b, 1
  br label %join
join:
  %v = phi i32 [ %a, %left ], [ %b2, %right ]
  %w = xor i32 %v, 5
  ret i32 %w
}

; A loop that cannot be left keeps charging on every turn.
; CHECK-LABEL: define void @forever(
; CHECK: spin:
; CHECK-NEXT: phi i64 [ 0, %entry ], [ %{{[0-9]+}}, %spin ]
; CHECK-NEXT: %[[TURN:.*]] = phi i64 [ 0, %entry ], [ %[[NEXT:[0-9]+]], %spin ]
; CHECK: %[[NEXT]] = add i64 %[[TURN]].hidden, 1
define void @forever(i32* %p) {
entry:
  br label %spin
spin:
  store volatile i32 0, i32* %p
  br label %spin
}
