/*
 * Tracks the bytes and speed of each file being received, and keeps the server-wide list of those
 * files. Each TIncomingFile keeps its byte count and speed under its own mutex and recomputes the
 * speed whenever the count changes. TIncomingFileStatus holds shared pointers to the entries under
 * a list mutex; ReceiveFile hands an entry out and Finished drops it. SaveToPacket reads each
 * entry while it holds the list lock, so the list lock is always taken before an entry's lock.
 */
#include "lmTransferStatus.h"

#include <algorithm>

#include "qnXMLUnicode.h"

TIncomingFile::TIncomingFile(std::string Name, int64_t Size, std::string Source)
    : FName(std::move(Name)),
      FSize(Size),
      FSource(std::move(Source)),
      FStarted(TDateTime::Now()),
      FStartTick(std::chrono::steady_clock::now()) {}

int64_t TIncomingFile::Received() const {
  TLockGuard Guard(FLock);
  return FReceived;
}

void TIncomingFile::SetReceived(int64_t Value) {
  TLockGuard Guard(FLock);
  if (Value == FReceived) return;
  FReceived = Value;
  CalculateSpeedLocked();
}

void TIncomingFile::AddReceived(int64_t Count) {
  // A zero count returns before the lock is taken, so an empty read neither blocks nor touches the
  // speed.
  if (Count == 0) return;
  TLockGuard Guard(FLock);
  FReceived += Count;
  CalculateSpeedLocked();
}

int32_t TIncomingFile::Speed() const {
  TLockGuard Guard(FLock);
  return FSpeed;
}

void TIncomingFile::CalculateSpeed() {
  TLockGuard Guard(FLock);
  CalculateSpeedLocked();
}

void TIncomingFile::CalculateSpeedLocked() {
  const int64_t Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStartTick)
          .count();
  if (Ms <= 0) {
    FSpeed = 0;
    return;
  }
  // Example: 5,000,000 bytes after 2,000 ms gives 5,000,000 * 1000 / 2000 = 2,500,000 bytes per
  // second. The clamp caps anything above INT32_MAX and turns a negative count into 0.
  const int64_t Speed = FReceived * 1000 / Ms;
  FSpeed = static_cast<int32_t>(std::clamp<int64_t>(Speed, 0, INT32_MAX));
}

std::shared_ptr<TIncomingFile> TIncomingFileStatus::ReceiveFile(const std::string& Name, int64_t Size,
                                                                const std::string& Source) {
  auto File = std::make_shared<TIncomingFile>(Name, Size, Source);
  TLockGuard Guard(FLock);
  FList.push_back(File);
  return File;
}

void TIncomingFileStatus::Finished(const std::shared_ptr<TIncomingFile>& Incoming) {
  TLockGuard Guard(FLock);
  // Entries are compared by pointer, so only the handed-back object is removed, and other entries
  // for a file of the same name stay.
  FList.erase(std::remove(FList.begin(), FList.end(), Incoming), FList.end());
}

int TIncomingFileStatus::Count() const {
  TLockGuard Guard(FLock);
  return static_cast<int>(FList.size());
}

void TIncomingFileStatus::SaveToPacket(TXMLUnicode& Xml) const {
  TLockGuard Guard(FLock);
  Xml.CreateElement("files");
  for (const auto& File : FList) {
    Xml.CreateElement("file");
    Xml.AddAttrib("name", File->Name());
    Xml.AddAttrib("sz", File->Size());
    Xml.AddAttrib("rx", File->Received());
    Xml.AddAttrib("spd", File->Speed());
    Xml.AddAttrib("src", File->Source());
    Xml.CloseElement();
  }
  Xml.CloseElement();
}
