/*
 * Writes the program's diagnostic log on a background thread of its own. Log and Submit wrap each
 * message in a TLogObject and Enqueue it into a queue bounded by count and bytes under FQueueLock.
 * Execute takes the whole queue at once, filters each message by level and repeat interval,
 * formats it into FPending and hands the bytes to the kernel at 64 KiB or at the end of each
 * batch. ChooseFile picks, numbers and opens the file and prunes old ones. Flush waits on tickets
 * that Execute marks done after writing, and the process-wide routines share one TqnLogFile behind
 * a shared_mutex.
 */
#include "qnLogFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <tuple>

#include "qnSettings.h"
#include "qnTools.h"

namespace {

// An attachment larger than this is replaced by a note: a log line is no place for bulk data, and the queue
// must stay bounded whatever a caller hands in.
constexpr int64_t MaxAttachmentBytes = 16 * 1024 * 1024;
// Formatted bytes are handed to the kernel at the latest when this much has gathered.
constexpr size_t WriteChunk = 64 * 1024;

// Indexed by the TInfoLevel ordinal; every tag has the same width, so the text after it lines up
// in the file.
const char* const SeverityTags[8] = {"[ Emergency ] ", "[ Alert     ] ", "[ Critical  ] ", "[ Error     ] ",
                                     "[ Warning   ] ", "[ Notice    ] ", "[ Info      ] ", "[ Debug     ] "};

const char* SeverityTag(TInfoLevel Level) {
  const int L = static_cast<int>(Level);
  // Clamps an out-of-range ordinal into 0..7, so a cast value such as 12 gets the Debug tag rather
  // than reading past the table.
  return SeverityTags[L < 0 ? 0 : (L > 7 ? 7 : L)];
}

// TimeStamp minus Frequency, field by field from the largest: years and months on the calendar (the day
// clamped to the shorter month), the rest as a fixed span.
TDateTime SubtractFrequency(TDateTime T, const TLogFrequency& F) {
  // Counts months from year 0, so years and months subtract as one number: March of year Y minus 1
  // year 2 months is Y*12+2-14 = (Y-1)*12+0, January of Y-1.
  const int64_t Months = static_cast<int64_t>(T.Year) * 12 + (T.Month - 1) - int64_t{F.Years} * 12 - F.Months;
  // A result before year 1 becomes the earliest date rather than a year 0 or a negative one.
  if (Months < 12) return TDateTime{1, 1, 1, 0, 0, 0, 0};
  T.Year = static_cast<int>(Months / 12);
  T.Month = static_cast<int>(Months % 12) + 1;
  // For example, the 31st of a month minus one month lands on the last day of the shorter month
  // before it.
  T.Day = std::min(T.Day, DaysInMonth(T.Year, T.Month));
  // Weeks, days and hours folded into milliseconds: 1 week 2 hours is (7*24+2)*3600000 =
  // 612,000,000 ms.
  const int64_t Span = ((int64_t{F.Weeks} * 7 + F.Days) * 24 + F.Hours) * 3600000 +
                       int64_t{F.Minutes} * 60000 + int64_t{F.Seconds} * 1000 + F.MilliSeconds;
  return T.AddMilliSeconds(-Span);
}

// Message IDs become keys of the settings file; an ID the file format cannot carry stays in memory only.
bool StorableID(const std::string& ID) {
  if (ID.empty() || ID.front() == ' ' || ID.back() == ' ' || ID.front() == '[') return false;
  return ID.find_first_of("=:;#]\r\n\t") == std::string::npos;
}

// Pattern of the stored message times: a four-digit year, unlike the two-digit year of log lines;
// LoadMessageTimes reads it back with TryParseDateTimeDMY.
constexpr const char* TimePattern = "dd-mm-yyyy hh:nn:ss.zzz";

// Sort key for Prune: creation time first, then the name to break ties.
struct TPruneEntry {
  int64_t CreatedNs;
  std::string Name;
};

// Creation time where the file system records one, else the last write time.
int64_t CreationTimeNs(const std::string& FileName) {
  struct statx Stx {};
  // When statx fails the time is 0, so such a file sorts as the oldest.
  if (::statx(AT_FDCWD, FileName.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &Stx) != 0)
    return 0;
  const statx_timestamp& T = (Stx.stx_mask & STATX_BTIME) ? Stx.stx_btime : Stx.stx_mtime;
  // Nanoseconds since the epoch, the unit the sort in Prune compares.
  return T.tv_sec * 1000000000LL + T.tv_nsec;
}

}  // namespace

