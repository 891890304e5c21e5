; Fixed placement: the reset and interrupt vectors, the start-up, and the autovector table of
; the USB interrupt on its 256-byte boundary. The C code is linked above the table (--code-loc), so
; nothing relocatable can be pushed into or around this area.
	.module vectors

	.globl	__sdcc_gsinit_startup
	.globl	__start__stack
	.globl	__mcs51_genRAMCLEAR
	.globl	__mcs51_genXRAMCLEAR
	.globl	__mcs51_genXINIT
	.globl	_main
	.globl	_ResumeIsr
	.globl	_I2cIsr
	.globl	_UsbSetupDataIsr
	.globl	_UsbStartOfFrameIsr
	.globl	_UsbSetupTokenIsr
	.globl	_UsbSuspendIsr
	.globl	_UsbBusResetIsr
	.globl	_AutovectorTable

	.area	VECTORS (ABS,CODE)

	.org	0x0000
	ljmp	__sdcc_gsinit_startup

	.org	0x0033			; resume
	ljmp	_ResumeIsr

	; USB. With autovectoring on, the chip replaces the jump's low address byte (0x0045) by
	; the cause's offset, so the jump lands on the cause's entry of the table.
	.org	0x0043
	ljmp	_AutovectorTable

	.org	0x004B			; I2C
	ljmp	_I2cIsr

	; Endpoint causes stay disabled; should one come, it returns at once.
EndpointReturn:
	reti

	; Start-up, in place of the library's: the stack, and every variable zero, the internal
	; RAM cleared with its bit variables. External data needs no clearing: its one buffer is
	; filled before every use, and no variable has an initial value to copy. The linker takes
	; the start-up and its initialisation parts from the library only while nothing defines
	; these symbols, so defining them here keeps the library's copies out of the image.
__sdcc_gsinit_startup:
__mcs51_genRAMCLEAR:
__mcs51_genXRAMCLEAR:
__mcs51_genXINIT:
	mov	sp, #__start__stack - 1
	clr	a
	mov	r0, #0xFF
ClearRam:
	mov	@r0, a
	djnz	r0, ClearRam
	mov	@r0, a
	ljmp	_main

	; One entry of 4 bytes per cause, in the chip's order: a long jump, then a zero byte.
	.org	0x0100
_AutovectorTable:
	ljmp	_UsbSetupDataIsr	; 0x00 setup data
	.db	0
	ljmp	_UsbStartOfFrameIsr	; 0x04 start of frame
	.db	0
	ljmp	_UsbSetupTokenIsr	; 0x08 setup token
	.db	0
	ljmp	_UsbSuspendIsr		; 0x0C suspend
	.db	0
	ljmp	_UsbBusResetIsr		; 0x10 bus reset
	.db	0
	ljmp	EndpointReturn		; 0x14 reserved
	.db	0
	.rept	16			; 0x18 to 0x54: endpoints 0 to 7, IN before OUT
	ljmp	EndpointReturn
	.db	0
	.endm
