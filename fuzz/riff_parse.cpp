// Arbitrary bytes as an AVI file, read through mapped views and through plain reads: the open either fails
// or succeeds the same way for both, every frame handed out lies inside the file, and nothing may crash or
// read outside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lmRiffParser.h"

namespace {

// The input as a file in memory, named through /proc so that the parser opens it like any other.
class TMemoryFile {
 public:
  TMemoryFile(const uint8_t* Data, size_t Size) : FFd(::memfd_create("riff", MFD_CLOEXEC)) {
    if (FFd < 0) std::abort();
    for (size_t Done = 0; Done < Size;) {
      const ssize_t Wrote = ::write(FFd, Data + Done, Size - Done);
      if (Wrote <= 0) std::abort();
      Done += static_cast<size_t>(Wrote);
    }
  }
  ~TMemoryFile() { ::close(FFd); }
  std::string Name() const { return "/proc/self/fd/" + std::to_string(FFd); }

 private:
  int FFd;
};

struct TOutcome {
  bool Opened = false;
  uint32_t TotalFrames = 0;
  size_t Video = 0, Audio = 0;
  bool operator==(const TOutcome&) const = default;
};

void CheckStream(TRIFFStream& Stream, uint64_t FileSize) {
  const uint64_t Frames = std::min<uint64_t>(Stream.IndexLength(), 64);
  for (uint64_t Frame = 0; Frame < Frames; ++Frame) {
    const uint8_t* Data = nullptr;
    bool Key = false;
    uint32_t Size = 0;
    if (Stream.GetFramePtr(Frame, Data, Key, Size) && Data != nullptr) {
      const TIndex Entry = Stream.Entry(Frame);
      if (Entry.Position + Size > FileSize) std::abort();
      volatile uint8_t Touch = Data[0] ^ Data[Size - 1];  // ASan sees a read outside the mapping
      (void)Touch;
    }
    Stream.GetFrameSize(Frame, Size);
  }
  Stream.GetKeyFrame(Frames / 2, true);
  Stream.GetKeyFrame(Frames / 2, false);
}

TOutcome Read(const std::string& Name, bool FileIO, uint64_t FileSize) {
  TRiffParser Parser;
  Parser.SetForceFileIO(FileIO);
  TOutcome Outcome;
  Outcome.Opened = Parser.OpenRead(Name);
  Parser.LastError();
  if (!Outcome.Opened) return Outcome;
  Outcome.TotalFrames = Parser.TotalFrames();
  Outcome.Video = Parser.VideoStreamCount();
  Outcome.Audio = Parser.AudioStreamCount();
  for (size_t I = 0; I < Parser.VideoStreamCount(); ++I) CheckStream(Parser.VideoStream(I), FileSize);
  for (size_t I = 0; I < Parser.AudioStreamCount(); ++I) {
    TAudioStream& Audio = Parser.AudioStream(I);
    CheckStream(Audio, FileSize);
    uint64_t SampleOffset = 0;
    for (uint32_t Rate = fr2397; Rate <= fr60; ++Rate)
      Audio.GetAudioFrameIndex(Rate * 7 + 1, Rate, SampleOffset);
  }
  return Outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TMemoryFile File(Data, Size);
  const TOutcome Mapped = Read(File.Name(), false, Size);
  const TOutcome Buffered = Read(File.Name(), true, Size);
  if (!(Mapped == Buffered)) std::abort();
  return 0;
}
