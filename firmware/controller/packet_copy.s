; void CopyDataPacket(uint8_t count): copies count bytes of endpoint 2 OUT's buffer (OUT2BUF)
; to dataCopy in internal RAM, 32 clocks a byte (MOVX @R0 with MPAGE, MOV @R1): about 85 us
; for a full packet, half a received byte's time at boot speed, so that a byte the serial port
; holds meanwhile is collected before the next one can arrive. Uses A, R0, R1, R7 and MPAGE,
; which callers never expect kept.
        .module packet_copy
        .globl  _CopyDataPacket
        .globl  _dataCopy
        .globl  _MPAGE          ; the register table's, defined by every C module
        .globl  _OUT2BUF

        .area   CSEG    (CODE)
_CopyDataPacket:
        mov     a,dpl
        jz      done
        mov     r7,a
        mov     _MPAGE,#(_OUT2BUF >> 8)
        mov     r0,#_OUT2BUF
        mov     r1,#_dataCopy
next:
        movx    a,@r0
        mov     @r1,a
        inc     r0
        inc     r1
        djnz    r7,next
done:
        ret
