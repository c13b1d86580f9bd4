// Small text, path, file and GUID helpers shared by every program.
//
// Thread safety: every function may be called from any thread; none keeps state between calls (the GUID
// generator draws from the operating system's random source).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// --- Text encodings

// RFC 4648 with '+' and '/', '=' padding and no line breaks.
std::string Base64Encode(std::string_view Bytes);
// Decodes full groups of four characters; a trailing group shorter than four decodes to nothing;
// false when a character outside the alphabet (other than '=' padding) appears. Bytes holds what was decoded
// before the failure.
bool Base64Decode(std::string_view Text, std::string& Bytes);

// Encodes one code point as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendUtf8(std::string& Out, char32_t CodePoint);
// Decodes the code point at Pos and moves Pos past it. An invalid or truncated sequence, an overlong form or an
// encoded surrogate yields U+FFFD and consumes one byte, so that the decoder always advances. Pos < Text.size().
char32_t NextUtf8CodePoint(std::string_view Text, size_t& Pos);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view Text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view Text);
// The UTF-16LE bytes of a UTF-8 text (two bytes per UTF-16 unit, no terminator): the form digests of texts use.
std::string Utf8ToUtf16LEBytes(std::string_view Text);
