#pragma once

// What the file-system callbacks of one mount reach through libfuse's private data: the
// mount's request client and, beside it, the queue of writes that go out through it.

#include "core/client/writebehind.h"

class FUSEClient;

struct MountContext
{
    // `client` must outlive the context; the writes still unanswered are waited for when it
    // goes.
    explicit MountContext(FUSEClient &client)
        : client(client)
        , writes(client)
    { }

    FUSEClient &client;
    WriteBehind writes;
};
