#pragma once

// Request payloads and frames as tests, the fuzz target and the benchmarks send them. Every
// layout comes from the protocol's own codec; only the deliberately broken fields a test
// needs are set here by hand, each by its name.

#include "core/wire/protocol.h"

#include <QByteArray>

namespace Frames {

QByteArray read(u64 size, u64 offset, const QByteArray &path);
QByteArray readlink(u64 size, const QByteArray &path);
QByteArray write(const QByteArray &path, const QByteArray &data, u64 offset = 0);
QByteArray create(quint32 mode, quint32 flags, const QByteArray &path);
QByteArray mkdir(quint32 mode, const QByteArray &path);
QByteArray truncate(u64 length, const QByteArray &path);
QByteArray rename(const QByteArray &from, const QByteArray &to);

// A write payload whose pathLength field says `pathLength`, whatever the path is.
QByteArray withPathLength(QByteArray writePayload, u64 pathLength);

// A whole request frame.
QByteArray request(quint32 operation, const QByteArray &payload, u64 requestId);
// A header alone with any field values, for frames a server must refuse.
QByteArray header(u64 datagramSize, u64 requestId, quint32 messageType, quint32 version, quint32 operation);

// Takes the first whole frame off the front of `buffer`; false while none is complete.
bool takeFrame(QByteArray &buffer, QByteArray &frame);

// The status at the start of a response frame's payload.
qint32 statusOf(const QByteArray &responseFrame);

} // namespace Frames