// ---- TqnLogFile

TqnLogFile::TqnLogFile(const std::string& Path, const std::string& BaseName, const std::string& VersionString,
                       TLogRotation LogRotation, int64_t MaxFiles, int64_t MaxSize,
                       const std::string& ThreadName, const std::string& SettingsPath)
    : FPath(Path.empty() ? "./" : Path),
      FBaseName(BaseName),
      FVersionString(VersionString),
      FStartTime(TDateTime::Now()),
      FLogRotation(LogRotation),
      FMaxFiles(MaxFiles),
      FMaxSize(MaxSize),
      FThreadName(ThreadName.empty() ? "LogFile" : ThreadName) {
  // The trailing '/' lets every path be built as FPath + name.
  if (FPath.back() != '/') FPath += '/';
  try {
    // Settings failures are caught below, so a missing or unreadable settings file leaves
    // FSettings null or the defaults in place.
    FSettings = std::make_unique<TSettingsFile>(SettingsPath.empty() ? TSettingsFile::UserPath(BaseName)
                                                                     : SettingsPath);
    ReadLogLevel();
    LoadMessageTimes();
  } catch (...) {
    // Without settings the defaults hold; the log still writes.
  }
  try {
    // Started last, after every member is set, because Execute reads them at once.
    FThread = std::thread(&TqnLogFile::Execute, this);
  } catch (...) {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    FStopping = true;  // no writer: every message is dropped, Flush returns at once
    // FStarted set even without a thread, so WaitForStart does not block forever.
    FStarted = true;
    FDone.notify_all();
  }
}

TqnLogFile::~TqnLogFile() {
  // Not joinable when the thread could not be started; there is then nothing to stop.
  if (FThread.joinable()) {
    // Unbounded, so the stop request is queued even when the queue is full; it lands after
    // everything queued, so those messages are written first.
    Enqueue(TRequest{rkStop, nullptr, 0}, 0, false);
    FThread.join();
  }
  try {
    // Runs after join, when the writer thread no longer touches FMsgTimeDict.
    SaveMessageTimes();
  } catch (...) {
  }
}

bool TqnLogFile::WaitForStart() {
  std::unique_lock<std::mutex> Guard(FQueueLock);
  FDone.wait(Guard, [this] { return FStarted; });
  // False exactly when the constructor failed to start the thread.
  return FThread.joinable();
}

void TqnLogFile::Log(const std::string& Msg, bool Flush, TInfoLevel InfoLevel, uint32_t Components,
                     const std::string& ID, const TLogFrequency& Frequency) {
  try {
    // Msg and ID are copied into the object; an exception while building it loses the message
    // without counting it in FDropped.
    auto M = std::make_unique<TLogObject>();
    M->TimeStamp = TDateTime::Now();
    M->Msg = Msg;
    M->Flush = Flush;
    M->InfoLevel = InfoLevel;
    M->Components = Components;
    M->ID = ID;
    M->Frequency = Frequency;
    Submit(std::move(M));
  } catch (...) {
  }
}

void TqnLogFile::Log(const std::string& Msg, TStream& Stream, bool ABase64Encode, TInfoLevel InfoLevel,
                     uint32_t Components, const std::string& ID, const TLogFrequency& Frequency) {
  try {
    auto M = std::make_unique<TLogObject>();
    M->TimeStamp = TDateTime::Now();
    M->Msg = Msg;
    M->InfoLevel = InfoLevel;
    M->Components = Components;
    M->ID = ID;
    M->Frequency = Frequency;
    M->Stream = std::make_unique<TMemoryStream>();
    // Position or Size may be negative for a stream that does not know them; then the copy below
    // stops at one byte past the limit and the copied count decides.
    const int64_t Pos = Stream.Position();
    const int64_t Size = Stream.Size();
    // A known 20 MiB remainder is refused without copying anything; an unknown one is copied up to
    // 16 MiB + 1 bytes and then refused.
    const bool TooLarge = (Pos >= 0 && Size >= 0 && Size - Pos > MaxAttachmentBytes) ||
                          M->Stream->CopyFrom(Stream, MaxAttachmentBytes + 1) > MaxAttachmentBytes;
    if (TooLarge) {
      M->Stream->Clear();
      M->Stream->WriteString("(attachment not logged: more than " + std::to_string(MaxAttachmentBytes) +
                             " bytes)");
      // Moves Stream to its end in the refused case too, so the caller sees the same position
      // either way.
      Stream.Seek(0, soEnd);
    } else {
      // Base64 is chosen only for a TMemoryStream source, whatever ABase64Encode says for other
      // streams.
      M->Base64 = ABase64Encode && dynamic_cast<TMemoryStream*>(&Stream) != nullptr;
    }
    Submit(std::move(M));
  } catch (...) {
  }
}

