// Sorted lists with binary search: a generic list ordered by a compare method, and lists keyed by text,
// 64-bit and 32-bit integers. Lookups are logarithmic; appends without order defer sorting to the next
// search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Compares two UTF-8 texts without regard to letter case: negative, zero or positive. Letters are folded to
// small letters for ASCII, Latin-1 Supplement and Latin Extended-A (so "É" equals "é" and "Ł" equals "ł");
// other characters compare by code point, bytes that are not valid UTF-8 after every code point. The order is
// by folded code point, not a dictionary order of any language.
int CompareTextNoCase(std::string_view A, std::string_view B);
// The simple small-letter form of a code point under the folding above.
char32_t FoldCaseCodePoint(char32_t C);

// A list of items of type T kept in the order of a compare method, with binary search. T is held by value: a
// pointer for a classic list of objects (the list never owns what the pointers point to) or a small record.
// Duplicates are allowed; a new item goes before the items equal to it. K is the type of a search key that
// the key compare method compares with an item.
//
// Thread safety: none; a list belongs to one thread at a time or is guarded by its owner. The Find members
// sort an unsorted list first, so they are not read-only either.
template <typename T, typename K = T>
class TqnFastList {
 public:
  // Negative, zero or positive as A sorts before, with or after B.
  using TCompMethod = std::function<int(const T& A, const T& B)>;
  // Negative, zero or positive as Key sorts before, with or after Item.
  using TKeyCompMethod = std::function<int(const K& Key, const T& Item)>;
  // What FindObjectPtr gives: the item itself when items are pointers, otherwise a pointer to the stored
  // item.
  using TItemPtr = std::conditional_t<std::is_pointer_v<T>, T, T*>;

  explicit TqnFastList(TCompMethod CompMethod, TKeyCompMethod KeyCompMethod = {})
      : FCompMethod(std::move(CompMethod)), FKeyCompMethod(std::move(KeyCompMethod)) {}
  virtual ~TqnFastList() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Sorted() const { return FSorted; }
  // 0 <= Index < Count.
  const T& Items(int Index) const { return FItems[static_cast<size_t>(Index)]; }
  T& Items(int Index) { return FItems[static_cast<size_t>(Index)]; }

  // On a sorted list inserts at FindInsertIndexForObject; on an unsorted one appends. Returns the index.
  int Add(T Item) {
    if (!FSorted) return AddUnSorted(std::move(Item));
    const int Index = LowerBound(Item);
    FItems.insert(FItems.begin() + Index, std::move(Item));
    return Index;
  }

  // Appends and marks the list unsorted; the next search sorts it.
  int AddUnSorted(T Item) {
    FItems.push_back(std::move(Item));
    FSorted = false;
    return Count() - 1;
  }

  // Inserts Item unless an item comparing equal is present; returns its index, or -1 (nothing added).
  // An unsorted list is sorted first.
  int AddNoDupe(T Item) {
    EnsureSorted();
    const int Index = LowerBound(Item);
    if (Index < Count() && FCompMethod(FItems[static_cast<size_t>(Index)], Item) == 0) return -1;
    FItems.insert(FItems.begin() + Index, std::move(Item));
    return Index;
  }

  // Orders the list; items that compare equal keep their relative order.
  void Sort() {
    std::stable_sort(FItems.begin(), FItems.end(),
                     [this](const T& A, const T& B) { return FCompMethod(A, B) < 0; });
    FSorted = true;
  }

  // The index of the first item comparing equal to Item, or -1.
  int FindObject(const T& Item) {
    EnsureSorted();
    const int Index = LowerBound(Item);
    return Index < Count() && FCompMethod(FItems[static_cast<size_t>(Index)], Item) == 0 ? Index : -1;
  }
  TItemPtr FindObjectPtr(const T& Item) { return PtrAt(FindObject(Item)); }

  // The same by key, with the key compare method (which must be set).
  int FindObjectIndexByKey(const K& Key) {
    EnsureSorted();
    const auto It =
        std::lower_bound(FItems.begin(), FItems.end(), Key,
                         [this](const T& Item, const K& Value) { return FKeyCompMethod(Value, Item) > 0; });
    return It != FItems.end() && FKeyCompMethod(Key, *It) == 0 ? static_cast<int>(It - FItems.begin()) : -1;
  }
  TItemPtr FindObjectPtrByKey(const K& Key) { return PtrAt(FindObjectIndexByKey(Key)); }

  // The index Add would use: the first item that does not compare below Item; Count when unsorted.
  int FindInsertIndexForObject(const T& Item) const { return FSorted ? LowerBound(Item) : Count(); }

  // Removes the item at Index; false when Index is out of range.
  bool Delete(int Index) {
    if (Index < 0 || Index >= Count()) return false;
    FItems.erase(FItems.begin() + Index);
    return true;
  }

  // Empties the list and marks it sorted.
  virtual void Clear() {
    FItems.clear();
    FSorted = true;
  }

  typename std::vector<T>::const_iterator begin() const { return FItems.begin(); }
  typename std::vector<T>::const_iterator end() const { return FItems.end(); }

 protected:
  void EnsureSorted() {
    if (!FSorted) Sort();
  }
  int LowerBound(const T& Item) const {
    const auto It = std::lower_bound(FItems.begin(), FItems.end(), Item,
                                     [this](const T& A, const T& B) { return FCompMethod(A, B) < 0; });
    return static_cast<int>(It - FItems.begin());
  }
  TItemPtr PtrAt(int Index) {
    if (Index < 0) return nullptr;
    if constexpr (std::is_pointer_v<T>) {
      return FItems[static_cast<size_t>(Index)];
    } else {
      return &FItems[static_cast<size_t>(Index)];
    }
  }

