# The master boot record the engine writes to a disk that has no partition table yet.
#
# 16-bit real mode, loaded by the BIOS at 0000:7C00 with DL = the boot drive.  It moves
# itself to 0000:0600, looks for the one active entry of the partition table, loads that
# partition's first sector to 0000:7C00 (through the INT 13h extensions when the BIOS has
# them, else by CHS), checks its 0x55 0xAA signature and jumps to it with DL = the drive and
# DS:SI pointing at the entry.  On a fault it prints one message and halts.
#
# Assembled with the GNU assembler, no linker: addresses in the moved copy are written as
# label - start + RELOCATED.  The bytes are kept in engine/mbr_boot.cpp; its test assembles
# this file again and compares.
#
#   as --32 -o mbr_boot.o engine/mbr_boot.S && objcopy -O binary -j .text mbr_boot.o mbr_boot.bin

        .code16
        .text

        .set LOADED,        0x7C00          # where the BIOS puts us and we put the boot sector
        .set RELOCATED,     0x0600          # where we run from
        .set SECTOR_WORDS,  256
        .set TABLE,         446             # offset of the partition table
        .set ENTRY_SIZE,    16
        .set ENTRY_COUNT,   4
        .set SIGNATURE_AT,  510
        .set SIGNATURE,     0xAA55
        .set ACTIVE,        0x80
        .set TRIES,         5               # reads before giving up, with a reset between
        .set EXT_MAGIC,     0x55AA          # INT 13h AH=41h: BX in
        .set EXT_ANSWER,    0xAA55          # ... and BX out when present
        .set EXT_PACKET,    1               # CX bit 0: the packet calls (AH=42h) are there

start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $LOADED, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        movw    $LOADED, %si
        movw    $RELOCATED, %di
        movw    $SECTOR_WORDS, %cx
        rep movsw
        ljmp    $0, $(relocated - start + RELOCATED)

relocated:
        movb    %dl, (drive - start + RELOCATED)

        # One entry marked 0x80, the others 0; anything else is a bad table.
        movw    $(TABLE + RELOCATED), %si
        xorw    %bp, %bp
        movw    $ENTRY_COUNT, %cx
scan:
        movb    (%si), %al
        testb   %al, %al
        jz      scan_next
        cmpb    $ACTIVE, %al
        jne     bad_table
        testw   %bp, %bp
        jnz     bad_table
        movw    %si, %bp
scan_next:
        addw    $ENTRY_SIZE, %si
        loop    scan
        testw   %bp, %bp
        jnz     load
        int     $0x18                   # nothing to start: the BIOS tries the next device
        jmp     missing

load:
        movb    $TRIES, (tries - start + RELOCATED)
        # Extensions present?  Then the packet read, which reaches every 32-bit sector.
        movb    $0x41, %ah
        movw    $EXT_MAGIC, %bx
        movb    (drive - start + RELOCATED), %dl
        int     $0x13
        jc      read_chs
        cmpw    $EXT_ANSWER, %bx
        jne     read_chs
        testw   $EXT_PACKET, %cx
        jz      read_chs
        movw    8(%bp), %ax             # the entry's first sector
        movw    %ax, (packet_lba - start + RELOCATED)
        movw    10(%bp), %ax
        movw    %ax, (packet_lba + 2 - start + RELOCATED)
read_lba:
        movb    $0x42, %ah
        movb    (drive - start + RELOCATED), %dl
        movw    $(packet - start + RELOCATED), %si
        int     $0x13
        jnc     loaded
        call    reset
        jnz     read_lba
        jmp     load_error

read_chs:
        movw    $LOADED, %bx
        movb    1(%bp), %dh             # head
        movw    2(%bp), %cx             # sector and cylinder bits, as the entry holds them
        movb    (drive - start + RELOCATED), %dl
        movw    $0x0201, %ax            # read one sector
        int     $0x13
        jnc     loaded
        call    reset
        jnz     read_chs
        jmp     load_error

loaded:
        cmpw    $SIGNATURE, (LOADED + SIGNATURE_AT)
        jne     missing
        movw    %bp, %si                # DS:SI -> the active entry
        movb    (drive - start + RELOCATED), %dl
        ljmp    $0, $LOADED

# Resets the drive after a failed read; ZF clear while tries are left.
reset:
        xorb    %ah, %ah
        movb    (drive - start + RELOCATED), %dl
        int     $0x13
        decb    (tries - start + RELOCATED)
        ret

bad_table:
        movw    $(message_table - start + RELOCATED), %si
        jmp     fail
load_error:
        movw    $(message_load - start + RELOCATED), %si
        jmp     fail
missing:
        movw    $(message_missing - start + RELOCATED), %si
fail:
        lodsb
        testb   %al, %al
        jz      halt
        movb    $0x0E, %ah              # teletype output
        movw    $0x0007, %bx
        int     $0x10
        jmp     fail
halt:
        hlt
        jmp     halt

# Disk address packet of INT 13h AH=42h: one sector to 0000:7C00.
packet:
        .byte   16, 0
        .word   1
        .word   LOADED, 0
packet_lba:
        .long   0, 0

drive:  .byte   0x80
tries:  .byte   0

message_table:
        .asciz  "Invalid partition table"
message_load:
        .asciz  "Error loading operating system"
message_missing:
        .asciz  "Missing operating system"

        .org    TABLE, 0
        .fill   ENTRY_COUNT * ENTRY_SIZE, 1, 0
        .org    SIGNATURE_AT, 0
        .word   SIGNATURE
