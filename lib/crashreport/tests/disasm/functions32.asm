; IA-32 functions for the function analyser, placed at 0x00401000 (one every 0x100 bytes).
BITS 32
ORG 0x00401000
[map symbols functions32.map]

; A case statement: cmp, ja, jmp through a table right after the jump.
case_entry:
  mov eax, [esp+4]
  cmp eax, 2
  ja case_default
  jmp [eax*4+case_table]
case_table:
  dd case_0, case_1, case_2
case_0:
  add eax, 10
  ret
case_1:
  add eax, 11
  ret
case_2:
  add eax, 12
  ret
case_default:
  xor eax, eax
  ret

times 0x100-($-$$) db 0xCC
; An exception frame: push handler; push fs:[0]; mov fs:[0], esp.
frame_entry:
  push ebp
  mov ebp, esp
  push frame_handler
  push dword [fs:0]
  mov [fs:0], esp
  mov eax, 1
  pop dword [fs:0]
  add esp, 4
  pop ebp
  ret
frame_handler:
  mov eax, 1
  ret

times 0x200-($-$$) db 0xCC
; A call of the routine that ends the program: what follows is not code.
halt_entry:
  push ebp
  call halt0
  db 0xFF, 0xFF, 0xFF
halt0:
  ret

times 0x300-($-$$) db 0xCC
; jecxz in the first 6 bytes: not interceptable.
jecxz_entry:
  jecxz jecxz_skip
  inc eax
  inc eax
  inc eax
  inc eax
jecxz_skip:
  ret

times 0x380-($-$$) db 0xCC
; An entry area of 3 bytes followed by a jump target: not interceptable; the loop splits its area.
loop_entry:
  xor eax, eax
  inc ecx
loop_back:
  inc eax
  cmp eax, 10
  jne loop_back
  ret

times 0x400-($-$$) db 0xCC
; A constant address loaded into eax and jumped to: resolved from the jump area's registers.
reg_entry:
  mov eax, reg_target
  jmp eax
  db 0xFF, 0xFF
reg_target:
  ret

times 0x480-($-$$) db 0xCC
; Interceptable: six plain bytes.
plain_entry:
  push ebp
  mov ebp, esp
  sub esp, 16
  mov esp, ebp
  pop ebp
  ret

times 0x500-($-$$) db 0xCC
; Undecodable bytes in the code path.
bad_entry:
  push ebp
  db 0x0F, 0x0B
  ret

times 0x580-($-$$) db 0xCC
; Class-specific exception handlers: a call of the runtime's handler routine with its table.
on_entry:
  push ebp
  call handle_on_exception
  dd 2
  dd 0x00409000, on_handler1
  dd 0, on_handler2
on_handler1:
  mov eax, 1
  ret
on_handler2:
  mov eax, 2
  ret
handle_on_exception:
  ret

times 0x600-($-$$) db 0xCC
; For the listing: a conditional jump to an area, a call, a jump back to the entry.
list_entry:
  push ebp
  mov ebp, esp
  mov eax, [ebp+8]
  test eax, eax
  jz list_zero
  dec eax
  mov [ebp+8], eax
  call list_helper
  cmp eax, 3
  jb list_entry
  add eax, 1
  pop ebp
  ret
list_zero:
  xor eax, eax
  pop ebp
  ret
list_helper:
  ret
