// The layout of the search index's copy in memory, shared by the parts of the index: what one copy holds
// and the derived counts it keeps. Only the search index's own files include it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lmSearchGrams.h"
#include "lmSearchIndex.h"
#include "lmSearchText.h"
#include "qnThreadSafety.h"

class TIndexFileView;

inline constexpr uint16_t rfPrimary = 1;     // the clip's primary subclip (its GUID is the clip's)
inline constexpr uint16_t rfNoName = 2;      // NAME is NULL
inline constexpr uint16_t rfNoRecID = 4;     // RECID is NULL
inline constexpr uint16_t rfNoDur = 8;       // DURSECS is NULL
inline constexpr uint16_t rfNoExpires = 16;  // EXPIRES is NULL
// What Classify found of the row's texts, so that its counts can be taken back when the row goes.
inline constexpr uint16_t rfNameUnequal = 32, rfNameUnmatched = 64, rfRecIDUnequal = 128,
                          rfRecIDUnmatched = 256;

inline constexpr uint32_t NoRow = UINT32_MAX;

// The sort fields the copy keeps orders for, by the sort column the queries would use.
enum TSortField {
  sfName,
  sfInPoint,
  sfOutPoint,
  sfDurSecs,
  sfWidth,
  sfAudioCh,
  sfBitDepth,
  sfRecID,
  sfProject,
  sfSAdded,
  sfExpires,
  sfCodec,
  sfFileExt,
  sfFolder,
  sfCount
};

// A column's texts as ranks in the engine's order: equal ranks for texts it sorts as equal.
struct TRanking {
  std::vector<int64_t> ClipRank;                    // per clip, for columns of the clip or its primary
  std::unordered_map<int64_t, int64_t> ByID;        // for the small tables: row ID to rank
  std::unordered_map<std::string, int64_t> ByText;  // distinct texts to rank, kept while they are few
  bool HaveTexts = false;                           // ByText holds every text ranked
  std::string Fingerprint;                          // a small table as read, to see it is unchanged
};

inline constexpr size_t MaxKeptTexts = 4096;

// One subclip in a copy.
struct TSearchIndex::TSnapshotRow {
  int64_t ID = 0;
  int64_t SAdded = 0;   // the engine's ticks
  int64_t Expires = 0;  // the engine's ticks
  uint32_t Name = 0;    // offset in Text of the name as stored
  uint32_t RecID = 0;   // offset in Text of the recall ID as stored
  uint32_t Key = 0;     // offset in Text of the subclip's CLIPGUID, primary subclips only
  float DurSecs = 0;
  int32_t InPoint = 0, OutPoint = 0;
  uint16_t NameLength = 0;
  uint16_t RecIDLength = 0;  // RECID holds 150 characters, up to 600 bytes
  uint8_t KeyLength = 0;
  uint16_t Flags = 0;
};

// The columns of a clip that searches filter or sort by.
struct TClipData {
  int64_t SourceID = 0, ProjectID = 0, CodecID = 0;
  int32_t Width = 0, AudioCh = 0, BitDepth = 0;
  uint32_t FileExt = 0;  // offset in Text
  uint8_t FileExtLength = 0;
  bool NoFileExt = true;
};

// A subclip as read from the catalogue, before it goes into a copy.
struct TRowData {
  int64_t ID = 0, ClipID = 0;
  std::string GUID, ClipGUID, Name, RecID;
  bool NoName = false, NoRecID = false, NoDur = false, NoExpires = false;
  float DurSecs = 0;
  int64_t SAdded = 0, Expires = 0;
  int32_t InPoint = 0, OutPoint = 0;
};

// Room left in a copy's arrays for changes to come, so that the first of them does not move everything.
inline size_t RoomFor(size_t Size) { return Size + Size / 16 + 4096; }

// Labels of the name order: increasing along it, with room between them for clips put in later.
inline constexpr uint64_t LabelGap = uint64_t(1) << 24;

