// Flip books come from recording stations through the server: the stream form is read into frames, each
// frame's declared image size is checked before any decoder would see it, and a book that reads completely
// is written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lmFlipBookStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream Input(std::string_view(reinterpret_cast<const char*>(Data), Size));
  uint8_t Version = 0;
  std::vector<std::string> Frames;
  const bool Complete = ReadFlipBookStream(Input, Version, Frames);
  for (const std::string& Frame : Frames) {
    int Width = 0, Height = 0;
    if (FlipBookFrameAcceptable(Frame, Version, Width, Height) &&
        (Width <= 0 || Height <= 0 || Width > MaxFlipBookFrameDimension ||
         Height > MaxFlipBookFrameDimension))
      std::abort();
  }
  if (!Complete) return 0;
  TMemoryStream Output;
  if (!WriteFlipBookStream(Output, Version, Frames)) std::abort();
  if (Output.Size() != FlipBookStreamSize(Frames)) std::abort();
  Output.SetPosition(0);
  uint8_t Again = 0;
  std::vector<std::string> Reread;
  if (!ReadFlipBookStream(Output, Again, Reread) || Again != Version || Reread != Frames) std::abort();
  return 0;
}
