/*
 * Chained hash table whose slot is picked by SlotOf, which hashes each key byte through
 * FHashTable. Each slot holds a THashBuckets chain, created on first use, that keeps its keys in
 * insertion order and tracks its shortest and longest key length. Lookups go through Locate, which
 * rejects a key by length before comparing it with KeysEqual under the same mapping, so the case
 * setting applies to hashing and comparison alike. Removals go through RemoveAt, which raises the
 * delete event when asked and keeps BucketCount in step. A chain emptied by removals stays
 * allocated; Clear frees all of them.
 */
#include "qnHashTable.h"

#include <algorithm>
#include <cassert>

// --- THashBuckets

THashBucket* THashBuckets::Append(std::string_view Key, void* Data) {
  FItems.push_back(std::make_unique<THashBucket>(Key, Data, this));
  const int Len = static_cast<int>(Key.size());
  // Bounds grow as keys are added; -1 marks a chain that has never held a key. Example: keys of
  // length 3 and then 5 give bounds 3..5.
  if (FMinLen < 0 || Len < FMinLen) FMinLen = Len;
  if (Len > FMaxLen) FMaxLen = Len;
  return FItems.back().get();
}

void THashBuckets::Remove(int Index) {
  FItems.erase(FItems.begin() + Index);
  // Recomputed by a full scan because the removed key may have been the only one at a bound; an
  // emptied chain returns to -1..-1. Index must be in range.
  FMinLen = FMaxLen = -1;
  for (const auto& Item : FItems) {
    if (FMinLen < 0 || Item->Len() < FMinLen) FMinLen = Item->Len();
    if (Item->Len() > FMaxLen) FMaxLen = Item->Len();
  }
}

// --- TCustomHashTable

TCustomHashTable::TCustomHashTable(int TableSize) : FTableSize(std::max(TableSize, 10)) {
  // Example: TableSize 3 gives 10 slots. Slots start as null chains.
  FItems.resize(static_cast<size_t>(FTableSize));
  // Qualified so that this class's mapping is built here; a derived table builds its own in its
  // constructor.
  TCustomHashTable::BuildMappingTable();
}

TCustomHashTable::~TCustomHashTable() = default;

void TCustomHashTable::BuildMappingTable() {
  for (int C = 0; C < 256; ++C) {
    // With case sensitivity off, 'b' maps to 'B'; every other byte, including bytes 0x80..0xFF,
    // maps to itself.
    FHashTable[static_cast<size_t>(C)] =
        static_cast<uint8_t>(!FCaseSensitive && C >= 'a' && C <= 'z' ? C - 'a' + 'A' : C);
  }
}

void TCustomHashTable::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  BuildMappingTable();
}

int TCustomHashTable::SlotOf(std::string_view Key) const {
  uint32_t H = 5381;
  // Each step is H = map(c) + 33 * H, wrapping at 32 bits. Example in a 10-slot table that is not
  // case-sensitive: key "a" maps to 65, so H = 65 + 33 * 5381 = 177638, and 177638 mod 10 = 8.
  for (const char C : Key) H = FHashTable[static_cast<uint8_t>(C)] + 33 * H;
  return static_cast<int>(H % static_cast<uint32_t>(FTableSize));
}

THashBucket* TCustomHashTable::Add(std::string_view Key, void* Data) {
  return AddHashed(Key, SlotOf(Key), Data);
}

THashBucket* TCustomHashTable::AddHashed(std::string_view Key, int Slot, void* Data) {
  assert(Slot >= 0 && Slot < FTableSize);
  auto& Chain = FItems[static_cast<size_t>(Slot)];
  // A collision is counted only when the chain already holds a key, so an emptied leftover chain
  // does not count.
  if (!Chain) {
    Chain = std::make_unique<THashBuckets>(this);
  } else if (Chain->Count() > 0) {
    ++FCollisions;
  }
  ++FBucketCount;
  return Chain->Append(Key, Data);
}

bool TCustomHashTable::KeysEqual(std::string_view A, std::string_view B) const {
  // Keys of different lengths differ under any mapping, so the bytes are compared only when the
  // lengths match.
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    if (FHashTable[static_cast<uint8_t>(A[I])] != FHashTable[static_cast<uint8_t>(B[I])]) return false;
  }
  return true;
}

bool TCustomHashTable::Locate(std::string_view Key, int& SlotIndex, int& ItemIndex) const {
  SlotIndex = SlotOf(Key);
  const THashBuckets* Chain = FItems[static_cast<size_t>(SlotIndex)].get();
  const auto Len = static_cast<int64_t>(Key.size());
  // A key outside the chain's length bounds cannot match, so the chain is not scanned.
  if (Chain == nullptr || Chain->Count() == 0 || Len < Chain->MinLen() || Len > Chain->MaxLen()) return false;
  // The scan runs in insertion order, so with duplicate keys the first one added wins.
  for (int I = 0; I < Chain->Count(); ++I) {
    if (KeysEqual(Chain->Items(I)->Value(), Key)) {
      ItemIndex = I;
      return true;
    }
  }
  return false;
}

const THashBucket* TCustomHashTable::Find(std::string_view Key) const {
  int SlotIndex = 0, ItemIndex = 0;
  if (!Locate(Key, SlotIndex, ItemIndex)) return nullptr;
  return FItems[static_cast<size_t>(SlotIndex)]->Items(ItemIndex);
}

THashBucket* TCustomHashTable::Find(std::string_view Key) {
  // Reuses the const lookup and returns the same bucket as a mutable pointer.
  return const_cast<THashBucket*>(static_cast<const TCustomHashTable*>(this)->Find(Key));
}

const THashBucket* TCustomHashTable::Lookup(std::string_view Key) const {
  const THashBucket* Bucket = Find(Key);
  // Never null: a missing key gives the table's shared default bucket.
  return Bucket != nullptr ? Bucket : &FDefBucket;
}

THashBucket* TCustomHashTable::Lookup(std::string_view Key) {
  THashBucket* Bucket = Find(Key);
  return Bucket != nullptr ? Bucket : &FDefBucket;
}

void TCustomHashTable::RemoveAt(int SlotIndex, int ItemIndex, bool Notify) {
  THashBuckets& Chain = *FItems[static_cast<size_t>(SlotIndex)];
  // The event runs before removal, so the handler still sees the bucket with its key and data.
  if (Notify && FOnDelete) FOnDelete(*Chain.Items(ItemIndex));
  Chain.Remove(ItemIndex);
  --FBucketCount;
}

bool TCustomHashTable::Delete(std::string_view Key) {
  int SlotIndex = 0, ItemIndex = 0;
  if (!Locate(Key, SlotIndex, ItemIndex)) return false;
  RemoveAt(SlotIndex, ItemIndex, true);
  return true;
}

bool TCustomHashTable::DeleteBucket(THashBucket* Bucket) {
  // A bucket belongs to this table only if its chain's owner is this table; the default bucket has
  // no chain and is rejected.
  if (Bucket == nullptr || Bucket->Owner() == nullptr || Bucket->Owner()->Owner() != this) return false;
  // Buckets do not record their slot, so the slots are scanned for the owning chain, and then that
  // chain for the bucket.
  for (int S = 0; S < FTableSize; ++S) {
    if (FItems[static_cast<size_t>(S)].get() != Bucket->Owner()) continue;
    const THashBuckets& Chain = *FItems[static_cast<size_t>(S)];
    for (int I = 0; I < Chain.Count(); ++I) {
      if (Chain.Items(I) == Bucket) {
        RemoveAt(S, I, true);
        return true;
      }
    }
  }
  return false;
}

bool TCustomHashTable::Rename(std::string_view OldName, std::string_view NewName) {
  int SlotIndex = 0, ItemIndex = 0;
  if (!Locate(OldName, SlotIndex, ItemIndex)) return false;
  const THashBucket* Old = FItems[static_cast<size_t>(SlotIndex)]->Items(ItemIndex);
  void* const Data = Old->Data();
  const int OldTag = Old->Tag();
  // The payload lives on under the new name, so the delete event (which may free it) is not raised.
  RemoveAt(SlotIndex, ItemIndex, false);
  // The new key may hash to another slot, and the re-added bucket goes to the end of its chain.
  // Pointers to the old bucket are no longer valid.
  Add(NewName, Data)->SetTag(OldTag);
  return true;
}

void TCustomHashTable::Clear() {
  for (auto& Chain : FItems) {
    if (!Chain) continue;
    if (FOnDelete) {
      // Each key's delete event is raised before its whole chain is freed, which leaves the slot
      // null.
      for (int I = 0; I < Chain->Count(); ++I) FOnDelete(*Chain->Items(I));
    }
    Chain.reset();
  }
  FBucketCount = 0;
  FCollisions = 0;
}

void TCustomHashTable::Assign(const TCustomHashTable& Table) {
  if (&Table == this) return;
  // Clearing raises this table's own delete event for its current keys before the copy replaces
  // them.
  Clear();
  FTableSize = Table.FTableSize;
  FItems.clear();
  FItems.resize(static_cast<size_t>(FTableSize));
  FCaseSensitive = Table.FCaseSensitive;
  BuildMappingTable();
  FTag = Table.FTag;
  for (int S = 0; S < FTableSize; ++S) {
    const THashBuckets* Chain = Table.Slot(S);
    if (Chain == nullptr) continue;
    for (int I = 0; I < Chain->Count(); ++I) {
      const THashBucket* Source = Chain->Items(I);
      // Reuses the source slot without hashing again. This is valid because the size and mapping
      // were copied first, and it keeps the chain order. Collisions are counted again as the keys
      // are added.
      AddHashed(Source->Value(), S, Source->Data())->SetTag(Source->Tag());
    }
  }
}
