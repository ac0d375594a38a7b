// The engine's one general container: a doubly linked list of KVLISTITEM objects with a cursor.
//
// The list owns its items: an item handed to Insert belongs to the list once the result is 0 and
// is deleted through its virtual destructor by DeleteCurrent, Clear or the list's destructor.
// RemoveCurrent gives an item back to the caller; Retrieve and GetAt only lend it.  Every
// operation returns an engine code; the list never throws and never allocates an item itself.
//
// Items are made with plain new (callers use new (std::nothrow) and treat a null result as 3);
// there is no class-level allocator.  Data an item owns (string copies and the like) comes
// from kvGetMemory.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"

// Maximum size that stands for "no limit".
constexpr uint32_t KVLIST_NO_LIMIT = 0xFFFFFFFFu;

// The base of every list element.  A list only links items; the links are public so that code
// that walks a list in order (and the tests) can follow them.
class KVLISTITEM {
 public:
  KVLISTITEM() = default;
  virtual ~KVLISTITEM() = 0;
  KVLISTITEM(const KVLISTITEM&) = delete;
  KVLISTITEM& operator=(const KVLISTITEM&) = delete;

  KVLISTITEM* next = nullptr;   // the following item, null at the tail
  KVLISTITEM* prev = nullptr;   // the preceding item, null at the head
};

class KVLIST : public KVLISTITEM {
 public:
  explicit KVLIST(uint32_t maxSize = KVLIST_NO_LIMIT);
  ~KVLIST() override;

  uint32_t Count() const { return count_; }
  uint32_t MaxSize() const { return maxSize_; }
  bool IsFull() const { return count_ >= maxSize_; }
  // A size below the count is logged and raised to the count.  Always 0.
  KVRET SetMaxSize(uint32_t size);

  // Moves the cursor to `index`, walking from the cursor; lends the item through `item`.
  // 735 empty, 741 index beyond the last item, 737 the chain is shorter than the count; on any
  // code `*item` is null and the cursor stays where it was.
  KVRET Retrieve(KVLISTITEM** item, uint32_t index);
  // The item at `index` (moving the cursor there), or null on any list code.
  KVLISTITEM* GetAt(uint32_t index);

  // Links `item` in after the cursor (before it when `before` is set) and makes it the cursor.
  // A null item gives 0 and changes nothing; a full list gives 736.
  KVRET Insert(KVLISTITEM* item, bool before = false);
  // Unlinks the cursor item and hands it to the caller; the cursor moves to its follower (same
  // index) or, at the tail, to the first item.  735 when empty.
  KVRET RemoveCurrent(KVLISTITEM** item);
  // RemoveCurrent, then deletes the removed item.
  KVRET DeleteCurrent();
  // Deletes every item; 0 once the list is empty.
  KVRET Clear();

  KVLISTITEM* First() const { return first_; }
  KVLISTITEM* Current() const { return current_; }
  uint32_t CurrentIndex() const { return index_; }

 private:
  uint32_t maxSize_;
  uint32_t count_ = 0;
  KVLISTITEM* first_ = nullptr;
  KVLISTITEM* current_ = nullptr;
  uint32_t index_ = 0;
};

// A u32 value: the parameter item of errors and fix records.
class KVLISTULONG : public KVLISTITEM {
 public:
  explicit KVLISTULONG(uint32_t v = 0) : value(v) {}
  ~KVLISTULONG() override = default;

  uint32_t value;
};

// A u32 value with an owned copy of a NUL-terminated UTF-16 text (the cross-linked file
// parameters of the NTFS check).
class KVLISTSTRZULONG : public KVLISTITEM {
 public:
  KVLISTSTRZULONG() = default;
  ~KVLISTSTRZULONG() override;

  // Stores the value and a copy of `text` (null stores no text), replacing an earlier copy.
  // 3 when the copy cannot be allocated; the item is then unchanged.
  KVRET Set(uint32_t v, const char16_t* text);
  const char16_t* Text() const { return text_; }

  uint32_t value = 0;

 private:
  char16_t* text_ = nullptr;
};

// The u32 value of a KVLISTULONG or KVLISTSTRZULONG item; false for any other item (or null).
bool kvListItemValue(const KVLISTITEM* item, uint32_t* value);
