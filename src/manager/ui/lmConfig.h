// The manager user's settings file config.dat: the last login name, the stored password digest when the user
// chose to save it, the remembered hosts (newest first) and which of them are reached over TLS, the server
// certificates the user chose to trust, and whatever the window adds through its callbacks (the clip list's
// column layout). Also the reading of a host text typed into the login dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lmServerTrust.h"

class TXMLUnicode;

// The port a host text names when it names none, or names one that is not a number.
constexpr uint16_t DefaultServerPort = 9595;
// The most hosts remembered.
constexpr int MaxRememberedHosts = 10;

// "name:9000" is name and 9000; without a colon, or with a port that is not a number, the port is 9595. Only
// the last colon separates, so "a:b:9000" is host "a:b". The port is cut to its low 16 bits.
void SplitHostText(const std::string& HostText, std::string& Host, uint16_t& Port);

// Thread safety: none; the window's thread owns it.
class TConfig {
 public:
  // The settings file in the folder given, or, by default, config.dat in the folder of the common
  // application data named after the folder holding the program ("bin/").
  explicit TConfig(std::string FileName = DefaultFileName());

  static std::string DefaultFileName();

  // A missing or unreadable file leaves the defaults; an empty host list becomes "localhost".
  void Load();
  // Writes the whole file, creating its folder; a file that cannot be written is silently lost.
  void Save();

  // Moves Host to the front (dropping other entries equal to it in any letter case) and keeps at most
  // MaxRememberedHosts.
  void AddHost(const std::string& Host);

  // Remembers whether Host (a host text as in FHosts) is reached over TLS.
  void SetHostTLS(const std::string& Host, bool TLS);
  bool HostUsesTLS(const std::string& Host) const;

  const std::string& FileName() const { return FFileName; }

  std::string FUserName;
  std::string FPasswordHash;  // the stored digest; saved only with FSavePassword
  bool FSavePassword = false;
  std::vector<std::string> FHosts;
  std::vector<std::string> FTLSHosts;  // those of FHosts reached over TLS
  TTrustedServers FTrustedServers;     // fingerprints accepted by the user, by server address

  // Called with the document's cursor on the root element, after the settings of this class were read or
  // written, so that the window can read or add its own elements.
  std::function<void(TXMLUnicode& Xml)> FOnSaveSettings;
  std::function<void(TXMLUnicode& Xml)> FOnLoadSettings;

 private:
  std::string FFileName;
};
