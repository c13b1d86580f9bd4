// The shared secrets of the system's programs. Each has a built-in default, kept scrambled in the program, that
// the machine-wide settings file may override (section "Secrets"). None of them is ever written to a log.
#pragma once

#include <string>

// Key that salts the login handshake; every program that logs in to a server must use the same one.
std::string HandshakeKey();
// Key with which the monitor agent logs in to the local monitor service.
std::string MonitorKey();
// Text put before the stored password digest when a login digest is computed.
std::string LoginDigestPrefix();
// Password of the built-in account of a newly created catalogue.
std::string InitialPassword();

// The answer a client gives to the server's handshake UID: MD5 of the UTF-16LE bytes of key + UID.
std::string HandshakeAnswer(const std::string& HandshakeUID);
// The stored form of a password: MD5 of its UTF-16LE bytes, 32 upper-case hexadecimal digits.
std::string PasswordDigest(const std::string& Password);
// The digest a login sends: MD5 of prefix + stored password digest + handshake UID.
std::string LoginPasswordDigest(const std::string& StoredDigest, const std::string& HandshakeUID);