void TqnLogFile::Log(const std::string& Msg, const std::vector<std::string>& Lines, TInfoLevel InfoLevel,
                     uint32_t Components, const std::string& ID, const TLogFrequency& Frequency) {
  try {
    auto M = std::make_unique<TLogObject>();
    M->TimeStamp = TDateTime::Now();
    M->Msg = Msg;
    M->InfoLevel = InfoLevel;
    M->Components = Components;
    M->ID = ID;
    M->Frequency = Frequency;
    M->Stream = std::make_unique<TMemoryStream>();
    for (const std::string& Line : Lines) {
      M->Stream->WriteString(Line);
      M->Stream->WriteString("\r\n");
    }
    Submit(std::move(M));
  } catch (...) {
  }
}

void TqnLogFile::Submit(std::unique_ptr<TLogObject> Message) {
  if (!Message) return;
  try {
    // An estimate of the memory the message holds, checked against FMaxQueuedBytes.
    const size_t Bytes = sizeof(TLogObject) + Message->Msg.size() + Message->ID.size() +
                         (Message->Stream ? static_cast<size_t>(Message->Stream->Size()) : 0);
    // Refused when the queue is full or the log is stopping; either way it counts as dropped.
    if (!Enqueue(TRequest{rkMessage, std::move(Message), 0}, Bytes, true)) ++FDropped;
  } catch (...) {
  }
}

bool TqnLogFile::Enqueue(TRequest Request, size_t Bytes, bool Bounded) {
  bool WasEmpty;
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    if (FStopping) return false;
    // Control requests pass Bounded false, so limits apply only to messages.
    if (Bounded && (FQueue.size() >= FMaxQueuedMessages || FQueuedBytes + Bytes > FMaxQueuedBytes))
      return false;
    // Once the stop is queued, every later request is refused by the check above.
    if (Request.Kind == rkStop) FStopping = true;
    // Execute resets FQueuedBytes to 0 when it takes a batch, so this counts only what is waiting.
    FQueuedBytes += Bytes;
    WasEmpty = FQueue.empty();
    FQueue.push_back(std::move(Request));
  }
  // The writer only ever waits for an empty queue, so only the first request of a batch needs to wake it.
  if (WasEmpty) FQueueChanged.notify_one();
  return true;
}

void TqnLogFile::Flush() {
  try {
    // On the writer thread itself (an OnLog handler or a forwarder) waiting would never end.
    if (std::this_thread::get_id() == FThread.get_id()) return;
    std::unique_lock<std::mutex> Guard(FQueueLock);
    // Returns at once when stopping, as the writer may already have ended.
    if (FStopping || !FThread.joinable()) return;
    // Tickets only grow, so one FDoneTicket value releases every flush queued before it; the
    // request bypasses the queue limits.
    const uint64_t Ticket = ++FNextTicket;
    FQueue.push_back(TRequest{rkFlush, nullptr, Ticket});
    FQueueChanged.notify_one();
    // FDoneTicket moves only after WritePending of the batch holding the ticket.
    FDone.wait(Guard, [&] { return FDoneTicket >= Ticket; });
  } catch (...) {
  }
}

void TqnLogFile::ReloadLogLevel() {
  try {
    // Unbounded so a reload is never lost to a full queue; messages queued before it are still
    // filtered with the old level.
    Enqueue(TRequest{rkReload, nullptr, 0}, 0, false);
  } catch (...) {
  }
}

