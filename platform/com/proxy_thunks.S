// Vtable thunks of cross-apartment proxies (x86-64 System V). Slot n loads n and joins the common
// path, which saves the argument registers and the caller's stack-argument address into a frame
// and calls kav_com_proxy_dispatch(frame). kav_com_invoke replays such a frame against a target.
// Frame layout: rdi rsi rdx rcx r8 r9 (0..47), xmm0-7 (48..175), slot (176), stack args (184).
    .text
    .globl kav_com_thunk_common
    .type kav_com_thunk_common, @function
kav_com_thunk_common:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $208, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movdqu %xmm0, 48(%rsp)
    movdqu %xmm1, 64(%rsp)
    movdqu %xmm2, 80(%rsp)
    movdqu %xmm3, 96(%rsp)
    movdqu %xmm4, 112(%rsp)
    movdqu %xmm5, 128(%rsp)
    movdqu %xmm6, 144(%rsp)
    movdqu %xmm7, 160(%rsp)
    movq %rax, 176(%rsp)
    leaq 16(%rbp), %r10
    movq %r10, 184(%rsp)
    movq %rsp, %rdi
    call kav_com_proxy_dispatch@PLT
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size kav_com_thunk_common, .-kav_com_thunk_common

// uint64_t kav_com_invoke(void* fn, const frame* f): calls fn with the frame's registers and
// 16 stack words copied from the frame's stack-argument address.
    .globl kav_com_invoke
    .type kav_com_invoke, @function
kav_com_invoke:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    .cfi_offset %rbx, -24
    .cfi_offset %r12, -32
    movq %rdi, %rbx
    movq %rsi, %r12
    subq $128, %rsp
    movq 184(%r12), %rsi
    xorl %ecx, %ecx
1:
    movq (%rsi,%rcx,8), %rax
    movq %rax, (%rsp,%rcx,8)
    incq %rcx
    cmpq $16, %rcx
    jne 1b
    movdqu 48(%r12), %xmm0
    movdqu 64(%r12), %xmm1
    movdqu 80(%r12), %xmm2
    movdqu 96(%r12), %xmm3
    movdqu 112(%r12), %xmm4
    movdqu 128(%r12), %xmm5
    movdqu 144(%r12), %xmm6
    movdqu 160(%r12), %xmm7
    movq 0(%r12), %rdi
    movq 8(%r12), %rsi
    movq 16(%r12), %rdx
    movq 24(%r12), %rcx
    movq 32(%r12), %r8
    movq 40(%r12), %r9
    movl $8, %eax
    call *%rbx
    leaq -16(%rbp), %rsp
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size kav_com_invoke, .-kav_com_invoke
    .type kav_com_thunk_3, @function
kav_com_thunk_3:
    movl $3, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_4, @function
kav_com_thunk_4:
    movl $4, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_5, @function
kav_com_thunk_5:
    movl $5, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_6, @function
kav_com_thunk_6:
    movl $6, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_7, @function
kav_com_thunk_7:
    movl $7, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_8, @function
kav_com_thunk_8:
    movl $8, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_9, @function
kav_com_thunk_9:
    movl $9, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_10, @function
kav_com_thunk_10:
    movl $10, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_11, @function
kav_com_thunk_11:
    movl $11, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_12, @function
kav_com_thunk_12:
    movl $12, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_13, @function
kav_com_thunk_13:
    movl $13, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_14, @function
kav_com_thunk_14:
    movl $14, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_15, @function
kav_com_thunk_15:
    movl $15, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_16, @function
kav_com_thunk_16:
    movl $16, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_17, @function
kav_com_thunk_17:
    movl $17, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_18, @function
kav_com_thunk_18:
    movl $18, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_19, @function
kav_com_thunk_19:
    movl $19, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_20, @function
kav_com_thunk_20:
    movl $20, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_21, @function
kav_com_thunk_21:
    movl $21, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_22, @function
