/*
 * Runs the real server program as a child process for end-to-end tests and talks to it over the
 * packet protocol. TServerProcess owns a scratch folder holding the settings file, the data folder
 * and the app-data folder; every settings change rewrites the file. Start spawns the program, then
 * watches its log files and probes the port until the program reports that it is listening; when
 * it chose the port itself, it retries on new ports. Stop, Kill and Reap end the child and collect
 * it. The free functions log in as administrator, incoder or browser to create roles, users, sync
 * servers and clips, and to read them back.
 */
#include "lmServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "lmSecrets.h"
#include "lmServerRights.h"
#include "qnSettings.h"
#include "qnSocket.h"
#include "qnStreams.h"
#include "qnTools.h"

// environ is read directly so the whole environment can be copied for the child.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// Section under which the single-name SetSetting writes its values.
const char* const SettingsSection = "Quillon\\lmVidarc";

std::string ServerProgram() {
  // Lookup order: an explicit program path, then a bin folder, then a program beside this test
  // binary. The last fallback, ../bin, is returned without checking that it exists.
  if (const char* Program = std::getenv("LMVIDARC_SERVER_PROGRAM"); Program != nullptr && *Program != '\0')
    return Program;
  if (const char* Bin = std::getenv("LMVIDARC_BIN"); Bin != nullptr && *Bin != '\0')
    return std::string(Bin) + "/lmVidarc";
  const std::string Own = ModuleFolder();
  if (::access((Own + "lmVidarc").c_str(), X_OK) == 0) return Own + "lmVidarc";
  return Own + "../bin/lmVidarc";
}

// This process's environment with Overrides in place of the variables of the same names, so that the program
// finds its own settings and log folders while tests in this process keep theirs.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& Overrides) {
  std::vector<std::string> Result;
  // An entry is dropped when its name, the text before the first '=', is overridden, so each
  // override appears once, appended after the kept entries.
  for (char** Entry = environ; *Entry != nullptr; ++Entry) {
    const std::string Text = *Entry;
    if (Overrides.count(Text.substr(0, Text.find('='))) == 0) Result.push_back(Text);
  }
  for (const auto& [Name, Value] : Overrides) Result.push_back(Name + "=" + Value);
  return Result;
}

size_t CountOccurrences(const std::string& Text, const std::string& Part) {
  // Counts matches that do not overlap: "aa" in "aaaa" counts 2, not 3. An empty Part counts 0,
  // since searching for it would never advance.
  if (Part.empty()) return 0;
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) ++Count;
  return Count;
}

std::unique_ptr<TTestClient> ConnectAdmin(uint16_t Port, TCommandResult& Failure) {
  // Uses ConnectAs defaults, the built-in Admin login. On failure it fills Failure the way
  // SendAndParseResult reports no answer, so callers can return it unchanged.
  auto Admin = ConnectAs(Port);
  if (!Admin) {
    Failure.ReplyType = "(none)";
    Failure.Failure = "cannot log in as the built-in administrator";
  }
  return Admin;
}

const char* Flag(bool Value) { return Value ? "1" : "0"; }

std::unique_ptr<TXMLPacket> RXClipPacket(const TClipUpload& Clip, const std::string& GUID, int64_t Size,
                                         bool WithProxy) {
  // Most media properties are fixed test values; framerate 25000 over framediv 1000 gives 25
  // frames per second. The GUID is sent in braces, and project and recall ID are sent only when
  // set.
  auto Packet = TXMLClient::CreatePacket("rxclip");
  TXMLUnicode& Xml = Packet->Data();
  if (WithProxy) Xml.AddAttrib("hasproxy", true);
  Xml.WriteElement("clipguid", "{" + GUID + "}");
  Xml.WriteElement("filename", Clip.FileName);
  Xml.WriteElement("ext", Clip.Ext);
  Xml.WriteElement("orgfilename", TextAfterLast(Clip.MediaFile, '/'));
  Xml.WriteElement("filesize", Size);
  Xml.WriteElement("duration", Clip.Duration);
  Xml.WriteElement("width", 1920);
  Xml.WriteElement("height", 1080);
  Xml.WriteElement("framerate", 25000);
  Xml.WriteElement("framediv", 1000);
  Xml.WriteElement("fieldmode", 2);
  Xml.WriteElement("audiochannels", 2);
  Xml.WriteElement("thumbframe", 0);
  Xml.WriteElement("codec", "DV25");
  if (!Clip.Project.empty()) Xml.WriteElement("project", Clip.Project);
  if (!Clip.RecallID.empty()) Xml.WriteElement("recallid", Clip.RecallID);
  return Packet;
}

