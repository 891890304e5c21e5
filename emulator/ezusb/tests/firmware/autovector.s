; Autovectoring: each USB cause writes its table offset to a log at 0x1000 (MPAGE 0x10, R0);
; the resume interrupt writes 0x33. Between interrupts the core idles.
        .area   VECTORS (ABS,CODE)
        .org    0x0000
        ljmp    Start
        .org    0x0033
        ljmp    Resume
        .org    0x0043
        ljmp    Table           ; the chip puts the cause's offset in the low address byte

        .org    0x0100
Table:
        ljmp    Entry00
        .db     0
        ljmp    Entry01
        .db     0
        ljmp    Entry02
        .db     0
        ljmp    Entry03
        .db     0
        ljmp    Entry04
        .db     0
        ljmp    Entry05
        .db     0
        ljmp    Entry06
        .db     0
        ljmp    Entry07
        .db     0
        ljmp    Entry08
        .db     0
        ljmp    Entry09
        .db     0
        ljmp    Entry10
        .db     0
        ljmp    Entry11
        .db     0
        ljmp    Entry12
        .db     0
        ljmp    Entry13
        .db     0
        ljmp    Entry14
        .db     0
        ljmp    Entry15
        .db     0
        ljmp    Entry16
        .db     0
        ljmp    Entry17
        .db     0
        ljmp    Entry18
        .db     0
        ljmp    Entry19
        .db     0
        ljmp    Entry20
        .db     0
        ljmp    Entry21
        .db     0

Start:
        mov     sp,#0x60
        mov     0x92,#0x10      ; MPAGE: the log page
        mov     r0,#0
        mov     dptr,#0x7FAE    ; USBIEN: setup data, suspend, bus reset
        mov     a,#0x19
        movx    @dptr,a
        mov     dptr,#0x7FAF    ; USBBAV: autovector on
        mov     a,#0x01
        movx    @dptr,a
        setb    0xE8            ; EIE bit 0: USB interrupt
        setb    0xDD            ; EICON bit 5: resume interrupt
        setb    0xAF            ; EA
Idle:
        orl     0x87,#0x01      ; PCON: idle until an interrupt
        sjmp    Idle

Resume:
        push    acc
        mov     a,#0x33
        movx    @r0,a
        inc     r0
        clr     0xDC            ; EICON bit 4: the resume flag
        pop     acc
        reti

Entry00:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x00
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        mov     a,#0x01
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry01:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x04
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        mov     a,#0x02
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry02:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x08
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        mov     a,#0x04
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry03:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x0C
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        mov     a,#0x08
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry04:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x10
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        mov     a,#0x10
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry05:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x14
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        mov     a,#0x00
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry06:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x18
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x01
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry07:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x1C
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x01
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry08:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x20
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x02
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry09:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x24
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x02
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry10:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x28
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x04
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry11:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x2C
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x04
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry12:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x30
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x08
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry13:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x34
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x08
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry14:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x38
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x10
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry15:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x3C
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x10
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry16:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x40
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x20
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry17:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x44
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x20
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry18:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x48
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x40
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry19:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x4C
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x40
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry20:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x50
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FA9
        mov     a,#0x80
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
Entry21:
        push    acc
        push    dpl
        push    dph
        mov     a,#0x54
        movx    @r0,a
        inc     r0
        anl     0x91,#0xEF
        mov     dptr,#0x7FAA
        mov     a,#0x80
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti
