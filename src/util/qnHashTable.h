// A chained hash table of byte-string keys with a pointer payload; the XML layer keeps its entity names in
// one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class THashBuckets;
class TCustomHashTable;

// One key of a table with its payload. The table owns its buckets; a bucket pointer stays valid until the key
// is deleted or the table cleared. Thread safety: that of its table.
class THashBucket {
 public:
  THashBucket(std::string_view Value, void* Data, THashBuckets* Owner)
      : FData(Data), FValue(Value), FOwner(Owner) {}

  void* Data() const { return FData; }
  void SetData(void* Data) { FData = Data; }
  // The key as it was added.
  const std::string& Value() const { return FValue; }
  int Len() const { return static_cast<int>(FValue.size()); }
  int Tag() const { return FTag; }
  void SetTag(int Tag) { FTag = Tag; }
  // The chain that holds the bucket; null for a table's default bucket.
  THashBuckets* Owner() const { return FOwner; }

 private:
  void* FData = nullptr;
  std::string FValue;
  int FTag = 0;
  THashBuckets* FOwner = nullptr;
};

// The chain of one slot, in insertion order, with the shortest and longest key length so that a lookup can
// reject a key by its length alone. Thread safety: that of its table.
class THashBuckets {
 public:
  explicit THashBuckets(TCustomHashTable* Owner) : FOwner(Owner) {}

  int Count() const { return static_cast<int>(FItems.size()); }
  THashBucket* Items(int Index) const { return FItems[static_cast<size_t>(Index)].get(); }
  // -1 when the chain is empty.
  int MinLen() const { return FMinLen; }
  int MaxLen() const { return FMaxLen; }
  TCustomHashTable* Owner() const { return FOwner; }

 private:
  friend class TCustomHashTable;
  THashBucket* Append(std::string_view Key, void* Data);
  // Removes the bucket at Index and recomputes the length bounds.
  void Remove(int Index);

  std::vector<std::unique_ptr<THashBucket>> FItems;
  TCustomHashTable* FOwner;
  int FMaxLen = -1;
  int FMinLen = -1;
};

// Keys are compared byte by byte through a 256-entry mapping table: every byte maps to itself, except that a
// table that is not case-sensitive maps 'a'-'z' to 'A'-'Z'. Keys are UTF-8 bytes, so every character of any
// text falls inside the table; letters outside ASCII are compared exactly, whatever the case setting.
// Keys are not checked for duplicates; a lookup finds the first one added.
//
// Thread safety: none; a table belongs to one thread at a time or is guarded by its owner. Const members do
// not change the table, so a table that is filled once and then only read may be read from any thread.
class TCustomHashTable {
 public:
  // Called with a bucket just before Delete, DeleteBucket or Clear removes it; not by Rename, whose payload
  // lives on under the new name, nor by the destructor.
  using TDeleteEvent = std::function<void(THashBucket& Bucket)>;

  // TableSize slots (10 when a smaller number is given), not case-sensitive.
  explicit TCustomHashTable(int TableSize);
  virtual ~TCustomHashTable();
  TCustomHashTable(const TCustomHashTable&) = delete;
  TCustomHashTable& operator=(const TCustomHashTable&) = delete;

  bool CaseSensitive() const { return FCaseSensitive; }
  // Rebuilds the mapping table. Change it only while the table is empty: the slots of present keys were
  // chosen under the old mapping.
  void SetCaseSensitive(bool Value);

  // Adds Key (no duplicate check) and returns its new bucket.
  THashBucket* Add(std::string_view Key, void* Data = nullptr);
  // Adds Key to the given slot (0 <= Slot < TableSize) without hashing it; for callers that already know it.
  THashBucket* AddHashed(std::string_view Key, int Slot, void* Data = nullptr);

  // The bucket of the first key equal to Key under the mapping table, or DefaultBucket().
  THashBucket* Lookup(std::string_view Key);
  const THashBucket* Lookup(std::string_view Key) const;
  // The same, with null instead of the default bucket.
  THashBucket* Find(std::string_view Key);
  const THashBucket* Find(std::string_view Key) const;
  // An empty bucket with a null payload that the table owns; what Lookup returns for a missing key.
  THashBucket* DefaultBucket() { return &FDefBucket; }
  const THashBucket* DefaultBucket() const { return &FDefBucket; }

  // Removes the first key equal to Key; false when there is none.
  bool Delete(std::string_view Key);
  // Removes a bucket of this table; false when it is not one.
  bool DeleteBucket(THashBucket* Bucket);
  // Re-adds the data and tag of OldName under NewName and removes OldName; false when OldName is absent.
  bool Rename(std::string_view OldName, std::string_view NewName);
  void Clear();
  // Makes this table a copy of Table: its size, case setting, tag and every key with its data and tag, in the
  // same chain order. The delete event is not copied.
  void Assign(const TCustomHashTable& Table);

  // The slot of Key: h = 5381, h = map(c) + 33 * h for each byte (32-bit, wrapping), h mod TableSize.
  int SlotOf(std::string_view Key) const;

  int TableSize() const { return FTableSize; }
  // Number of keys.
  int BucketCount() const { return FBucketCount; }
  // Number of additions that landed in a slot that already held a key.
  int Collisions() const { return FCollisions; }
  // The chain of a slot, or null when the slot never held a key.
  const THashBuckets* Slot(int Index) const { return FItems[static_cast<size_t>(Index)].get(); }
  int Tag() const { return FTag; }
  void SetTag(int Tag) { FTag = Tag; }
  void SetOnDelete(TDeleteEvent OnDelete) { FOnDelete = std::move(OnDelete); }

 protected:
  // Fills FHashTable from FCaseSensitive. Runs from the constructor (as this class's version) and from
  // SetCaseSensitive; a derived table with another mapping overrides it and calls it from its own
  // constructor.
  virtual void BuildMappingTable();

  std::array<uint8_t, 256> FHashTable{};

 private:
  bool KeysEqual(std::string_view A, std::string_view B) const;
  // Slot and position of the first key equal to Key; false when there is none.
  bool Locate(std::string_view Key, int& SlotIndex, int& ItemIndex) const;
  void RemoveAt(int SlotIndex, int ItemIndex, bool Notify);

  int FTableSize;
  std::vector<std::unique_ptr<THashBuckets>> FItems;
  THashBucket FDefBucket{{}, nullptr, nullptr};
  int FCollisions = 0;
  int FBucketCount = 0;
  int FTag = 0;
  bool FCaseSensitive = false;
  TDeleteEvent FOnDelete;
};

// The concrete table.
class THashTable : public TCustomHashTable {
 public:
  using TCustomHashTable::TCustomHashTable;
};