void TqnLogFile::SetForwarder(std::shared_ptr<ILogForwarder> Forwarder) {
  std::lock_guard<std::mutex> Guard(FLock);
  FForwarder = std::move(Forwarder);
}

std::shared_ptr<ILogForwarder> TqnLogFile::Forwarder() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FForwarder;
}

void TqnLogFile::SetOnLog(TLogEvent Handler) {
  std::lock_guard<std::mutex> Guard(FLock);
  FOnLog = std::move(Handler);
}

void TqnLogFile::SetLiveCacheCount(size_t Count) {
  std::lock_guard<std::mutex> Guard(FLock);
  FLiveCacheCount = Count;
  while (FLiveCache.size() > FLiveCacheCount) FLiveCache.pop_front();
}

void TqnLogFile::SetUseLiveCache(bool Use) {
  std::lock_guard<std::mutex> Guard(FLock);
  FUseLiveCache = Use;
}

std::vector<std::string> TqnLogFile::LiveCache() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return {FLiveCache.begin(), FLiveCache.end()};
}

void TqnLogFile::SetExtension(const std::string& Extension) {
  std::lock_guard<std::mutex> Guard(FQueueLock);
  FExtension = Extension;
}

void TqnLogFile::SetQueueLimits(size_t MaxMessages, size_t MaxBytes) {
  std::lock_guard<std::mutex> Guard(FQueueLock);
  FMaxQueuedMessages = MaxMessages;
  FMaxQueuedBytes = MaxBytes;
}

TLogLevel TqnLogFile::LogLevel() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FLogLevel;
}

// Atomic, read without a lock.
uint64_t TqnLogFile::DroppedCount() const { return FDropped; }

// ---- Writer thread

void TqnLogFile::Execute() {
  // Linux thread names hold at most 15 characters; a longer one makes the call fail, hence the
  // cut.
  pthread_setname_np(pthread_self(), FThreadName.substr(0, 15).c_str());
  // A little below the callers, so that logging never competes with the work it describes.
  const id_t Tid = static_cast<id_t>(::gettid());
  // getpriority may return -1 as a real value, so errno, reset first, tells failure apart.
  errno = 0;
  const int Nice = ::getpriority(PRIO_PROCESS, Tid);
  // Nice raised by 2 and capped at 19: 0 becomes 2, 18 becomes 19, 19 is left alone.
  if (errno == 0 && Nice < 19) ::setpriority(PRIO_PROCESS, Tid, std::min(Nice + 2, 19));
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    // Set under the lock so the predicate in WaitForStart sees it.
    FStarted = true;
  }
  FDone.notify_all();

  bool Stop = false;
  std::deque<TRequest> Batch;
  while (!Stop) {
    {
      std::unique_lock<std::mutex> Guard(FQueueLock);
      FQueueChanged.wait(Guard, [this] { return !FQueue.empty(); });
      // Batch is empty here (cleared after each pass), so the swap leaves FQueue empty and
      // submitters hold the lock only briefly.
      Batch.swap(FQueue);
      FQueuedBytes = 0;
    }
    uint64_t Ticket = 0;
    for (TRequest& R : Batch) {
      try {
        switch (R.Kind) {
          case rkMessage:
            if (R.Message && PassesFilter(*R.Message)) Process(*R.Message);
            break;
          case rkReload:
            ReadLogLevel();
            break;
          case rkFlush:
            // Keeps the highest flush ticket of the batch; it is announced after the batch is
            // written.
            Ticket = std::max(Ticket, R.Ticket);
            break;
          case rkStop:
            // Stop does not end the loop over the batch: requests behind it in the same batch are
            // still handled.
            Stop = true;
            break;
        }
      } catch (...) {
        // A failing message is lost; the thread and the next message go on.
      }
      // Frees each message as soon as it is handled rather than at the end of the batch.
      R.Message.reset();
    }
    Batch.clear();
    // At least one write per batch, so every message reaches the kernel before the thread waits
    // again.
    WritePending();
    if (Ticket != 0) {
      {
        std::lock_guard<std::mutex> Guard(FQueueLock);
        // max keeps FDoneTicket from moving backwards.
        FDoneTicket = std::max(FDoneTicket, Ticket);
      }
      FDone.notify_all();
    }
  }
  // Writes what is pending, syncs and closes the file.
  CloseFile();
  // Release anyone still waiting in Flush.
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    // FNextTicket is the highest ticket handed out, so every waiting Flush sees its predicate
    // hold.
    FDoneTicket = FNextTicket;
  }
  FDone.notify_all();
}

