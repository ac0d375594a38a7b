// The engine's linked list and its two value items.
#include "engine/kvlist.h"

#include <cstddef>

#include "engine/kvmem.h"

// Links caller-made items into a chain and tracks one of them with a cursor, which is a pointer
// and its index kept in step. Insertion and removal act at the cursor, so a caller first places it
// with Retrieve or GetAt. While the list holds items the cursor is on one of them; an empty list
// has null pointers and index 0. Destruction goes through Clear, which deletes item by item.
KVLISTITEM::~KVLISTITEM() = default;

KVLIST::KVLIST(uint32_t maxSize) : maxSize_(maxSize) {}

KVLIST::~KVLIST() { Clear(); }

KVRET KVLIST::SetMaxSize(uint32_t size) {
  // Keeps count_ from exceeding maxSize_: with 5 items, a request for 3 stores 5 and the list is
  // simply full.
  if (size < count_) {
    DPRINTF("KVLIST::SetMaxSize()\r\n  requested max size < current size\r\n");
    size = count_;
  }
  maxSize_ = size;
  return KV_OK;
}

KVRET KVLIST::Retrieve(KVLISTITEM** item, uint32_t index) {
  if (item != nullptr) *item = nullptr;
  if (count_ == 0) return ERR_LIST_EMPTY;
  // The empty check must come first, since count_ - 1 would wrap to the largest uint32_t at zero.
  if (index > count_ - 1) return ERR_LIST_INDEX;
  // Walk from the cursor, so that reading items in order costs one step each.
  KVLISTITEM* at = current_;
  if (index_ < index) {
    for (uint32_t i = index_; i < index && at != nullptr; ++i) at = at->next;
  } else {
    // From cursor 7 to index 5 this takes two steps back.
    for (uint32_t i = index_; i > index && at != nullptr; --i) at = at->prev;
  }
  if (at == nullptr) {
    DPRINTF("KVLIST::Retrieve()\r\n  list smaller than indicated size\r\n");
    return ERR_LIST_SHORT;
  }
  current_ = at;
  index_ = index;
  if (item != nullptr) *item = at;
  return KV_OK;
}

KVLISTITEM* KVLIST::GetAt(uint32_t index) {
  KVLISTITEM* item = nullptr;
  return Retrieve(&item, index) == KV_OK ? item : nullptr;
}

KVRET KVLIST::Insert(KVLISTITEM* item, bool before) {
  if (item == nullptr) return KV_OK;
  if (IsFull()) return ERR_LIST_FULL;
  if (count_ == 0) {
    item->next = nullptr;
    item->prev = nullptr;
    first_ = item;
    index_ = 0;
  } else if (!before) {
    item->next = current_->next;
    item->prev = current_;
    if (current_->next != nullptr) current_->next->prev = item;
    current_->next = item;
    // The new item sits one past the old cursor, so repeated inserts append in call order.
    ++index_;
  } else {
    // The new item takes the cursor's position, so the index stays.
    item->prev = current_->prev;
    item->next = current_;
    if (current_->prev != nullptr) current_->prev->next = item;
    current_->prev = item;
    if (first_ == current_) first_ = item;
  }
  current_ = item;
  ++count_;
  return KV_OK;
}

KVRET KVLIST::RemoveCurrent(KVLISTITEM** item) {
  if (item != nullptr) *item = nullptr;
  if (count_ == 0) return ERR_LIST_EMPTY;
  KVLISTITEM* removed = current_;
  if (count_ == 1) {
    first_ = nullptr;
    current_ = nullptr;
    index_ = 0;
  } else {
    if (removed->prev != nullptr) removed->prev->next = removed->next;
    if (removed->next != nullptr) removed->next->prev = removed->prev;
    if (first_ == removed) first_ = removed->next;
    if (removed->next != nullptr) {
      current_ = removed->next;   // the follower takes the removed item's index
    } else {
      // The tail has no follower, so the cursor wraps to the head and the index restarts with it.
      current_ = first_;
      index_ = 0;
    }
  }
  removed->next = nullptr;
  removed->prev = nullptr;
  --count_;
  if (item != nullptr) *item = removed;
  return KV_OK;
}

KVRET KVLIST::DeleteCurrent() {
  KVLISTITEM* removed = nullptr;
  KVRET ret = RemoveCurrent(&removed);
  // On an empty list this is still null, and deleting null does nothing.
  delete removed;
  return ret;
}

KVRET KVLIST::Clear() {
  KVRET ret;
  // Starting mid-list still empties it: with three items and the cursor at 1, the original items
  // go in the order 1, 2, 0.
  do {
    ret = DeleteCurrent();
  } while (ret == KV_OK);
  return ret == ERR_LIST_EMPTY ? KV_OK : ret;
}

KVLISTSTRZULONG::~KVLISTSTRZULONG() {
  value = 0;
  if (text_ != nullptr) kvFreeMemory(&text_);
}

KVRET KVLISTSTRZULONG::Set(uint32_t v, const char16_t* text) {
  char16_t* copy = nullptr;
  if (text != nullptr) {
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    // Two bytes per unit plus the terminator: three characters take 8 bytes. The limit below keeps
    // the cast to int32_t from overflowing.
    const size_t bytes = 2 * length + 2;
    if (bytes > static_cast<size_t>(INT32_MAX)) return ERR_NO_MEMORY;
    KVRET ret = kvGetMemory(static_cast<int32_t>(bytes), &copy);
    if (ret != KV_OK) return ret;
    for (size_t i = 0; i <= length; ++i) copy[i] = text[i];
  }
  // Released only after the copy is complete, so a failed allocation keeps the old text, and
  // `text` may point into it.
  if (text_ != nullptr) kvFreeMemory(&text_);
  text_ = copy;
  value = v;
  return KV_OK;
}

bool kvListItemValue(const KVLISTITEM* item, uint32_t* value) {
  // A null item fails both casts and leaves `*value` untouched.
  if (const auto* number = dynamic_cast<const KVLISTULONG*>(item)) {
    *value = number->value;
    return true;
  }
  if (const auto* named = dynamic_cast<const KVLISTSTRZULONG*>(item)) {
    *value = named->value;
    return true;
  }
  return false;
}
