#include "lmExceptionTrace.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <fstream>
#include <sstream>

#include "qnLogFile.h"
#include "qnStreams.h"
#include "qnTools.h"

namespace {

// The trace of the last exception thrown on each thread; written by the throw hook below, read by the catch
// side of the same thread only.
thread_local boost::stacktrace::stacktrace LastThrowTrace{0, 0};
thread_local bool InsideCapture = false;

// x86_64 user space ends at 2^47; the region above the last mapping up to there counts as free.
constexpr uint64_t UserAddressSpaceEnd = uint64_t{1} << 47;

}  // namespace

// Interposes the C++ runtime's throw entry so that the stack is recorded while it still exists. The real
// entry is found once through the dynamic linker and always called, so throwing behaves exactly as before.
// The type is declared as void* because that is how the compiler itself declares the entry.
extern "C" [[noreturn]] void __cxa_throw(void* Thrown, void* Type, void (*Destructor)(void*)) {
  using TThrow = void (*)(void*, void*, void (*)(void*));
  static const TThrow RealThrow = reinterpret_cast<TThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!InsideCapture) {
    InsideCapture = true;  // capturing may allocate, and an allocation failure would throw again
    try {
      LastThrowTrace = boost::stacktrace::stacktrace(1, 64);
    } catch (...) {
      LastThrowTrace = boost::stacktrace::stacktrace(0, 0);
    }
    InsideCapture = false;
  }
  RealThrow(Thrown, Type, Destructor);
  __builtin_unreachable();
}

std::vector<std::string> LastExceptionTraceLines() {
  std::vector<std::string> Lines;
  for (const auto& Frame : LastThrowTrace) {
    std::string Line = Frame.name();
    if (Line.empty()) Line = "??";
    const std::string File = Frame.source_file();
    if (!File.empty()) Line += " at " + File + ":" + std::to_string(Frame.source_line());
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

uint64_t LargestFreeAddressRegion() {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  uint64_t Largest = 0, PreviousEnd = 0;
  while (std::getline(Maps, Line)) {
    uint64_t Start = 0, End = 0;
    char Dash = 0;
    std::istringstream In(Line);
    In >> std::hex >> Start >> Dash >> End;
    if (!In || Dash != '-') continue;
    if (Start >= UserAddressSpaceEnd) break;  // the vsyscall page lies beyond user space
    if (Start > PreviousEnd) Largest = std::max(Largest, Start - PreviousEnd);
    PreviousEnd = std::max(PreviousEnd, End);
  }
  if (UserAddressSpaceEnd > PreviousEnd) Largest = std::max(Largest, UserAddressSpaceEnd - PreviousEnd);
  return Largest;
}

void LogExceptionTrace() {
  if (!std::current_exception() || LastThrowTrace.empty()) return;
  // Each frame is Base64 encoded so that symbol names with any bytes keep the log readable line by line.
  std::string Text;
  for (const std::string& Line : LastExceptionTraceLines()) {
    if (!Text.empty()) Text += "\r\n";
    Text += Base64Encode(Line);
  }
  LogMsg("");
  TMemoryStream Stream(Text);
  LogStream("** Exception stack trace start, largest memory block available: " +
                FormatByteSize(static_cast<int64_t>(LargestFreeAddressRegion())),
            Stream, false);
  LogMsg("");
}

void LogHandlerError(const std::string& Handler, const std::exception& E, TInfoLevel Level) {
  LogMsg("Error in " + Handler + ": " + E.what(), Level);
  LogExceptionTrace();
}
