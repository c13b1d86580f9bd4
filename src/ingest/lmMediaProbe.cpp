#include "lmMediaProbe.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>

#include "lmTimeCode.h"
#include "qnChildProcess.h"

using json = nlohmann::json;

namespace {

// A member as text whatever its JSON type ("" when missing): ffprobe writes some numbers as strings.
std::string Text(const json& Object, const char* Name) {
  if (!Object.is_object()) return {};
  const auto It = Object.find(Name);
  if (It == Object.end() || It->is_null()) return {};
  if (It->is_string()) return It->get<std::string>();
  return It->dump();
}

int64_t Integer(const json& Object, const char* Name, int64_t Default = 0) {
  const std::string Value = Text(Object, Name);
  if (Value.empty()) return Default;
  char* End = nullptr;
  const long long Number = std::strtoll(Value.c_str(), &End, 10);
  return End == Value.c_str() + Value.size() ? Number : Default;
}

double Real(const json& Object, const char* Name) {
  const std::string Value = Text(Object, Name);
  char* End = nullptr;
  const double Number = std::strtod(Value.c_str(), &End);
  return !Value.empty() && End == Value.c_str() + Value.size() && std::isfinite(Number) ? Number : 0;
}

// "30000/1001" into its two parts, reduced; false for "0/0" and the like.
bool ParseRate(const std::string& Value, int& Rate, int& Div) {
  long long Num = 0, Den = 0;
  if (std::sscanf(Value.c_str(), "%lld/%lld", &Num, &Den) != 2 || Num <= 0 || Den <= 0) return false;
  const long long Common = std::gcd(Num, Den);
  Num /= Common;
  Den /= Common;
  if (Num > INT32_MAX || Den > INT32_MAX) return false;
  Rate = static_cast<int>(Num);
  Div = static_cast<int>(Den);
  return true;
}

std::string Tag(const json& Object, const char* Name) {
  return Object.is_object() && Object.contains("tags") ? Text(Object["tags"], Name) : std::string();
}

// Bits per pixel as the catalogue counts them: 24 for 8-bit colour, 30 for 10 bits or more, plus the alpha
// channel's share (32, 40).
int BitDepthOf(const json& Video) {
  const std::string Format = Text(Video, "pix_fmt");
  const bool Alpha = Format.find("yuva") == 0 || Format.find("rgba") != std::string::npos ||
                     Format.find("bgra") != std::string::npos || Format.find("argb") == 0 ||
                     Format.find("abgr") == 0 || Format.find("gbrap") == 0 || Format.find("ya") == 0;
  int Bits = static_cast<int>(Integer(Video, "bits_per_raw_sample"));
  if (Bits == 0) {
    for (const char* Deep : {"p10", "p12", "p16", "10le", "10be", "12le", "12be", "16le", "16be"})
      if (Format.find(Deep) != std::string::npos) Bits = 10;
  }
  const bool Wide = Bits > 8;
  if (Alpha) return Wide ? 40 : 32;
  return Wide ? 30 : 24;
}

int FieldModeOf(const std::string& FieldOrder) {
  if (FieldOrder == "tt" || FieldOrder == "tb") return 1;
  if (FieldOrder == "bb" || FieldOrder == "bt") return 2;
  return 0;
}

// ffprobe's error lines without the parts that name the file or the demuxer instance:
// "[mov,mp4 @ 0x55...] moov atom not found" and "file:/x.mov: Invalid data ..." become
// "moov atom not found; Invalid data ...".
std::string ProbeReason(const std::string& ErrorText, const std::string& Named) {
  std::string Reason;
  size_t Start = 0;
  while (Start < ErrorText.size()) {
    size_t End = ErrorText.find('\n', Start);
    if (End == std::string::npos) End = ErrorText.size();
    std::string Line = ErrorText.substr(Start, End - Start);
    Start = End + 1;
    if (Line.rfind('[', 0) == 0 && Line.find(" @ 0x") != std::string::npos &&
        Line.find("] ") != std::string::npos)
      Line.erase(0, Line.find("] ") + 2);
    if (Line.rfind(Named + ": ", 0) == 0) Line.erase(0, Named.size() + 2);
    if (Line.empty()) continue;
    Reason += (Reason.empty() ? "" : "; ") + Line;
  }
  return Reason;
}

}  // namespace

bool PackTimeCodeText(const std::string& Text, double FPS, int32_t& Packed) {
  int H = 0, M = 0, S = 0, F = 0;
  char Sep = 0;
  int Used = 0;
  if (std::sscanf(Text.c_str(), "%2d:%2d:%2d%c%3d%n", &H, &M, &S, &Sep, &F, &Used) != 5 ||
      static_cast<size_t>(Used) != Text.size())
    return false;
  if (Sep != ':' && Sep != ';' && Sep != '.' && Sep != ',') return false;
  if (H < 0 || H > 39 || M < 0 || M > 59 || S < 0 || S > 59 || F < 0) return false;
  TPackedTimeCode Code;
  Code.Hours = H;
  Code.Minutes = M;
  Code.Seconds = S;
  Code.DropFrame = Sep != ':';
  // Above 30 frames per second the packed frames count frame pairs, the field flag naming the second one.
  if (FPS > 30.001) {
    Code.Frames = F / 2;
    Code.Field = F % 2 == 1;
  } else {
    Code.Frames = F;
  }
  if (Code.Frames > 39) return false;
  Packed = EncodePackedTimeCode(Code);
  return true;
}