bool TqnLogFile::PassesFilter(const TLogObject& Message) {
  const TLogLevel Level = LogLevel();
  // Lower ordinals are more severe. With filter ilWarning and components 4, an ilInfo message with
  // components 5 passes through bit 4; an ilError message passes by level.
  if (!(Message.InfoLevel <= Level.InfoLevel || (Message.Components & Level.Components) != 0)) return false;
  // Messages without an ID have no repeat limit and store no time.
  if (Message.ID.empty()) return true;
  auto It = FMsgTimeDict.find(Message.ID);
  if (It != FMsgTimeDict.end() && !Message.Frequency.IsZero()) {
    // Frequency 1 hour, last write 10:30: a message at 11:00 has its window start at 10:00, so it
    // is suppressed; at 11:31 the window starts at 10:31 and it is written.
    const TDateTime& Last = It->second;
    // A last write "in the future" means the clock was set back: write rather than stay silent until then.
    if (Last >= SubtractFrequency(Message.TimeStamp, Message.Frequency) && Last <= Message.TimeStamp)
      return false;
  }
  // Stored only when the message is written, so suppressed repeats do not push the window forward;
  // a zero Frequency also records the time.
  FMsgTimeDict[Message.ID] = Message.TimeStamp;
  return true;
}

void TqnLogFile::Process(TLogObject& Message) {
  std::shared_ptr<ILogForwarder> Forwarder;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    // Copied under FLock and called outside it, so SetForwarder never waits for a running Forward.
    Forwarder = FForwarder;
  }
  if (Forwarder) {
    try {
      // The forwarder gets the untagged text, even when no file can be opened below.
      Forwarder->Forward(Message.TimeStamp, Message.InfoLevel, Message.Msg);
    } catch (...) {
    }
  }

  // Tagged (without time) goes to OnLog; Line, with its two-digit year, goes to the file, standard
  // error and the live cache.
  const std::string Tagged = SeverityTag(Message.InfoLevel) + Message.Msg;
  const std::string Line = FormatDateTime("dd-mm-yy hh:nn:ss.zzz", Message.TimeStamp) + ": " + Tagged;
  if (FUseDebugString) {
    const std::string Out = Line + "\n";
    // The result is ignored: a failing standard error does not stop the file write.
    [[maybe_unused]] ssize_t N = ::write(STDERR_FILENO, Out.data(), Out.size());
  }

  // When no file can be opened, the message is missing from the file but still reaches the live
  // cache and OnLog.
  if (ChooseFile(Message.TimeStamp)) {
    // Taken after ChooseFile, whose start header already counts in FFileSize, so the header is not
    // counted twice.
    const size_t Before = FPending.size();
    FPending += Line;
    FPending += "\r\n";
    if (Message.Stream) {
      FPending += "[OBJECT START]\r\n";
      if (Message.Base64)
        FPending += Base64Encode(Message.Stream->View());
      else
        FPending += Message.Stream->View();
      FPending += "\r\n[OBJECT END]\r\n";
    }
    // FFileSize covers pending bytes too, so size rotation works before they are written.
    FFileSize += static_cast<int64_t>(FPending.size() - Before);
    if (FPending.size() >= WriteChunk) WritePending();
    // The next message moves on to the next numbered file.
    if (FLogRotation == lrSize && FMaxSize > 0 && FFileSize > FMaxSize) FCurrentFileName.clear();
  }

  // Cache and handler under FLock, so LiveCache on other threads sees a consistent deque; the
  // handler runs with the lock held.
  std::lock_guard<std::mutex> Guard(FLock);
  if (FUseLiveCache) {
    // A count of 0 keeps no lines, though OnLog still runs.
    if (FLiveCacheCount > 0) {
      FLiveCache.push_back(Line);
      while (FLiveCache.size() > FLiveCacheCount) FLiveCache.pop_front();
    }
    if (FOnLog) {
      try {
        FOnLog(Message.TimeStamp, Tagged);
      } catch (...) {
      }
    }
  }
}