// "getclipbyguid" on Client; the "clip" element of the answer's root, or null (Reply keeps the document).
TXMLElement* RequestClip(TTestClient& Client, const std::string& GUID, std::unique_ptr<TXMLPacket>& Reply,
                         int TimeoutMs) {
  auto Request = TXMLClient::CreatePacket("getclipbyguid");
  // The GUID is sent without braces whatever form it arrives in.
  Request->Data().WriteElement("guid", StripGUIDBraces(GUID));
  Reply = Client.Request(std::move(Request), "clip", TimeoutMs);
  // Null covers no reply, an empty document and a reply without a "clip" element. In the last case
  // Reply stays set, so callers can tell it from no answer.
  if (!Reply || Reply->Data().Root() == nullptr) return nullptr;
  return Reply->Data().Root()->ByName("clip");
}

}  // namespace

// ---- TServerProcess

TServerProcess::TServerProcess(std::initializer_list<std::pair<const std::string, std::string>> Settings)
    : FDataFolder(FDir.File("data/")),
      FSettingsFile(FDir.File("lmvidarc.conf")),
      FAppDataFolder(FDir.File("appdata/")),
      FSettings(Settings) {
  // The settings file is written at construction, before any spawn; a write failure only sets
  // FLastError.
  WriteSettings();
}

// Stopping on destruction ends a child the test did not stop itself.
TServerProcess::~TServerProcess() { Stop(); }

// Rewrites every stored value on each call: plain settings under the program's section, the others
// under their own sections. Returns false and sets FLastError when saving fails.
bool TServerProcess::WriteSettings() {
  TSettingsFile File(FSettingsFile);
  for (const auto& [Name, Value] : FSettings) File.WriteString(SettingsSection, Name, Value);
  for (const auto& [Key, Value] : FOtherSettings) File.WriteString(Key.first, Key.second, Value);
  if (File.Save()) return true;
  FLastError = "cannot write the settings file: " + File.LastError();
  return false;
}

void TServerProcess::SetSetting(const std::string& Name, const std::string& Value) {
  // The file is rewritten at once with the new value.
  FSettings[Name] = Value;
  WriteSettings();
}

void TServerProcess::SetSetting(const std::string& Section, const std::string& Name,
                                const std::string& Value) {
  FOtherSettings[{Section, Name}] = Value;
  WriteSettings();
}

bool TServerProcess::Spawn() {
  // The child's output goes to server.out in the scratch folder; on failure FLastError is left as
  // SpawnTiedChild set it.
  const std::string Program = ServerProgram();
  std::vector<std::string> Args = {Program, "-noservice", "DATADIR:" + FDataFolder,
                                   "SERVERPORT:" + std::to_string(FPort)};
  Args.insert(Args.end(), ExtraArguments.begin(), ExtraArguments.end());
  // XDG_CONFIG_HOME keeps the log's per-user settings (level, message times) out of the home folder.
  const std::vector<std::string> Env = ChildEnvironment({{"LMVIDARC_CONFIG", FSettingsFile},
                                                         {"LMVIDARC_APPDATA", FAppDataFolder},
                                                         {"XDG_CONFIG_HOME", FDir.File("config")}});
  // Tied to this process: a test that crashes must not leave servers running on a shared machine.
  const pid_t Pid = SpawnTiedChild(Args, &Env, FDir.File("server.out"), FLastError);
  // A pid of 0 means the child could not be started.
  if (Pid == 0) return false;
  FPid = Pid;
  return true;
}