kav_com_thunk_22:
    movl $22, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_23, @function
kav_com_thunk_23:
    movl $23, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_24, @function
kav_com_thunk_24:
    movl $24, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_25, @function
kav_com_thunk_25:
    movl $25, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_26, @function
kav_com_thunk_26:
    movl $26, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_27, @function
kav_com_thunk_27:
    movl $27, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_28, @function
kav_com_thunk_28:
    movl $28, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_29, @function
kav_com_thunk_29:
    movl $29, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_30, @function
kav_com_thunk_30:
    movl $30, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_31, @function
kav_com_thunk_31:
    movl $31, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_32, @function
kav_com_thunk_32:
    movl $32, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_33, @function
kav_com_thunk_33:
    movl $33, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_34, @function
kav_com_thunk_34:
    movl $34, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_35, @function
kav_com_thunk_35:
    movl $35, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_36, @function
kav_com_thunk_36:
    movl $36, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_37, @function
kav_com_thunk_37:
    movl $37, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_38, @function
kav_com_thunk_38:
    movl $38, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_39, @function
kav_com_thunk_39:
    movl $39, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_40, @function
kav_com_thunk_40:
    movl $40, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_41, @function
kav_com_thunk_41:
    movl $41, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_42, @function
kav_com_thunk_42:
    movl $42, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_43, @function
kav_com_thunk_43:
    movl $43, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_44, @function
kav_com_thunk_44:
    movl $44, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_45, @function
kav_com_thunk_45:
    movl $45, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_46, @function
kav_com_thunk_46:
    movl $46, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_47, @function
kav_com_thunk_47:
    movl $47, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_48, @function
kav_com_thunk_48:
    movl $48, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_49, @function
kav_com_thunk_49:
    movl $49, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_50, @function
kav_com_thunk_50:
    movl $50, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_51, @function
kav_com_thunk_51:
    movl $51, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_52, @function
kav_com_thunk_52:
    movl $52, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_53, @function
kav_com_thunk_53:
    movl $53, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_54, @function
kav_com_thunk_54:
    movl $54, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_55, @function
kav_com_thunk_55:
    movl $55, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_56, @function
kav_com_thunk_56:
    movl $56, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_57, @function
kav_com_thunk_57:
    movl $57, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_58, @function
kav_com_thunk_58:
    movl $58, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_59, @function
kav_com_thunk_59:
    movl $59, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_60, @function
kav_com_thunk_60:
    movl $60, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_61, @function
kav_com_thunk_61:
    movl $61, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_62, @function
kav_com_thunk_62:
    movl $62, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_63, @function
kav_com_thunk_63:
    movl $63, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_64, @function
kav_com_thunk_64:
    movl $64, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_65, @function
kav_com_thunk_65:
    movl $65, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_66, @function
kav_com_thunk_66:
    movl $66, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_67, @function
kav_com_thunk_67:
    movl $67, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_68, @function
kav_com_thunk_68:
    movl $68, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_69, @function
kav_com_thunk_69:
    movl $69, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_70, @function
kav_com_thunk_70:
    movl $70, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_71, @function
kav_com_thunk_71:
    movl $71, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_72, @function
kav_com_thunk_72:
    movl $72, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_73, @function
kav_com_thunk_73:
    movl $73, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_74, @function
kav_com_thunk_74:
    movl $74, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_75, @function
kav_com_thunk_75:
    movl $75, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_76, @function
kav_com_thunk_76:
    movl $76, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_77, @function
kav_com_thunk_77:
    movl $77, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_78, @function
kav_com_thunk_78:
    movl $78, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_79, @function
kav_com_thunk_79:
    movl $79, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_80, @function
kav_com_thunk_80:
    movl $80, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_81, @function
kav_com_thunk_81:
    movl $81, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_82, @function
kav_com_thunk_82:
    movl $82, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_83, @function
kav_com_thunk_83:
    movl $83, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_84, @function