std::string TqnLogFile::FileNameFor(const TDateTime& T) const {
  // The name has no folder or extension; ChooseFile compares it with FCurrentFileName, and a new
  // name is what rotates the file.
  switch (FLogRotation) {
    case lrDaily:
      return FBaseName + "-" + FormatDateTime("dd-mm-yyyy", T);
    case lrWeekly:
      // The ISO week's own year, so that the days around New Year stay with their week.
      return FBaseName + "-" + std::to_string(T.IsoWeek()) + "-" + std::to_string(T.IsoWeekYear());
    case lrMonthly:
      return FBaseName + "-" + FormatDateTime("yyyy-mm", T);
    case lrNone:
    case lrSize:
      break;
  }
  // lrNone and lrSize use the bare base name; size steps get their numbered suffix in ChooseFile.
  return FBaseName;
}

bool TqnLogFile::ChooseFile(const TDateTime& TimeStamp) {
  const std::string Name = FileNameFor(TimeStamp);
  if (FFile >= 0 && Name == FCurrentFileName) return true;
  // Name changed or no file open: the old file is written out and closed first.
  CloseFile();

  std::error_code Ec;
  // Errors are ignored here; a folder that could not be made shows up as the open failing below.
  std::filesystem::create_directories(FPath, Ec);
  std::string FileName = FPath + Name + FExtension;
  if (FLogRotation == lrSize && FMaxSize > 0) {
    struct stat St {};
    // Numbering only starts when the base file is already over MaxSize: with app_1 and app_2
    // present, app_3 is chosen.
    if (::stat(FileName.c_str(), &St) == 0 && St.st_size > FMaxSize) {
      for (int64_t N = 1;; ++N) {
        const std::string Candidate = FPath + Name + "_" + std::to_string(N) + FExtension;
        // Only ENOENT marks a name as free; any other failure counts as taken and the search goes
        // on.
        if (::access(Candidate.c_str(), F_OK) != 0 && errno == ENOENT) {
          FileName = Candidate;
          break;
        }
        if (N >= 100000) return false;  // a folder this full is a fault to report, not to search through
      }
    }
  }
  // O_APPEND keeps existing content and adds at the end; 0644 is reduced by the umask.
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd < 0) return false;
  struct stat St {};
  // The size of what the file already holds starts FFileSize, so size rotation counts earlier
  // runs.
  if (::fstat(Fd, &St) != 0) {
    ::close(Fd);
    return false;
  }
  FFile = Fd;
  FFileSize = St.st_size;
  FCurrentFileName = Name;
  // Pruned after opening, so the new file is in the listing and protected as Keep.
  if (FLogRotation != lrNone) Prune(FileName);
  // Header only for an empty file; FPending is empty here, as CloseFile just wrote it out.
  if (FFileSize == 0) {
    FPending = "*** " + FBaseName + " " + FVersionString + " started @ " +
               FormatDateTime("dd-mm-yy hh:nn:ss", FStartTime) + "\r\n";
    FFileSize = static_cast<int64_t>(FPending.size());
  }
  return true;
}

void TqnLogFile::Prune(const std::string& Keep) {
  // An empty extension would match every file in the folder, so pruning is off then, as with
  // MaxFiles <= 0.
  if (FMaxFiles <= 0 || FExtension.empty()) return;
  std::vector<TPruneEntry> Files;
  std::error_code Ec;
  // Listing stops at the first error; files found so far still count.
  for (std::filesystem::directory_iterator It(FPath, Ec), End; !Ec && It != End; It.increment(Ec)) {
    std::error_code TypeEc;
    if (!It->is_regular_file(TypeEc)) continue;
    const std::string Name = It->path().filename().string();
    // Any file with the extension counts, including other logs sharing the folder.
    if (Name.size() < FExtension.size() ||
        Name.compare(Name.size() - FExtension.size(), std::string::npos, FExtension) != 0)
      continue;
    Files.push_back({CreationTimeNs(FPath + Name), Name});
  }
  if (static_cast<int64_t>(Files.size()) <= FMaxFiles) return;
  std::sort(Files.begin(), Files.end(), [](const TPruneEntry& A, const TPruneEntry& B) {
    return std::tie(A.CreatedNs, A.Name) < std::tie(B.CreatedNs, B.Name);
  });
  // 33 files with MaxFiles 31 remove the 2 oldest, skipping Keep.
  int64_t Excess = static_cast<int64_t>(Files.size()) - FMaxFiles;
  for (const TPruneEntry& F : Files) {
    if (Excess <= 0) break;
    const std::string FileName = FPath + F.Name;
    // The file just opened is never the one to go, even when its creation time is the oldest.
    if (FileName == Keep) continue;
    // ENOENT counts as removed since the file is gone; another failure leaves Excess, so the next
    // older file is tried.
    if (::unlink(FileName.c_str()) == 0 || errno == ENOENT) --Excess;
  }
}

