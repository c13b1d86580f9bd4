// What a media file holds, as ffprobe reports it, in the figures a clip record keeps.
#pragma once

#include <cstdint>
#include <string>

struct TMediaInfo {
  int Width = 0;
  int Height = 0;
  int FrameRate = 0;  // frame rate = FrameRate / FrameDiv: 25/1, 30000/1001, ...
  int FrameDiv = 1;
  int64_t Duration = 0;      // frames
  int FieldMode = 0;         // 0 progressive, 1 upper field first, 2 lower field first
  int AudioChannels = 0;     // over all audio streams
  int BitDepth = 24;         // bits per pixel: 24, 30, or 32 and 40 with alpha
  std::string Codec;         // the container's fourcc where it has one, else the codec's name
  int32_t FirstFrameTC = 0;  // packed binary-coded time code of the first frame; 0 when the file has none
  std::string TimeCodeText;  // as ffprobe gave it ("10:00:00:00", "01:00:00;00"), empty when none
  double DurationSeconds = 0;
};

// Reads ffprobe's JSON (-show_format -show_streams) into Info. False with Error when the text is not such a
// document or names no video stream with a size and a frame rate.
bool ParseProbeOutput(const std::string& Json, TMediaInfo& Info, std::string& Error);

// Packs "hh:mm:ss:ff" (";" or "." before the frames marks drop-frame) for a clip of FPS frames per second;
// false when the text is no time code.
bool PackTimeCodeText(const std::string& Text, double FPS, int32_t& Packed);

// Runs ffprobe on the file. Thread-safe.
//
// The file name is handed over with the "file:" protocol prefix, so that a name such as "concat:..." is never
// taken for another input protocol.
class TMediaProbe {
 public:
  explicit TMediaProbe(std::string PathToFFProbe = "ffprobe") : FPathToFFProbe(std::move(PathToFFProbe)) {}
  // False with Error (ffprobe's own reason where it gave one) when the file cannot be read as media.
  bool Probe(const std::string& FileName, TMediaInfo& Info, std::string& Error) const;

 private:
  std::string FPathToFFProbe;
};

// The file name as ffmpeg and ffprobe must be given it: absolute, behind the "file:" protocol.
std::string FFmpegFileArgument(const std::string& FileName);
