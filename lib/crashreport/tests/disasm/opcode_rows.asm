; Every row of the one- and two-byte opcode maps, each behind a label of its own so that a
; disassembler starts afresh there: without prefix and with 66, F2 and F3, with a memory operand
; (LXB and an 8-bit displacement) and with a register operand, followed by immediate bytes.
BITS 32
section .text

%macro rows 3 ; label stem, prefix bytes (a list, may be empty), ModRM bytes
%assign i 0
%rep 256
%1 %+ i:
  db %2 i, %3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66
%assign i i+1
%endrep
%endmacro

rows one_mem_, , {0x44, 0x24, 0x08}
rows one_reg_, , 0xC1
rows one66_mem_, {0x66,}, {0x44, 0x24, 0x08}
rows one66_reg_, {0x66,}, 0xC1
rows two_mem_, {0x0F,}, {0x44, 0x24, 0x08}
rows two_reg_, {0x0F,}, 0xC1
rows two66_mem_, {0x66, 0x0F,}, {0x44, 0x24, 0x08}
rows two66_reg_, {0x66, 0x0F,}, 0xC1
rows twoF2_mem_, {0xF2, 0x0F,}, {0x44, 0x24, 0x08}
rows twoF2_reg_, {0xF2, 0x0F,}, 0xC1
rows twoF3_mem_, {0xF3, 0x0F,}, {0x44, 0x24, 0x08}
rows twoF3_reg_, {0xF3, 0x0F,}, 0xC1
; the x87 rows with every ModRM byte of the register forms
%assign op 0xD8
%rep 8
%assign m 0xC0
%rep 64
x87_ %+ op %+ _ %+ m:
  db op, m, 0x90
%assign m m+1
%endrep
%assign op op+1
%endrep
; Extensions the IA-32 tables leave out: the 0F 38 and 0F 3A maps, VEX and EVEX.
ext_pshufb: pshufb xmm0, xmm1
ext_pminsd: pminsd xmm0, [eax]
ext_palignr: palignr xmm0, xmm1, 4
ext_pextrd: pextrd eax, xmm1, 2
ext_vaddps: vaddps ymm0, ymm1, ymm2
ext_vzeroupper: vzeroupper
ext_vpxord: vpxord zmm0, zmm1, zmm2
ext_vmovdqu8: vmovdqu8 zmm0, [eax+64]
