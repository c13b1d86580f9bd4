/*
 * Turns a clip record into memory and back: it decodes thumbnail bytes into 32-bit images, copies
 * and resets the record, owns the subclip tree, and reads and writes the record's XML forms. Frame
 * rate, divisor and first-frame time code feed derived values (FPS, rounded FPS, time code object,
 * first frame as a frame count). RateChanged recomputes those values, and every path that changes
 * the rate fields ends with it: the setters, the constructor, Clear, Assign, LoadFromXML and the
 * packet reader. Subclips are owned through unique_ptr, and each one's parent link is set when it
 * is added and cleared when it leaves.
 */
#include "lmClipItem.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qnXMLClientServer.h"

bool DecodeImage(std::string_view Bytes, TImageKind Kind, QImage& Image) {
  // Image is reset first so that every false return below leaves it null.
  Image = QImage();
  int Width = 0, Height = 0;
  // The declared size is checked from the header before anything is decoded, so an oversized image
  // costs no allocation. For example, 5000 x 100 fails the 4096 width limit, while 4096 x 4096
  // passes both dimension checks and is then held against the pixel limit.
  if (ImageKindOf(Bytes) != Kind || !ReadImageDimensions(Bytes, Width, Height)) return false;
  if (Width <= 0 || Height <= 0 || Width > MaxThumbnailDimension || Height > MaxThumbnailDimension ||
      static_cast<int64_t>(Width) * Height > MaxFlipBookFramePixels)
    return false;
  // fromRawData wraps Bytes without copying, so Bytes must outlive Buffer and Reader; both live
  // only inside this call.
  QByteArray Data = QByteArray::fromRawData(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
  QBuffer Buffer(&Data);
  Buffer.open(QIODevice::ReadOnly);
  // The format is forced to the kind that ImageKindOf confirmed, so the reader does not guess from
  // the content.
  QImageReader Reader(&Buffer, Kind == ikPNG ? "png" : "jpeg");
  // The decoder's own cap, in MiB, for a size the header check above could not see.
  Reader.setAllocationLimit(static_cast<int>(MaxFlipBookFramePixels * 4 / (1024 * 1024)));
  QImage Decoded;
  if (!Reader.read(&Decoded) || Decoded.isNull()) return false;
  // The conversion to ARGB32 lets callers read each scan line directly as QRgb values.
  Image = Decoded.convertToFormat(QImage::Format_ARGB32);
  return !Image.isNull();
}

void DrawOnCheckerBoard(QImage& Image) {
  if (Image.isNull()) return;
  // The per-pixel loop below writes QRgb through scanLine, which needs a 32-bit ARGB layout.
  if (Image.format() != QImage::Format_ARGB32) Image = Image.convertToFormat(QImage::Format_ARGB32);
  for (int Y = 0; Y < Image.height(); ++Y) {
    auto* Line = reinterpret_cast<QRgb*>(Image.scanLine(Y));
    for (int X = 0; X < Image.width(); ++X) {
      // The square index is the column band plus the row band. For example, X = 10 and Y = 3 give
      // 1 + 0 = 1, which is odd, so the background is 0x6C.
      const int Background = ((X / 8) + (Y / 8)) % 2 == 0 ? 0x7C : 0x6C;
      const QRgb Pixel = Line[X];
      const int Alpha = qAlpha(Pixel);
      const auto Mix = [&](int Channel) {
        // With integer division, a fully transparent pixel on 0x7C gives 124 * 255 / 256 = 123,
        // and an opaque channel of 200 gives 200 * 255 / 256 = 199.
        return std::min(255, Background * (255 - Alpha) / 256 + Channel * Alpha / 256);
      };
      Line[X] = qRgba(Mix(qRed(Pixel)), Mix(qGreen(Pixel)), Mix(qBlue(Pixel)), 255);
    }
  }
}

// Running RateChanged here keeps the derived values consistent with a zero rate and divisor: FPS 0
// and a time code object at 0 frames per second.
TClipItem::TClipItem() { RateChanged(); }

TClipItem::~TClipItem() = default;

// Fields return to the same values as their member initialisers, and RateChanged comes last so the
// derived values follow the zeroed rate.
void TClipItem::Clear() {
  FreeThumbnails();
  FSubClips.clear();
  FParentClip = nullptr;
  FFlags = 0;
  FFileName.clear();
  FSource.clear();
  FWidth = FHeight = 0;
  FID = 0;
  FDuration = 0;
  FSourceID = 0;
  FExpires = TDateTime();
  FSize = 0;
  FGUID = TGUID();
  FGUIDStr.clear();
  FCodecUID.clear();
  FAdded = TDateTime();
  FFieldMode = fmNone;
  FLoop = false;
  FHoldLast = true;
  FOrgFileName.clear();
  FFileExt.clear();
  FThumbnailFrame = FBitDepth = FAudioChannels = FSubClipCount = 0;
  FSubClipsRequested = false;
  FSearchSubClipCount = 0;
  FNode = nullptr;
  FClipGUID = TGUID();
  FName.clear();
  FRecallID.clear();
  FUseRecallID = FUseProject = false;
  FModified = TDateTime();
  FDoesNotExpire = false;
  FInPoint = FOutPoint = 0;
  FClipID = 0;
  FLoopOut = FLoopIn = FLoopCount = 0;
  FMultiPtLoop = false;
  FProject.clear();
  FItemType = citVidarc;
  FPremultiplied = false;
  FVolume = 1.0f;
  FKnown = false;
  FMOSPlaceHolder = false;
  FEventTracks.clear();
  FHash.clear();
  FHasProxy = false;
  FFrameDiv = FFrameRate = 0;
  FFirstFrameTC = 0;
  RateChanged();
}

void TClipItem::Assign(const TClipItem& Clip) {
  // Self-assignment returns at once.
  if (&Clip == this) return;
  FFlags = Clip.FFlags;
  FFileName = Clip.FFileName;
  FSource = Clip.FSource;
  FWidth = Clip.FWidth;
  FHeight = Clip.FHeight;
  FID = Clip.FID;
  FDuration = Clip.FDuration;
  FSourceID = Clip.FSourceID;
  FExpires = Clip.FExpires;
  FSize = Clip.FSize;
  FGUID = Clip.FGUID;
  FGUIDStr = Clip.FGUIDStr;
  FCodecUID = Clip.FCodecUID;
  FAdded = Clip.FAdded;
  FFieldMode = Clip.FFieldMode;
  FLoop = Clip.FLoop;
  FHoldLast = Clip.FHoldLast;
  FOrgFileName = Clip.FOrgFileName;
  FFileExt = Clip.FFileExt;
  FThumbnailFrame = Clip.FThumbnailFrame;
  FBitDepth = Clip.FBitDepth;
  FAudioChannels = Clip.FAudioChannels;
  FSubClipCount = Clip.FSubClipCount;
  FSearchSubClipCount = Clip.FSearchSubClipCount;
  FClipGUID = Clip.FClipGUID;
  FName = Clip.FName;
  FRecallID = Clip.FRecallID;
  FUseRecallID = Clip.FUseRecallID;
  FUseProject = Clip.FUseProject;
  FModified = Clip.FModified;
  FDoesNotExpire = Clip.FDoesNotExpire;
  FInPoint = Clip.FInPoint;
  FOutPoint = Clip.FOutPoint;
  FClipID = Clip.FClipID;
  FLoopOut = Clip.FLoopOut;
  FLoopIn = Clip.FLoopIn;
  FLoopCount = Clip.FLoopCount;
  FMultiPtLoop = Clip.FMultiPtLoop;
  FProject = Clip.FProject;
  FItemType = Clip.FItemType;
  FPremultiplied = Clip.FPremultiplied;
  FVolume = Clip.FVolume;
  FMOSPlaceHolder = Clip.FMOSPlaceHolder;
  FEventTracks = Clip.FEventTracks;
  FHash = Clip.FHash;
  FHasProxy = Clip.FHasProxy;
  FFrameRate = Clip.FFrameRate;
  FFrameDiv = Clip.FFrameDiv;
  FFirstFrameTC = Clip.FFirstFrameTC;
  // The rate fields above bypass the setters, so a single RateChanged brings the derived values in
  // line with them.
  RateChanged();
}

void TClipItem::FreeThumbnails() {
  FThumbnailPNG = QImage();
  FThumbnail = QImage();
  FAlphaThumbnail = QImage();
}

void TClipItem::LoadThumbnailFromStream(std::string_view Bytes) {
  // Freeing first means any early return leaves no thumbnail rather than a stale one.
  FreeThumbnails();
  if (Bytes.empty()) return;
  if (ImageKindOf(Bytes) == ikPNG) {
    QImage PNG;
    if (!DecodeImage(Bytes, ikPNG, PNG)) return;
    FThumbnail = PNG;
    // Only 32- and 40-bit clips get a separate alpha image.
    if (FBitDepth == 32 || FBitDepth == 40) {
      FAlphaThumbnail = QImage(PNG.size(), QImage::Format_ARGB32);
      for (int Y = 0; Y < PNG.height(); ++Y) {
        const auto* Source = reinterpret_cast<const QRgb*>(PNG.constScanLine(Y));
        auto* Target = reinterpret_cast<QRgb*>(FAlphaThumbnail.scanLine(Y));
        // Each pixel becomes opaque grey at the level of its alpha. For example, alpha 0x80 gives
        // 0xFF000000 + 0x80 * 0x010101 = 0xFF808080.
        for (int X = 0; X < PNG.width(); ++X) Target[X] = 0xFF000000u + qAlpha(Source[X]) * 0x010101u;
      }
    }
    // QImage is implicitly shared, and writing through scanLine detaches the copy, so FThumbnail
    // keeps the unflattened pixels with their alpha.
    DrawOnCheckerBoard(PNG);
    FThumbnailPNG = PNG;
    return;
  }
  // Anything that is not PNG is tried as JPEG; the result is not checked because DecodeImage
  // already leaves FThumbnail null on failure.
  DecodeImage(Bytes, ikJPEG, FThumbnail);
}

void TClipItem::LoadThumbnailFromStream(TStream& Stream) {
  // A thumbnail beyond this is no thumbnail; reading it would only cost memory.
  constexpr int64_t MaxThumbnailBytes = 64LL * 1024 * 1024;
  // Only the bytes from the current position to the end are read, not the whole stream.
  const int64_t Size = Stream.Size() - Stream.Position();
  // The upper limit is 64 * 1024 * 1024 = 67,108,864 bytes; an empty remainder also frees the
  // thumbnails.
  if (Size <= 0 || Size > MaxThumbnailBytes) {
    FreeThumbnails();
    return;
  }
  std::string Bytes(static_cast<size_t>(Size), '\0');
  // A short or failed read leaves no thumbnail.
  if (!Stream.ReadBuffer(Bytes.data(), Size)) {
    FreeThumbnails();
    return;
  }
  LoadThumbnailFromStream(Bytes);
}

void TClipItem::AddSubClip(std::unique_ptr<TClipItem> SubClip) {
  if (!SubClip) return;
  // The parent link and the subclip flag are set before ownership moves into the list.
  SubClip->FParentClip = this;
  SubClip->FFlags |= cfSubClip;
  FSubClips.push_back(std::move(SubClip));
}

void TClipItem::DeleteSubClip(int Index) {
  // An index out of range is ignored rather than erased.
  if (Index < 0 || Index >= static_cast<int>(FSubClips.size())) return;
  FSubClips.erase(FSubClips.begin() + Index);
}

std::unique_ptr<TClipItem> TClipItem::RemoveFromSubClips(TClipItem* SubClip) {
  for (auto It = FSubClips.begin(); It != FSubClips.end(); ++It) {
    if (It->get() != SubClip) continue;
    // Ownership is moved out before the erase; erasing the unique_ptr in place would destroy the
    // item.
    std::unique_ptr<TClipItem> Taken = std::move(*It);
    FSubClips.erase(It);
    Taken->FParentClip = nullptr;
    return Taken;
  }
  return nullptr;
}

std::vector<std::unique_ptr<TClipItem>> TClipItem::ClearSubClips(bool FreeSubClips) {
  std::vector<std::unique_ptr<TClipItem>> Taken;
  // The swap empties FSubClips in one step, and the parent links are then cleared so the taken
  // items no longer point back at this item.
  Taken.swap(FSubClips);
  for (auto& Item : Taken) Item->FParentClip = nullptr;
  // With FreeSubClips the items are destroyed here, and the caller receives an empty list.
  if (FreeSubClips) Taken.clear();
  return Taken;
}

TClipItem* TClipItem::SubClip(int Index) const {
  if (Index < 0 || Index >= static_cast<int>(FSubClips.size())) return nullptr;
  return FSubClips[static_cast<size_t>(Index)].get();
}

TClipItem* TClipItem::GetSubClipByTGUID(const TGUID& GUID) const {
  for (const auto& Item : FSubClips)
    if (Item->FGUID == GUID) return Item.get();
  return nullptr;
}

TClipItem* TClipItem::GetSubClipByGUID(std::string_view GUID) const {
  for (const auto& Item : FSubClips)
    if (UpperAscii(Item->FGUIDStr) == UpperAscii(StripGUIDBraces(GUID))) return Item.get();
  return nullptr;
}

void TClipItem::SetFrameRate(int32_t Value) {
  FFrameRate = Value;
  RateChanged();
}

void TClipItem::SetFrameDiv(int32_t Value) {
  FFrameDiv = Value;
  RateChanged();
}

void TClipItem::SetFirstFrameTC(int32_t Value) {
  FFirstFrameTC = Value;
  RateChanged();
}

void TClipItem::RateChanged() {
  // A divisor of 0 or less counts as 1. For example, rate 30000 with divisor 1001 gives about
  // 29.97.
  FFPS = static_cast<float>(FFrameRate) / static_cast<float>(std::max(FFrameDiv, 1));
  // nearbyint rounds in the current rounding mode, so 29.97 becomes 30.
  FFPSI = static_cast<int32_t>(std::nearbyint(FFPS));
  // A negative rounded rate is clamped to 0 before it reaches the unsigned setter.
  FTCObject.SetFramesPerSecond(static_cast<uint32_t>(std::max(FFPSI, 0)));
  // The packed first-frame code is decoded at the current FPS, then turned into frames by the
  // drop-frame or non-drop encoder, as the packed code says.
  const TPackedTimeCode Code = DecodePackedTimeCode(FFirstFrameTC, FFPS);
  FFirstFrameTCFrames = static_cast<int32_t>(
      Code.DropFrame ? FTCObject.EncodeTimeCodeDF(Code.Hours, Code.Minutes, Code.Seconds, Code.Frames)
                     : FTCObject.EncodeTimeCode(Code.Hours, Code.Minutes, Code.Seconds, Code.Frames));
}

double TClipItem::DurationInSecs() const {
  // This returns 0 instead of dividing by a zero or negative rate. For example, in 0, out 249,
  // rate 25, divisor 1 give 250 / 25 = 10 seconds.
  if (FFrameRate <= 0 || FFrameDiv <= 0 || DurationTrimmed() <= 0) return 0;
  return DurationTrimmed() / (static_cast<double>(FFrameRate) / FFrameDiv);
}

std::string TClipItem::ClipGUIDStr() const { return FClipGUID.ToString(false); }

std::string TClipItem::FramesToTimeCodeStr(int64_t Frames) const {
  // Drop-frame formatting follows IsDropFrame, which is true only for divisor 1001.
  return FTCObject.FramesToTimeCodeStr(Frames, true, true, IsDropFrame(), true);
}

std::string TClipItem::VideoMode() const {
  std::string Text = std::to_string(FWidth) + "x" + std::to_string(FHeight);
  if (FFrameRate <= 0) return Text;
  // A positive rate with a divisor of 0 or less is shown as 29.97.
  const double Rate = FFrameDiv <= 0 ? 29.97 : static_cast<double>(FFrameRate) / std::max(FFrameDiv, 1);
  char RateText[32];
  // %.5g keeps five significant digits: 30000 / 1001 prints as 29.97 and 25 / 1 as 25.
  std::snprintf(RateText, sizeof RateText, "%.5g", Rate);
  return Text + "@" + RateText + (FFieldMode != fmNone ? "i" : "p");
}

std::string TClipItem::CompleteFileName() const {
  std::string Name;
  if (FItemType == citVidarc) {
    const std::string ClipGUID = ClipGUIDStr();
    // A vidarc clip's file lies under Source + "clips\" + the first character of ClipGUIDStr,
    // named file name + "-" + clip GUID. Source is joined as it stands, with no separator added.
    Name = FSource + "clips\\" + ClipGUID.substr(0, 1) + "\\" + FFileName + "-" + ClipGUID;
  } else {
    Name = FSource + FFileName;
  }
  // The dot is added only with a non-empty extension.
  if (!FFileExt.empty()) Name += "." + FFileExt;
  return Name;
}

void TClipItem::WriteToPacket(TXMLPacket& Packet) const {
  TXMLUnicode& Xml = Packet.Data();
  Xml.CreateElement("clip");
  Xml.AddAttrib("clipitemtype", static_cast<int32_t>(FItemType));
  switch (FItemType) {
    case citVidarc:
      Xml.AddAttrib("clipguid", FGUID);
      // The recall ID, project and their flags are written only when UseRecallID is set; otherwise
      // the record GUID alone names the clip.
      if (FUseRecallID) {
        Xml.AddAttrib("recallid", FRecallID);
        Xml.AddAttrib("userecallid", FUseRecallID);
        Xml.AddAttrib("useproject", FUseProject);
        Xml.AddAttrib("project", FProject);
      }
      break;
    case citLocal:
      Xml.WriteElement("filename", FFileName);
      break;
    case citOstrell:
      Xml.WriteElement("recallid", FRecallID);
      break;
  }
  Xml.WriteElement("clipname", FName);
  Xml.CloseElement();
}

// These element names must match the ones LoadFromXML reads; renaming one here leaves that field
// at its default on load.
void TClipItem::SaveToXML(TXMLUnicode& Xml) const {
  Xml.WriteElement("name", FName);
  Xml.WriteElement("recid", FRecallID);
  Xml.WriteElement("userecallid", FUseRecallID);
  Xml.WriteElement("useproject", FUseProject);
  Xml.WriteElement("orgname", FOrgFileName);
  Xml.WriteElement("fname", FFileName);
  Xml.WriteElement("ext", FFileExt);
  Xml.WriteElement("src", FSource);
  Xml.WriteElement("w", FWidth);
  Xml.WriteElement("h", FHeight);
  Xml.WriteElement("frate", FFrameRate);
  Xml.WriteElement("fdiv", FFrameDiv);
  Xml.WriteElement("id", FID);
  Xml.WriteElement("sid", FSourceID);
  Xml.WriteElement("dur", FDuration);
  Xml.WriteDateTime("exp", FExpires);
  Xml.WriteDateTime("add", FAdded);
  Xml.WriteElement("siz", FSize);
  Xml.WriteElement("guid", FGUID);
  Xml.WriteElement("cguid", FClipGUID);
  Xml.WriteElement("cuid", FCodecUID);
  Xml.WriteElement("fmod", static_cast<int32_t>(FFieldMode));
  Xml.WriteElement("loop", FLoop);
  Xml.WriteElement("holdl", FHoldLast);
  Xml.WriteElement("guidstr", FGUIDStr);
  Xml.WriteElement("bd", FBitDepth);
  Xml.WriteElement("tc", FFirstFrameTC);
  Xml.WriteElement("thumbframe", FThumbnailFrame);
  Xml.WriteElement("ac", FAudioChannels);
  Xml.WriteElement("inp", FInPoint);
  Xml.WriteElement("outp", FOutPoint);
  Xml.WriteElement("lin", FLoopIn);
  Xml.WriteElement("lout", FLoopOut);
  Xml.WriteElement("lcount", FLoopCount);
  Xml.WriteElement("mloop", FMultiPtLoop);
  Xml.WriteElement("itype", static_cast<int32_t>(FItemType));
  Xml.WriteElement("premul", FPremultiplied);
  Xml.WriteElement("vol", static_cast<double>(FVolume));
}

void TClipItem::LoadFromXML(TXMLUnicode& Xml) {
  const auto Text = [&Xml](std::string_view Name) { return Xml.TextByName(Name).AsWideString(); };
  const auto Int = [&Xml](std::string_view Name) { return Xml.TextByName(Name).AsInteger(); };
  const auto Bool = [&Xml](std::string_view Name, bool Default = false) {
    return Xml.TextByName(Name).AsBool(Default);
  };
  FName = Text("name");
  FRecallID = Text("recid");
  FUseRecallID = Bool("userecallid");
  FUseProject = Bool("useproject");
  FOrgFileName = Text("orgname");
  FFileName = Text("fname");
  FFileExt = Text("ext");
  FSource = Text("src");
  FWidth = Int("w");
  FHeight = Int("h");
  FID = Xml.TextByName("id").AsInt64();
  FSourceID = Xml.TextByName("sid").AsInt64();
  FDuration = Int("dur");
  FExpires = Xml.TextByName("exp").AsDateTime();
  FAdded = Xml.TextByName("add").AsDateTime();
  FSize = Xml.TextByName("siz").AsInt64();
  FGUID = Xml.TextByName("guid").AsGUID();
  FClipGUID = Xml.TextByName("cguid").AsGUID();
  FCodecUID = Text("cuid");
  const int32_t FieldMode = Int("fmod");
  // Only 1 and 2 map to a field order; any other value gives fmNone.
  FFieldMode = FieldMode == 1 ? fmUpper : FieldMode == 2 ? fmLower : fmNone;
  FLoop = Bool("loop");
  FHoldLast = Bool("holdl", true);
  FGUIDStr = Text("guidstr");
  TGUID FromText;
  // When "guidstr" parses, it overrides the "guid" element read above.
  if (!FGUIDStr.empty() && TGUID::TryParse(FGUIDStr, FromText)) FGUID = FromText;
  FBitDepth = Int("bd");
  FThumbnailFrame = Int("thumbframe");
  FAudioChannels = Int("ac");
  FInPoint = Int("inp");
  FOutPoint = Int("outp");
  FLoopIn = Int("lin");
  FLoopOut = Int("lout");
  FLoopCount = Int("lcount");
  FMultiPtLoop = Bool("mloop");
  // Without "itype", the boolean "local" chooses between local and vidarc, and ostrell cannot
  // result.
  if (Xml.ElementExists("itype")) {
    const int32_t ItemType = Int("itype");
    FItemType = ItemType == 1 ? citLocal : ItemType == 2 ? citOstrell : citVidarc;
  } else {
    FItemType = Bool("local") ? citLocal : citVidarc;
  }
  FPremultiplied = Bool("premul");
  FVolume = static_cast<float>(Xml.TextByName("vol").AsFloat(1.0));
  // The rate fields are assigned directly, and the single RateChanged below recomputes the derived
  // values.
  FFrameRate = Int("frate");
  FFrameDiv = Int("fdiv");
  FFirstFrameTC = Int("tc");
  RateChanged();
}

void ReadClipFromPacket(TXMLUnicode& Xml, TClipItem& Clip) {
  const auto Text = [&Xml](std::string_view Name) { return Xml.TextByName(Name).AsWideString(); };
  const auto Int = [&Xml](std::string_view Name, int32_t Default = 0) {
    return Xml.TextByName(Name).AsInteger(Default);
  };
  const auto Bool = [&Xml](std::string_view Name, bool Default = false) {
    return Xml.TextByName(Name).AsBool(Default);
  };
  const auto Date = [&Xml](std::string_view Name) { return Xml.TextByName(Name).AsDateTime(); };
  // The text is wrapped in braces before parsing; empty or unparsable text gives the default
  // TGUID.
  const auto BracedGUID = [](const std::string& Text) {
    TGUID GUID;
    if (!Text.empty() && !TGUID::TryParse("{" + Text + "}", GUID)) GUID = TGUID();
    return GUID;
  };

  // id, cid, guid, cguid and sourceid are attributes of the element at the cursor; the other
  // values are child elements read by name.
  Clip.FID = Xml.GetAttrib("id").AsInt64();
  Clip.FClipID = Xml.GetAttrib("cid").AsInt64();
  Clip.FGUIDStr = Xml.GetAttrib("guid").AsString();
  Clip.FGUID = BracedGUID(Clip.FGUIDStr);
  Clip.FClipGUID = BracedGUID(Xml.GetAttrib("cguid").AsString());
  Clip.FSourceID = Xml.GetAttrib("sourceid").AsInt64();
  Clip.FSource = Text("source");
  Clip.FName = Text("name");
  Clip.FOrgFileName = Text("orgfname");
  Clip.FFileName = Text("filename");
  Clip.FFileExt = Text("fileext");
  Clip.FSize = Xml.TextByName("size").AsInt64();
  Clip.FDuration = Int("duration");
  Clip.FInPoint = Int("inp");
  Clip.FOutPoint = Int("outp");
  Clip.FWidth = Int("width");
  Clip.FHeight = Int("height");
  // Each setter recomputes the derived values, and the last one, SetFirstFrameTC, leaves them
  // consistent with all three fields.
  Clip.SetFrameRate(Int("framerate"));
  Clip.SetFrameDiv(Int("framediv"));
  const int32_t FieldMode = Int("fieldm");
  Clip.FFieldMode = FieldMode == 1 ? fmUpper : FieldMode == 2 ? fmLower : fmNone;
  Clip.FAudioChannels = Int("audioch");
  Clip.FThumbnailFrame = Int("thumbframe");
  Clip.FBitDepth = Int("bitd");
  Clip.SetFirstFrameTC(Int("tc"));
  Clip.FCodecUID = Text("codec");
  Clip.FAdded = Date("sadded");
  Clip.FExpires = Date("expires");
  Clip.FModified = Date("changed");
  Clip.FDoesNotExpire = Bool("noexp");
  Clip.FLoopIn = Int("lin");
  Clip.FLoopOut = Int("lout");
  Clip.FLoopCount = Int("lcount");
  Clip.FLoop = Bool("loop");
  Clip.FMultiPtLoop = Bool("mloop");
  // The missing-value default of true matches FHoldLast's member initialiser.
  Clip.FHoldLast = Bool("holdl", true);
  Clip.FProject = Text("project");
  Clip.FSubClipCount = Int("sclipcount");
  Clip.FSearchSubClipCount = Int("searchsclipcount");
  Clip.FRecallID = Text("recid");
  Clip.FPremultiplied = Bool("premul");
  Clip.FVolume = static_cast<float>(Xml.TextByName("vol").AsFloat(1.0));
  const int32_t ItemType = Int("itype");
  // Values other than 1 and 2 fall back to vidarc.
  Clip.FItemType = ItemType == 1 ? citLocal : ItemType == 2 ? citOstrell : citVidarc;
  Clip.FHash = Text("hash");
  Clip.FHasProxy = Bool("hasproxy");
  // The list is cleared first so a reused Clip does not keep tracks from an earlier read.
  // Thumbnails, subclips, FKnown and FSubClipsRequested are left untouched.
  Clip.FEventTracks.clear();
  // Only direct "track" children of an "eventtracks" child of the current element count, each
  // contributing its "guid" attribute.
  if (const TXMLElement* Current = Xml.Current()) {
    if (const TXMLElement* Tracks = Current->ByName("eventtracks")) {
      for (const TXMLElement* Track : Tracks->Elements())
        if (Track->Name() == "track") Clip.FEventTracks.push_back(Track->Attrib("guid").AsString());
    }
  }
}

std::unique_ptr<TClipItem> ReadClipFromPacket(TXMLUnicode& Xml) {
  auto Clip = std::make_unique<TClipItem>();
  ReadClipFromPacket(Xml, *Clip);
  return Clip;
}
