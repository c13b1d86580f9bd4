// Helpers shared by the test programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // Path + "/" + Name.
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& FileName);
// Writes Bytes to FileName, replacing it; false when it cannot.
bool WriteWholeFile(const std::string& FileName, const std::string& Bytes);

// Starts the program Args[0] (a path) with Args and Env as its environment (this process's when null), standard
// input from /dev/null, standard output and error appended to OutputFile, and SIGTERM and SIGINT unblocked at
// their default actions. The child is killed when this process ends, however it ends, so a test that crashes
// leaves no server running. Returns the process ID (reap it with waitpid), or 0 with Error set.
//
// Thread safety: may be called from any thread. The children are started by one thread that lives as long as
// the process, because the kernel ties a child's end to the thread that started it, not to the process.
pid_t SpawnTiedChild(const std::vector<std::string>& Args, const std::vector<std::string>* Env,
                     const std::string& OutputFile, std::string& Error);

// A socket of Type (SOCK_STREAM, then listening, or SOCK_DGRAM) bound to a free loopback port, which Port
// receives. ReceiveBuffer, when above 0, is set before it listens, so that the connections it accepts take it
// too. -1 when any step fails.
int BindLoopback(int Type, uint16_t& Port, int ReceiveBuffer = 0);
