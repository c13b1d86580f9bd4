#include "lmSecrets.h"

#include <string_view>

#include "qnHash.h"
#include "qnSettings.h"
#include "qnTools.h"

namespace {

// The defaults in scrambled form (ScrambleText restores them), so the plain texts do not appear in the binary.
constexpr unsigned char ScrambledHandshakeKey[] = {0x49, 0x4B, 0x8D, 0x1D, 0x8D, 0x82, 0xFE};
constexpr unsigned char ScrambledMonitorKey[] = {0x52, 0x41, 0x82, 0x1A, 0x91, 0x81, 0xF8, 0x8E};
constexpr unsigned char ScrambledDigestPrefix[] = {0x3E};
constexpr unsigned char ScrambledInitialPassword[] = {0x6B, 0x5A, 0xD6, 0x57, 0x96};

template <size_t N>
std::string Restore(const unsigned char (&Scrambled)[N]) {
  return ScrambleText(std::string_view(reinterpret_cast<const char*>(Scrambled), N));
}

// A value in the machine-wide settings wins over the built-in default. The file is read on every call because
// secrets are needed rarely (a login, a new catalogue) and an administrator may change them while we run.
std::string SettingOr(const char* Key, std::string Default) {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  if (!Settings.Load()) return Default;
  return Settings.ReadString("Secrets", Key, Default);
}

}  // namespace

std::string HandshakeKey() { return SettingOr("HandshakeKey", Restore(ScrambledHandshakeKey)); }
std::string MonitorKey() { return SettingOr("MonitorKey", Restore(ScrambledMonitorKey)); }
std::string LoginDigestPrefix() { return SettingOr("LoginDigestPrefix", Restore(ScrambledDigestPrefix)); }
std::string InitialPassword() { return SettingOr("InitialPassword", Restore(ScrambledInitialPassword)); }

std::string HandshakeAnswer(const std::string& HandshakeUID) { return StringMD5(HandshakeKey() + HandshakeUID); }

std::string PasswordDigest(const std::string& Password) { return StringMD5(Password); }

std::string LoginPasswordDigest(const std::string& StoredDigest, const std::string& HandshakeUID) {
  return StringMD5(LoginDigestPrefix() + StoredDigest + HandshakeUID);
}
