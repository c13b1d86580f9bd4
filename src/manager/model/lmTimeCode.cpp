/*
 * Converts frame numbers to and from hours, minutes, seconds and frames at the rate
 * SetFramesPerSecond sets, which must run first because every conversion uses the counts it
 * derives; at 24, 30 and 60 fps drop-frame counting is also set up. Packed BCD time codes are
 * decoded, encoded and printed separately.
 */
#include "lmTimeCode.h"

#include <cmath>
#include <cstdio>

namespace {

// Nearest, ties to even (the default rounding mode).
uint32_t RoundEven(double Value) { return static_cast<uint32_t>(std::nearbyint(Value)); }

// Leading zeros up to two digits: 7 gives "07", while 123 stays "123".
std::string TwoDigits(int64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%02lld", static_cast<long long>(Value));
  return Text;
}

}  // namespace

void TTimeCodeObj::SetFramesPerSecond(uint32_t Value) {
  FFramesPerSecond = Value;
  FFramesPerMinute = Value * 60;
  FFramesPerHour = Value * 3600;
  FFramesPerDay = Value * 86400;
  switch (Value) {
    case 24:
      FDropFrameRate = 23.976;
      break;
    case 30:
      FDropFrameRate = 29.97;
      break;
    case 60:
      FDropFrameRate = 59.94;
      break;
    default:
      // For any other rate all three drop counts come out 0, so FramesToTimeCode counts plainly.
      FDropFrameRate = 0;
  }
  // At 30 fps: 29.97 * 0.066666 rounds to 2 dropped numbers, there are 17982 frames per ten
  // minutes, and 30 * 60 - 2 = 1798 frames in each dropping minute.
  FDropFrames = RoundEven(FDropFrameRate * 0.066666);
  FDropFramesPer10Minutes = RoundEven(FDropFrameRate * 600);
  FDropFramesPerMinute = RoundEven(FDropFrameRate) * 60 - FDropFrames;
}

int64_t TTimeCodeObj::EncodeTimeCode(int64_t H, int64_t M, int64_t S, int64_t F) const {
  return H * FFramesPerHour + M * FFramesPerMinute + S * FFramesPerSecond + F;
}

int64_t TTimeCodeObj::EncodeTimeCodeDF(int64_t H, int64_t M, int64_t S, int64_t F) const {
  const int64_t TotalMinutes = 60 * H + M;
  // 00:01:00.02 at 30 fps gives 1802 - 1 * 2 = 1800.
  return EncodeTimeCode(H, M, S, F) - (TotalMinutes - TotalMinutes / 10) * FDropFrames;
}

void TTimeCodeObj::FramesToTimeCode(int64_t FrameNumber, bool DropFrame, int64_t& H, int64_t& M, int64_t& S,
                                    int64_t& F) const {
  if (!DropFrame || FDropFrameRate == 0 || FDropFramesPer10Minutes == 0 || FDropFramesPerMinute == 0) {
    if (FFramesPerHour == 0) {
      H = M = S = F = 0;
      return;
    }
    H = FrameNumber / FFramesPerHour;
    int64_t Rest = FrameNumber % FFramesPerHour;
    M = Rest / FFramesPerMinute;
    Rest %= FFramesPerMinute;
    S = Rest / FFramesPerSecond;
    F = Rest % FFramesPerSecond;
    return;
  }
  const int64_t D = FDropFrames;
  const int64_t T = FDropFramesPer10Minutes;
  const int64_t R = FrameNumber % T;
  int64_t Value = FrameNumber;
  // Adds back the skipped numbers: 9 * D per whole ten-minute block, plus D per later minute
  // started in the block; frame 1800 at 30 fps adds 2 and shows 00:01:00.02.
  if (R <= D)
    Value += D * 9 * (FrameNumber / T);
  else
    Value += D * ((R - D) / FDropFramesPerMinute + 9 * (FrameNumber / T));
  const int64_t N = RoundEven(FDropFrameRate);
  F = Value % N;
  S = (Value / N) % 60;
  M = (Value / N / 60) % 60;
  H = Value / N / 3600;
}