void TqnLogFile::WritePending() {
  size_t Done = 0;
  // Without an open file nothing is written and the clear below discards the bytes.
  while (Done < FPending.size() && FFile >= 0) {
    const ssize_t N = ::write(FFile, FPending.data() + Done, FPending.size() - Done);
    // A partial write loops for the rest.
    if (N > 0) {
      Done += static_cast<size_t>(N);
    } else if (N < 0 && errno == EINTR) {
      continue;
    } else {
      // Disk full or the file went away: lose these bytes and choose the file again for the next message.
      ::close(FFile);
      FFile = -1;
      FCurrentFileName.clear();
      break;
    }
  }
  // Cleared whether written or not, so lost bytes are never written later out of order.
  FPending.clear();
}

void TqnLogFile::CloseFile() {
  // Pending bytes first, so the sync below covers them.
  WritePending();
  if (FFile >= 0) {
    ::fdatasync(FFile);
    ::close(FFile);
    FFile = -1;
  }
  FCurrentFileName.clear();
  FFileSize = 0;
}

// ---- Settings

std::string TqnLogFile::SettingsSection() const { return "Quillon\\" + FBaseName; }

void TqnLogFile::ReadLogLevel() {
  if (!FSettings) return;
  TLogLevel Level;  // ilInfo, no components
  // Defaults are only written into a file that could be read: a file with a fault keeps what it holds.
  const bool Loaded = FSettings->Load();
  const std::string Section = SettingsSection();
  bool Changed = false;
  // ReadValue tests whether the key is present; a missing key in a loaded file is written with its
  // default, so the file shows it.
  if (FSettings->ReadValue(Section, "LogLevelInfoLevel")) {
    const int64_t V = FSettings->ReadInteger(Section, "LogLevelInfoLevel", ilInfo);
    // Out-of-range values clamp: 12 becomes ilDebug, -3 ilEmergency.
    Level.InfoLevel = static_cast<TInfoLevel>(std::clamp<int64_t>(V, ilEmergency, ilDebug));
  } else if (Loaded) {
    FSettings->WriteInteger(Section, "LogLevelInfoLevel", ilInfo);
    Changed = true;
  }
  if (FSettings->ReadValue(Section, "LogLevelComponents")) {
    // The cast keeps the low 32 bits of the stored value.
    Level.Components = static_cast<uint32_t>(FSettings->ReadInteger(Section, "LogLevelComponents", 0));
  } else if (Loaded) {
    FSettings->WriteInteger(Section, "LogLevelComponents", 0);
    Changed = true;
  }
  // Saved only when a default was added.
  if (Changed) FSettings->Save();
  // Under FLock because LogLevel() reads it from other threads.
  std::lock_guard<std::mutex> Guard(FLock);
  FLogLevel = Level;
}

void TqnLogFile::LoadMessageTimes() {
  if (!FSettings) return;
  for (const auto& [ID, Text] : FSettings->ReadSection(SettingsSection() + "\\Log Times")) {
    TDateTime T;
    // Entries whose text does not parse are skipped.
    if (TryParseDateTimeDMY(Text, T)) FMsgTimeDict[ID] = T;
  }
}

void TqnLogFile::SaveMessageTimes() {
  // When nothing was recorded, the settings file is not touched.
  if (!FSettings || FMsgTimeDict.empty()) return;
  // Re-read first so that values changed by others since start-up survive.
  if (!FSettings->Load()) return;
  const std::string Section = SettingsSection() + "\\Log Times";
  for (const auto& [ID, T] : FMsgTimeDict) {
    // IDs the file cannot carry stay in memory and are lost at exit.
    if (StorableID(ID)) FSettings->WriteString(Section, ID, FormatDateTime(TimePattern, T));
  }
  FSettings->Save();
}

