// Time codes of the desktop programs: the converter between frame numbers and hours, minutes, seconds and
// frames (with the drop-frame counting of the NTSC rates), and the packed binary-coded time code that clip
// records carry for their first frame.
#pragma once

#include <cstdint>
#include <string>

// Converts frame numbers to and from time codes at one whole frame rate.
//
// Thread safety: none; a plain value owned by one clip item or editor.
class TTimeCodeObj {
 public:
  TTimeCodeObj() { SetFramesPerSecond(25); }

  uint32_t FramesPerSecond() const { return FFramesPerSecond; }
  // Recomputes the products and the drop-frame constants. Only 24, 30 and 60 have a drop-frame rate
  // (23.976, 29.97, 59.94); at any other rate drop-frame requests count like plain ones.
  void SetFramesPerSecond(uint32_t Value);
  uint32_t FramesPerMinute() const { return FFramesPerMinute; }
  uint32_t FramesPerHour() const { return FFramesPerHour; }
  uint32_t FramesPerDay() const { return FFramesPerDay; }
  double DropFrameRate() const { return FDropFrameRate; }
  uint32_t DropFrames() const { return FDropFrames; }
  uint32_t DropFramesPer10Minutes() const { return FDropFramesPer10Minutes; }
  uint32_t DropFramesPerMinute() const { return FDropFramesPerMinute; }

  int64_t EncodeTimeCode(int64_t H, int64_t M, int64_t S, int64_t F) const;
  // The same, less the frame numbers that drop-frame counting skips at the start of each minute that is not
  // a tenth minute.
  int64_t EncodeTimeCodeDF(int64_t H, int64_t M, int64_t S, int64_t F) const;
  void FramesToTimeCode(int64_t FrameNumber, bool DropFrame, int64_t& H, int64_t& M, int64_t& S,
                        int64_t& F) const;
  // Every field at least two digits; frames after ".". Hours are shown when asked or non-zero, minutes
  // likewise (or when hours are shown); without frames the seconds are rounded by the frames.
  std::string FramesToTimeCodeStr(int64_t FrameNumber, bool ShowHours, bool ShowMinutes, bool DropFrame,
                                  bool ShowFrames) const;

 private:
  uint32_t FFramesPerSecond = 0;
  uint32_t FFramesPerMinute = 0;
  uint32_t FFramesPerHour = 0;
  uint32_t FFramesPerDay = 0;
  double FDropFrameRate = 0;
  uint32_t FDropFrames = 0;
  uint32_t FDropFramesPer10Minutes = 0;
  uint32_t FDropFramesPerMinute = 0;
};

// The fields of a packed time code: BCD frame units (bits 0-3) and tens (4-5), second units (6-9) and tens
// (10-12), minute units (13-16) and tens (17-19), hour units (20-23) and tens (24-25), drop-frame flag (26),
// field flag (27).
struct TPackedTimeCode {
  int Hours = 0, Minutes = 0, Seconds = 0, Frames = 0;
  bool DropFrame = false;
  bool Field = false;
};

// Above 30 frames per second the packed frame counts frame pairs: the frame number is doubled, plus one for
// the second field, and the field flag then counts as clear. With FPS 0 (or at most 30.001) the frames are
// taken as they are.
TPackedTimeCode DecodePackedTimeCode(int32_t Packed, double FPS);
int32_t EncodePackedTimeCode(const TPackedTimeCode& Code);
// hh:mm:ss.ff of the decoded code (the doubling rule applied).
std::string PackedTimeCodeText(int32_t Packed, double FPS);
// The raw fields without the doubling rule, with "*" appended when the field flag is set (a raw column).
std::string PackedTimeCodeRawText(int32_t Packed);
