; An absolute area inside the relocatable range: the linker moves code past it.
	.module moved_table
	.globl	_Table
	.area	TABLE (ABS,CODE)
	.org	0x0080
	ljmp	0x0000
	.org	0x0180
_Table:
	.db	1, 2, 3, 4