kav_com_thunk_84:
    movl $84, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_85, @function
kav_com_thunk_85:
    movl $85, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_86, @function
kav_com_thunk_86:
    movl $86, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_87, @function
kav_com_thunk_87:
    movl $87, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_88, @function
kav_com_thunk_88:
    movl $88, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_89, @function
kav_com_thunk_89:
    movl $89, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_90, @function
kav_com_thunk_90:
    movl $90, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_91, @function
kav_com_thunk_91:
    movl $91, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_92, @function
kav_com_thunk_92:
    movl $92, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_93, @function
kav_com_thunk_93:
    movl $93, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_94, @function
kav_com_thunk_94:
    movl $94, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_95, @function
kav_com_thunk_95:
    movl $95, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_96, @function
kav_com_thunk_96:
    movl $96, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_97, @function
kav_com_thunk_97:
    movl $97, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_98, @function
kav_com_thunk_98:
    movl $98, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_99, @function
kav_com_thunk_99:
    movl $99, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_100, @function
kav_com_thunk_100:
    movl $100, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_101, @function
kav_com_thunk_101:
    movl $101, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_102, @function
kav_com_thunk_102:
    movl $102, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_103, @function
kav_com_thunk_103:
    movl $103, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_104, @function
kav_com_thunk_104:
    movl $104, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_105, @function
kav_com_thunk_105:
    movl $105, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_106, @function
kav_com_thunk_106:
    movl $106, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_107, @function
kav_com_thunk_107:
    movl $107, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_108, @function
kav_com_thunk_108:
    movl $108, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_109, @function
kav_com_thunk_109:
    movl $109, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_110, @function
kav_com_thunk_110:
    movl $110, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_111, @function
kav_com_thunk_111:
    movl $111, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_112, @function
kav_com_thunk_112:
    movl $112, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_113, @function
kav_com_thunk_113:
    movl $113, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_114, @function
kav_com_thunk_114:
    movl $114, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_115, @function
kav_com_thunk_115:
    movl $115, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_116, @function
kav_com_thunk_116:
    movl $116, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_117, @function
kav_com_thunk_117:
    movl $117, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_118, @function
kav_com_thunk_118:
    movl $118, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_119, @function
kav_com_thunk_119:
    movl $119, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_120, @function
kav_com_thunk_120:
    movl $120, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_121, @function
kav_com_thunk_121:
    movl $121, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_122, @function
kav_com_thunk_122:
    movl $122, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_123, @function
kav_com_thunk_123:
    movl $123, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_124, @function
kav_com_thunk_124:
    movl $124, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_125, @function
kav_com_thunk_125:
    movl $125, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_126, @function
kav_com_thunk_126:
    movl $126, %eax
    jmp kav_com_thunk_common
    .type kav_com_thunk_127, @function
kav_com_thunk_127:
    movl $127, %eax
    jmp kav_com_thunk_common

    .section .data.rel.ro,"aw"
    .balign 8
    .globl kav_com_thunk_table
