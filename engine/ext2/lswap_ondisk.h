// The Linux swap area's first page, as written by the two generations of mkswap: the old
// layout ("SWAP-SPACE") is a bitmap of usable pages, the new one ("SWAPSPACE2") a header
// with a bad-page list, a UUID and a label.  The old layout's page is 4096 bytes; the new
// one's is the page size of the machine that made it (4096 to 65536 bytes), and its header
// is in that machine's byte order.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t LSWAP_PAGE_BYTES = 4096;
constexpr uint32_t LSWAP_SECTORS_PER_PAGE = 8;
// The page sizes a new-layout area is made with; its signature ends its first page.
constexpr uint32_t LSWAP_PAGE_SIZES[] = {4096, 8192, 16384, 32768, 65536};
constexpr uint32_t LSWAP_MAX_PAGE_BYTES = 65536;
constexpr uint32_t LSWAP_SIGNATURE_OFFSET = 4086;
constexpr size_t LSWAP_SIGNATURE_SIZE = 10;
constexpr char LSWAP_SIGNATURE_V0[] = "SWAP-SPACE";
constexpr char LSWAP_SIGNATURE_V1[] = "SWAPSPACE2";
// Bits 0 to LSWAP_MAX_PAGES - 1 fit in the bytes before the signature.
constexpr uint32_t LSWAP_MAX_PAGES = 32688;
// Partitions from this size on have LSWAP_MAX_PAGES pages.
constexpr uint32_t LSWAP_FULL_MAP_SECTORS = LSWAP_MAX_PAGES * LSWAP_SECTORS_PER_PAGE;   // 261504
// The smallest partition a swap area is made on.
constexpr uint32_t LSWAP_MIN_SECTORS = 80;
// The bits of the page map as a STATE_MAP holds them (the page itself).
constexpr uint32_t LSWAP_MAP_BITS = 0x8000;

// The new layout's header, at byte 1024 of the first page.
struct LSWAP_V1_HEADER {
  /*000*/ uint8_t version[4];      // 1
  /*004*/ uint8_t lastPage[4];
  /*008*/ uint8_t badPageCount[4];
  /*00C*/ uint8_t uuid[16];
  /*01C*/ uint8_t label[16];
};
static_assert(sizeof(LSWAP_V1_HEADER) == 44);
static_assert(offsetof(LSWAP_V1_HEADER, lastPage) == 0x04);
static_assert(offsetof(LSWAP_V1_HEADER, badPageCount) == 0x08);
static_assert(offsetof(LSWAP_V1_HEADER, label) == 0x1C);
constexpr uint32_t LSWAP_V1_HEADER_OFFSET = 1024;
constexpr uint32_t LSWAP_V1_VERSION = 1;
// The bad-page list (u32 page numbers, each from 1 to the last page) starts at byte 1536 and
// ends before the signature.
constexpr uint32_t LSWAP_V1_BAD_PAGES_OFFSET = 1536;
constexpr uint32_t LswapV1MaxBadPages(uint32_t pageBytes) {
  return (pageBytes - LSWAP_SIGNATURE_SIZE - LSWAP_V1_BAD_PAGES_OFFSET) / 4;
}
// mkswap makes no area of fewer pages.
constexpr uint32_t LSWAP_MIN_PAGES = 10;
