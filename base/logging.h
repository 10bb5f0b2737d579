#pragma once

// The process-wide log: every Qt message of every thread becomes one line on the standard
// error stream and in the current log file, which keeps this run and the two before it.

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

class QMessageLogContext;

// A log file is rotated before a line is written once it holds this many bytes.
inline constexpr qint64 LogRotationSize = 950000;

// Opens the log file for logName and installs the message handler, with detailed lines on or
// off as `detailed` says (the caller reads the setting). Only the first successful call does
// anything; later calls return true whatever name they are given. A program that serves a
// folder names it in `shared`, for the header.
bool setupLogging(const QString &logName, bool detailed, const QString &shared = {});

// The folder of every log file.
QString logFolder();

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// One log line, without its line end.
QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The previous and the current generation of the log, for a feedback report; empty while no
// log file is open.
QString recentLogText();

// A byte count as log lines write it: English (United States), two decimals, IEC units
// ("1.50 KiB").
QString logDataSize(quint64 bytes);

// The category of detailed (debug) lines. Write them as qCDebug(detailLog) << ...: the line
// is then built only when detailed logging is on, so a busy file operation does not pay for
// formatting text nobody writes.
const QLoggingCategory &detailLog();

// Enables or disables debug messages at once and records the flag the log header reports.
// Whoever changes the detailed-logging setting calls it with the new value.
void applyDetailedLogging(bool on);
