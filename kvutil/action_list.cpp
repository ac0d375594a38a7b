// KVActionList: a list of action records; a position is the handle of a list node.  Nodes and
// records live in two heaps, so that a position can only ever name a node.
#include <cstring>
#include <new>

#include "kvutil/file_database.h"

namespace kvutil {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_OUTOFMEMORY;
using com::E_UNEXPECTED;
using com::S_OK;

namespace {

// A list whose heaps or KVList could not be made still exists as an object: list_ stays null, and
// the methods answer E_UNEXPECTED once their arguments have passed.
class KVActionList final : public com::SingleInterfaceObject<IKVActionList> {
 public:
  KVActionList() : SingleInterfaceObject(IID_IKVActionList) {
    ModuleCount().fetch_add(1);
    nodes_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
    items_ = Ref<IKVHandleHeap>(CreateKVLocalHeap());
    if (nodes_ && items_) list_ = new (std::nothrow) KVList(nodes_.get(), items_.get());
  }
  ~KVActionList() override {
    // The list goes before the heaps, because it was built on plain pointers to them and frees its
    // entries there.
    delete list_;   // frees every entry
    list_ = nullptr;
    nodes_ = {};
    items_ = {};
    ModuleCount().fetch_sub(1);
  }

  HRESULT GetFirstActionPosition(ULONG* position) override {
    if (!position) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *position = list_->Head();
    return S_OK;
  }
  HRESULT GetLastActionPosition(ULONG* position) override {
    if (!position) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *position = list_->Tail();
    return S_OK;
  }
  // The argument is read as well as written: the caller hands in the position it is at and gets
  // the following one in its place.
  HRESULT GetNextActionPosition(ULONG* position) override {
    if (!position) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *position = list_->Next(*position);
    return S_OK;
  }
  HRESULT GetPrevActionPosition(ULONG* position) override {
    if (!position) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *position = list_->Prev(*position);
    return S_OK;
  }
  HRESULT GetAction(ULONG position, _tagAction* action) override {
    if (!action || position == 0) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    // The node holds the handle of its record in items_. The lock keeps the record in place while
    // it is copied, and a record that cannot be locked gives E_FAIL.
    Locked<_tagAction> record(items_.get(), ItemAt(position));
    if (!record) return E_FAIL;
    std::memcpy(action, record.get(), sizeof(_tagAction));
    return S_OK;
  }
  HRESULT ModifyAction(ULONG position, _tagAction* action) override {
    if (!action || position == 0) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    Locked<_tagAction> record(items_.get(), ItemAt(position));
    if (!record) return E_FAIL;
    std::memcpy(record.get(), action, sizeof(_tagAction));
    return S_OK;
  }
  // The action is copied into a record of the list's own and put at the head, so the newest comes
  // first. After adding A and then B, the first position is B and the next is A; a caller who
  // wants them in the order added starts from the last position and goes back.
  HRESULT AddAction(_tagAction* action, ULONG* position) override {
    if (!action || !position) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    KVHANDLE item = AllocRecord(items_.get(), *action);
    if (!item) return E_OUTOFMEMORY;
    KVHANDLE node = list_->AddHead(item);
    if (!node) {
      // No node refers to the record yet, so nothing else would free it.
      items_->Free(item);
      return E_FAIL;
    }
    *position = node;
    return S_OK;
  }
  HRESULT DeleteAction(ULONG position) override {
    if (position == 0) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    // A position kept from before a deletion may no longer name a node, so it is tested before the
    // list touches it.
    if (nodes_->IsInvalid(position)) return E_FAIL;
    list_->Remove(position);
    return S_OK;
  }
  HRESULT GetNumActions(ULONG* count) override {
    if (!count) return E_INVALIDARG;
    if (!list_) return E_UNEXPECTED;
    *count = list_->Count();
    return S_OK;
  }

 private:
  // Gives 0 for a position that names no node, so that a stale one is not followed into the list.
  KVHANDLE ItemAt(KVHANDLE position) const {
    return nodes_->IsInvalid(position) ? 0 : list_->Item(position);
  }

  Ref<IKVHandleHeap> nodes_;
  Ref<IKVHandleHeap> items_;
  KVList* list_ = nullptr;
};

}  // namespace

HRESULT CreateActionList(const com::IID& iid, void** object) {
  return com::QueryNew(new (std::nothrow) KVActionList, iid, object);
}

}  // namespace kvutil