bool TServerProcess::Start(int TimeoutMs) {
  if (Running()) return true;
  // A port still 0 is chosen here, and then up to five ports are tried; a fixed port gets one
  // attempt. All attempts share one deadline.
  const bool ChoosePort = FPort == 0;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (int Attempt = 0; Attempt < (ChoosePort ? 5 : 1); ++Attempt) {
    if (ChoosePort) FPort = FindFreeTCPPort();
    // The log tells whether this process got the port; a connection alone might reach whoever took it.
    const std::string Listening = "Starting Vidarc on TCP port " + std::to_string(FPort);
    // The counts are taken before spawning because earlier runs in the same folder leave the same
    // lines in the log; only a rise counts as this child's outcome.
    const size_t Listened = CountLog(Listening + ": Success.");
    const size_t Refused = CountLog(Listening + ": Failed");
    if (!Spawn()) return false;
    bool PortTaken = false;
    while (TClock::now() < Deadline) {
      if (!Running()) {
        const std::string Output = ReadWholeFile(FDir.File("server.out"));
        // Keeps at most the last 4000 characters of output; 10000 characters of output keep the
        // tail starting at offset 6000.
        FLastError = "the program ended during its start:\n" +
                     Output.substr(Output.size() - std::min<size_t>(Output.size(), 4000));
        return false;
      }
      // A failed start on the port ends this attempt as a taken port. With a chosen port the outer
      // loop tries a new one; with a fixed port the loop ends.
      if (CountLog(Listening + ": Failed") > Refused) {
        PortTaken = true;
        break;
      }
      if (CountLog(Listening + ": Success.") > Listened) {
        // The success line alone is not enough; the attempt succeeds only when a probe connection
        // is also accepted.
        TTestClient Probe;
        if (Probe.Connect(FPort)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child is killed both on timeout and on a taken port, so FPid is clear before the next
    // attempt.
    Kill();
    if (!PortTaken) {
      FLastError = "the program did not answer on port " + std::to_string(FPort) + " within " +
                   std::to_string(TimeoutMs) + " ms";
      return false;
    }
    // Kept as the error if the last attempt also ends here.
    FLastError = "port " + std::to_string(FPort) + " was taken";
  }
  return false;
}

bool TServerProcess::Reap(int TimeoutMs) {
  // Polls waitpid without blocking every 20 ms until the child is collected or TimeoutMs passes.
  // ECHILD, meaning there is nothing left to collect, also clears FPid. With TimeoutMs 0 it checks
  // once.
  if (FPid == 0) return true;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    int Status = 0;
    const pid_t Done = ::waitpid(FPid, &Status, WNOHANG);
    if (Done == FPid || (Done < 0 && errno == ECHILD)) {
      FPid = 0;
      return true;
    }
    if (TClock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Collects an exited child as a side effect, so after Running returns false FPid is 0.
bool TServerProcess::Running() { return FPid != 0 && !Reap(0); }

void TServerProcess::Stop() {
  // Asks for a clean exit first and allows 15 seconds before forcing it.
  if (!Running()) return;
  ::kill(FPid, SIGTERM);
  if (!Reap(15000)) Kill();
}

void TServerProcess::Kill() {
  if (FPid == 0) return;
  ::kill(FPid, SIGKILL);
  // SIGKILL cannot be caught, so this wait only covers the system's time to end the process.
  Reap(60000);
}

std::string TServerProcess::LogText() const {
  // The program's log folder is named after the folder of the program, which a link to it may hide; every
  // log file under the folder given to it is its own.
  std::vector<std::tuple<fs::file_time_type, std::string>> Files;
  std::error_code Code;
  // Errors end the walk without throwing, so a missing folder gives empty text.
  for (auto It = fs::recursive_directory_iterator(FAppDataFolder, Code); !Code && It != fs::end(It);
       It.increment(Code)) {
    if (It->is_regular_file(Code) && It->path().extension() == ".log")
      Files.emplace_back(It->last_write_time(Code), It->path().string());
  }
  // Tuples sort by write time first and then by path, so the text runs from the oldest file to the
  // newest.
  std::sort(Files.begin(), Files.end());
  std::string Text;
  for (const auto& File : Files) Text += ReadWholeFile(std::get<1>(File));
  return Text;
}

// Re-reads every log file on each call, so the count reflects the latest writes.
size_t TServerProcess::CountLog(const std::string& Text) const { return CountOccurrences(LogText(), Text); }

// Occurrences is a total over the whole log, so a caller waiting for a new line passes the count
// taken before plus one, as EnableHttp does.
bool TServerProcess::WaitForLog(const std::string& Text, int TimeoutMs, size_t Occurrences) const {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    if (CountLog(Text) >= Occurrences) return true;
    if (TClock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- helpers over the packet protocol

std::string FetchServerGUID(uint16_t Port) {
  TTestClient Client;
  // Needs no login; an empty string means the connect failed.
  if (!Client.Connect(Port)) return {};
  return StripGUIDBraces(ElementText(*Client.ServerInfo(), "guid"));
}

TCommandResult AddRole(uint16_t Port, const std::string& Name, uint32_t Rights) {
  TCommandResult Result;
  auto Admin = ConnectAdmin(Port, Result);
  if (!Admin) return Result;
  // Each right is tested as a bit of Rights and sent as "1" or "0"; the id element is always "0".
  return SendAndParseResult(*Admin, MakePacket("updateuserrole", {{"id", "0"},
                                                                  {"name", Name},
                                                                  {"admin", Flag(Rights & rbAdmin)},
                                                                  {"delete", Flag(Rights & rbDelete)},
                                                                  {"trim", Flag(Rights & rbTrim)},
                                                                  {"sync", Flag(Rights & rbSync)}}));
}

TCommandResult AddUser(uint16_t Port, const std::string& Login, const std::string& Password,
                       const std::vector<int64_t>& Roles) {
  TCommandResult Result;
  auto Admin = ConnectAdmin(Port, Result);
  if (!Admin) return Result;
  // The password travels as PasswordDigest of the plain text, and Login also serves as the name.
  auto Packet = MakePacket(
      "updateuser", {{"id", "0"}, {"name", Login}, {"login", Login}, {"password", PasswordDigest(Password)}});
  TXMLUnicode& Xml = Packet->Data();
  // Role IDs go as repeated "id" elements inside one "roles" element, which is closed before
  // sending; an empty list sends an empty element.
  Xml.CreateElement("roles");
  for (int64_t Role : Roles) Xml.WriteElement("id", Role);
  Xml.CloseElement();
  return SendAndParseResult(*Admin, std::move(Packet));
}

TCommandResult UpdateSyncServer(uint16_t Port, const TSyncServerEntry& Entry) {
  TCommandResult Result;
  auto Admin = ConnectAdmin(Port, Result);
  if (!Admin) return Result;
  // An empty password is sent as empty text instead of as a digest.
  return SendAndParseResult(
      *Admin, MakePacket("updatesyncserver",
                         {{"id", std::to_string(Entry.ID)},
                          {"name", Entry.Name},
                          {"host", Entry.Host},
                          {"port", std::to_string(Entry.Port)},
                          {"login", Entry.Login},
                          {"password", Entry.Password.empty() ? "" : PasswordDigest(Entry.Password)},
                          {"description", Entry.Description},
                          {"enabled", Flag(Entry.Enabled)},
                          {"projsynclist", Entry.ProjectList},
                          {"skipdeleted", Flag(Entry.SkipDeleted)},
                          {"continueonfailure", Flag(Entry.ContinueOnFailure)},
                          {"tls", Flag(Entry.UseTLS)},
                          {"tlsfingerprint", Entry.TLSFingerprint}}));
}

TCommandResult DeleteSyncServer(uint16_t Port, int64_t ID) {
  TCommandResult Result;
  auto Admin = ConnectAdmin(Port, Result);
  if (!Admin) return Result;
  auto Packet = TXMLClient::CreatePacket("deletesyncserver");
  // The ID goes as an attribute here, not as an element.
  Packet->Data().AddAttrib("id", std::to_string(ID));
  return SendAndParseResult(*Admin, std::move(Packet));
}

std::string UploadClip(uint16_t Port, const TClipUpload& Clip, std::string* Error, int TimeoutMs) {
  // Follows the incoder sequence: newclip gives a GUID, rxprepare must accept it, rxclip carries
  // the media and the optional streams, and a lookup confirms registration. Returns the GUID, or
  // empty with the reason in Error when Error is given.
  const auto Failed = [Error](const std::string& Text) {
    if (Error != nullptr) *Error = Text;
    return std::string();
  };
  auto Media = std::make_unique<TFileStream>();
  if (!Media->Open(Clip.MediaFile, fmOpenRead | fmShareDenyWrite))
    return Failed("cannot open " + Clip.MediaFile);
  const int64_t Size = Media->Size();
  // The proxy stream object exists even without a proxy file; it then stays closed, which later
  // means no proxy is sent.
  auto Proxy = std::make_unique<TFileStream>();
  if (!Clip.ProxyFile.empty() && !Proxy->Open(Clip.ProxyFile, fmOpenRead | fmShareDenyWrite))
    return Failed("cannot open " + Clip.ProxyFile);

  TTestClient Incoder;
  if (!Incoder.Connect(Port)) return Failed("no serverinfo");
  auto Login = Incoder.Login("incoder");
  if (!Login || ElementText(*Login, "success") != "1") return Failed("the incoder login failed");

  auto NewClip = MakePacket("newclip", {{"filename", Clip.FileName}, {"ext", Clip.Ext}});
  auto Info = Incoder.Request(std::move(NewClip), "newclipinfo");
  const std::string GUID = Info ? ElementText(*Info, "guid") : "";
  if (GUID.empty()) return Failed("newclip gave no GUID");

  auto Prepare = MakePacket("rxprepare",
                            {{"clipguid", "{" + GUID + "}"}, {"filename", Clip.FileName}, {"ext", Clip.Ext}});
  auto Prepared = Incoder.Request(std::move(Prepare), "rxresult");
  if (!Prepared || ElementText(*Prepared, "result") != "1" || ElementText(*Prepared, "sendclip") != "1")
    return Failed("rxprepare was refused");
  // The proxy is sent only when its file opened and the server answered that it accepts one.
  const bool WithProxy = Proxy->IsOpen() && ElementText(*Prepared, "acceptsproxy") == "1";

  auto Packet = RXClipPacket(Clip, GUID, Size, WithProxy);
  Packet->AddStreamingStream(std::move(Media));
  if (WithProxy) Packet->AddStreamingStream(std::move(Proxy));
  // The thumbnail stream always comes before the flip book, so an empty thumbnail is still sent
  // when only a flip book is set.
  if (!Clip.Thumbnail.empty() || !Clip.FlipBook.empty())
    Packet->AddStream(std::make_unique<TMemoryStream>(Clip.Thumbnail));
  if (!Clip.FlipBook.empty()) Packet->AddStream(std::make_unique<TMemoryStream>(Clip.FlipBook));
  if (!Incoder.Send(std::move(Packet))) return Failed("rxclip could not be sent");

  // "rxclip" has no answer; the connection handles packets in arrival order, so the clip is registered once
  // a lookup sent after it finds it.
  std::unique_ptr<TXMLPacket> Reply;
  if (RequestClip(Incoder, GUID, Reply, TimeoutMs) == nullptr)
    return Failed(Reply ? "the clip was not registered" : "no answer after rxclip");
  return GUID;
}

std::map<std::string, std::string> FetchClipRecord(uint16_t Port, const std::string& GUID, int WaitMs) {
  // Logs in as browser and retries the lookup every 50 ms until WaitMs while the server answers
  // without a clip; no answer at all stops the retries at once. Attributes are keyed with a
  // leading "@" and child elements by name. Event tracks become a comma-joined list of their
  // GUIDs. Any failure gives an empty map.
  std::map<std::string, std::string> Record;
  TTestClient Browser;
  if (!Browser.Connect(Port)) return Record;
  auto Login = Browser.Login("browser");
  if (!Login || ElementText(*Login, "success") != "1") return Record;
  const auto Deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
  std::unique_ptr<TXMLPacket> Reply;
  const TXMLElement* Clip = RequestClip(Browser, GUID, Reply, 10000);
  while (Clip == nullptr && Reply && TClock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Clip = RequestClip(Browser, GUID, Reply, 10000);
  }
  if (Clip == nullptr) return Record;
  for (const TXMLAttribute& Attribute : Clip->Attributes())
    Record["@" + Attribute.Name()] = Attribute.Value();
  for (const TXMLElement* Child : Clip->Elements()) {
    const bool Tracks = Child->Name() == "eventtracks";
    // The track list's own text is only the layout between its elements.
    std::string Value = Tracks ? std::string() : Child->Text().AsWideString("");
    if (Tracks) {
      for (const TXMLElement* Track : Child->Elements()) {
        if (!Value.empty()) Value += ',';
        Value += Track->Attrib("guid").AsString("");
      }
    }
    Record[Child->Name()] = Value;
  }
  return Record;
}

uint16_t FreeHttpPort() {
  for (int Try = 0; Try < 200; ++Try) {
    // Candidates are spread over 20000 to 32767 by process ID so that parallel test processes try
    // different ports, and each try steps further. For example, pid 1 on try 0 gives 20000 + 7919
    // = 27919.
    const uint16_t Port = static_cast<uint16_t>(20000 + (::getpid() * 7919 + Try * 104729) % 12768);
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return 0;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    // A successful bind marks the port as free; the socket is then closed so the server can bind
    // it.
    const bool Free = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    ::close(Fd);
    if (Free) return Port;
  }
  return 0;
}

bool EnableHttp(TServerProcess& Server, uint16_t HttpPort, const std::string& Name) {
  // Resends name, storage folder and server port with HTTP switched on over a fresh admin
  // connection. The packet is sent without waiting for a reply, so success means "Server settings
  // updated." appears in the log once more than before.
  auto Admin = ConnectAs(Server.Port());
  if (!Admin) return false;
  const size_t Before = Server.CountLog("Server settings updated.");
  return Admin->Send(MakePacket("updatesvrinfo", {{"name", Name},
                                                  {"storagefolder", Server.StorageFolder()},
                                                  {"serverport", std::to_string(Server.Port())},
                                                  {"drecmode", "0"},
                                                  {"duprec", "0"},
                                                  {"enablehttp", "1"},
                                                  {"httpport", std::to_string(HttpPort)},
                                                  {"httpsport", "9444"},
                                                  {"usessl", "0"}})) &&
         Server.WaitForLog("Server settings updated.", 10000, Before + 1);
}