// The gram indexes of the names and recall IDs of a copy's rows 0 .. Rows - 1. Rows are only ever added to a
// copy until it is compacted, and a row's texts never change, so the indexes stay true for those rows; the
// rows added since are matched one by one until the indexes are made again.
struct TTextGrams {
  std::unique_ptr<TGramIndex> Names, RecIDs;
  uint32_t Rows() const { return Names->Rows(); }
  size_t MemoryBytes() const { return Names->MemoryBytes() + RecIDs->MemoryBytes(); }
};

// One copy of the live subclips of live clips. Clips keep their place (index) for the copy's life: a clip
// deleted keeps an empty place, and its rows and texts stay behind, dead, until the copy is compacted.
//
// Thread safety: guarded by the index's FCopyLock; the orders made on demand by FOrdersLock besides.
struct TSearchIndex::TSnapshot {
  using TRow = TSnapshotRow;

  std::string Text;
  std::vector<TRow> Rows;
  std::vector<uint32_t> RowClip;  // per row, live or dead: the clip it belongs or belonged to
  size_t DeadText = 0, DeadRows = 0;
  std::vector<int64_t> ClipIDs;  // ascending; a clip's index is its place here
  std::vector<TClipData> ClipData;
  std::vector<uint32_t> RowStart, RowCount;  // the live rows of each clip
  std::vector<uint32_t> PrimaryRow;          // NoRow when the clip has no live primary subclip
  std::vector<int32_t> AllSecondaries;       // per clip: its live subclips but the primary; -1 without any
  int64_t ClipsWithRows = 0;                 // clips with a live subclip
  int64_t LiveRows = 0;
  // Per row: TextBits of its name and of its recall ID (0 for NULL). Apart from the rows, so that a text
  // search reads little memory for a row that cannot match.
  std::vector<uint32_t> NameBits, RecIDBits;
  std::vector<uint32_t> NameOrder;  // the clips with a live primary subclip, by its name, then its ID
  std::vector<uint64_t> NameLabel;  // per clip: increasing along NameOrder
  // Texts the copy cannot compare as the engine does: for equality (any but printable ASCII) and for
  // pattern matching (any FoldLatin1 refuses).
  size_t NamesUnequal = 0, NamesUnmatched = 0;
  size_t RecIDsUnequal = 0, RecIDsUnmatched = 0;
  // Null until made (MakeGrams), and again once the copy is compacted, which numbers its rows anew.
  std::unique_ptr<const TTextGrams> Grams;

  mutable TMutex FOrdersLock;
  // The listing orders of each sort field, and the ranks of its texts, once a search asked.
  // [Field][0] ascending, [Field][1] descending; the ascending name order is NameOrder.
  mutable std::shared_ptr<std::vector<uint32_t>> Orders[sfCount][2] GUARDED_BY(FOrdersLock);
  mutable std::shared_ptr<TRanking> Rankings[sfCount] GUARDED_BY(FOrdersLock);
  // Orders made from scratch per field (the descending name order, made again after every change, aside).
  mutable uint64_t OrdersMade[sfCount] GUARDED_BY(FOrdersLock) = {};

  size_t Clips() const { return ClipIDs.size(); }
  std::string_view Name(const TRow& R) const { return {Text.data() + R.Name, R.NameLength}; }
  std::string_view RecID(const TRow& R) const { return {Text.data() + R.RecID, R.RecIDLength}; }
  std::string_view Key(const TRow& R) const { return {Text.data() + R.Key, R.KeyLength}; }
  std::string_view FileExt(const TClipData& C) const { return {Text.data() + C.FileExt, C.FileExtLength}; }
  const TRow* Primary(uint32_t Clip) const {
    return PrimaryRow[Clip] == NoRow ? nullptr : &Rows[PrimaryRow[Clip]];
  }

  uint32_t AppendText(std::string_view Value) {
    const uint32_t At = static_cast<uint32_t>(Text.size());
    Text.append(Value);
    return At;
  }

  bool Live(uint32_t Row) const {
    const uint32_t K = RowClip[Row];
    return Row >= RowStart[K] && Row < RowStart[K] + RowCount[K];
  }

