// lmVidarcIngest: brings media files into a server, from the command line or from a watch folder.
#include <string>
#include <vector>

#include "lmIngestCommandLine.h"

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  return RunIngest(Args);
}
