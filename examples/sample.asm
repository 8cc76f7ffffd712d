; A small program with the kinds of noise that the bundled rules in
; plugins/dravlen.xml clean: jumps to the next instruction, a push/pop pair
; that changes nothing, and a jz/jnz pair to one target that hides a junk
; byte from a linear disassembler.
;
; Built with:  nasm -f elf32 sample.asm -o sample.o
;              ld -m elf_i386 -o sample.elf sample.o
; It runs on Linux and exits with the status 15 (5 + 4 + 3 + 2 + 1).

        BITS 32
        section .text
        global _start
        global compute:function
        global code_end

_start:
        call    compute
        mov     ebx, eax                ; exit status: the result
        mov     eax, 1                  ; sys_exit
        int     0x80

; Sums 5 + 4 + ... + 1 into eax, with obfuscation in between.
compute:
        push    ebp
        mov     ebp, esp
        jmp     short .next             ; EB 00: jumps to the next byte
.next:
        xor     eax, eax
        push    eax                     ; 50 58: push and pop, no effect
        pop     eax
        mov     ecx, 5
.loop:
        add     eax, ecx
        jz      short .go               ; 74 03 and 75 01: one of the two
        jnz     short .go               ; always jumps, so both go to .go
        db      0xE8                    ; junk: never runs, but looks like a call
.go:
        dec     ecx
        jnz     .loop
        jmp     short .out              ; EB 00 again
.out:
        pop     ebp
        ret
code_end:                               ; the demo cleans up to here
