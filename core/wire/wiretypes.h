#pragma once

// The plain types the protocol is written in and that byte counts travel in, apart from the
// codec: code that only passes such values on needs nothing more.

#include <QtGlobal>

using u64 = quint64;
