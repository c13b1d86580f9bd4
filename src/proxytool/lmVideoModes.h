// Frame rates of broadcast video.
#pragma once

#include <cstdint>

enum TFrameRateMode : uint32_t { fr2397, fr24, fr25, fr2997, fr30, fr50, fr5994, fr60 };
