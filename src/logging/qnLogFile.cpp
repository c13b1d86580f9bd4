#include "qnLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "qnStreams.h"

// Interim shared log: synchronous appends to one daily file. Replaced by the threaded log file.
namespace {

struct TSimpleLog {
  std::mutex Lock;
  bool Open = false;
  std::string Path, BaseName;
};

TSimpleLog& Shared() {
  static TSimpleLog* Log = new TSimpleLog;  // never destroyed: routines may run during static destruction
  return *Log;
}

void Append(const std::string& Msg) {
  TSimpleLog& L = Shared();
  std::lock_guard<std::mutex> Guard(L.Lock);
  if (!L.Open) return;
  const auto Now = std::chrono::system_clock::now();
  const std::time_t T = std::chrono::system_clock::to_time_t(Now);
  const int Ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000);
  std::tm Tm{};
  localtime_r(&T, &Tm);
  char Name[64], Stamp[96];
  std::snprintf(Name, sizeof Name, "-%02d-%02d-%04d.log", Tm.tm_mday, Tm.tm_mon + 1, Tm.tm_year + 1900);
  std::snprintf(Stamp, sizeof Stamp, "%02d-%02d-%02d %02d:%02d:%02d.%03d: [ Info      ] ", Tm.tm_mday,
                Tm.tm_mon + 1, Tm.tm_year % 100, Tm.tm_hour, Tm.tm_min, Tm.tm_sec, Ms);
  std::error_code Ignored;
  std::filesystem::create_directories(L.Path, Ignored);
  const std::string FileName = L.Path + "/" + L.BaseName + Name;
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd < 0) return;
  const std::string Line = Stamp + Msg + "\r\n";
  [[maybe_unused]] ssize_t N = ::write(Fd, Line.data(), Line.size());
  ::close(Fd);
}

}  // namespace

bool OpenLog(const std::string& Path, const std::string& BaseName, const std::string& VersionString,
             bool UseDebugString, int64_t MaxSize, int64_t MaxFiles, TLogRotation LogRotation) {
  TSimpleLog& L = Shared();
  std::lock_guard<std::mutex> Guard(L.Lock);
  if (L.Open) return false;
  L.Open = true;
  L.Path = Path;
  L.BaseName = BaseName;
  return true;
}

void LogMsg(const std::string& Msg, TInfoLevel InfoLevel, uint32_t Components, const TLogFrequency& Frequency,
            const std::string& ID) {
  Append(Msg);
}

void LogStream(const std::string& Msg, TStream& Stream, bool ABase64Encode, const TLogFrequency& Frequency,
               const std::string& ID, uint32_t Components, TInfoLevel InfoLevel) {
  Append(Msg);
}

bool LogResult(const std::string& Msg, bool Status, const std::string& ErrorText, const TLogFrequency& Frequency,
               const std::string& ID, uint32_t Components, TInfoLevel InfoLevel) {
  if (Status)
    Append(Msg + ": Success.");
  else if (!ErrorText.empty())
    Append(Msg + ": Failed (" + ErrorText + ")");
  else
    Append(Msg + ": Failed");
  return Status;
}

void CloseLog() {
  TSimpleLog& L = Shared();
  std::lock_guard<std::mutex> Guard(L.Lock);
  L.Open = false;
}
