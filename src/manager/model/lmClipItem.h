// The record through which the desktop programs hold one clip or subclip of a server: the fields of the clip
// record the server sends, its thumbnails, its subclips and the time code of its first frame; and the reading
// of that record from a packet.
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lmFlipBookStream.h"
#include "lmTimeCode.h"
#include "qnDateTime.h"
#include "qnTools.h"
#include "qnXMLUnicode.h"

class TXMLPacket;

class TClipNode;

enum TClipItemType { citVidarc, citLocal, citOstrell };
enum TFieldMode { fmNone, fmUpper, fmLower };
enum TClipFlag : uint32_t { cfSubClip = 1 };
using TClipFlags = uint32_t;

// Largest width or height of a thumbnail that is decoded; larger declared sizes are not decoded at all.
constexpr int MaxThumbnailDimension = 4096;

// Decodes Bytes as an image of Kind into a 32-bit image (ARGB, not premultiplied). False, and Image null,
// when the bytes are not of that kind, declare a width or height above 4096 or more than 16 Mi pixels, or do
// not decode.
bool DecodeImage(std::string_view Bytes, TImageKind Kind, QImage& Image);
// Flattens Image onto 8 x 8 squares of 0x7C7C7C and 0x6C6C6C (alternating by row band and by column band):
// each channel becomes background * (255 - alpha) / 256 + pixel * alpha / 256, capped at 255, alpha 255.
void DrawOnCheckerBoard(QImage& Image);

// One clip or subclip.
//
// Thread safety: none of its own. Items in the browser client's cache are changed on the receive thread only
// under the client lock and the cache lock (a refreshed lookup), and read by the window under the client
// lock; a free-standing item belongs to one thread.
class TClipItem {
 public:
  TClipItem();
  ~TClipItem();
  TClipItem(const TClipItem&) = delete;
  TClipItem& operator=(const TClipItem&) = delete;

  // Frees thumbnails and subclips, unlinks the parent, then takes the values of a new item.
  void Clear();
  // Copies every field of the record except the thumbnails, the subclip list, the row and parent links,
  // SubClipsRequested and Known. HasProxy is copied: a refreshed clip must show a proxy made since.
  void Assign(const TClipItem& Clip);
  // Frees the old thumbnails, then decodes Bytes: a PNG becomes ThumbnailPNG and Thumbnail (and, for 32- and
  // 40-bit clips, AlphaThumbnail from its alpha), ThumbnailPNG being flattened onto the checker board; any
  // other bytes are decoded as JPEG into Thumbnail. Empty or undecodable bytes leave no thumbnail.
  void LoadThumbnailFromStream(std::string_view Bytes);
  void LoadThumbnailFromStream(TStream& Stream);

  // Takes SubClip, links its parent and marks it as a subclip.
  void AddSubClip(std::unique_ptr<TClipItem> SubClip);
  // Frees subclip Index; an index out of range is ignored.
  void DeleteSubClip(int Index);
  // Unlinks SubClip without freeing it; the caller owns it again (null when it is not a subclip of this).
  std::unique_ptr<TClipItem> RemoveFromSubClips(TClipItem* SubClip);
  // With FreeSubClips the subclips are freed; without, they are released to the caller's care through the
  // returned list.
  std::vector<std::unique_ptr<TClipItem>> ClearSubClips(bool FreeSubClips = true);
  int SubClipCountLoaded() const { return static_cast<int>(FSubClips.size()); }
  TClipItem* SubClip(int Index) const;
  TClipItem* GetSubClipByTGUID(const TGUID& GUID) const;
  TClipItem* GetSubClipByGUID(std::string_view GUID) const;

  // --- Rate, divisor and first-frame time code, with what follows from them.
  int32_t FrameRate() const { return FFrameRate; }
  int32_t FrameDiv() const { return FFrameDiv; }
  void SetFrameRate(int32_t Value);
  void SetFrameDiv(int32_t Value);
  float FPS() const { return FFPS; }
  int32_t FPSI() const { return FFPSI; }
  int32_t FirstFrameTC() const { return FFirstFrameTC; }
  void SetFirstFrameTC(int32_t Value);
  int32_t FirstFrameTCFrames() const { return FFirstFrameTCFrames; }
  const TTimeCodeObj& TCObject() const { return FTCObject; }

