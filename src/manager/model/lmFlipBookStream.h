// The stream form of a flip book (a short sequence of small preview frames), as recording stations write it,
// the server stores it unchanged and browsing programs load it:
//   offset 0   1 byte   version: 1 = frames are JPEG, 2 = frames are PNG
//   offset 1   2 bytes  frame count (unsigned, little-endian)
//   offset 3   48 bytes zero
//   offset 51  per frame: a 4-byte signed little-endian length, then that many bytes of the encoded image.
// The reading side treats the bytes as untrusted: nothing is allocated beyond the bytes actually present, and
// a frame is only handed to an image decoder when its own header declares a size a preview can have.
// This layer needs no image library, so that it is also built (and fuzzed) without the desktop libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qnStreams.h"

constexpr int FlipBookHeaderSize = 51;
constexpr uint8_t FlipBookVersionJPEG = 1;
constexpr uint8_t FlipBookVersionPNG = 2;
// Largest width or height of a frame that is decoded; a preview frame is far smaller.
constexpr int MaxFlipBookFrameDimension = 4096;
// Largest pixel count of a decoded frame (32-bit pixels: 16 MiB).
constexpr int64_t MaxFlipBookFramePixels = 4LL * 1024 * 1024;

// Reads the stream form from the stream's position. Version and Frames are replaced. True when the header
// and exactly as many frames as it counts were read (none for a count of 0); false for a header shorter than
// 51 bytes, a negative length or a frame cut short, keeping the frames read before the fault.
bool ReadFlipBookStream(TStream& Stream, uint8_t& Version, std::vector<std::string>& Frames);
// Writes the stream form with the given version; false when a write fails or there are more than 65535
// frames.
bool WriteFlipBookStream(TStream& Stream, uint8_t Version, const std::vector<std::string>& Frames);
// 51 + the sum of 4 + frame length.
int64_t FlipBookStreamSize(const std::vector<std::string>& Frames);

enum TImageKind { ikUnknown, ikPNG, ikJPEG };
// The kind by signature: the 8-byte PNG signature, or the JPEG start-of-image marker.
TImageKind ImageKindOf(std::string_view Bytes);
// The width and height an encoded PNG (IHDR) or JPEG (first start-of-frame segment) declares; false when the
// header cannot be found within the bytes.
bool ReadImageDimensions(std::string_view Bytes, int& Width, int& Height);
// Whether Bytes are an image of the kind the version names whose declared size lies within the limits above.
bool FlipBookFrameAcceptable(std::string_view Bytes, uint8_t Version, int& Width, int& Height);