// ---- Process-wide log

namespace {

struct TSharedLog {
  std::shared_mutex Lock;  // shared for submitting, exclusive for opening and closing
  std::unique_ptr<TqnLogFile> Log;
  // Ensures atexit is registered once, even across several OpenLog/CloseLog rounds.
  bool ExitHookSet = false;
};

TSharedLog& Shared() {
  // Never destroyed: messages may still arrive from static destructors after the exit hook ran.
  static TSharedLog* Instance = new TSharedLog;
  return *Instance;
}

}  // namespace

bool OpenLog(const std::string& Path, const std::string& BaseName, const std::string& VersionString,
             bool UseDebugString, int64_t MaxSize, int64_t MaxFiles, TLogRotation LogRotation) {
  try {
    TSharedLog& S = Shared();
    std::unique_lock<std::shared_mutex> Guard(S.Lock);
    // A second open keeps the first log untouched.
    if (S.Log) return false;
    S.Log = std::make_unique<TqnLogFile>(Path, BaseName, VersionString, LogRotation, MaxFiles, MaxSize,
                                         "LogFile");
    S.Log->SetUseDebugString(UseDebugString);
    // The return value is ignored: opening succeeds even when the writer thread could not start,
    // and messages are then dropped.
    S.Log->WaitForStart();
    if (!S.ExitHookSet) {
      S.ExitHookSet = true;
      // CloseLog runs at exit, writing what is still queued.
      std::atexit(CloseLog);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void LogMsg(const std::string& Msg, TInfoLevel InfoLevel, uint32_t Components, const TLogFrequency& Frequency,
            const std::string& ID) {
  TSharedLog& S = Shared();
  // Shared lock: many threads submit together, and CloseLog cannot free the log during the call.
  std::shared_lock<std::shared_mutex> Guard(S.Lock);
  if (S.Log) S.Log->Log(Msg, true, InfoLevel, Components, ID, Frequency);
}

void LogStream(const std::string& Msg, TStream& Stream, bool ABase64Encode, const TLogFrequency& Frequency,
               const std::string& ID, uint32_t Components, TInfoLevel InfoLevel) {
  TSharedLog& S = Shared();
  std::shared_lock<std::shared_mutex> Guard(S.Lock);
  if (S.Log) S.Log->Log(Msg, Stream, ABase64Encode, InfoLevel, Components, ID, Frequency);
}

bool LogResult(const std::string& Msg, bool Status, const std::string& ErrorText,
               const TLogFrequency& Frequency, const std::string& ID, uint32_t Components,
               TInfoLevel InfoLevel) {
  try {
    if (Status)
      LogMsg(Msg + ": Success.", InfoLevel, Components, Frequency, ID);
    else if (!ErrorText.empty())
      LogMsg(Msg + ": Failed (" + ErrorText + ")", InfoLevel, Components, Frequency, ID);
    else
      LogMsg(Msg + ": Failed", InfoLevel, Components, Frequency, ID);
  } catch (...) {
  }
  return Status;
}

bool SetLogForwarder(std::shared_ptr<ILogForwarder> Forwarder) {
  TSharedLog& S = Shared();
  std::shared_lock<std::shared_mutex> Guard(S.Lock);
  if (!S.Log) return false;
  S.Log->SetForwarder(std::move(Forwarder));
  return true;
}

std::shared_ptr<ILogForwarder> LogForwarder() {
  TSharedLog& S = Shared();
  std::shared_lock<std::shared_mutex> Guard(S.Lock);
  return S.Log ? S.Log->Forwarder() : nullptr;
}

void FlushLog() {
  TSharedLog& S = Shared();
  std::shared_lock<std::shared_mutex> Guard(S.Lock);
  // Waiting under the shared lock makes CloseLog wait until this flush returns.
  if (S.Log) S.Log->Flush();
}

void CloseLog() {
  std::unique_ptr<TqnLogFile> Log;
  {
    TSharedLog& S = Shared();
    std::unique_lock<std::shared_mutex> Guard(S.Lock);
    // After the move, later LogMsg calls find no log and do nothing.
    Log = std::move(S.Log);
  }
  // Destroyed outside the lock: draining the queue must not hold up threads that keep calling LogMsg.
  Log.reset();
}
