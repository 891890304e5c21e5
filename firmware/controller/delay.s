; Busy waits in whole milliseconds, calibrated for the 24 MHz core (4 clocks a cycle).
        .module delay
        .globl  _DelayMs

        .area   CSEG    (CODE)
; void DelayMs(uint16_t count): count in DPH:DPL. Each millisecond counts the data pointer
; up from 0xFDA5 until it wraps: 603 steps of INC DPTR, two MOVs/ORLs and JNZ, 40 clocks each.
; A count of 0 does not wait. Uses A, R6, R7 and DPTR; nothing is served meanwhile.
_DelayMs:
        mov     r6,dpl
        mov     r7,dph
00001$: mov     a,r6
        orl     a,r7
        jz      00003$
        mov     dptr,#0xFDA5
00002$: inc     dptr
        mov     a,dpl
        orl     a,dph
        jnz     00002$
        mov     a,r6
        jnz     00004$
        dec     r7
00004$: dec     r6
        sjmp    00001$
00003$: ret
