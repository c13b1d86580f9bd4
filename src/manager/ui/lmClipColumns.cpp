/*
 * Keeps a table, indexed by TClipColumn, of each column's header and the sort field a header click
 * sends, and turns a clip's fields into the text of one cell. The lookups by column give ""
 * outside 0..ClipColumnCount-1, and the reverse lookup gives -1 when nothing matches.
 * ClipColumnText picks a clip field per column, and ReadableSize and VolumeText build the file
 * size and volume cells.
 */
#include "lmClipColumns.h"

#include <cmath>
#include <cstdio>

#include "lmClipItem.h"

namespace {

// A SortField of "" marks a column that sends no sort request.
struct TColumnInfo {
  const char* Header;
  const char* SortField;
};

// The column value indexes this table, so its entries must follow the TClipColumn order, one per
// column.
constexpr TColumnInfo Columns[ClipColumnCount] = {{"#", ""},
                                                  {"Name", "NAME"},
                                                  {"In Point", "INPOINT"},
                                                  {"Out Point", "OUTPOINT"},
                                                  {"Length", "DURSECS"},
                                                  {"Format", "WIDTH"},
                                                  {"Thumbnail", ""},
                                                  {"Flags", ""},
                                                  {"Audio Ch", "AUDIOCH"},
                                                  {"Bit Depth", "BITDEPTH"},
                                                  {"Recall ID", "RECID"},
                                                  {"Project", "PROJECT"},
                                                  {"Added", "SADDED"},
                                                  {"Expires", "EXPIRES"},
                                                  {"Codec", "CODEC"},
                                                  {"File Ext", "FILEEXT"},
                                                  {"Source", "FOLDER"},
                                                  {"File Size", ""},
                                                  {"Unique ID", ""},
                                                  {"Alpha", ""},
                                                  {"First Frame TC", ""},
                                                  {"Event Tracks", ""},
                                                  {"Volume", ""},
                                                  {"Has Proxy", ""},
                                                  {"Hash", ""}};

// Pattern must take exactly one double. snprintf cuts the text at 63 characters and always ends it
// with a terminator.
std::string Format(const char* Pattern, double Value) {
  char Text[64];
  std::snprintf(Text, sizeof Text, Pattern, Value);
  return Text;
}

// Date only, with no time, unlike the Added column.
std::string DateText(const TDateTime& Value) { return FormatDateTime("dd-mm-yyyy", Value); }

}  // namespace

const char* ClipColumnHeader(int Column) {
  return Column >= 0 && Column < ClipColumnCount ? Columns[Column].Header : "";
}

const char* ClipColumnSortField(int Column) {
  return Column >= 0 && Column < ClipColumnCount ? Columns[Column].SortField : "";
}

int ClipColumnOfSortField(const std::string& Field) {
  // Checked first so that "" never matches the columns that do not sort, whose SortField is also
  // "".
  if (Field.empty()) return -1;
  for (int Column = 0; Column < ClipColumnCount; ++Column)
    if (Field == Columns[Column].SortField) return Column;
  return -1;
}

// For example, 1536 gives 1.5 and " KB". 5e12 is divided four times to 4.547..., so it gives
// "4.547 TB".
std::string ReadableSize(double Size) {
  static const char* const Units[] = {" B", " KB", " MB", " GB", " TB"};
  int Unit = 0;
  while (Size >= 1024 && Unit < 4) {
    Size /= 1024;
    ++Unit;
  }
  // Every larger power stays in TB.
  return Format("%.4g", Size) + Units[Unit];
}

std::string VolumeText(float Gain) {
  // For example, a gain of 2 gives 6.0206, so "+6.02db". A gain of 0.5 gives "-6.02db", and a gain
  // of 1 gives "+0.00db". A gain of zero or less becomes negative infinity, which prints as
  // printf's infinity text.
  const double Db = Gain > 0 ? 20 * std::log10(static_cast<double>(Gain)) : -INFINITY;
  return std::string(Gain >= 1 ? "+" : "") + Format("%.2f", Db) + "db";
}

// ccNumber, ccThumbnail and ccAlpha fall to the default and give "".
std::string ClipColumnText(const TClipItem& Clip, int Column, const TTrackNameLookup& TrackName) {
  switch (Column) {
    case ccName:
      return Clip.FName;
    case ccInPoint:
      // A still image has no in point, out point or length, so those three cells show "-".
      return Clip.IsStillImage() ? "-" : Clip.InPointString();
    case ccOutPoint:
      return Clip.IsStillImage() ? "-" : Clip.OutPointString();
    case ccLength:
      return Clip.IsStillImage() ? "-" : Clip.LengthString();
    case ccFormat:
      return Clip.VideoMode();
    case ccFlags: {
      // Looping gives "LE" and hold last frame gives "HF". Both give "LE HF".
      std::string Text = Clip.FLoop ? "LE" : "";
      if (Clip.FHoldLast) Text += Text.empty() ? "HF" : " HF";
      return Text;
    }
    case ccAudioCh:
      return Clip.FAudioChannels < 1 ? "n/a" : std::to_string(Clip.FAudioChannels);
    case ccBitDepth:
      return std::to_string(Clip.FBitDepth) + " bits";
    case ccRecallID:
      return Clip.FRecallID;
    case ccProject:
      return Clip.FProject;
    case ccAdded:
      return FormatDateTime("dd-mm-yyyy hh:nn:ss", Clip.FAdded);
    case ccExpires:
      // An expiry year before 2001 is read as no expiry set.
      return Clip.FExpires.Year < 2001 ? "n/a" : DateText(Clip.FExpires);
    case ccCodec:
      return Clip.FCodecUID;
    case ccFileExt:
      return Clip.FFileExt;
    case ccSource:
      return Clip.FSource;
    case ccFileSize:
      return ReadableSize(static_cast<double>(Clip.FSize));
    case ccUniqueID:
      return Clip.FGUIDStr;
    case ccFirstFrameTC:
      return PackedTimeCodeRawText(Clip.FirstFrameTC());
    case ccEventTracks: {
      std::string Text;
      for (const std::string& GUID : Clip.FEventTracks) {
        // TrackName may be empty. A missing lookup or an unknown GUID shows "Unknown Track", and
        // the names are joined with ", ".
        std::string Name = TrackName ? TrackName(GUID) : std::string();
        if (!Text.empty()) Text += ", ";
        Text += Name.empty() ? "Unknown Track" : Name;
      }
      return Text;
    }
    case ccVolume:
      return VolumeText(Clip.FVolume);
    case ccHasProxy:
      return Clip.FHasProxy ? "Yes" : "No";
    case ccHash:
      return Clip.FHash;
    default:
      return {};
  }
}
