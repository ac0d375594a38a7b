// kvutil's storage: heaps, atoms, lists, trees, the path substitution array and mapped files.
#include "kvutil/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/winfile.h"
#include "support/test_machine.h"

// This file's names stay its own when test files are compiled together.
namespace storage_test {

namespace {

using namespace kvutil;
using com::E_FAIL;
using com::E_OUTOFMEMORY;
using com::S_OK;

TEST(AtomCrc, IsTheReflectedCrc32StartedFromAllOnes) {
  EXPECT_EQ(AtomCrc("abc", 3), 0x359A672Fu);
  // With no bytes the start value comes back as it is; the usual CRC-32, which inverts its result
  // at the end, would give 0.
  EXPECT_EQ(AtomCrc("", 0), 0xFFFFFFFFu);
}

TEST(KVAtomTable, SameTextSameAtomCollidingTextsNextIndices) {
  Ref<IKVAtomTable> atoms(CreateKVAtomTable());
  ASSERT_TRUE(atoms);
  // These two words are a known CRC-32 collision. The indices below mean something only if the
  // checksums really are equal.
  ASSERT_EQ(AtomCrc("PLUMLESS", 8), AtomCrc("BUCKEROO", 8));
  _tagAtom a{}, b{}, again{}, found{};
  ASSERT_EQ(atoms->Add("PLUMLESS", &a), S_OK);
  ASSERT_EQ(atoms->Add("BUCKEROO", &b), S_OK);
  ASSERT_EQ(atoms->Add("PLUMLESS", &again), S_OK);
  EXPECT_EQ(a.dwCrc, b.dwCrc);
  EXPECT_EQ(a.nIndex, 0);
  EXPECT_EQ(b.nIndex, 1);
  // Adding a text again gives back its first atom and does not use up an index.
  EXPECT_EQ(again, a);
  ASSERT_EQ(atoms->Find("BUCKEROO", &found), S_OK);
  EXPECT_EQ(found, b);
  EXPECT_EQ(atoms->Find("buckeroo", &found), E_FAIL);   // texts are case-sensitive
  EXPECT_EQ(atoms->Find("NEVER", &found), E_FAIL);
  char buffer[260];
  // The size goes in as the buffer's capacity and comes out as the bytes filled, with the NUL: 8 +
  // 1 = 9.
  ULONG size = sizeof buffer;
  ASSERT_EQ(atoms->GetString(b.dwCrc, b.nIndex, buffer, &size), S_OK);
  EXPECT_STREQ(buffer, "BUCKEROO");
  EXPECT_EQ(size, 9u);
  size = sizeof buffer;
  // Indices 0 and 1 are taken for this checksum, so 2 has no text.
  EXPECT_EQ(atoms->GetString(b.dwCrc, 2, buffer, &size), E_FAIL);
  EXPECT_EQ(atoms->GetString(b.dwCrc + 1, 0, buffer, &size), E_FAIL);
}

TEST(KVAtomTable, GetStringFillsOrCutsA260ByteBuffer) {
  Ref<IKVAtomTable> atoms(CreateKVAtomTable());
  // A text of 259 characters and its NUL fill the 260 bytes exactly. Longer texts are cut to 259
  // and still succeed, and the size returned is that of the copy, not of the whole text.
  struct Case {
    size_t length;
    size_t copied;
    ULONG size;
  } cases[] = {{259, 259, 260}, {260, 259, 260}, {1000, 259, 260}};
  for (const Case& c : cases) {
    std::string text(c.length, 'X');
    // The last character is marked, so buffer[258] shows whether the end of the text arrived: 'Z'
    // for 259 characters, 'X' once the text is cut.
    text[c.length - 1] = 'Z';
    _tagAtom atom{};
    ASSERT_EQ(atoms->Add(text.c_str(), &atom), S_OK);
    // One byte more than the size passed in: the '#' in it must survive, or the call wrote past
    // the end.
    char buffer[261];
    std::memset(buffer, '#', sizeof buffer);
    ULONG size = 260;
    ASSERT_EQ(atoms->GetString(atom.dwCrc, atom.nIndex, buffer, &size), S_OK);
    EXPECT_EQ(std::strlen(buffer), c.copied) << c.length;
    EXPECT_EQ(size, c.size) << c.length;
    EXPECT_EQ(buffer[258], c.length == 259 ? 'Z' : 'X');
    EXPECT_EQ(buffer[259], '\0');
    EXPECT_EQ(buffer[260], '#');
  }
}

TEST(KVLocalHeap, ZeroFilledBlocksSixteenBitSizesAndHandlesAsIndices) {
  Ref<IKVHandleHeap> heap(CreateKVLocalHeap());
  KVHANDLE h = 0;
  ASSERT_EQ(heap->Alloc(796, &h), S_OK);
  // Handles count from 1, which leaves 0 to mean no block. LiveBlocks relies on this when it
  // probes from 1 upwards.
  EXPECT_EQ(h, 1u);
  void* p = nullptr;
  ASSERT_EQ(heap->Lock(h, &p), S_OK);
  const auto* bytes = static_cast<const uint8_t*>(p);
  EXPECT_TRUE(std::all_of(bytes, bytes + 796, [](uint8_t b) { return b == 0; }));
  heap->Unlock(h);
  // A size past 16 bits is refused, never cut to a smaller block.
  KVHANDLE big = 7;
  // The size is 0x10010, whose low 16 bits are just 16. The handle is set to 0 on failure, so the
  // old 7 cannot be taken for a block.
  EXPECT_EQ(heap->Alloc(0x10000 + 16, &big), E_OUTOFMEMORY);
  EXPECT_EQ(big, 0u);
  ASSERT_EQ(heap->Alloc(kMaxLocalBlock, &big), S_OK);
  EXPECT_EQ(heap->Free(h), S_OK);
  // A freed handle turns invalid, so a second Free fails and does no harm to other blocks; the one
  // in `big` is still valid below.
  EXPECT_EQ(heap->IsInvalid(h), 1);
  EXPECT_EQ(heap->Lock(h, &p), E_FAIL);
  EXPECT_EQ(heap->Free(h), E_FAIL);
  EXPECT_EQ(heap->IsInvalid(0), 1);
  EXPECT_EQ(heap->IsInvalid(12345), 1);
  EXPECT_EQ(heap->IsInvalid(big), 0);
  EXPECT_EQ(heap->Hint(20), com::E_NOTIMPL);
}

TEST(KVNullHeap, GivesNothingAndFreesNothing) {
  Ref<IKVHandleHeap> heap(CreateKVNullHeap());
  KVHANDLE h = 9;
  void* p = &h;
  EXPECT_EQ(heap->Alloc(4, &h), E_OUTOFMEMORY);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(heap->Lock(1, &p), E_FAIL);
  // Free succeeds without doing anything, which lets a list use this heap for items that it must
  // not free.
  EXPECT_EQ(heap->Free(1), S_OK);
  EXPECT_EQ(heap->IsInvalid(1), 0);
}

// How many blocks of a heap are live: probes the handles a heap of `limit` allocations used.
int LiveBlocks(IKVHandleHeap* heap, KVHANDLE limit) {
  int live = 0;
  // The limit must reach the highest handle the heap gave out, or live blocks above it go
  // uncounted.
  for (KVHANDLE h = 1; h <= limit; ++h) live += heap->IsInvalid(h) ? 0 : 1;
  return live;
}

TEST(KVList, OwnershipDecidesWhatGoesWithTheWrapper) {
  Ref<IKVHandleHeap> nodes(CreateKVLocalHeap());
  Ref<IKVHandleHeap> items(CreateKVLocalHeap());
  Ref<IKVHandleHeap> none(CreateKVNullHeap());
  KVHANDLE item[3];
  for (KVHANDLE& h : item) ASSERT_EQ(items->Alloc(8, &h), S_OK);
  {
    KVList borrowed(nodes.get(), none.get());   // items belong to someone else
    for (KVHANDLE h : item) ASSERT_NE(borrowed.AddHead(h), 0u);
    EXPECT_EQ(borrowed.Count(), 3u);
    // AddHead puts each item in front, so the last one added is the head and the first is the
    // tail.
    EXPECT_EQ(borrowed.Item(borrowed.Head()), item[2]);
    EXPECT_EQ(borrowed.Item(borrowed.Tail()), item[0]);
    // With three nodes, the one before the tail and the one after the head are both the middle
    // node.
    EXPECT_EQ(borrowed.Prev(borrowed.Tail()), borrowed.Next(borrowed.Head()));
    borrowed.Remove(borrowed.FindItem(item[1]));
    EXPECT_EQ(borrowed.Count(), 2u);
    EXPECT_EQ(borrowed.Next(borrowed.Head()), borrowed.Tail());
    EXPECT_EQ(borrowed.Next(0), 0u);
  }
  EXPECT_EQ(LiveBlocks(nodes.get(), 8), 0);   // only the nodes went
  EXPECT_EQ(LiveBlocks(items.get(), 8), 3);
  KVHANDLE head;
  {
    KVList kept(nodes.get(), items.get());
    for (KVHANDLE h : item) kept.AddHead(h);
    // This keeps the nodes as well as the items when the wrapper goes. The head must be saved
    // before that, as it is the only way back to the chain.
    kept.SetOwnsItems(false);
    head = kept.Head();
  }
  EXPECT_EQ(LiveBlocks(nodes.get(), 8), 3);   // nothing went
  {
    KVList owner(nodes.get(), items.get());
    // Attach takes over the chain left by `kept`, and this wrapper, which still owns its items,
    // frees nodes and items at its end.
    owner.Attach(head);
  }
  EXPECT_EQ(LiveBlocks(nodes.get(), 8), 0);
  EXPECT_EQ(LiveBlocks(items.get(), 8), 0);
}

// The keys of a tree in order, and whether every node lies on the right side of its parents.
void CheckTree(const KVTree& tree, std::vector<uint32_t>& keys) {
  keys.clear();
  tree.InOrder(
      [&](KVHANDLE node) {
        _tagAtom key{};
        // A failed ASSERT leaves only this lambda, so the walk goes on without that key and the
        // count below differs as well.
        ASSERT_TRUE(tree.Key(node, key));
        keys.push_back(key.dwCrc);
      },
      [] { return true; });
  // Equal neighbours would pass this check; the callers' comparison with the expected keys finds
  // duplicates.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(tree.Count(tree.Root()), keys.size());
}

TEST(KVTree, RandomInsertsAndDeletesMatchAStdSet) {
  Ref<IKVHandleHeap> nodes(CreateKVLocalHeap());
  Ref<IKVHandleHeap> data(CreateKVLocalHeap());
  KVTree tree(nodes.get(), data.get());
  std::set<uint32_t> model;
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(41);
  std::vector<uint32_t> keys;
  for (int round = 0; round < 3000; ++round) {
    // Only 400 keys over 3000 rounds make repeated inserts and deletes of present keys common.
    // About two rounds in three insert.
    uint32_t key = random() % 400;
    if (random() % 3 != 0) {
      KVHANDLE node = tree.InsertOrFind({key, 0});
      ASSERT_NE(node, 0u);
      // InsertOrFind may return a node that already has data. Giving it a second block would lose
      // the first and spoil the count of live blocks at the end.
      if (!tree.Data(node)) {
        KVHANDLE block;
        ASSERT_EQ(data->Alloc(4, &block), S_OK);
        tree.SetData(node, block);
      }
      model.insert(key);
    } else if (KVHANDLE node = tree.Find({key, 0})) {
      tree.Delete(node);
      model.erase(key);
    } else {
      EXPECT_EQ(model.count(key), 0u);
    }
    if (round % 500 == 0) {
      CheckTree(tree, keys);
      ASSERT_EQ(keys, std::vector<uint32_t>(model.begin(), model.end()));
    }
  }
  CheckTree(tree, keys);
  ASSERT_EQ(keys, std::vector<uint32_t>(model.begin(), model.end()));
  // Each deleted node took its data with it.
  EXPECT_EQ(LiveBlocks(data.get(), 4000), static_cast<int>(model.size()));
  // A round allocates at most one node and one data block, so probing 4000 handles covers all 3000
  // rounds.
  tree.FreeAll();
  EXPECT_EQ(tree.Root(), 0u);
  EXPECT_EQ(LiveBlocks(nodes.get(), 4000), 0);
  EXPECT_EQ(LiveBlocks(data.get(), 4000), 0);
}

TEST(KVTree, DeletingARootWithTwoSubtreesKeepsTheOrder) {
  Ref<IKVHandleHeap> nodes(CreateKVLocalHeap());
  KVTree tree(nodes.get());
  // The first key, 50, is the root. Its next larger key is 60, the left child of 70, and 60 has a
  // right child of its own, 65.
  for (uint32_t key : {50u, 30u, 70u, 60u, 80u, 65u, 20u}) tree.InsertOrFind({key, 0});
  tree.Delete(tree.Root());
  std::vector<uint32_t> keys;
  CheckTree(tree, keys);
  EXPECT_EQ(keys, (std::vector<uint32_t>{20, 30, 60, 65, 70, 80}));
  _tagAtom root{};
  tree.Key(tree.Root(), root);
  // 60 takes the root's place, and 65 must stay in the tree below 70.
  EXPECT_EQ(root.dwCrc, 60u);
}

TEST(CompareAtoms, IndexComparesAsUnsigned16Bits) {
  EXPECT_LT(CompareAtoms({1, 5}, {2, 0}), 0);
  // As 16 unsigned bits, -1 is 65535 and so comes after 1; a signed comparison would turn the
  // order round. The index counts only when the checksums are equal, as the line above shows with
  // 5 against 0.
  EXPECT_LT(CompareAtoms({1, 1}, {1, -1}), 0);
  EXPECT_EQ(CompareAtoms({3, 2}, {3, 2}), 0);
}

TEST(PathSubstitutionArray, GrowsByTheStepAndZeroFills) {
  PathSubstitutionArray array;
  ASSERT_TRUE(array.SetSize(1));
  EXPECT_EQ(array.Capacity(), 4u);   // at least 4
  std::strcpy(array[0].newLong, "D:\\APP");
  // Three entries fit the capacity of 4, and the text already in entry 0 must stay.
  ASSERT_TRUE(array.SetSize(3));
  EXPECT_STREQ(array[0].newLong, "D:\\APP");
  EXPECT_EQ(array[2].oldShortUpper[0], 0);
  // Five entries no longer fit, so the capacity grows by the step given: 4 + 10 = 14.
  ASSERT_TRUE(array.SetSize(5, 10));
  EXPECT_EQ(array.Capacity(), 14u);
  ASSERT_TRUE(array.SetSize(0));
  EXPECT_EQ(array.Capacity(), 0u);
}

TEST(KVMappedFile, CreatesAtSizeAndOpensAgain) {
  kvtest::TestMachine machine;
  {
    // The inner scope closes the mapping before the file's size is read and the file is opened
    // again.
    KVMappedFile file;
    ASSERT_EQ(file.Create("C:\\MAP.BIN", 4096), 1);
    std::memcpy(file.View(), "KVUTIL", 6);
    // An object holds one mapping at a time, so a second Create is refused with 0.
    EXPECT_EQ(file.Create("C:\\OTHER.BIN", 16), 0);   // already open
  }
  EXPECT_EQ(std::filesystem::file_size(machine.Host("drive_c/MAP.BIN")), 4096u);
  KVMappedFile file;
  // The name in lower case finds the file made as MAP.BIN, and the bytes written through the first
  // view are read back.
  ASSERT_EQ(file.OpenExisting("C:\\map.bin", 6, true), 1);
  EXPECT_EQ(std::memcmp(file.View(), "KVUTIL", 6), 0);
  file.Close();
  EXPECT_EQ(file.View(), nullptr);
  EXPECT_EQ(file.OpenExisting("C:\\NONE.BIN", 6, true), 0);
}

}  // namespace

}  // namespace storage_test