std::string TTimeCodeObj::FramesToTimeCodeStr(int64_t FrameNumber, bool ShowHours, bool ShowMinutes,
                                              bool DropFrame, bool ShowFrames) const {
  int64_t H, M, S, F;
  FramesToTimeCode(FrameNumber, DropFrame, H, M, S, F);
  const bool WithHours = ShowHours || H != 0;
  const bool WithMinutes = WithHours || ShowMinutes || M != 0;
  std::string Text;
  if (WithHours) Text += TwoDigits(H) + ":";
  if (WithMinutes) Text += TwoDigits(M) + ":";
  if (ShowFrames) return Text + TwoDigits(S) + "." + TwoDigits(F);
  // Without frames the seconds are rounded: at 25 fps, 2 s and 13 frames give 2.52, shown as 03.
  const int64_t Seconds =
      FFramesPerSecond == 0 ? S
                            : std::llround(static_cast<double>(FFramesPerSecond * S + F) / FFramesPerSecond);
  return Text + TwoDigits(Seconds);
}

TPackedTimeCode DecodePackedTimeCode(int32_t Packed, double FPS) {
  const uint32_t V = static_cast<uint32_t>(Packed);
  TPackedTimeCode Code;
  // Each field is a units nibble plus a 2- or 3-bit tens digit; for example, frames 25 are 5 with
  // tens 2 at bit 4.
  Code.Frames = static_cast<int>((V & 0xF) + ((V >> 4) & 0x3) * 10);
  Code.Seconds = static_cast<int>(((V >> 6) & 0xF) + ((V >> 10) & 0x7) * 10);
  Code.Minutes = static_cast<int>(((V >> 13) & 0xF) + ((V >> 17) & 0x7) * 10);
  Code.Hours = static_cast<int>(((V >> 20) & 0xF) + ((V >> 24) & 0x3) * 10);
  Code.DropFrame = (V >> 26) & 1;
  Code.Field = (V >> 27) & 1;
  // The field bit becomes the frame number's low bit, so a stored 12 with the field set gives 25.
  if (FPS > 30.001) {
    Code.Frames = Code.Frames * 2 + (Code.Field ? 1 : 0);
    Code.Field = false;
  }
  return Code;
}

int32_t EncodePackedTimeCode(const TPackedTimeCode& Code) {
  // Tens are masked to their field width, and frames are never halved for high rates.
  const auto Bcd = [](int Value, int UnitShift, int TensShift, uint32_t TensMask) {
    return (static_cast<uint32_t>(Value % 10) << UnitShift) |
           ((static_cast<uint32_t>(Value / 10) & TensMask) << TensShift);
  };
  uint32_t V = Bcd(Code.Frames, 0, 4, 0x3) | Bcd(Code.Seconds, 6, 10, 0x7) | Bcd(Code.Minutes, 13, 17, 0x7) |
               Bcd(Code.Hours, 20, 24, 0x3);
  if (Code.DropFrame) V |= 1u << 26;
  if (Code.Field) V |= 1u << 27;
  return static_cast<int32_t>(V);
}

std::string PackedTimeCodeText(int32_t Packed, double FPS) {
  const TPackedTimeCode Code = DecodePackedTimeCode(Packed, FPS);
  return TwoDigits(Code.Hours) + ":" + TwoDigits(Code.Minutes) + ":" + TwoDigits(Code.Seconds) + "." +
         TwoDigits(Code.Frames);
}

std::string PackedTimeCodeRawText(int32_t Packed) {
  const TPackedTimeCode Code = DecodePackedTimeCode(Packed, 0);
  // With FPS 0 frames stay unfolded, and a set field bit shows as a trailing "*".
  return PackedTimeCodeText(Packed, 0) + (Code.Field ? "*" : "");
}