kav_com_thunk_table:
    .quad 0
    .quad 0
    .quad 0
    .quad kav_com_thunk_3
    .quad kav_com_thunk_4
    .quad kav_com_thunk_5
    .quad kav_com_thunk_6
    .quad kav_com_thunk_7
    .quad kav_com_thunk_8
    .quad kav_com_thunk_9
    .quad kav_com_thunk_10
    .quad kav_com_thunk_11
    .quad kav_com_thunk_12
    .quad kav_com_thunk_13
    .quad kav_com_thunk_14
    .quad kav_com_thunk_15
    .quad kav_com_thunk_16
    .quad kav_com_thunk_17
    .quad kav_com_thunk_18
    .quad kav_com_thunk_19
    .quad kav_com_thunk_20
    .quad kav_com_thunk_21
    .quad kav_com_thunk_22
    .quad kav_com_thunk_23
    .quad kav_com_thunk_24
    .quad kav_com_thunk_25
    .quad kav_com_thunk_26
    .quad kav_com_thunk_27
    .quad kav_com_thunk_28
    .quad kav_com_thunk_29
    .quad kav_com_thunk_30
    .quad kav_com_thunk_31
    .quad kav_com_thunk_32
    .quad kav_com_thunk_33
    .quad kav_com_thunk_34
    .quad kav_com_thunk_35
    .quad kav_com_thunk_36
    .quad kav_com_thunk_37
    .quad kav_com_thunk_38
    .quad kav_com_thunk_39
    .quad kav_com_thunk_40
    .quad kav_com_thunk_41
    .quad kav_com_thunk_42
    .quad kav_com_thunk_43
    .quad kav_com_thunk_44
    .quad kav_com_thunk_45
    .quad kav_com_thunk_46
    .quad kav_com_thunk_47
    .quad kav_com_thunk_48
    .quad kav_com_thunk_49
    .quad kav_com_thunk_50
    .quad kav_com_thunk_51
    .quad kav_com_thunk_52
    .quad kav_com_thunk_53
    .quad kav_com_thunk_54
    .quad kav_com_thunk_55
    .quad kav_com_thunk_56
    .quad kav_com_thunk_57
    .quad kav_com_thunk_58
    .quad kav_com_thunk_59
    .quad kav_com_thunk_60
    .quad kav_com_thunk_61
    .quad kav_com_thunk_62
    .quad kav_com_thunk_63
    .quad kav_com_thunk_64
    .quad kav_com_thunk_65
    .quad kav_com_thunk_66
    .quad kav_com_thunk_67
    .quad kav_com_thunk_68
    .quad kav_com_thunk_69
    .quad kav_com_thunk_70
    .quad kav_com_thunk_71
    .quad kav_com_thunk_72
    .quad kav_com_thunk_73
    .quad kav_com_thunk_74
    .quad kav_com_thunk_75
    .quad kav_com_thunk_76
    .quad kav_com_thunk_77
    .quad kav_com_thunk_78
    .quad kav_com_thunk_79
    .quad kav_com_thunk_80
    .quad kav_com_thunk_81
    .quad kav_com_thunk_82
    .quad kav_com_thunk_83
    .quad kav_com_thunk_84
    .quad kav_com_thunk_85
    .quad kav_com_thunk_86
    .quad kav_com_thunk_87
    .quad kav_com_thunk_88
    .quad kav_com_thunk_89
    .quad kav_com_thunk_90
    .quad kav_com_thunk_91
    .quad kav_com_thunk_92
    .quad kav_com_thunk_93
    .quad kav_com_thunk_94
    .quad kav_com_thunk_95
    .quad kav_com_thunk_96
    .quad kav_com_thunk_97
    .quad kav_com_thunk_98
    .quad kav_com_thunk_99
    .quad kav_com_thunk_100
    .quad kav_com_thunk_101
    .quad kav_com_thunk_102
    .quad kav_com_thunk_103
    .quad kav_com_thunk_104
    .quad kav_com_thunk_105
    .quad kav_com_thunk_106
    .quad kav_com_thunk_107
    .quad kav_com_thunk_108
    .quad kav_com_thunk_109
    .quad kav_com_thunk_110
    .quad kav_com_thunk_111
    .quad kav_com_thunk_112
    .quad kav_com_thunk_113
    .quad kav_com_thunk_114
    .quad kav_com_thunk_115
    .quad kav_com_thunk_116
    .quad kav_com_thunk_117
    .quad kav_com_thunk_118
    .quad kav_com_thunk_119
    .quad kav_com_thunk_120
    .quad kav_com_thunk_121
    .quad kav_com_thunk_122
    .quad kav_com_thunk_123
    .quad kav_com_thunk_124
    .quad kav_com_thunk_125
    .quad kav_com_thunk_126
    .quad kav_com_thunk_127

    .section .note.GNU-stack,"",@progbits
