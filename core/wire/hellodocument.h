#pragma once

// The hello document, by which a node tells others who it is: in its UDP broadcasts and in
// hello frames. Compact JSON holding one object "machine" with the members "id", "name",
// "os" and "port"; it carries no version.

#include "core/wire/connection.h"

#include <QByteArray>

namespace HelloDocument {

// The document of `machine`; its address does not travel, a receiver takes the sender's.
QByteArray encode(const Connection &machine);
// The machine a document names, without an address. A member that is missing or of another
// type reads as empty, a port that is no whole number as 0, and anything not a document as
// a record with every field empty.
Connection decode(const QByteArray &document);

} // namespace HelloDocument
