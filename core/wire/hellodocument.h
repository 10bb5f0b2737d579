#pragma once

// The hello document, by which a node tells others who it is: in its UDP broadcasts and in
// hello frames. Compact JSON holding the object "machine" with the members "id", "name",
// "os" and "port", and beside it "capabilities", the names of what the node understands
// (capabilities.h), which peers that know none of them ignore; it carries no version.
//
// A mount connection of ours may open with a greeting instead: a hello that names no machine,
// only the capabilities, and says "connection": "mount". It introduces nobody: the machine
// is known already, and its mount connection must not count as one that said hello.

#include "core/wire/connection.h"

#include <QByteArray>

namespace HelloDocument {

// The document of `machine`; its address does not travel, a receiver takes the sender's.
// "capabilities" is left out when it has none.
QByteArray encode(const Connection &machine);
// The machine a document names, without an address. A member that is missing or of another
// type reads as empty, a port that is no whole number as 0, and anything not a document as
// a record with every field empty; capabilities as CapabilityNames::decode reads them.
// `greeting`, when given, tells whether the document is a mount connection's greeting.
Connection decode(const QByteArray &document, bool *greeting = nullptr);

// A mount connection's greeting, naming `capabilities`.
QByteArray encodeGreeting(Capabilities capabilities);

} // namespace HelloDocument
