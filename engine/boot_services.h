// What the engine core asks of the Boot Manager support and of the boot-reference updates
// (engine/batch/): the core calls these at engine start, on every availability update, and
// around creates, copies, deletes and moves.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

struct KVPARTITION;

// Kinds of change of UpdateBootReferences.
constexpr uint32_t BOOTREF_CREATED = 3;    // a partition took a number; those at and above it go up
constexpr uint32_t BOOTREF_DELETING = 4;   // a partition is about to go; those above it go down

// At engine start: every record's boot-menu name and flag from the Boot Manager's menu, then
// the default entry marked.  0 when no Boot Manager is installed.
KVRET BootManagerReadMenu();
// Recomputes the record's boot-menu capability bits (bootMenuFlags) from the menu.
void bootman(KVPARTITION* partition);
// A partition's start changed from `oldStart` to `newStart` (0: it is being deleted): its
// menu entry follows it, and after a move (operation 10) LILO's records of data inside it.
KVRET UpdateBootLoaderStart(uint32_t operation, KVPARTITION* partition, uint32_t oldStart,
                            uint32_t newStart);
// BOOT.INI, /etc/fstab, /etc/lilo.conf and LILO's root numbers renumbered after a partition
// was created (BOOTREF_CREATED) or before one is deleted (BOOTREF_DELETING).
KVRET UpdateBootReferences(uint32_t kind, KVPARTITION* partition);
// Registers the boot-time run of the batch for the next start of the machine (a restart
// boots the machine again).
void RegisterBootAfterRestart();
// Every LILO sector address inside the moved range [oldStart, oldStart + sectors) moved by
// newStart - oldStart.
KVRET RemapLiloRecords(KVPARTITION* partition, uint32_t oldStart, uint32_t newStart);
