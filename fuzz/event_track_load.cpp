// Event tracks come from the server's catalogue, from other servers by replication, and from whatever wrote
// them there: the actions document is read into actions, whatever it holds. What loaded is written again and
// must read back as the same actions, with nothing left over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lmEventTracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Document(reinterpret_cast<const char*>(Data), Size);
  TEventTrack Track;
  Track.LoadActions(Document);
  const std::string Saved = Track.SaveActionsToXML();
  TEventTrack Again;
  Again.LoadActions(Saved);
  if (Again.ActionCount() != Track.ActionCount() || !Again.LoadProblem().empty()) std::abort();
  if (Again.SaveActionsToXML() != Saved) std::abort();
  return 0;
}
