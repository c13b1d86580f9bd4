// The program's diagnostic log and the process-wide routines nearly every message goes through.
#pragma once

#include <cstdint>
#include <string>

#include "qnLogCommon.h"

class TStream;

// ---- Process-wide log (one per process). Every routine may be called from any thread.

// Creates the shared log and waits until it takes messages; false (and nothing done) if one is open already.
bool OpenLog(const std::string& Path, const std::string& BaseName, const std::string& VersionString,
             bool UseDebugString, int64_t MaxSize, int64_t MaxFiles, TLogRotation LogRotation);
// Queues Msg on the shared log with Flush on; does nothing when no shared log is open.
void LogMsg(const std::string& Msg, TInfoLevel InfoLevel = ilInfo, uint32_t Components = 1,
            const TLogFrequency& Frequency = {}, const std::string& ID = {});
// Queues Msg with a copy of Stream from its position to its end (as Base64 text when ABase64Encode is set).
void LogStream(const std::string& Msg, TStream& Stream, bool ABase64Encode, const TLogFrequency& Frequency = {},
               const std::string& ID = {}, uint32_t Components = 1, TInfoLevel InfoLevel = ilInfo);
// Logs Msg + ": Success." / ": Failed (" + ErrorText + ")" / ": Failed" and returns Status.
bool LogResult(const std::string& Msg, bool Status, const std::string& ErrorText = {},
               const TLogFrequency& Frequency = {}, const std::string& ID = {}, uint32_t Components = 1,
               TInfoLevel InfoLevel = ilInfo);
// Ends and frees the shared log, writing everything queued first.
void CloseLog();
