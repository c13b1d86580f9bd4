// A stand-in for ffmpeg: a shell script that logs its start and end, prints progress lines the way
// "-progress -" does (ending some with CR, some with LF), writes a partial output file and exits with a code
// chosen by the input's name. Environment: FAKE_LOG (the log), FAKE_FRAMES, FAKE_DELAY (seconds per line),
// FAKE_GATE (when set, the run does not end before that file exists).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lmvTestSupport.h"

inline std::string WriteFakeFFmpeg(const TTempDir& Dir) {
  const std::string Path = Dir.File("fake-ffmpeg");
  WriteWholeFile(Path,
                 "#!/bin/sh\n"
                 "for a; do out=\"$a\"; done\n"
                 "prev=; for a; do [ \"$prev\" = -i ] && in=\"$a\"; prev=\"$a\"; done\n"
                 "echo \"start $$ $in\" >> \"$FAKE_LOG\"\n"
                 "for a; do printf '%s\\n' \"$a\"; done > \"$FAKE_LOG.args\"\n"
                 "printf partial > \"$out\"\n"
                 "i=1\n"
                 "while [ $i -le \"${FAKE_FRAMES:-3}\" ]; do\n"
                 "  printf 'frame=%d\\nfps=%d.5\\r' $i $((2 * i))\n"
                 "  sleep \"${FAKE_DELAY:-0.02}\"\n"
                 "  i=$((i + 1))\n"
                 "done\n"
                 "if [ -n \"$FAKE_GATE\" ]; then\n"
                 "  while [ ! -e \"$FAKE_GATE\" ]; do printf 'frame=%d\\n' $i; sleep 0.02; done\n"
                 "fi\n"
                 "echo \"end $$ $in\" >> \"$FAKE_LOG\"\n"
                 "case \"$in\" in *fail*) echo 'Conversion failed!' >&2; exit 3;; esac\n"
                 "exit 0\n");
  ::chmod(Path.c_str(), 0755);
  return Path;
}

// The log's lines, each split into words: "start"/"end", the process id, the input file.
inline std::vector<std::vector<std::string>> ReadFakeLog(const std::string& Log) {
  std::vector<std::vector<std::string>> Lines;
  std::istringstream In(ReadWholeFile(Log));
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::vector<std::string> Parts;
    for (std::string Word; Words >> Word;) Parts.push_back(Word);
    if (!Parts.empty()) Lines.push_back(Parts);
  }
  return Lines;
}

// The most transcodes that ran at once from log line First on (counting those already running then).
inline int MostAtOnce(const std::vector<std::vector<std::string>>& Lines, size_t First = 0) {
  int Running = 0, Most = 0;
  for (size_t I = 0; I < Lines.size(); ++I) {
    Running += Lines[I][0] == "start" ? 1 : -1;
    if (I >= First) Most = std::max(Most, Running);
  }
  return Most;
}
