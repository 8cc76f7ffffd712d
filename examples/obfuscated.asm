; A small program whose code is buried in the junk that real protectors add.
; The default rules in plugins/dravlen.xml clean it; the rebuild mode then
; writes its code out without the jump chain.
;
;   nasm -f elf32 obfuscated.asm -o obfuscated.o
;   ld -m elf_i386 -o obfuscated.elf obfuscated.o
;
; It runs on Linux and exits with the status 21 (6 + 5 + 4 + 3 + 2 + 1).
; The code to clean is sum_code .. sum_end.
;
; The junk, and the rule that cleans each kind:
;   jmp near -> jmp short -> jmp short -> code     jump-chain-near, jump-chain-short:
;                                                  each jump goes straight to the end
;   jz X / jnz X / junk byte / X:                  opposite-jumps-short: hidden nops
;   push ecx / pop ecx                             push-pop: two hidden nops
;   xchg ebx,ebx, mov eax,eax, lea esi,[esi]       same-register, lea-same: hidden nops
;   call $+5 / pop esi                             call-pop: mov esi, address; hidden nop
;   mov eax, 0x1234 / mov eax, 0                   dead-store: the first one becomes hidden nops
;   jmp short $+2, jmp near $+5                    jump-next: hidden nops
; (a lone nop is a nop already; the cosmetic rules, off by default, hide it)

        BITS 32
        section .text
        global _start
        global sum_code:function
        global sum_end

_start:
        call    sum_code
        mov     ebx, eax                ; exit status: the sum
        mov     eax, 1                  ; sys_exit
        int     0x80

; Sums count + (count - 1) + ... + 1 into eax.
sum_code:
        push    ebp
        mov     ebp, esp
        jmp     near .hop1              ; E9: the first link of a jump chain
        db      0xCD, 0x03, 0xE8        ; junk that never runs
.hop2:
        jmp     short .body             ; EB: the last link
.hop1:
        jmp     short .hop2             ; EB: the middle link, backwards
.body:
        mov     eax, 0x1234             ; dead store: overwritten at once
        mov     eax, 0
        nop                             ; a sled of instructions that do nothing
        xchg    ebx, ebx
        mov     eax, eax
        lea     esi, [esi+0]
        nop
        call    .here                   ; E8 00 00 00 00: pushes .here ...
.here:
        pop     esi                     ; ... and takes it: esi = .here
        mov     ecx, [esi + count - .here]
        push    ecx                     ; push/pop of the same register
        pop     ecx
.loop:
        add     eax, ecx
        jz      short .on               ; 74 03 / 75 01: one of the two always
        jnz     short .on               ; jumps, so both go to .on
        db      0xE8                    ; junk: looks like the start of a call
.on:
        jmp     short .next             ; EB 00: a jump to the next instruction
.next:
        dec     ecx
        jnz     .loop
        jmp     near .done              ; E9 00 00 00 00: the same, near
.done:
        pop     ebp
        ret
sum_end:                                ; the code ends here, with .text

        section .data
count:  dd      6
