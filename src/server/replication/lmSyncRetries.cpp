/*
 * Keeps the retry list of one peer as a vector, loaded from a text file with one item per line and
 * written back to it. Failed adds or updates an item with a doubling wait and saves; Arrived and
 * Clear remove items and save; the query methods only read the vector. Each save rewrites the
 * whole list atomically, or deletes the file when the list is empty, and records in FSaved whether
 * that worked.
 */
#include "lmSyncRetries.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "lmStorage.h"
#include "qnStreams.h"

// The base gap is at least 1 s and the cap never below it, so the doubling loop in Failed starts
// positive and ends.
TSyncRetryList::TSyncRetryList(std::string FileName, int64_t BaseGapSeconds, int64_t MaxGapSeconds)
    : FFileName(std::move(FileName)),
      FBaseGap(std::max<int64_t>(BaseGapSeconds, 1)),
      FMaxGap(std::max<int64_t>(MaxGapSeconds, FBaseGap)) {}

bool TSyncRetryList::Load() {
  FItems.clear();
  TMemoryStream File;
  if (!File.LoadFromFile(FFileName)) {
    std::error_code Code;
    return !std::filesystem::exists(FFileName, Code);
  }
  // One item a line: type, item, change number, attempts, next attempt, name, then the reason to the end.
  std::istringstream Lines{std::string(File.View())};
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    TSyncRetryItem Item;
    if (!(Fields >> Item.Type >> Item.ItemID >> Item.ChangeNumber >> Item.Attempts >> Item.NextAttempt >>
          Item.Name))
      continue;
    std::getline(Fields >> std::ws, Item.Reason);
    // A line whose first six fields do not parse is skipped; of two lines with the same type and
    // ID only the first is kept.
    if (Find(Item.Type, Item.ItemID) == nullptr) FItems.push_back(std::move(Item));
  }
  return true;
}

void TSyncRetryList::Save() {
  std::ostringstream Text;
  for (const TSyncRetryItem& Item : FItems) {
    std::string Reason = Item.Reason;
    // An empty name is written as "-" so that the six leading fields still parse; a newline in the
    // reason would split the item at the next Load.
    std::replace(Reason.begin(), Reason.end(), '\n', ' ');
    Text << Item.Type << ' ' << Item.ItemID << ' ' << Item.ChangeNumber << ' ' << Item.Attempts << ' '
         << Item.NextAttempt << ' ' << (Item.Name.empty() ? "-" : Item.Name) << ' ' << Reason << '\n';
  }
  if (FItems.empty()) {
    std::error_code Code;
    std::filesystem::remove(FFileName, Code);
    FSaved = !Code;
    return;
  }
  ForceFolder(std::filesystem::path(FFileName).parent_path().string() + "/");
  FSaved = SaveBytesAtomically(Text.str(), FFileName);
}

const TSyncRetryItem* TSyncRetryList::Find(int32_t Type, int64_t ItemID) const {
  for (const TSyncRetryItem& Item : FItems)
    if (Item.Type == Type && Item.ItemID == ItemID) return &Item;
  return nullptr;
}

int64_t TSyncRetryList::Failed(int32_t Type, int64_t ItemID, int64_t ChangeNumber, const std::string& Name,
                               const std::string& Reason, int64_t Now) {
  auto Found = std::find_if(FItems.begin(), FItems.end(), [&](const TSyncRetryItem& Item) {
    return Item.Type == Type && Item.ItemID == ItemID;
  });
  if (Found == FItems.end()) {
    FItems.push_back({.Type = Type, .ItemID = ItemID});
    Found = FItems.end() - 1;
  }
  TSyncRetryItem* Item = &*Found;
  Item->ChangeNumber = std::max(Item->ChangeNumber, ChangeNumber);
  Item->Attempts = std::min(Item->Attempts + 1, 62);
  if (!Name.empty()) Item->Name = Name;
  Item->Reason = Reason;
  int64_t Gap = FBaseGap;
  // With a base of 60 and a cap of 3600, attempts 1, 2 and 3 wait 60, 120 and 240 s; attempt 7
  // doubles up to 3840, which the next line cuts to 3600.
  for (int I = 1; I < Item->Attempts && Gap < FMaxGap; ++I) Gap *= 2;
  Gap = std::min(Gap, FMaxGap);
  Item->NextAttempt = Now + Gap;
  Save();
  return Gap;
}

void TSyncRetryList::Arrived(int32_t Type, int64_t ItemID) {
  const auto Old = FItems.size();
  std::erase_if(FItems,
                [&](const TSyncRetryItem& Item) { return Item.Type == Type && Item.ItemID == ItemID; });
  if (FItems.size() != Old) Save();
}

void TSyncRetryList::Clear() {
  FItems.clear();
  Save();
}

bool TSyncRetryList::Contains(int32_t Type, int64_t ItemID) const { return Find(Type, ItemID) != nullptr; }

bool TSyncRetryList::Deferred(int32_t Type, int64_t ItemID, int64_t Now) const {
  const TSyncRetryItem* Item = Find(Type, ItemID);
  return Item != nullptr && Item->NextAttempt > Now;
}

std::vector<TSyncRetryItem> TSyncRetryList::Due(int64_t Now) const {
  std::vector<TSyncRetryItem> Result;
  for (const TSyncRetryItem& Item : FItems)
    if (Item.NextAttempt <= Now) Result.push_back(Item);
  return Result;
}

int64_t TSyncRetryList::NextAttempt() const {
  int64_t Earliest = 0;
  for (const TSyncRetryItem& Item : FItems)
    if (Earliest == 0 || Item.NextAttempt < Earliest) Earliest = Item.NextAttempt;
  return Earliest;
}
