/*
 * Rebuilds a copy from the blocks of its file and checks that they hold together before anything
 * indexes into them. TakeBlock turns each raw block into a typed array and refuses sizes that are
 * not whole records. FromFile then checks that the arrays agree in length, that clip IDs ascend,
 * that every text offset lies inside Text, that the clips' row counts add up to exactly the rows,
 * and that the name order lists each clip with a primary subclip once. Row starts, row clips,
 * primary rows, counts and labels are derived again from those arrays, and room is reserved for
 * changes.
 */
#include "lmSearchIndexCopy.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "lmSearchIndexFile.h"

namespace {

template <class T>
bool TakeBlock(std::span<const std::byte> Block, std::vector<T>& Into) {
  static_assert(std::is_trivially_copyable_v<T>);
  // A 10-byte block of 8-byte records is refused, since its last record would be partial.
  if (Block.size() % sizeof(T) != 0) return false;
  // Reserving before resizing leaves room, so that the first changes do not move the array.
  Into.reserve(RoomFor(Block.size() / sizeof(T)));
  Into.resize(Block.size() / sizeof(T));
  // The copy is skipped for an empty block, whose data pointer may be null.
  if (!Block.empty()) std::memcpy(Into.data(), Block.data(), Block.size());
  return true;
}

}  // namespace

std::unique_ptr<TSearchIndex::TSnapshot> TSearchIndex::TSnapshot::FromFile(const TIndexFileView& File,
                                                                           std::string& Error) {
  auto S = std::make_unique<TSnapshot>();
  const auto Text = File.Block(0);
  S->Text.reserve(RoomFor(Text.size()));
  S->Text.assign(reinterpret_cast<const char*>(Text.data()), Text.size());
  if (!TakeBlock(File.Block(1), S->Rows) || !TakeBlock(File.Block(2), S->ClipIDs) ||
      !TakeBlock(File.Block(3), S->ClipData) || !TakeBlock(File.Block(4), S->RowCount) ||
      !TakeBlock(File.Block(5), S->NameBits) || !TakeBlock(File.Block(6), S->RecIDBits) ||
      !TakeBlock(File.Block(7), S->NameOrder)) {
    Error = "a block is not a whole number of records";
    return nullptr;
  }
  const size_t Clips = S->ClipIDs.size(), Rows = S->Rows.size();
  if (S->ClipData.size() != Clips || S->RowCount.size() != Clips || S->NameBits.size() != Rows ||
      S->RecIDBits.size() != Rows || S->NameOrder.size() > Clips || S->Text.size() > 0xF0000000u) {
    Error = "its blocks disagree in size";
    return nullptr;
  }
  const auto Fits = [&](uint32_t Offset, size_t Length) {
    // The sum is taken in 64 bits, so that an offset near the top plus a length cannot wrap and
    // pass.
    return uint64_t(Offset) + Length <= S->Text.size();
  };
  for (size_t K = 0; K < Clips; ++K)
    if ((K > 0 && S->ClipIDs[K] <= S->ClipIDs[K - 1]) ||
        !Fits(S->ClipData[K].FileExt, S->ClipData[K].FileExtLength)) {
      Error = "clip " + std::to_string(K) + " is out of order or its text out of bounds";
      return nullptr;
    }
  for (size_t R = 0; R < Rows; ++R) {
    const TRow& Row = S->Rows[R];
    if (!Fits(Row.Name, Row.NameLength) || !Fits(Row.RecID, Row.RecIDLength) ||
        !Fits(Row.Key, Row.KeyLength)) {
      Error = "row " + std::to_string(R) + " has a text out of bounds";
      return nullptr;
    }
    // Texts are not classified again: the counts come from the flags AddRow stored.
    S->LiveRows++;
    S->NamesUnequal += (Row.Flags & rfNameUnequal) ? 1 : 0;
    S->NamesUnmatched += (Row.Flags & rfNameUnmatched) ? 1 : 0;
    S->RecIDsUnequal += (Row.Flags & rfRecIDUnequal) ? 1 : 0;
    S->RecIDsUnmatched += (Row.Flags & rfRecIDUnmatched) ? 1 : 0;
  }
  // The rows of a compacted copy lie clip after clip.
  S->RowStart.assign(Clips, 0);
  uint64_t Next = 0;
  // The loop stops once the sum passes Rows, so that no RowStart points past the rows. For
  // example, counts 2 and 3 over 5 rows give starts 0 and 2 and end with Next at 5.
  for (size_t K = 0; K < Clips; ++K) {
    S->RowStart[K] = static_cast<uint32_t>(Next);
    Next += S->RowCount[K];
    if (Next > Rows) break;
  }
  if (Next != Rows) {
    Error = "its clips do not hold its rows";
    return nullptr;
  }
  S->RowClip.resize(Rows);
  for (uint32_t K = 0; K < Clips; ++K) std::fill_n(S->RowClip.begin() + S->RowStart[K], S->RowCount[K], K);
  S->PrimaryRow.assign(Clips, NoRow);
  S->AllSecondaries.assign(Clips, -1);
  // AllSecondaries starts at -1, so CountClip counts ClipsWithRows up from zero as it finds each
  // clip's primary row.
  for (uint32_t K = 0; K < Clips; ++K) S->CountClip(K);
  std::vector<bool> Listed(Clips);
  for (uint32_t K : S->NameOrder) {
    // K is checked against Clips before it indexes PrimaryRow and Listed.
    if (K >= Clips || S->PrimaryRow[K] == NoRow || Listed[K]) {
      Error = "its name order lists a clip without a primary subclip, or twice";
      return nullptr;
    }
    Listed[K] = true;
  }
  size_t WithPrimary = 0;
  for (uint32_t K = 0; K < Clips; ++K) WithPrimary += S->PrimaryRow[K] != NoRow ? 1 : 0;
  // With no duplicates and only clips with a primary listed, an equal size means every such clip
  // is listed.
  if (S->NameOrder.size() != WithPrimary) {
    Error = "its name order leaves out clips";
    return nullptr;
  }
  S->NameLabel.assign(Clips, 0);
  // Clips without a primary keep label 0, and the Ith listed clip gets (I + 1) times LabelGap.
  S->Relabel();
  S->ReserveRoom();
  return S;
}
