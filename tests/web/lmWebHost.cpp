// Host of the web page's browser tests: starts the server program on a temporary folder, fills its catalogue
// through the packet protocol as recording stations and the administration program do (clips with
// thumbnails and ffmpeg-made WebM proxies, one camera file brought in by lmVidarcIngest, projects, recall
// IDs, users with API keys), switches its HTTP interface on, and then runs the command given after "--" with
// the page's address and a description of the catalogue in its environment. Its exit code is the command's.
//
// Usage: lmWebHost -- <command> [args...]
// Environment given to the command:
//   LMV_WEB_URL    http://127.0.0.1:<port>/
//   LMV_WEB_STATE  a JSON file naming the clips, recall IDs and keys the tests expect
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lmAdminSupport.h"
#include "lmServerProcess.h"
#include "lmvTestSupport.h"
#include "qnChildProcess.h"

extern char** environ;

namespace {

int Run(const std::vector<std::string>& Args) {
  std::vector<char*> Argv;
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  if (posix_spawnp(&Pid, Argv[0], nullptr, nullptr, Argv.data(), environ) != 0) return -1;
  int Status = 0;
  if (::waitpid(Pid, &Status, 0) != Pid) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

bool Ffmpeg(const std::vector<std::string>& Args) {
  std::vector<std::string> Full = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  Full.insert(Full.end(), Args.begin(), Args.end());
  return Run(Full) == 0;
}

std::string JsonText(const std::string& Text) {
  std::string Out = "\"";
  for (const char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (static_cast<unsigned char>(C) < 0x20) {
      char Escaped[8];
      std::snprintf(Escaped, sizeof Escaped, "\\u%04x", C);
      Out += Escaped;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

// A user holding a new role with the given right flags ("delete", "trim"...); returns the user's API key.
std::string UserWithKey(uint16_t Port, const std::string& Login, const std::vector<std::string>& Flags) {
  auto Admin = ConnectAs(Port);
  if (!Admin) return "";
  std::vector<std::pair<std::string, std::string>> RoleFields = {{"id", "0"}, {"name", Login + " role"}};
  for (const std::string& Flag : Flags) RoleFields.emplace_back(Flag, "1");
  const TCommandResult Role = SendAndParseResult(*Admin, MakePacket("updateuserrole", RoleFields));
  if (Role.Result <= 0) return "";
  const std::string Key = NewCatalogueGUID();
  auto Packet = MakePacket("updateuser", {{"id", "0"}, {"name", Login}, {"login", Login}, {"apikey", Key}});
  Packet->Data().CreateElement("roles");
  Packet->Data().WriteElement("id", Role.Result);
  Packet->Data().CloseElement();
  return SendAndParseResult(*Admin, std::move(Packet)).Result > 0 ? Key : "";
}

struct TClip {
  std::string Name;
  std::string RecallID;
  std::string Project;
  bool Proxy;
  std::string GUID;
};

// Makes a four-second H.264 file with ffmpeg and runs lmVidarcIngest on it; Clip.GUID receives its GUID.
bool Ingest(const TTempDir& Media, uint16_t Port, TClip& Clip) {
  const std::string Camera = Media.File("camera.mp4");
  if (!Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=4", "-f", "lavfi", "-i",
               "sine=frequency=330:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
               Camera})) {
    std::fprintf(stderr, "lmWebHost: ffmpeg could not make the camera file\n");
    return false;
  }
  // Nothing of this machine's settings reaches the program.
  const std::string Settings = Media.File("ingest.conf");
  WriteWholeFile(Settings, "");
  ::setenv("LMVIDARC_CONFIG", Settings.c_str(), 1);
  const char* Bin = std::getenv("LMVIDARC_BIN");
  const std::string Program = std::string(Bin != nullptr && *Bin != '\0' ? Bin : ".") + "/lmVidarcIngest";
  TChildRun Run;
  const std::string Server = "127.0.0.1:" + std::to_string(Port);
  Run.Args = {Program, "--server", Server, "--name", Clip.Name, "--recall-id", Clip.RecallID, "--project",
              Clip.Project, Camera};
  std::string Text;
  Run.OnLine = [&Text](const std::string& Line) { Text += Line + "\n"; };
  const int Exit = RunChildProcess(Run).ExitCode;
  ::unsetenv("LMVIDARC_CONFIG");
  const size_t At = Text.find(": in as ");
  if (Exit != 0 || At == std::string::npos) {
    std::fprintf(stderr, "lmWebHost: lmVidarcIngest failed (exit %d):\n%s\n", Exit, Text.c_str());
    return false;
  }
  Clip.GUID = Text.substr(At + 8, 36);
  return true;
}

int Host(const std::vector<std::string>& Command) {
  TTempDir Media;
  const std::string Clip = Media.File("clip.avi");
  const std::string Proxy = Media.File("proxy.webm");
  const std::string Thumb = Media.File("thumb.png");
  // Eight seconds with a key frame every second, so that a seek lands somewhere other than the start.
  if (!Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=1", "-c:v", "mjpeg", Clip}) ||
      !Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=8", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=8", "-c:v", "libvpx", "-b:v", "300k", "-g", "25", "-c:a",
               "libvorbis", "-shortest", Proxy}) ||
      !Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=1:duration=1", "-frames:v", "1", Thumb})) {
    std::fprintf(stderr, "lmWebHost: ffmpeg could not make the media\n");
    return 2;
  }
  const std::string Thumbnail = ReadWholeFile(Thumb);

  TServerProcess Server;
  if (!Server.Start(60000)) {
    std::fprintf(stderr, "lmWebHost: the server did not start: %s\n", Server.LastError().c_str());
    return 2;
  }
  std::vector<TClip> Clips;
  const char* Words[] = {"Harbour", "Evening", "Weather", "Studio", "Goal", "Interview", "Traffic", "Market"};
  // More clips than two pages of the page's 40, so that scrolling has to load a third.
  for (int I = 0; I < 95; ++I) {
    char Number[8];
    std::snprintf(Number, sizeof Number, "%03d", I + 1);
    Clips.push_back({std::string(Words[I % 8]) + " " + Words[(I / 8) % 8] + " " + Number,
                     I % 5 == 4 ? "" : std::string("WEB") + Number, I % 2 == 0 ? "News" : "Sport", true, ""});
  }
  Clips.push_back({"<img src=x onerror=alert(1)>", "<b>XSS</b>", "News", true, ""});
  Clips.push_back({"Silent archive without proxy", "NOPROXY1", "Sport", false, ""});
  Clips.push_back({"Doomed clip", "DOOMED1", "News", true, ""});
  for (TClip& C : Clips) {
    TClipUpload Upload;
    Upload.MediaFile = Clip;
    Upload.ProxyFile = C.Proxy ? Proxy : "";
    Upload.Thumbnail = Thumbnail;
    Upload.FileName = C.Name;
    Upload.RecallID = C.RecallID;
    Upload.Project = C.Project;
    Upload.Duration = 200;
    std::string Error;
    C.GUID = UploadClip(Server.Port(), Upload, &Error);
    if (C.GUID.empty()) {
      std::fprintf(stderr, "lmWebHost: upload of \"%s\" failed: %s\n", C.Name.c_str(), Error.c_str());
      return 2;
    }
  }
  // One clip comes in as a site without a recording station brings it: a camera file through lmVidarcIngest,
  // which makes its thumbnail and proxy itself.
  TClip Ingested{"Ingested camera film", "INGEST1", "News", true, ""};
  if (!Ingest(Media, Server.Port(), Ingested)) return 2;
  Clips.push_back(Ingested);

  const std::string DeleteKey = UserWithKey(Server.Port(), "webeditor", {"delete", "trim"});
  const std::string ViewerKey = UserWithKey(Server.Port(), "webviewer", {"admin"});
  const uint16_t HttpPort = FreeHttpPort();
  if (DeleteKey.empty() || ViewerKey.empty() || HttpPort == 0 || !EnableHttp(Server, HttpPort, "Web page test")) {
    std::fprintf(stderr, "lmWebHost: the keys or the HTTP interface could not be set up\n%s\n",
                 Server.LogText().c_str());
    return 2;
  }

  std::string Json = "{\n  \"deleteKey\": " + JsonText(DeleteKey) +
                     ",\n  \"viewerKey\": " + JsonText(ViewerKey) + ",\n  \"clips\": [\n";
  for (size_t I = 0; I < Clips.size(); ++I) {
    const TClip& C = Clips[I];
    Json += "    {\"name\": " + JsonText(C.Name) + ", \"recallId\": " + JsonText(C.RecallID) +
            ", \"project\": " + JsonText(C.Project) + ", \"proxy\": " + (C.Proxy ? "true" : "false") +
            ", \"guid\": " + JsonText(C.GUID) + "}" + (I + 1 < Clips.size() ? ",\n" : "\n");
  }
  Json += "  ]\n}\n";
  const std::string StateFile = Media.File("state.json");
  if (!WriteWholeFile(StateFile, Json)) return 2;
  const std::string Url = "http://127.0.0.1:" + std::to_string(HttpPort) + "/";
  ::setenv("LMV_WEB_URL", Url.c_str(), 1);
  ::setenv("LMV_WEB_STATE", StateFile.c_str(), 1);
  std::printf("lmWebHost: %zu clips, page at %s\n", Clips.size(), Url.c_str());
  std::fflush(stdout);
  const int Exit = Run(Command);
  if (Exit != 0) {
    const std::string Log = Server.LogText();
    std::fprintf(stderr, "lmWebHost: the command failed (exit %d); the end of the server's log:\n%s\n", Exit,
                 Log.substr(Log.size() > 6000 ? Log.size() - 6000 : 0).c_str());
  }
  return Exit < 0 ? 2 : Exit;
}

}  // namespace

int main(int Argc, char** Argv) {
  std::vector<std::string> Command;
  bool After = false;
  for (int I = 1; I < Argc; ++I) {
    if (After) Command.emplace_back(Argv[I]);
    After = After || std::string(Argv[I]) == "--";
  }
  if (Command.empty()) {
    std::fprintf(stderr, "usage: lmWebHost -- <command> [args...]\n");
    return 2;
  }
  return Host(Command);
}
