#include "lmConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "qnTools.h"
#include "qnXMLUnicode.h"

namespace {

bool SameTextAscii(const std::string& A, const std::string& B) { return UpperAscii(A) == UpperAscii(B); }

bool ParsePort(const std::string& Text, uint32_t& Port) {
  if (Text.empty() || Text.size() > 10) return false;
  uint64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + static_cast<uint64_t>(C - '0');
  }
  Port = static_cast<uint32_t>(Value);
  return true;
}

// Loads the file into Xml when it holds a whole document. The parser accepts a document whose end is missing,
// and a file cut short (a crash or a full disk while it was written) would then give a half-read host list
// and user: such a file is not read at all, so the defaults hold.
bool WholeDocument(const std::string& FileName, TXMLUnicode& Xml) {
  std::ifstream File(FileName, std::ios::binary);
  if (!File) return false;
  const std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  const size_t End = Text.find_last_not_of(" \t\r\n");
  if (End == std::string::npos || Text[End] != '>') return false;
  const std::string_view Body(Text.data(), End + 1);
  if (!Body.ends_with("</config>") && !Body.ends_with("/>")) return false;
  return Xml.LoadFromString(Text);
}

}  // namespace

void SplitHostText(const std::string& HostText, std::string& Host, uint16_t& Port) {
  const size_t Colon = HostText.rfind(':');
  if (Colon == std::string::npos) {
    Host = HostText;
    Port = DefaultServerPort;
    return;
  }
  Host = HostText.substr(0, Colon);
  uint32_t Value = 0;
  Port = ParsePort(HostText.substr(Colon + 1), Value) ? static_cast<uint16_t>(Value & 0xFFFF)
                                                      : DefaultServerPort;
}

TConfig::TConfig(std::string FileName) : FFileName(std::move(FileName)) {}

std::string TConfig::DefaultFileName() { return CommonAppDataFolder() + ExeFolderName() + "config.dat"; }

void TConfig::AddHost(const std::string& Host) {
  FHosts.erase(std::remove_if(FHosts.begin(), FHosts.end(),
                              [&](const std::string& Item) { return SameTextAscii(Item, Host); }),
               FHosts.end());
  FHosts.insert(FHosts.begin(), Host);
  if (static_cast<int>(FHosts.size()) > MaxRememberedHosts) FHosts.resize(MaxRememberedHosts);
}

void TConfig::SetHostTLS(const std::string& Host, bool TLS) {
  FTLSHosts.erase(std::remove_if(FTLSHosts.begin(), FTLSHosts.end(),
                                 [&](const std::string& Item) { return SameTextAscii(Item, Host); }),
                  FTLSHosts.end());
  if (TLS) FTLSHosts.push_back(Host);
}

bool TConfig::HostUsesTLS(const std::string& Host) const {
  return std::any_of(FTLSHosts.begin(), FTLSHosts.end(),
                     [&](const std::string& Item) { return SameTextAscii(Item, Host); });
}

void TConfig::Load() {
  TXMLUnicode Xml;
  if (WholeDocument(FFileName, Xml) && Xml.SetRoot() && Xml.Current() != nullptr &&
      Xml.Current()->Name() == "config") {
    FUserName = Xml.TextByName("username").AsString();
    FSavePassword = Xml.TextByName("savepassword").AsBool();
    FPasswordHash = FSavePassword ? Xml.TextByName("password").AsString() : std::string();
    FHosts.clear();
    if (TXMLElement* Hosts = Xml.Current()->ByName("hosts")) {
      for (TXMLElement* Host : Hosts->Elements())
        if (Host->Name() == "host" && !Host->Text().AsString().empty() &&
            static_cast<int>(FHosts.size()) < MaxRememberedHosts)
          FHosts.push_back(Host->Text().AsString());
    }
    FTLSHosts.clear();
    if (TXMLElement* Hosts = Xml.Current()->ByName("tlshosts")) {
      for (TXMLElement* Host : Hosts->Elements())
        if (Host->Name() == "host" && !Host->Text().AsString().empty())
          SetHostTLS(Host->Text().AsString(), true);
    }
    FTrustedServers.Load(Xml);
    if (FOnLoadSettings) {
      Xml.SetRoot();
      FOnLoadSettings(Xml);
    }
  }
  if (FHosts.empty()) FHosts.push_back("localhost");
}

void TConfig::Save() {
  TXMLUnicode Xml;
  Xml.CreateElement("config");
  Xml.WriteElement("username", FUserName);
  if (FSavePassword) Xml.WriteElement("password", FPasswordHash);
  Xml.WriteElement("savepassword", FSavePassword);
  Xml.CreateElement("hosts");
  for (const std::string& Host : FHosts) Xml.WriteElement("host", Host);
  Xml.CloseElement();
  // Only the hosts still remembered: the list cannot outgrow the host list.
  Xml.CreateElement("tlshosts");
  for (const std::string& Host : FHosts)
    if (HostUsesTLS(Host)) Xml.WriteElement("host", Host);
  Xml.CloseElement();
  FTrustedServers.Save(Xml);
  if (FOnSaveSettings) FOnSaveSettings(Xml);
  // No installer makes the folder here, so the first save does.
  std::error_code Error;
  std::filesystem::create_directories(std::filesystem::path(FFileName).parent_path(), Error);
  // The file may hold the password digest: it is made (or made again) readable by its owner only before
  // anything is written into it, and the save then rewrites it in place, keeping that mode.
  const int File = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (File >= 0) {
    ::fchmod(File, S_IRUSR | S_IWUSR);
    ::close(File);
  }
  Xml.SaveToFile(FFileName);
}
