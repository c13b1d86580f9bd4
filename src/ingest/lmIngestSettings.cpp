/*
 * Reads the ingest section of the machine-wide settings file into TIngestSettings, starting from
 * TIngestOptions' defaults. Integers are read with a default and bounds. Addresses, fingerprints,
 * program names and word choices are validated, and any bad value fails the whole load with an
 * Error naming the setting.
 */
#include "lmIngestSettings.h"

#include "lmIngestCommandLine.h"
#include "qnSettings.h"
#include "qnTLS.h"

const char* const IngestSettingsSection = "Quillon\\lmVidarcIngest";

bool LoadIngestSettings(TIngestSettings& Settings, std::string& Error) {
  TSettingsFile File(TSettingsFile::MachinePath());
  if (!File.Load()) {
    Error = "cannot read the settings file: " + File.LastError();
    return false;
  }
  const char* const S = IngestSettingsSection;
  TIngestOptions& O = Settings.Options;
  const std::string Server = File.ReadString(S, "Server", "");
  // A port inside Server sets O.Port, which then becomes the default for the Port setting below.
  // It survives unless Port is set as well.
  if (!Server.empty() && !ParseServerAddress(Server, O.Host, O.Port)) {
    Error = "the setting Server is not HOST or HOST:PORT";
    return false;
  }
  O.Port = static_cast<uint16_t>(File.ReadInteger(S, "Port", O.Port, 1, 65535));
  O.CAFile = File.ReadString(S, "CAFile", "");
  O.Fingerprint = File.ReadString(S, "Fingerprint", "");
  if (!O.Fingerprint.empty() && NormalizeFingerprint(O.Fingerprint).empty()) {
    Error = "the setting Fingerprint is not a SHA-256 fingerprint (64 hex digits, colons optional)";
    return false;
  }
  // A CA file or a pinned certificate only makes sense over TLS.
  O.TLS = File.ReadBool(S, "TLS", false) || !O.CAFile.empty() || !O.Fingerprint.empty();
  O.Login = File.ReadString(S, "Login", "");
  // Holds the stored digest as it is; LMVIDARC_PASSWORD on the command line replaces it.
  O.PasswordDigest = File.ReadString(S, "Password", "");
  O.Project = File.ReadString(S, "Project", "");
  O.Retries = static_cast<int>(File.ReadInteger(S, "Retries", O.Retries, 0, 100));
  O.RetryDelayMs = static_cast<int>(File.ReadInteger(S, "RetryDelayMs", O.RetryDelayMs, 10, 600000));
  O.MakeProxy = File.ReadBool(S, "MakeProxy", O.MakeProxy);
  // Program names (looked up on PATH) or paths; started with an argument vector, never through a shell.
  O.PathToFFMPEG = File.ReadString(S, "FFmpeg", O.PathToFFMPEG);
  O.PathToFFProbe = File.ReadString(S, "FFprobe", O.PathToFFProbe);
  // Both name the programs that probe and transcode; an empty name would leave nothing to start.
  if (O.PathToFFMPEG.empty() || O.PathToFFProbe.empty()) {
    Error = "the settings FFmpeg and FFprobe name programs; they cannot be empty";
    return false;
  }
  Settings.WatchFolder = File.ReadString(S, "WatchFolder", "");
  Settings.Pattern = File.ReadString(S, "Pattern", "");
  // Defaults: 10 stable seconds, 2 parallel uploads and a 5-second rescan.
  Settings.StableSeconds = static_cast<int>(File.ReadInteger(S, "StableSeconds", 10, 0, 86400));
  Settings.ParallelUploads = static_cast<int>(File.ReadInteger(S, "ParallelUploads", 2, 1, 16));
  Settings.RescanSeconds = static_cast<int>(File.ReadInteger(S, "RescanSeconds", 5, 1, 3600));
  const std::string Done = File.ReadString(S, "DoneAction", "move");
  // Only the two exact lower-case words are accepted.
  if (Done != "move" && Done != "delete") {
    Error = "the setting DoneAction is \"move\" or \"delete\", not \"" + Done + "\"";
    return false;
  }
  Settings.DeleteDone = Done == "delete";
  // Unlike the other settings, an unknown value is refused rather than replaced by the default
  // "rename".
  const std::string Collision = File.ReadString(S, "NameCollision", "rename");
  if (Collision == "rename") {
    O.NameCollision = TIngestOptions::ncRename;
  } else if (Collision == "skip") {
    O.NameCollision = TIngestOptions::ncSkip;
  } else if (Collision == "allow") {
    O.NameCollision = TIngestOptions::ncAllow;
  } else {
    Error = "the setting NameCollision is \"rename\", \"skip\" or \"allow\", not \"" + Collision + "\"";
    return false;
  }
  return true;
}