  // --- Derived properties.
  bool IsSubClip() const { return (FFlags & cfSubClip) != 0; }
  int32_t DurationTrimmed() const { return FOutPoint - FInPoint + 1; }
  double DurationInSecs() const;
  bool IsDropFrame() const { return FFrameDiv == 1001; }
  bool IsSingleFrame() const { return FDuration == 1; }
  bool IsStillImage() const { return FFrameRate == 0; }
  std::string ClipGUIDStr() const;
  std::string InPointString() const { return FramesToTimeCodeStr(FInPoint); }
  std::string OutPointString() const { return FramesToTimeCodeStr(FOutPoint); }
  std::string LengthString() const { return FramesToTimeCodeStr(DurationTrimmed()); }
  std::string FirstFrameTCString() const { return PackedTimeCodeText(FFirstFrameTC, FFPS); }
  // hh:mm:ss.ff of a frame count at the item's rate, drop-frame when IsDropFrame.
  std::string FramesToTimeCodeStr(int64_t Frames) const;
  // "1920x1080@25p", "720x486@29.97i"; width x height alone for a still image.
  std::string VideoMode() const;
  std::string CompleteFileName() const;

  // --- Other forms of an item, for programs that hand clips to each other.
  // An element "clip" at the cursor that names the item for a load: its kind, and by kind the record GUID
  // (with the recall ID and project when UseRecallID), the file name or the recall ID; always the name.
  void WriteToPacket(TXMLPacket& Packet) const;
  // The compact element set of the item, written at and read from the document's cursor. Thumbnails, subclips
  // and links are not part of it.
  void SaveToXML(TXMLUnicode& Xml) const;
  void LoadFromXML(TXMLUnicode& Xml);

  TClipItem* ParentClip() const { return FParentClip; }
  const QImage& ThumbnailPNG() const { return FThumbnailPNG; }
  const QImage& Thumbnail() const { return FThumbnail; }
  const QImage& AlphaThumbnail() const { return FAlphaThumbnail; }

  // --- Fields of the record (plain values; see the record the server sends).
  TClipFlags FFlags = 0;
  std::string FFileName;
  std::string FSource;
  int32_t FWidth = 0, FHeight = 0;
  int64_t FID = 0;
  int32_t FDuration = 0;
  int64_t FSourceID = 0;
  TDateTime FExpires;
  int64_t FSize = 0;
  TGUID FGUID;
  std::string FGUIDStr;
  std::string FCodecUID;
  TDateTime FAdded;
  TFieldMode FFieldMode = fmNone;
  bool FLoop = false;
  bool FHoldLast = true;
  std::string FOrgFileName;
  std::string FFileExt;
  int32_t FThumbnailFrame = 0;
  int32_t FBitDepth = 0;
  int32_t FAudioChannels = 0;
  int32_t FSubClipCount = 0;
  bool FSubClipsRequested = false;
  int32_t FSearchSubClipCount = 0;
  TClipNode* FNode = nullptr;  // the tree row showing the item; not owned
  TGUID FClipGUID;
  std::string FName;
  std::string FRecallID;
  bool FUseRecallID = false, FUseProject = false;
  TDateTime FModified;
  bool FDoesNotExpire = false;
  int32_t FInPoint = 0, FOutPoint = 0;
  int64_t FClipID = 0;
  int32_t FLoopOut = 0, FLoopIn = 0, FLoopCount = 0;
  bool FMultiPtLoop = false;
  std::string FProject;
  TClipItemType FItemType = citVidarc;
  bool FPremultiplied = false;
  float FVolume = 1.0f;
  bool FKnown = false;
  bool FMOSPlaceHolder = false;
  std::vector<std::string> FEventTracks;
  std::string FHash;
  bool FHasProxy = false;

 private:
  void RateChanged();
  void FreeThumbnails();

  int32_t FFrameDiv = 0;
  int32_t FFrameRate = 0;
  float FFPS = 0;
  int32_t FFPSI = 0;
  int32_t FFirstFrameTC = 0;
  int32_t FFirstFrameTCFrames = 0;
  TTimeCodeObj FTCObject;
  QImage FThumbnailPNG;
  QImage FThumbnail;
  QImage FAlphaThumbnail;
  std::vector<std::unique_ptr<TClipItem>> FSubClips;
  TClipItem* FParentClip = nullptr;  // not owned
};

// Reads the clip record at the document's cursor (a "clip" element) into Clip. Missing or unreadable values
// give 0, empty text, false or the field's default; nothing raises.
void ReadClipFromPacket(TXMLUnicode& Xml, TClipItem& Clip);
std::unique_ptr<TClipItem> ReadClipFromPacket(TXMLUnicode& Xml);
