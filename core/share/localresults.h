#pragma once

// The answers every platform's shared-folder operations build alike.

#include "core/share/localops.h"

#include <memory>

inline StatusResultPtr statusResult(qint32 status)
{
    auto r = std::make_shared<StatusResult>();
    r->status = status;
    return r;
}

// A read or readlink answer always carries `size` zero-filled bytes; a size no frame could
// carry is refused before anything is allocated.
template<typename Data>
std::shared_ptr<Data> dataResult(u64 size)
{
    auto r = std::make_shared<Data>();
    if (size > Protocol::MaxDataSize) {
        r->status = -Protocol::EINVAL_;
        return r;
    }
    r->size = size;
    r->data = QByteArray(qsizetype(size), '\0');
    return r;
}