  // Appends a row of Clip; Primary: its GUID is its clip's.
  uint32_t AddRow(const TRowData& D, bool Primary, uint32_t Clip) {
    TRow R;
    R.ID = D.ID;
    R.SAdded = D.SAdded;
    R.Expires = D.Expires;
    R.DurSecs = D.DurSecs;
    R.InPoint = D.InPoint;
    R.OutPoint = D.OutPoint;
    if (D.NoName) {
      R.Flags |= rfNoName;
    } else {
      R.Flags |= Classify(D.Name, rfNameUnequal, rfNameUnmatched, NamesUnequal, NamesUnmatched);
      R.Name = AppendText(D.Name);
      R.NameLength = static_cast<uint16_t>(D.Name.size());
    }
    if (D.NoRecID) {
      R.Flags |= rfNoRecID;
    } else {
      R.Flags |= Classify(D.RecID, rfRecIDUnequal, rfRecIDUnmatched, RecIDsUnequal, RecIDsUnmatched);
      R.RecID = AppendText(D.RecID);
      R.RecIDLength = static_cast<uint16_t>(D.RecID.size());
    }
    if (D.NoDur) R.Flags |= rfNoDur;
    if (D.NoExpires) R.Flags |= rfNoExpires;
    if (Primary) {
      R.Flags |= rfPrimary;
      R.KeyLength = static_cast<uint8_t>(std::min<size_t>(D.ClipGUID.size(), 255));
      R.Key = AppendText(std::string_view(D.ClipGUID).substr(0, R.KeyLength));
    }
    NameBits.push_back(TextBits(D.Name));
    RecIDBits.push_back(TextBits(D.RecID));
    Rows.push_back(R);
    RowClip.push_back(Clip);
    ++LiveRows;
    return static_cast<uint32_t>(Rows.size() - 1);
  }

  // Takes back what AddRow counted of a row that goes.
  void DropRow(const TRow& R) {
    NamesUnequal -= (R.Flags & rfNameUnequal) ? 1 : 0;
    NamesUnmatched -= (R.Flags & rfNameUnmatched) ? 1 : 0;
    RecIDsUnequal -= (R.Flags & rfRecIDUnequal) ? 1 : 0;
    RecIDsUnmatched -= (R.Flags & rfRecIDUnmatched) ? 1 : 0;
    DeadText += R.NameLength + R.RecIDLength + R.KeyLength;
    ++DeadRows;
    --LiveRows;
  }

  static uint16_t Classify(std::string_view Value, uint16_t UnequalFlag, uint16_t UnmatchedFlag,
                           size_t& Unequal, size_t& Unmatched) {
    if (PlainText(Value)) return 0;
    ++Unequal;
    if (Foldable(Value)) return UnequalFlag;
    ++Unmatched;
    return UnequalFlag | UnmatchedFlag;
  }

  // Sets the clip's derived counts from its rows.
  void CountClip(uint32_t Clip) {
    if (AllSecondaries[Clip] >= 0) --ClipsWithRows;
    AllSecondaries[Clip] = -1;
    PrimaryRow[Clip] = NoRow;
    if (RowCount[Clip] == 0) return;
    int32_t Secondary = 0;
    for (uint32_t R = RowStart[Clip]; R < RowStart[Clip] + RowCount[Clip]; ++R) {
      if (Rows[R].Flags & rfPrimary)
        PrimaryRow[Clip] = R;
      else
        ++Secondary;
    }
    AllSecondaries[Clip] = Secondary;
    ++ClipsWithRows;
  }

  // Numbers the name order afresh, with room between neighbours.
  void Relabel() {
    for (size_t I = 0; I < NameOrder.size(); ++I) NameLabel[NameOrder[I]] = (I + 1) * LabelGap;
  }

  // Rows and texts again without the dead ones, once they take more room than the live ones.
  void CompactIfWasteful() {
    if (DeadRows < 4096 || DeadRows < Rows.size() / 2) return;
    Compact();
  }

  // Gram indexes of every row the copy holds now; the copy may be read meanwhile, not changed.
  std::unique_ptr<const TTextGrams> MakeGrams() const {
    auto G = std::make_unique<TTextGrams>();
    const uint32_t N = static_cast<uint32_t>(Rows.size());
    G->Names = TGramIndex::Build(N, [&](uint32_t R) -> std::optional<std::string_view> {
      return Rows[R].Flags & rfNoName ? std::nullopt : std::optional(Name(Rows[R]));
    });
    G->RecIDs = TGramIndex::Build(N, [&](uint32_t R) -> std::optional<std::string_view> {
      return Rows[R].Flags & rfNoRecID ? std::nullopt : std::optional(RecID(Rows[R]));
    });
    return G;
  }

