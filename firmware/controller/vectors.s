; Reset and interrupt vectors, the first start-up step and the USB interrupt handlers, all at
; fixed places: the USB vector's jump must land in a table on a 256-byte boundary, because the
; chip substitutes the low address byte of that jump with the cause's offset.
        .module vectors
        .globl  _ControllerMain
        .globl  _setupPending

; Named first so that the relocatable code chain starts at HOME, which the link places after
; the absolute area below.
        .area   HOME    (CODE)

; The stack begins above every variable; the linker places this area last in internal RAM.
        .area   SSEG    (DATA)
__start__stack:
        .ds     1

        .area   VECTORS (ABS,CODE)
        .org    0x0000
        ljmp    Startup

; Resume: acknowledge only (EICON.RESI).
        .org    0x0033
        clr     0xDC
        reti

; USB, autovectored (USBBAV.AVEN): this jump's low byte becomes the cause's offset.
        .org    0x0043
        ljmp    AutoVectors

; The I2C vector (0x004B) and those after it are never enabled, so the handlers live here.
; Each cause loads its USBIRQ bit and shares the acknowledgement: EXIF.USBINT first, then the
; cause's request bit, which is cleared by writing 1.
UsbSetupData:
        setb    _setupPending
        push    acc
        mov     a,#0x01
        sjmp    UsbAcknowledge
UsbStartOfFrame:
        push    acc
        mov     a,#0x02
        sjmp    UsbAcknowledge
UsbSetupToken:
        push    acc
        mov     a,#0x04
        sjmp    UsbAcknowledge
UsbSuspend:
        push    acc
        mov     a,#0x08
        sjmp    UsbAcknowledge
UsbBusReset:
        push    acc
        mov     a,#0x10
UsbAcknowledge:
        push    dpl
        push    dph
        anl     0x91,#0xEF
        mov     dptr,#0x7FAB
        movx    @dptr,a
        pop     dph
        pop     dpl
        pop     acc
        reti

; Every variable starts at 0: clear the whole internal RAM (0xFF down to 1; R0 itself, at
; address 0, ends at 0), before the stack is in use.
Startup::
        mov     r0,#0xFF
        clr     a
00001$: mov     @r0,a
        djnz    r0,00001$
        mov     sp,#(__start__stack - 1)
        ljmp    _ControllerMain

; The autovector table: 4-byte entries in the chip's order of causes.
        .org    0x0100
AutoVectors::
        ljmp    UsbSetupData
        .db     0
        ljmp    UsbStartOfFrame
        .db     0
        ljmp    UsbSetupToken
        .db     0
        ljmp    UsbSuspend
        .db     0
        ljmp    UsbBusReset
        .db     0
; The reserved entry and the sixteen endpoint causes: none is enabled, but should one be left
; enabled by an earlier program, its interrupt must return rather than run into other code.
        .rept   17
        anl     0x91,#0xEF
        reti
        .endm
AutoVectorsEnd::
