# The boot programs of the boot sectors the engine writes when a FAT volume changes its type
# (engine/fat/fatbootimg.cpp): first the FAT16 boot sector, then sector 0 of the FAT32 boot
# area, 512 bytes each.  (The FSInfo sector and the second boot-program sector of the FAT32
# area hold no code; fatbootimg.cpp makes them.)
#
# Each sector: the jump over its parameter block (EB 3C 90 / EB 58 90), the OEM name, the
# parameter block left zero for FAT_VOLUME::FillBootSector, the boot program, and 55 AA at
# 510 (on FAT32 bytes 508-509 stay zero: the signature there is 00 00 55 AA).
#
# The program loads nothing.  16-bit real mode, loaded by the BIOS (or a master boot record)
# at 0000:7C00, or 07C0:0000 on some BIOSes: only relative jumps and calls are used, and data
# is reached through DS = 0 at its address from 7C00.  It shows "Invalid system disk" and
# "Replace the disk, and then press any key" (the text a DOS loader shows when it finds no
# system files; "Disk I/O error" is kept in the message table beside them), waits for a key
# and restarts the boot through INT 19h.
#
# Assembled with the GNU assembler, no linker.  The bytes are kept in
# engine/fat/fatbootimg.cpp; its test assembles this file again and compares.
#
#   as --32 -o fat_boot.o engine/fat/fat_boot.S &&
#     objcopy -O binary -j .text fat_boot.o fat_boot.bin

        .code16
        .text

        .set LOADED,        0x7C00          # where the boot sector runs
        .set SECTOR,        512
        .set SIGNATURE_AT,  510
        .set SIGNATURE,     0xAA55
        .set JUMP_SHORT,    0xEB
        .set NOP,           0x90
        .set FAT16_CODE,    0x3E            # after the FAT12/16 parameter block
        .set FAT32_CODE,    0x5A            # after the FAT32 parameter block
        .set FAT32_SIGNATURE32_AT, 0x1FC    # 00 00 55 AA: the code ends before it

# The boot program, placed where it is invoked.  `sector` names the label at the start of the
# boot sector, from which the program's data addresses are counted.
        .macro  BOOT_PROGRAM sector
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $LOADED, %sp
        movw    %ax, %ds
        sti
        cld
        movw    $(\sector\()_invalid - \sector + LOADED), %si
        call    \sector\()_print
        movw    $(\sector\()_replace - \sector + LOADED), %si
        call    \sector\()_print
        xorb    %ah, %ah                # wait for a key
        int     $0x16
        int     $0x19                   # and boot again
\sector\()_halt:
        hlt
        jmp     \sector\()_halt

# Prints the zero-ended text at DS:SI.
\sector\()_print:
        lodsb
        testb   %al, %al
        jz      \sector\()_printed
        movb    $0x0E, %ah              # teletype output
        movw    $0x0007, %bx
        int     $0x10
        jmp     \sector\()_print
\sector\()_printed:
        ret

# The message table.
\sector\()_invalid:
        .asciz  "Invalid system disk\r\n"
\sector\()_io:
        .asciz  "Disk I/O error\r\n"
\sector\()_replace:
        .asciz  "Replace the disk, and then press any key\r\n"
        .endm

# ---- The FAT16 boot sector ------------------------------------------------------------------

fat16:
        .byte   JUMP_SHORT, FAT16_CODE - 2, NOP
        .ascii  "MSWIN4.0"
        .org    fat16 + FAT16_CODE, 0       # the parameter block, zero
        BOOT_PROGRAM fat16
        .org    fat16 + SIGNATURE_AT, 0
        .word   SIGNATURE

# ---- Sector 0 of the FAT32 boot area --------------------------------------------------------

fat32:
        .byte   JUMP_SHORT, FAT32_CODE - 2, NOP
        .ascii  "MSWIN4.1"
        .org    fat32 + FAT32_CODE, 0       # the parameter block, zero
        BOOT_PROGRAM fat32
        .org    fat32 + FAT32_SIGNATURE32_AT, 0
        .word   0
        .word   SIGNATURE
        .org    fat32 + SECTOR