  std::vector<T> FItems;
  TCompMethod FCompMethod;
  TKeyCompMethod FKeyCompMethod;
  bool FSorted = true;
};

// A record of a keyed list: the key and a value the list does not own.
template <typename TKey, typename V>
struct TKeyedItem {
  TKey Key;
  V Value;
};

// The operations shared by the keyed lists. V is the value type: a pointer (null meaning "none") or any
// value-initialisable type; lookups that find nothing give V{}. The list owns its records, never what a
// pointer value points to: removing a record or clearing the list deletes nothing else.
//
// Thread safety: as TqnFastList.
template <typename TKey, typename TKeyArg, typename V>
class TKeyedFastList : public TqnFastList<TKeyedItem<TKey, V>, TKeyArg> {
  using TBase = TqnFastList<TKeyedItem<TKey, V>, TKeyArg>;

 public:
  using TItem = TKeyedItem<TKey, V>;
  using TKeyCompare = int (*)(TKeyArg A, TKeyArg B);

  explicit TKeyedFastList(TKeyCompare Compare)
      : TBase([Compare](const TItem& A, const TItem& B) { return Compare(A.Key, B.Key); },
              [Compare](const TKeyArg& Key, const TItem& B) { return Compare(Key, B.Key); }) {}

  // Adds a record; keys that compare equal may repeat (the new one goes first among them). Returns its index.
  int Add(TKeyArg Key, V Value) { return TBase::Add(TItem{TKey(Key), std::move(Value)}); }
  // Removes the first record with Key; its index, or -1.
  int Remove(TKeyArg Key) {
    const int Index = GetObjectIndexByKey(Key);
    if (Index >= 0) TBase::Delete(Index);
    return Index;
  }
  V GetValueByKey(TKeyArg Key) {
    const int Index = GetObjectIndexByKey(Key);
    return Index >= 0 ? this->FItems[static_cast<size_t>(Index)].Value : V{};
  }
  // The index of the first record with Key, or -1.
  int GetObjectIndexByKey(TKeyArg Key) { return this->FindObjectIndexByKey(Key); }
  bool ContainsKey(TKeyArg Key) { return GetObjectIndexByKey(Key) >= 0; }
  // V{} / an empty key when Index is out of range.
  V GetValueByIndex(int Index) const {
    return InRange(Index) ? this->FItems[static_cast<size_t>(Index)].Value : V{};
  }
  TKey GetKeyByIndex(int Index) const {
    return InRange(Index) ? this->FItems[static_cast<size_t>(Index)].Key : TKey{};
  }
  // The first index holding Value, or -1.
  int GetIndexByValue(const V& Value) const {
    for (int I = 0; I < this->Count(); ++I) {
      if (this->FItems[static_cast<size_t>(I)].Value == Value) return I;
    }
    return -1;
  }
  // Nothing happens when Index is out of range.
  void SetValueByIndex(int Index, V Value) {
    if (InRange(Index)) this->FItems[static_cast<size_t>(Index)].Value = std::move(Value);
  }

 protected:
  bool InRange(int Index) const { return Index >= 0 && Index < this->Count(); }
};

namespace qnFastListDetail {
inline int CompareInt64(int64_t A, int64_t B) { return A < B ? -1 : (A > B ? 1 : 0); }
inline int CompareInt32(int32_t A, int32_t B) { return A < B ? -1 : (A > B ? 1 : 0); }
}  // namespace qnFastListDetail

// Records of a UTF-8 key and a value, ordered by key without regard to letter case (CompareTextNoCase): a key
// added in capitals is found in small letters, and two keys differing only in case are both kept by Add.
template <typename V = void*>
class TFastStringListT : public TKeyedFastList<std::string, std::string_view, V> {
 public:
  TFastStringListT() : TKeyedFastList<std::string, std::string_view, V>(&CompareTextNoCase) {}
  // The first index holding Value, removed; or -1.
  int RemoveByValue(const V& Value) {
    const int Index = this->GetIndexByValue(Value);
    if (Index >= 0) this->Delete(Index);
    return Index;
  }
};
using TFastStringList = TFastStringListT<void*>;

// Records of a signed 64-bit key and a value, in key order.
template <typename V = void*>
class TInt64ListT : public TKeyedFastList<int64_t, int64_t, V> {
 public:
  TInt64ListT() : TKeyedFastList<int64_t, int64_t, V>(&qnFastListDetail::CompareInt64) {}
};
using TInt64List = TInt64ListT<void*>;

// Records of a signed 32-bit key and a value, in key order.
template <typename V = void*>
class TIntListT : public TKeyedFastList<int32_t, int32_t, V> {
  using TBase = TKeyedFastList<int32_t, int32_t, V>;

 public:
  TIntListT() : TBase(&qnFastListDetail::CompareInt32) {}
  using TBase::AddNoDupe;
  // Inserts the record unless one with Key is present; its index, or -1 (nothing added).
  int AddNoDupe(int32_t Key, V Value) {
    return TBase::AddNoDupe(typename TBase::TItem{Key, std::move(Value)});
  }
};
using TIntList = TIntListT<void*>;
