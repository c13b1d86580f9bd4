// Helpers of the manager model's tests: the Qt application the model posts its notifications to, images made
// by Qt's own encoders, and a wait that keeps the event loop turning.
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lmFlipBookStream.h"
#include "qnStreams.h"

// One QCoreApplication for the whole test program, made before the first test.
class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int Argc = 1;
    static char Name[] = "lmManagerTest";
    static char* Argv[] = {Name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(Argc, Argv);
  }
};

inline const ::testing::Environment* const QtEnvironment =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

// Runs the event loop until Done or TimeoutMs; returns Done().
inline bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs = 10000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the event loop for Ms, for checks that something does not happen.
inline void PumpFor(int Ms) {
  WaitUntil([] { return false; }, Ms);
}

// A Width x Height image of ARGB pixels made by Fill(x, y), encoded by Qt as Format ("PNG" or "JPEG").
inline std::string EncodeImage(int Width, int Height, const char* Format,
                               const std::function<QRgb(int, int)>& Fill) {
  QImage Image(Width, Height, QImage::Format_ARGB32);
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X) Image.setPixel(X, Y, Fill(X, Y));
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  Image.save(&Buffer, Format);
  return Bytes.toStdString();
}

// The stream form of a flip book with the given version and frames.
inline std::string FlipBookBytes(uint8_t Version, const std::vector<std::string>& Frames) {
  TMemoryStream Stream;
  WriteFlipBookStream(Stream, Version, Frames);
  return Stream.ToString();
}
