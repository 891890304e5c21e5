; void DelayMs(uint16_t count): busy-waits count milliseconds; 0 does not wait.
; Each millisecond counts DPTR up from 0xFDA5 until it wraps to 0: 603 steps of INC DPTR (12
; clocks), MOV A,DPL and ORL A,DPH (8 each) and JNZ (12), 40 clocks a step; with the count's
; own loop 24,184 clocks, 1.0077 ms at 24 MHz. Uses A, R6, R7 and DPTR, which callers never
; expect kept.
	.module delay
	.globl	_DelayMs

	.area	CSEG (CODE)
_DelayMs:
	mov	r6, dpl
	mov	r7, dph
next:
	mov	a, r6
	orl	a, r7
	jz	done
	mov	dptr, #0xFDA5
step:
	inc	dptr
	mov	a, dpl
	orl	a, dph
	jnz	step
	mov	a, r6			; count - 1, 16-bit
	jnz	low
	dec	r7
low:
	dec	r6
	sjmp	next
done:
	ret