  // Rows and texts again without the dead ones, the texts in the order of the rows: a text search reads them
  // one after the other then, rather than from all over memory.
  void Compact() {
    std::string NewText;
    NewText.reserve(Text.size() - DeadText + 1024);
    std::vector<TRow> NewRows;
    NewRows.reserve(Rows.size() - DeadRows + 64);
    std::vector<uint32_t> NewNameBits, NewRecIDBits, NewRowClip;
    NewNameBits.reserve(NewRows.capacity());
    NewRecIDBits.reserve(NewRows.capacity());
    NewRowClip.reserve(NewRows.capacity());
    const auto Move = [&](uint32_t& Offset, size_t Length) {
      const uint32_t At = static_cast<uint32_t>(NewText.size());
      NewText.append(Text, Offset, Length);
      Offset = At;
    };
    for (size_t K = 0; K < Clips(); ++K) {
      Move(ClipData[K].FileExt, ClipData[K].FileExtLength);
      const uint32_t Start = static_cast<uint32_t>(NewRows.size());
      for (uint32_t R = RowStart[K]; R < RowStart[K] + RowCount[K]; ++R) {
        TRow Row = Rows[R];
        Move(Row.Name, Row.NameLength);
        Move(Row.RecID, Row.RecIDLength);
        Move(Row.Key, Row.KeyLength);
        if (PrimaryRow[K] == R) PrimaryRow[K] = static_cast<uint32_t>(NewRows.size());
        NewRows.push_back(Row);
        NewNameBits.push_back(NameBits[R]);
        NewRecIDBits.push_back(RecIDBits[R]);
        NewRowClip.push_back(static_cast<uint32_t>(K));
      }
      RowStart[K] = Start;
    }
    Text = std::move(NewText);
    Rows = std::move(NewRows);
    NameBits = std::move(NewNameBits);
    RecIDBits = std::move(NewRecIDBits);
    RowClip = std::move(NewRowClip);
    Grams.reset();
    DeadRows = 0;
    DeadText = 0;
  }

  void ReserveRoom() {
    Rows.reserve(RoomFor(Rows.size()));
    RowClip.reserve(RoomFor(RowClip.size()));
    NameBits.reserve(RoomFor(NameBits.size()));
    RecIDBits.reserve(RoomFor(RecIDBits.size()));
    Text.reserve(RoomFor(Text.size()));
    for (auto* V : {&RowStart, &RowCount, &PrimaryRow, &NameOrder}) V->reserve(RoomFor(V->size()));
    ClipIDs.reserve(RoomFor(Clips()));
    ClipData.reserve(RoomFor(Clips()));
    AllSecondaries.reserve(RoomFor(Clips()));
    NameLabel.reserve(RoomFor(Clips()));
  }

  // What the copy's file holds: the blocks below in this order; the counts, labels and primary rows are
  // derived again on reading. Only a compacted copy is written, so that every row is live.
  static constexpr size_t FileBlocks = 8;
  static constexpr uint64_t FileLayout =
      (uint64_t(1) << 48) | (uint64_t(sizeof(TRow)) << 24) | sizeof(TClipData);
  std::vector<std::span<const std::byte>> FileImage() const {
    return {std::as_bytes(std::span(Text)),      std::as_bytes(std::span(Rows)),
            std::as_bytes(std::span(ClipIDs)),   std::as_bytes(std::span(ClipData)),
            std::as_bytes(std::span(RowCount)),  std::as_bytes(std::span(NameBits)),
            std::as_bytes(std::span(RecIDBits)), std::as_bytes(std::span(NameOrder))};
  }
  // A copy from a file's blocks; null, with Error, when they do not hold together (no offset, count or
  // clip may point outside the copy, so that a file that passed its checksum by chance still cannot crash).
  static std::unique_ptr<TSnapshot> FromFile(const TIndexFileView& File, std::string& Error);
};