bool ParseProbeOutput(const std::string& Json, TMediaInfo& Info, std::string& Error) {
  Info = TMediaInfo();
  // The parser keeps its own stack rather than recursing, so nesting from a hostile file cannot exhaust ours.
  const json Doc = json::parse(Json, nullptr, false);
  if (Doc.is_discarded() || !Doc.is_object()) {
    Error = "ffprobe gave no readable description";
    return false;
  }
  const json Streams = Doc.value("streams", json::array());
  const json Format = Doc.value("format", json::object());
  const json* Video = nullptr;
  for (const json& Stream : Streams) {
    if (!Stream.is_object()) continue;
    const std::string Type = Text(Stream, "codec_type");
    if (Type == "video" && Video == nullptr &&
        Text(Stream, "disposition").find("\"attached_pic\":1") == std::string::npos)
      Video = &Stream;
    if (Type == "audio")
      Info.AudioChannels += static_cast<int>(std::max<int64_t>(0, Integer(Stream, "channels")));
  }
  if (Video == nullptr) {
    Error = "the file holds no video stream";
    return false;
  }
  Info.Width = static_cast<int>(Integer(*Video, "width"));
  Info.Height = static_cast<int>(Integer(*Video, "height"));
  if (!ParseRate(Text(*Video, "r_frame_rate"), Info.FrameRate, Info.FrameDiv) &&
      !ParseRate(Text(*Video, "avg_frame_rate"), Info.FrameRate, Info.FrameDiv)) {
    Error = "the video stream has no frame rate";
    return false;
  }
  if (Info.Width <= 0 || Info.Height <= 0) {
    Error = "the video stream has no picture size";
    return false;
  }
  const double FPS = static_cast<double>(Info.FrameRate) / Info.FrameDiv;
  Info.DurationSeconds = Real(*Video, "duration");
  if (Info.DurationSeconds <= 0) Info.DurationSeconds = Real(Format, "duration");
  Info.Duration = Integer(*Video, "nb_frames");
  if (Info.Duration <= 0) Info.Duration = std::llround(Info.DurationSeconds * FPS);
  if (Info.DurationSeconds <= 0 && Info.Duration > 0) Info.DurationSeconds = Info.Duration / FPS;
  Info.FieldMode = FieldModeOf(Text(*Video, "field_order"));
  Info.BitDepth = BitDepthOf(*Video);
  // ffprobe writes "[0][0][0][0]" (or other bracketed bytes) where the container carries no fourcc.
  const std::string FourCC = Text(*Video, "codec_tag_string");
  Info.Codec = !FourCC.empty() && FourCC.find('[') == std::string::npos ? FourCC : Text(*Video, "codec_name");
  // The time code sits on the video stream (MOV, MP4), on the container (MXF) or on a data stream of its own.
  Info.TimeCodeText = Tag(*Video, "timecode");
  if (Info.TimeCodeText.empty()) Info.TimeCodeText = Tag(Format, "timecode");
  for (const json& Stream : Streams)
    if (Info.TimeCodeText.empty()) Info.TimeCodeText = Tag(Stream, "timecode");
  if (!Info.TimeCodeText.empty() && !PackTimeCodeText(Info.TimeCodeText, FPS, Info.FirstFrameTC)) {
    Info.TimeCodeText.clear();
    Info.FirstFrameTC = 0;
  }
  return true;
}

std::string FFmpegFileArgument(const std::string& FileName) {
  std::error_code Code;
  const std::filesystem::path Absolute = std::filesystem::absolute(FileName, Code);
  return "file:" + (Code ? FileName : Absolute.string());
}

bool TMediaProbe::Probe(const std::string& FileName, TMediaInfo& Info, std::string& Error) const {
  TChildRun Run;
  Run.Args = {FPathToFFProbe, "-v",           "error",         "-print_format",
              "json",         "-show_format", "-show_streams", FFmpegFileArgument(FileName)};
  Run.JoinErrors = false;
  std::string Output;
  // A description larger than this is no description of one clip.
  constexpr size_t MaxOutput = 4 << 20;
  bool TooLong = false;
  Run.OnLine = [&](const std::string& Line) {
    if (Output.size() + Line.size() > MaxOutput) TooLong = true;
    if (!TooLong) Output += Line + "\n";
  };
  const TChildResult Result = RunChildProcess(Run);
  if (!Result.Started) {
    Error = Result.StartError;
    return false;
  }
  if (Result.ExitCode != 0) {
    const std::string Reason = ProbeReason(Result.ErrorText, FFmpegFileArgument(FileName));
    Error = "ffprobe cannot read the file: " +
            (Reason.empty() ? "exit code " + std::to_string(Result.ExitCode) : Reason);
    return false;
  }
  if (TooLong) {
    Error = "ffprobe's description of the file is too long";
    return false;
  }
  return ParseProbeOutput(Output, Info, Error);
}
