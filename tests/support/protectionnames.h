#pragma once

// A row's protection by the name its role gives it, for tables of cases that name states.

#include "ui/devicemodel.h"

#include <QString>

namespace TestSupport {

inline DeviceModel::Protection protectionNamed(const QString &name)
{
    if (name == u"protected")
        return DeviceModel::Protection::Protected;
    if (name == u"notProtected")
        return DeviceModel::Protection::NotProtected;
    if (name == u"identityChanged")
        return DeviceModel::Protection::IdentityChanged;
    return DeviceModel::Protection::Unknown;
}

} // namespace TestSupport
